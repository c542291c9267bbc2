// Helpers of the window tests: the window on an offscreen screen, its
// controls found by name and clicked like an operator does, and a device
// played by the test on a pseudo-terminal, on a thread of its own, while the
// window's thread is busy in a handler.
#pragma once

#include "Bytes.h"
#include "PtyPeer.h"
#include "Serial.h"
#include "Timing.h"
#include "Unit1.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The three-byte replies a device gives.
inline const Bytes ReplyOk{0x12, 0x01, 0x13};
inline const Bytes ReplyRefused{0x12, 0x00, 0x12};

// The seven bytes of a date and time field.
Bytes StampField(const DateTimeStamp& stamp);

// One request the device expects: it reads a whole frame (by its length
// field), runs `before` if given, then sends `answer`.
struct Step {
    Bytes answer;
    std::function<void()> before = {};
};

// Plays the device's side of a pseudo-terminal on its own thread.
class ScriptedDevice {
  public:
    ScriptedDevice(PtyPeer& peer, std::vector<Step> steps);
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // Waits until the script has run and returns the frames received, one
    // per step (a frame that did not come completely is cut short).
    std::vector<Bytes> frames();
    // The console side's line speed when each frame had arrived.
    std::vector<speed_t> speeds();

  private:
    void join();
    PtyPeer& peer_;
    std::vector<Step> steps_;
    std::vector<Bytes> frames_;
    std::vector<speed_t> speeds_;
    std::thread thread_;
};

// The widgets of `among` in the order of the window's focus chain, once
// round from the window.
std::vector<QWidget*> FocusChain(QWidget* window, const std::vector<QWidget*>& among);

// The window, shown offscreen, with COM1 mapped to `device`.
class WindowTest : public ::testing::Test {
  protected:
    void TearDown() override;
    void createWindow(const std::string& device);

    template <class T = QPushButton> T* control(const char* name) const {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // A left click in the middle of the control, as the operator makes it.
    void click(const char* name) const;
    void doubleClickLine(int row) const;
    // OPEN SERIAL, which must succeed.
    void openPort() const;

    QString status() const { return form->StatusLabel->text(); }
    QString sector() const { return form->SectorLabel->text(); }
    QStringList lines() const;

    std::unique_ptr<TForm1> form;
};

// The window on a scripted device.
class PeerWindowTest : public WindowTest {
  protected:
    void SetUp() override;
    // Opens the port and runs a click against a device that answers with
    // the steps; returns the frames the device received.
    std::vector<Bytes> clickAgainst(const char* name, std::vector<Step> steps);

    PtyPeer peer;
};
