// tolvane-console: the test console's window on one serial port.
#include "CommandLine.h"
#include "DesktopIdentity.h"
#include "Serial.h"
#include "Simulate.h"
#include "StandardStreams.h"
#include "Trace.h"
#include "Unit1.h"
#include "Version.h"
#include "WarmUp.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

namespace {

// Opens the port, mounts the card, lists it and saves the window as a picture.
void TakeScreenshot(TForm1& form, const QString& file) {
    form.OPENSERIALButton->click();
    form.MOUNTButton->click();
    form.DIRButton->click();
    const bool saved = form.grab().save(file);
    if (!saved) {
        std::fprintf(stderr, "tolvane-console: cannot save %s\n",
                     QFile::encodeName(file).constData());
    }
    QCoreApplication::exit(saved ? 0 : 1);
}

// Runs `then` once, after `window`'s first paint: its paint event starts the
// paint of the whole window, and a zero timer started then fires only once
// that paint has been handed to the window system.
class AfterFirstPaint : public QObject {
  public:
    AfterFirstPaint(QWidget* window, std::function<void()> then)
        : QObject(window), then_(std::move(then)) {
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                then_();
                deleteLater();
            });
        }
        return false;
    }

  private:
    std::function<void()> then_;
};

} // namespace

int main(int argc, char** argv) {
    OpenClosedStandardStreams();
    // Read before the application object connects to the window system, so
    // that --help, --version and usage errors need no display.
    const CommandLine line = ParseCommandLine(argc, argv);
    std::fputs(line.out.c_str(), stdout);
    std::fputs(line.err.c_str(), stderr);
    if (!line.run) {
        return line.exitCode;
    }
    const ConsoleOptions& options = line.options;

    FontWarmUp fonts;
    QApplication app(argc, argv);
    fonts.finish();
    SessionBusWarmUp bus;
    // The icon follows the window's first paint, so that the window is on
    // the screen sooner; the desktop id is needed when the window is made.
    SetDesktopId();
    for (const auto& [number, device] : options.ports) {
        SerialSetPortDevice(number, device);
    }
    if (options.simulate) {
        std::string device;
        if (const Failure failure = StartSimulatedDevice(options.simulateLog, device)) {
            std::fprintf(stderr, "tolvane-console: --simulate: %s\n", failure.message.c_str());
            return 1;
        }
        SerialSetPortDevice(1, device);
    }

    if (!options.trace.empty()) {
        // The port is the one OPEN SERIAL opens first; the trace's own notes
        // record every open, reopen at another speed and close after that.
        std::string error;
        if (!TraceStart(options.trace,
                        {"tolvane-console", TOLVANE_VERSION, "COM1", SerialResolvePort("COM1"),
                         "9600,N,8,1"},
                        error)) {
            std::fprintf(stderr, "tolvane-console: --trace: %s\n", error.c_str());
            StopSimulatedDevice();
            return UsageError;
        }
    }

    int result = 0;
    {
        TForm1 form;
        new AfterFirstPaint(&form, &SetApplicationIcon);
        form.show();
        if (options.exitWhenShown) {
            QTimer::singleShot(0, &form, [] {
                QCoreApplication::processEvents(); // the first paint, if still pending
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                std::printf("shown %lld\n",
                            static_cast<long long>(std::chrono::nanoseconds(now).count()));
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        if (!options.screenshot.empty()) {
            const QString file = QFile::decodeName(options.screenshot.c_str());
            QTimer::singleShot(0, &form, [&form, file] { TakeScreenshot(form, file); });
        }
        result = QApplication::exec();
    }
    TraceStop();
    StopSimulatedDevice();
    return result;
}
