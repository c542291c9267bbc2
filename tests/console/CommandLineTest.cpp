// The program's command line: help, version and usage errors without any
// display, and device paths that are not valid text kept byte for byte.
#include "CommandLine.h"
#include "ChildProcess.h"
#include "WindowTestSupport.h"

#include <QSpinBox>

#include <filesystem>
#include <unistd.h>

namespace {

// The program as it runs over SSH or in a container: no display of any kind.
ProgramResult RunWithoutDisplay(const std::vector<std::string>& arguments,
                                const char* platform = nullptr) {
    ChildOptions options;
    // Taken out so that the tester's own desktop or Qt setting can't reach the child.
    // QT_QPA_PLATFORM is dropped too and comes back only when a caller passes `platform`.
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    if (platform != nullptr) {
        options.env = {std::string("QT_QPA_PLATFORM=") + platform};
    }
    std::vector<std::string> argv{TOLVANE_CONSOLE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, "", options, std::chrono::seconds(20));
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Parses inside the test process, so no child is started. The argument list is taken by value
// because the program name has to go in front as argv[0].
CommandLine Parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tolvane-console");
    // These pointers borrow from the strings in `arguments`, so the name is inserted before this
    // loop: a later insert could move the strings. They die on return, so the result must not
    // point into them.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

} // namespace

// Runs the real program once per row. Each row names text for one stream and nullptr for the
// other: exit 0 goes with stdout, exit 2 with stderr.
TEST(CommandLineWithoutDisplay, HelpVersionAndUsageErrorsNeedNoDisplay) {
    struct Case {
        std::vector<std::string> arguments;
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
        {{"--screenshot", ""}, 2, nullptr, "--screenshot needs a file name"},
        {{"--screenshot="}, 2, nullptr, "--screenshot needs a file name"},
        {{"--simulate-log"}, 2, nullptr, "--simulate-log needs --simulate"},
        {{"--simulate-log", "--com", "1=/dev/ttyUSB0"}, 2, nullptr, "log needs --simulate"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) {
            shown += (shown.empty() ? "" : " ") + a;
        }
        SCOPED_TRACE(shown);
        const ProgramResult run = RunWithoutDisplay(c.arguments);
        // -1 can't be an exit code of the child, so the whole test stops here. The checks below
        // only record a failure and let the next rows run.
        ASSERT_NE(run.status, -1) << run.err;
        EXPECT_EQ(run.status, c.exitCode) << run.err;
        if (c.out != nullptr) {
            EXPECT_TRUE(Contains(run.out, c.out)) << run.out;
        } else {
            EXPECT_TRUE(run.out.empty()) << run.out;
        }
        if (c.err != nullptr) {
            // The message has to be the very first output: a toolkit warning ahead of it would
            // fail the row.
            EXPECT_TRUE(run.err.starts_with("tolvane-console: ")) << run.err;
            EXPECT_TRUE(Contains(run.err, c.err)) << run.err;
        } else {
            EXPECT_TRUE(run.err.empty()) << run.err;
        }
    }
    // The hidden benchmark option stays out of the help, the toolkit's own
    // options out of the short one.
    const std::string help = RunWithoutDisplay({"--help"}).out;
    EXPECT_FALSE(Contains(help, "exit-when-shown"));
    // The --help-all row above does find --platform, so the two help texts must differ.
    EXPECT_FALSE(Contains(help, "platform"));
}

TEST(CommandLineWithoutDisplay, AUsageErrorIsTheSameWithADisplay) {
    const ProgramResult run = RunWithoutDisplay({"--com", "x=/dev/ttyS0"}, "offscreen");
    ASSERT_NE(run.status, -1);
    EXPECT_EQ(run.status, 2);
    // Compares all of stderr, so one extra line caused by the chosen platform would fail.
    EXPECT_EQ(run.err,
              "tolvane-console: --com x=/dev/ttyS0: expected N=DEVICE with N from 1 to 9\n");
}

TEST(CommandLineOptions, TheToolkitsOwnOptionsAreLeftToIt) {
    // -platform takes the next word as its value, so "offscreen" must not count as a stray
    // argument. In --com=2=/dev/ttyACM0 the first = ends the option name and the second splits
    // port 2 from its device.
    const CommandLine line =
        Parse({"-platform", "offscreen", "-reverse", "--com=2=/dev/ttyACM0", "--simulate"});
    ASSERT_TRUE(line.run) << line.err;
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(line.options.ports, (std::vector<std::pair<int, std::string>>{{2, "/dev/ttyACM0"}}));
    EXPECT_TRUE(line.options.simulate);
    EXPECT_FALSE(line.options.simulateLog);
    EXPECT_TRUE(line.options.screenshot.empty());
}

TEST(CommandLineOptions, TheLogAndThePictureRunWhenGivenWhatTheyNeed) {
    // The accepted counterpart of the usage errors above: --simulate-log together with --simulate,
    // and --screenshot with a file name.
    const CommandLine line = Parse({"--simulate", "--simulate-log", "--screenshot", "window.png"});
    ASSERT_TRUE(line.run) << line.err;
    EXPECT_TRUE(line.options.simulate);
    EXPECT_TRUE(line.options.simulateLog);
    EXPECT_EQ(line.options.screenshot, "window.png");
}

class RawPortPathTest : public PeerWindowTest {};

TEST_F(RawPortPathTest, ADevicePathThatIsNotValidTextReachesTheLinkByteForByte) {
    // A name with bytes that are no UTF-8 (0xFF, a lone 0xE4): it must not
    // turn into replacement characters on the way.
    const std::string link = std::filesystem::temp_directory_path().string() +
                             "/tolvane-\xFF\xE4-" + std::to_string(getpid());
    // create_symlink throws if the name exists, and a process number can come round again;
    // removing a missing name is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(peer.path(), link);
    const CommandLine line = Parse({"--com", "3=" + link});
    ASSERT_TRUE(line.run) << line.err;
    ASSERT_EQ(line.options.ports.size(), 1u);
    EXPECT_EQ(line.options.ports[0].first, 3);
    EXPECT_EQ(line.options.ports[0].second, link);

    // Must come before openPort(): the spin box then selects port 3, which leads through the link
    // to the scripted peer.
    SerialSetPortDevice(line.options.ports[0].first, line.options.ports[0].second);
    form->CSpinEdit1->setValue(3);
    openPort();
    // The request arriving at the peer shows that the odd path was really opened, not just stored.
    EXPECT_EQ(clickAgainst("PingButton", {{ReplyOk}}), std::vector<Bytes>{FromHex("A2 04 00 A6")});
    EXPECT_EQ(lines(), QStringList{"Ping ok"});
    // Removes the link itself, not the peer's device it points to.
    std::filesystem::remove(link);
}
