// tolvane-sim as a program among others: the signals that end it, and the
// files its --link may and may not replace.
#include "Wire.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kPing = 0xA2;

// A folder of its own for each test, removed at the end.
struct Folder {
    explicit Folder(const std::string& name)
        : path(fs::temp_directory_path() /
               ("tolvane-sim-" + name + "-" + std::to_string(getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    std::string operator/(const std::string& file) const { return (path / file).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path path;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
    return fs::exists(fs::symlink_status(path));
}

ino_t LinkInode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The device answers through the link.
void ExpectServing(const std::string& link) {
    Wire wire(link);
    ASSERT_TRUE(wire.isOpen()) << link;
    EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing)));
}

TEST(SimulatorProgram, EveryStopSignalRemovesTheLinkEvenWhenStartedIgnored) {
    struct Case {
        const char* what;
        int sig;
        std::initializer_list<int> ignoredAtStart;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, {}},
        {"SIGINT", SIGINT, {}},
        {"SIGHUP", SIGHUP, {}},
        {"SIGQUIT", SIGQUIT, {}},
        {"SIGINT, started in the background of a script", SIGINT, {SIGINT, SIGQUIT}},
        {"SIGQUIT, started in the background of a script", SIGQUIT, {SIGINT, SIGQUIT}},
        {"SIGTERM, started with it ignored", SIGTERM, {SIGINT, SIGQUIT, SIGTERM, SIGHUP}},
    };
    Folder folder("signals");
    const std::string link = folder / "tty";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimProcess program({"--quiet", "--link", link.c_str()}, c.ignoredAtStart);
        const std::string slave = program.readLine();
        ASSERT_EQ(fs::read_symlink(link).string(), slave);
        ExpectServing(link);
        program.signal(c.sig);
        EXPECT_EQ(program.waitExit(), std::optional<int>(0));
        EXPECT_FALSE(Exists(link));
    }
}

TEST(SimulatorProgram, SigpipeIsIgnored) {
    Folder folder("sigpipe");
    const std::string link = folder / "tty";
    {
        SimProcess program({"--quiet", "--link", link.c_str()});
        program.readLine();
        program.signal(SIGPIPE);
        EXPECT_EQ(program.waitExit(300ms), std::nullopt) << "ended by SIGPIPE";
        ExpectServing(link);
        EXPECT_EQ(program.stop(), 0);
        EXPECT_FALSE(Exists(link));
    }
    // The real thing: the reader of stdout has gone when the device comes back
    // and prints its new path.
    SimProcess program(
        {"--quiet", "--link", link.c_str(), "--hang-up-after", "1", "--come-back-after", "50"});
    program.readLine();
    program.closeOutput();
    const auto firstLink = LinkInode(link); // the pty's number may come back, the link is new
    ExpectServing(link);                    // the one request before the hang-up
    for (int i = 0; i < 100 && LinkInode(link) == firstLink; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(LinkInode(link), firstLink) << "not back";
    std::this_thread::sleep_for(100ms); // the new path printed into the closed pipe
    EXPECT_EQ(program.waitExit(0ms), std::nullopt) << "ended by the broken pipe";
    ExpectServing(link);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), std::optional<int>(0));
    EXPECT_FALSE(Exists(link));
}

TEST(SimulatorProgram, LinkReplacesOnlyALinkToAPseudoTerminal) {
    Folder folder("link");
    const std::string link = folder / "tty";
    const std::string file = folder / "precious";
    struct Case {
        const char* what;
        std::function<void()> place; // what is at `link` before the start
        bool replaced;
    };
    const Case cases[] = {
        {"a stale link to a pseudo-terminal", [&] { fs::create_symlink("/dev/pts/99999", link); },
         true},
        {"a link to a regular file", [&] { fs::create_symlink(file, link); }, false},
        {"a link into /dev/pts that leads elsewhere",
         [&] { fs::create_symlink("/dev/pts/../.." + file, link); }, false},
        {"a link to a folder", [&] { fs::create_symlink("/dev/pts", link); }, false},
        {"a regular file", [&] { WriteFile(link, "mine"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(link);
        WriteFile(file, "precious contents");
        c.place();
        const bool wasLink = fs::is_symlink(fs::symlink_status(link));
        const std::string before = wasLink ? fs::read_symlink(link).string() : ReadFile(link);
        SimProcess program({"--quiet", "--link", link.c_str()}, {}, true);
        const std::string first = program.readLine();
        if (c.replaced) {
            EXPECT_EQ(fs::read_symlink(link).string(), first);
            ExpectServing(link);
            EXPECT_EQ(program.stop(), 0);
            EXPECT_FALSE(Exists(link));
        } else {
            EXPECT_NE(first.find(link), std::string::npos) << "names the path: " << first;
            EXPECT_EQ(program.waitExit(), std::optional<int>(2));
            ASSERT_EQ(fs::is_symlink(fs::symlink_status(link)), wasLink);
            EXPECT_EQ(wasLink ? fs::read_symlink(link).string() : ReadFile(link), before);
        }
        EXPECT_EQ(ReadFile(file), "precious contents");
        const std::vector<std::string> left = c.replaced
                                                  ? std::vector<std::string>{"precious"}
                                                  : std::vector<std::string>{"precious", "tty"};
        EXPECT_EQ(folder.names(), left) << "nothing made or removed beside it";
    }
}

TEST(SimulatorProgram, ComeBackLeavesOtherFilesBesideTheLinkAlone) {
    Folder folder("comeback");
    const std::string link = folder / "tty";
    WriteFile(link + ".new", "a user's file");
    SimProcess program(
        {"--quiet", "--link", link.c_str(), "--hang-up-after", "1", "--come-back-after", "50"});
    program.readLine();
    ExpectServing(link);
    const std::string second = program.readLine();
    ASSERT_EQ(second.rfind("/dev/pts/", 0), 0u) << second;
    EXPECT_EQ(fs::read_symlink(link).string(), second);
    ExpectServing(link);
    EXPECT_EQ(ReadFile(link + ".new"), "a user's file");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"tty", "tty.new"})) << "no temporary left";
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"tty.new"}));
}

} // namespace

namespace {

// Takes the port as the console does: a descriptor, its flock and TIOCEXCL.
int HoldExclusively(const std::string& slave) {
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Exclusive use (TIOCEXCL) ends when its holder has gone, as on a real port,
// even when the holder was killed; while the holder keeps the port, others
// coming and going leave it in force.
TEST(SimulatorProgram, ExclusiveUseEndsWithItsHolderEvenAKilledOne) {
    SimProcess program({"--quiet"});
    const std::string slave = program.readLine();
    ASSERT_FALSE(slave.empty());
    // 1 or 0 as the port says; -1 when it cannot be opened (a normal user
    // is refused while it is held).
    const auto exclusive = [&slave] {
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return -1;
        }
        int held = 0;
        ioctl(fd, TIOCGEXCL, &held);
        close(fd);
        return held;
    };
    const int holder = HoldExclusively(slave);
    ASSERT_GE(holder, 0);
    EXPECT_NE(exclusive(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int held = 0;
    ioctl(holder, TIOCGEXCL, &held);
    EXPECT_EQ(held, 1) << "the holder keeps the port: its exclusive use stays";
    close(holder); // without TIOCNXCL, as a program that ends does
    EXPECT_TRUE(Eventually([&] { return exclusive() == 0; }, std::chrono::milliseconds(2000)))
        << "the holder closed the port";

    const ForkedResult killed = RunForked([&slave] {
        if (HoldExclusively(slave) >= 0) {
            ::kill(getpid(), SIGKILL);
        }
        return std::string("not held");
    });
    EXPECT_EQ(killed.status, -1) << killed.output;
    EXPECT_TRUE(Eventually([&] { return exclusive() == 0; }, std::chrono::milliseconds(2000)))
        << "the holder was killed";
    program.stop();
}

// A program killed while it holds the port exclusively has freed it when
// the next program starts, round after round: its lock goes a moment after
// its close is reported, and the next program's open comes soon after.
TEST(SimulatorProgram, AKilledHoldersPortIsFreeForTheNextProgram) {
    SimProcess program({"--quiet"});
    const std::string slave = program.readLine();
    ASSERT_FALSE(slave.empty());
    ChildOptions quiet;
    quiet.in = ChildOptions::Stream::Pipe;
    constexpr int kRounds = 200;
    int busy = 0;
    std::string why;
    for (int round = 0; round < kRounds; ++round) {
        ChildProcess holder({TOLVANE_PORT_USER, "hold", slave}, quiet);
        const auto held = holder.readLine(std::chrono::milliseconds(5000));
        ASSERT_EQ(held.value_or("(nothing)"), "held") << "round " << round;
        holder.kill();
        // The next program: started a few milliseconds later, as a script's
        // next line or an operator's is at the soonest.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ChildProcess next({TOLVANE_PORT_USER, "try", slave}, quiet);
        const std::string said = next.readLine(std::chrono::milliseconds(5000)).value_or("");
        next.waitExit(std::chrono::milliseconds(5000));
        if (said != "free") {
            ++busy;
            why = said;
            // Free it for the next round, as any later close would.
            Eventually(
                [&] {
                    return RunProgram({TOLVANE_PORT_USER, "try", slave}).status == 0;
                },
                std::chrono::milliseconds(2000));
        }
    }
    EXPECT_EQ(busy, 0) << "of " << kRounds
                       << " programs right after a killed holder; last: " << why;
    program.stop();
}

// --baud takes the rates the device's line can run at, and names them when
// given another, before anything is opened.
TEST(SimulatorProgram, BaudTakesOnlyTheDevicesRatesAndNamesThem) {
    for (const char* rate : {"0", "7", "4000000", "9601", "fast"}) {
        SCOPED_TRACE(rate);
        const ProgramResult r =
            RunProgram({TOLVANE_SIM_PROGRAM, "--baud", rate}, "", {}, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "") << "no port is made";
        EXPECT_NE(r.err.find("--baud needs one of the rates 1200, 2400, 4800, 9600, 19200, "
                             "38400, 57600, 115200 or 230400\n"),
                  std::string::npos)
            << r.err;
    }
}
