// tolvane-console: the test console's window on one serial port.
#include "DesktopIdentity.h"
#include "Serial.h"
#include "Simulate.h"
#include "Unit1.h"
#include "Version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {

constexpr int UsageError = 2;

int Fail(const QString& message) {
    std::fprintf(stderr, "tolvane-console: %s\n", message.toLocal8Bit().constData());
    return UsageError;
}

// "N=DEVICE" with N from 1 to 9 and a device that is not empty.
bool ParsePortMapping(const QString& text, int& number, QString& device) {
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    if (equals != 1 || text.size() < 3 || text[0] < QLatin1Char('1') ||
        text[0] > QLatin1Char('9')) {
        return false;
    }
    number = text[0].digitValue();
    device = text.mid(2);
    return true;
}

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

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-console"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
    SetDesktopIdentity();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Test console for the KORVE Tolvane."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption comOption(
        QStringLiteral("com"),
        QStringLiteral("Use DEVICE as port COMn, n from 1 to 9 (repeatable), for instance "
                       "--com 1=/dev/ttyUSB0. By default COM1 is %1, COM2 is %2, and so on.")
            .arg(QString::fromLocal8Bit(SerialResolvePort("COM1").data()),
                 QString::fromLocal8Bit(SerialResolvePort("COM2").data())),
        QStringLiteral("N=DEVICE"));
    const QCommandLineOption simulateOption(
        QStringLiteral("simulate"),
        QStringLiteral("Start a simulated Tolvane inside the program and make COM1 its port."));
    const QCommandLineOption simulateLogOption(
        QStringLiteral("simulate-log"),
        QStringLiteral("With --simulate: log every request the simulated device handles to "
                       "stderr."));
    const QCommandLineOption screenshotOption(
        QStringLiteral("screenshot"),
        QStringLiteral("Open COM1, mount the card, list it, save the window to FILE (PNG) and "
                       "exit."),
        QStringLiteral("FILE"));
    parser.addOption(comOption);
    parser.addOption(simulateOption);
    parser.addOption(simulateLogOption);
    parser.addOption(screenshotOption);
    // For tolvane-bench: once the window is shown and painted, print
    // "shown <steady clock in ns>" and exit; the benchmark subtracts the moment
    // it started the process. Not listed in the help.
    QCommandLineOption exitWhenShownOption(QStringLiteral("exit-when-shown"));
    exitWhenShownOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(exitWhenShownOption);

    if (!parser.parse(QCoreApplication::arguments())) {
        return Fail(parser.errorText());
    }
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        parser.showHelp(0);
    }
    if (parser.isSet(versionOption)) {
        parser.showVersion();
    }
    if (!parser.positionalArguments().isEmpty()) {
        return Fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments()[0]));
    }
    for (const QString& mapping : parser.values(comOption)) {
        int number = 0;
        QString device;
        if (!ParsePortMapping(mapping, number, device)) {
            return Fail(
                QStringLiteral("--com %1: expected N=DEVICE with N from 1 to 9").arg(mapping));
        }
        SerialSetPortDevice(number, QFile::encodeName(device).toStdString());
    }
    if (parser.isSet(simulateOption)) {
        const SimulatedDevice device = StartSimulatedDevice(parser.isSet(simulateLogOption));
        if (!device.started) {
            std::fprintf(stderr, "tolvane-console: --simulate: %s\n", device.error.c_str());
            return 1;
        }
        SerialSetPortDevice(1, device.path);
    }

    int result = 0;
    {
        TForm1 form;
        form.show();
        if (parser.isSet(exitWhenShownOption)) {
            QTimer::singleShot(0, &form, [] {
                QCoreApplication::processEvents(); // the first paint, if still pending
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                std::printf("shown %lld\n",
                            static_cast<long long>(std::chrono::nanoseconds(now).count()));
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        if (parser.isSet(screenshotOption)) {
            const QString file = parser.value(screenshotOption);
            QTimer::singleShot(0, &form, [&form, file] { TakeScreenshot(form, file); });
        }
        result = QApplication::exec();
    }
    StopSimulatedDevice();
    return result;
}
