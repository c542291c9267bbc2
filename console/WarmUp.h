// Start-up work done on a second thread while the window's thread goes on, so
// that the window's first picture is on the screen sooner. Each piece gives
// the same result as when the toolkit does it itself, only earlier.
#pragma once

#include <functional>
#include <memory>
#include <thread>

class QWidget;

// One piece of such work; it is waited for at the latest when the object ends.
class WarmUp {
  public:
    ~WarmUp();
    // Waits for the work.
    void finish();

    WarmUp(const WarmUp&) = delete;
    WarmUp& operator=(const WarmUp&) = delete;

  protected:
    WarmUp();
    // Runs `work` on the second thread. Where the process may use more than
    // one processor, the thread is placed on another processor than the
    // calling thread's: a new thread is often put on its creator's processor,
    // and the two then share it, the window's thread stopped for milliseconds
    // at a time, until the system moves one of them.
    void start(std::function<void()> work);

  private:
    struct Native;
    std::unique_ptr<Native> native_; // the thread when placed on other processors
    std::thread worker_;             // otherwise
};

// Reads the system's font configuration while the application object
// connects to the window system. Make it before the application object and
// finish it before the first font is used, so that the toolkit does not read
// the configuration a second time beside it.
class FontWarmUp : public WarmUp {
  public:
    FontWarmUp();
};

// Connects to the session bus while the window is built. On Linux the
// toolkit's accessibility support connects to it when the first control is
// made, and the window's thread waits for that connection, which takes
// milliseconds (longest where there is no bus, as then it is looked for
// first). This connection is the one the toolkit then uses. Make it once the
// application object exists.
class SessionBusWarmUp : public WarmUp {
  public:
    SessionBusWarmUp();
};

// Gives a top-level window its native window and backing store (the image
// the window is painted into) at once, and has the system provide that
// image's memory while the window's controls are built. Memory the process
// has never touched is otherwise handed over page by page while the first
// paint fills it, which for a window of this size costs milliseconds. Make
// it once the window has its size; finish it before the window is painted.
class BackingStoreWarmUp : public WarmUp {
  public:
    explicit BackingStoreWarmUp(QWidget* window);
};
