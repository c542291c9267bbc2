// The program's command line: help, version and usage errors without any
// display, and device paths that are not valid text kept byte for byte.
#include "CommandLine.h"
#include "WindowTestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSpinBox>

#include <filesystem>
#include <unistd.h>

namespace {

struct ProgramRun {
    int exitCode = -1;
    bool crashed = true;
    QByteArray out, err;
};

// The program as it runs over SSH or in a container: no display of any kind.
ProgramRun RunWithoutDisplay(const QStringList& arguments, const char* platform = nullptr) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(QString::fromLatin1(name));
    }
    if (platform != nullptr) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(platform));
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TOLVANE_CONSOLE_PATH), arguments);
    ProgramRun run;
    if (!program.waitForFinished(20000)) {
        program.kill();
        program.waitForFinished();
        return run;
    }
    run.crashed = program.exitStatus() != QProcess::NormalExit;
    run.exitCode = program.exitCode();
    run.out = program.readAllStandardOutput();
    run.err = program.readAllStandardError();
    return run;
}

CommandLine Parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tolvane-console");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

} // namespace

TEST(CommandLineWithoutDisplay, HelpVersionAndUsageErrorsNeedNoDisplay) {
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* out; // must appear on stdout (nullptr: stdout empty)
        const char* err; // must appear on stderr (nullptr: stderr empty)
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tolvane-console [options]", nullptr},
        {{"-h"}, 0, "--com <N=DEVICE>", nullptr},
        {{"--help-all"}, 0, "--platform <value>", nullptr},
        {{"--version"}, 0, "tolvane-console 1.1.5\n", nullptr},
        {{"-platform", "offscreen", "--version"}, 0, "1.1.5", nullptr},
        {{"--com", "1=/dev/ttyUSB0", "--help"}, 0, "Usage:", nullptr},
        {{"--no-such-option"}, 2, nullptr, "no-such-option"},
        {{"stray"}, 2, nullptr, "unexpected argument stray"},
        {{"--com", "0=/dev/ttyUSB0"}, 2, nullptr, "--com 0=/dev/ttyUSB0: expected N=DEVICE"},
        {{"--com"}, 2, nullptr, "com"},
        {{"--screenshot"}, 2, nullptr, "screenshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ProgramRun run = RunWithoutDisplay(c.arguments);
        ASSERT_FALSE(run.crashed) << run.err.toStdString();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        if (c.out != nullptr) {
            EXPECT_TRUE(run.out.contains(c.out)) << run.out.toStdString();
        } else {
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        }
        if (c.err != nullptr) {
            EXPECT_TRUE(run.err.startsWith("tolvane-console: ")) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        } else {
            EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        }
    }
    // The hidden benchmark option stays out of the help, the toolkit's own
    // options out of the short one.
    const QByteArray help = RunWithoutDisplay({"--help"}).out;
    EXPECT_FALSE(help.contains("exit-when-shown"));
    EXPECT_FALSE(help.contains("platform"));
}

TEST(CommandLineWithoutDisplay, AUsageErrorIsTheSameWithADisplay) {
    const ProgramRun run = RunWithoutDisplay({"--com", "x=/dev/ttyS0"}, "offscreen");
    ASSERT_FALSE(run.crashed);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              "tolvane-console: --com x=/dev/ttyS0: expected N=DEVICE with N from 1 to 9\n");
}

TEST(CommandLineOptions, TheToolkitsOwnOptionsAreLeftToIt) {
    const CommandLine line =
        Parse({"-platform", "offscreen", "-reverse", "--com=2=/dev/ttyACM0", "--simulate"});
    ASSERT_TRUE(line.run) << line.err;
    EXPECT_EQ(line.options.ports, (std::vector<std::pair<int, std::string>>{{2, "/dev/ttyACM0"}}));
    EXPECT_TRUE(line.options.simulate);
    EXPECT_FALSE(line.options.simulateLog);
    EXPECT_TRUE(line.options.screenshot.empty());
}

class RawPortPathTest : public PeerWindowTest {};

TEST_F(RawPortPathTest, ADevicePathThatIsNotValidTextReachesTheLinkByteForByte) {
    // A name with bytes that are no UTF-8 (0xFF, a lone 0xE4): it must not
    // turn into replacement characters on the way.
    const std::string link = std::filesystem::temp_directory_path().string() +
                             "/tolvane-\xFF\xE4-" + std::to_string(getpid());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(peer.path(), link);
    const CommandLine line = Parse({"--com", "3=" + link});
    ASSERT_TRUE(line.run) << line.err;
    ASSERT_EQ(line.options.ports.size(), 1u);
    EXPECT_EQ(line.options.ports[0].first, 3);
    EXPECT_EQ(line.options.ports[0].second, link);

    SerialSetPortDevice(line.options.ports[0].first, line.options.ports[0].second);
    form->CSpinEdit1->setValue(3);
    openPort();
    EXPECT_EQ(clickAgainst("PingButton", {{ReplyOk}}), std::vector<Bytes>{FromHex("A2 04 00 A6")});
    EXPECT_EQ(lines(), QStringList{"Ping ok"});
    std::filesystem::remove(link);
}
