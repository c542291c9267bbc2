#include "CommandLine.h"

#include "Serial.h"
#include "Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

namespace {

constexpr const char* ProgramName = "tolvane-console";
constexpr const char* ProgramVersion = TOLVANE_VERSION;

// Each byte one character and back: nothing is lost or replaced on the way
// through the parser.
QString Raw(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string Bytes(const QString& text) {
    return text.toLatin1().toStdString();
}

// The options the window system's application object takes out of the
// command line itself once it starts (the toolkit's own "-platform offscreen"
// and the like). They are known here so that they are no usage error; this
// parser leaves them to it. --help-all lists them.
void AddToolkitOptions(QCommandLineParser& parser, bool listed) {
    const QString about = QStringLiteral("An option of the toolkit (Qt), handled by it.");
    const char* const withValue[] = {
        "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
        "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
        "style",       "stylesheet",         "qmljsdebugger", "title",   "name"};
    const char* const flags[] = {"reverse", "nograb", "dograb", "widgetcount", "sync"};
    for (const char* name : withValue) {
        QCommandLineOption option(QString::fromLatin1(name), about, QStringLiteral("value"));
        option.setFlags(listed ? QCommandLineOption::Flags{} : QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : flags) {
        QCommandLineOption option(QString::fromLatin1(name), about);
        option.setFlags(listed ? QCommandLineOption::Flags{} : QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

CommandLine Refuse(const std::string& message) {
    CommandLine result;
    result.exitCode = UsageError;
    result.err = std::string(ProgramName) + ": " + message + "\n";
    return result;
}

} // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    QCoreApplication::setApplicationName(QString::fromLatin1(ProgramName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(ProgramVersion));

    QCommandLineParser parser;
    // Single-dash long options, as the toolkit's own are written.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral("Test console for the KORVE Tolvane."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption comOption(
        QStringLiteral("com"),
        QStringLiteral("Use DEVICE as port COMn, n from 1 to 9 (repeatable), for instance "
                       "--com 1=/dev/ttyUSB0. By default COM1 is %1, COM2 is %2, and so on.")
            .arg(Raw(SerialResolvePort("COM1")), Raw(SerialResolvePort("COM2"))),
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
    const QCommandLineOption traceOption(
        QStringLiteral("trace"),
        QStringLiteral("Write every byte on the line, timed and decoded, to FILE (\"-\" is "
                       "stderr; a name ending in .pcapng gives a capture for Wireshark)."),
        QStringLiteral("FILE"));
    parser.addOption(comOption);
    parser.addOption(simulateOption);
    parser.addOption(simulateLogOption);
    parser.addOption(screenshotOption);
    parser.addOption(traceOption);
    // For tolvane-bench: once the window is shown and painted, print
    // "shown <steady clock in ns>" and exit; the benchmark subtracts the moment
    // it started the process. Not listed in the help.
    QCommandLineOption exitWhenShownOption(QStringLiteral("exit-when-shown"));
    exitWhenShownOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(exitWhenShownOption);
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << Raw(argv[i]);
    }
    AddToolkitOptions(parser, arguments.contains(QStringLiteral("--help-all")) ||
                                  arguments.contains(QStringLiteral("-help-all")));
    const bool parsed = parser.parse(arguments);

    // Help and version win over everything else on the line, as is usual.
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        CommandLine result;
        QString text = parser.helpText();
        // The usage line names the program (without an application object
        // the parser does not know its name).
        const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
        text.replace(0, lineEnd,
                     QStringLiteral("Usage: %1 [options]").arg(QString::fromLatin1(ProgramName)));
        result.out = Bytes(text);
        return result;
    }
    if (parser.isSet(versionOption)) {
        CommandLine result;
        result.out = std::string(ProgramName) + " " + ProgramVersion + "\n";
        return result;
    }
    if (!parsed) {
        return Refuse(Bytes(parser.errorText()));
    }
    if (!parser.positionalArguments().isEmpty()) {
        return Refuse("unexpected argument " + Bytes(parser.positionalArguments().front()));
    }

    CommandLine result;
    result.run = true;
    for (const QString& value : parser.values(comOption)) {
        const std::string mapping = Bytes(value);
        int number = 0;
        std::string device;
        if (!SerialParsePortMapping(mapping, number, device)) {
            return Refuse("--com " + mapping + ": expected N=DEVICE with N from 1 to 9");
        }
        result.options.ports.emplace_back(number, std::move(device));
    }
    result.options.simulate = parser.isSet(simulateOption);
    result.options.simulateLog = parser.isSet(simulateLogOption);
    result.options.exitWhenShown = parser.isSet(exitWhenShownOption);
    result.options.screenshot = Bytes(parser.value(screenshotOption));
    result.options.trace = Bytes(parser.value(traceOption));
    if (parser.isSet(traceOption) && result.options.trace.empty()) {
        return Refuse("--trace needs a file name");
    }
    // An empty name would start the window as if no picture were asked for,
    // and a log without the simulated device would log nothing: both are
    // mistakes on the line, not something to run with.
    if (parser.isSet(screenshotOption) && result.options.screenshot.empty()) {
        return Refuse("--screenshot needs a file name");
    }
    if (result.options.simulateLog && !result.options.simulate) {
        return Refuse("--simulate-log needs --simulate");
    }
    return result;
}
