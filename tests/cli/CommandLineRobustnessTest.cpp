// The tolvane program where the world around it is not as it should be:
// closed standard descriptors, scripts that are no files, names that are
// not ASCII, signals, a device that goes away, a trace that cannot be
// written, killed runs. Each a process of its own, against the simulator or
// a scripted device on a pseudo-terminal.
#include "CliProcess.h"
#include "PtyPeer.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t CountLines(const std::vector<std::string>& log, const std::string& start) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

// Runs tolvane through sh with `redirections` after its arguments ("$@").
ProgramResult TolvaneWith(const std::string& redirections, const std::vector<std::string>& args,
                          const std::string& input = "") {
    std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" " + redirections, TOLVANE_CLI_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return Program("sh", all, input);
}

std::string LinkTarget(const std::string& path) {
    std::error_code failure;
    const fs::path target = fs::read_symlink(path, failure);
    return failure ? std::string("(none)") : target.string();
}

// ---------------------------------------------------------------------------
// Closed standard descriptors

// A card file holding a FORMAT frame, read to a closed stdout: the port must
// not be descriptor 1, or the file's bytes go onto the line and wipe the card.
TEST(CommandLineStreams, AClosedStdoutNeverBecomesThePort) {
    Sim sim;
    TempDir dir;
    const Bytes format = FromHex("01 11 00 08 00 4B 4F 52 56 45 20 20 20 20 20 20 5D");
    WriteFile(dir.path("evil.bin"), std::string(format.begin(), format.end()));
    ASSERT_EQ(Tolvane({"--port", sim.port(), "mount"}).status, 0);
    ASSERT_EQ(Tolvane({"--port", sim.port(), "put", dir.path("evil.bin"), "EVIL.BIN"}).status, 0);
    WriteFile(dir.path("check.tolvane"), "firmware\nstatus\n");

    const ProgramResult get = TolvaneWith(">&-", {"--port", sim.port(), "get", "EVIL.BIN"});
    EXPECT_EQ(get.status, 0) << get.err;
    const ProgramResult run =
        TolvaneWith(">&-", {"--port", sim.port(), "run", dir.path("check.tolvane")});
    EXPECT_EQ(run.status, 0) << run.err;
    const ProgramResult noInput = TolvaneWith("<&- 2>&-", {"--port", sim.port(), "firmware"});
    EXPECT_EQ(noInput.status, 0);
    EXPECT_EQ(noInput.out, "1.4.2\n");

    // The device saw the program's requests and nothing else.
    const auto log = sim.settledLog();
    EXPECT_EQ(CountLines(log, "FORMAT"), 0u);
    EXPECT_EQ(CountLines(log, "FIRMWARE"), 2u);
    EXPECT_EQ(CountLines(log, "CARD STATUS"), 1u);
    const ProgramResult ls = Tolvane({"--port", sim.port(), "ls"});
    EXPECT_TRUE(Contains(ls.out, "README.TXT")) << ls.out;
    EXPECT_TRUE(Contains(ls.out, "EVIL.BIN")) << ls.out;
}

// The simulator and the window started with stdout and stderr closed:
// what they open first (the simulator's pseudo-terminal, the window's
// connections) must not take their place, or the path line and the log go
// onto the line.
TEST(CommandLineStreams, TheOtherProgramsFillClosedDescriptorsWithTheNullDevice) {
    TempDir dir;
    const std::string link = dir.path("port");
    ChildOptions streams;
    streams.out = ChildOptions::Stream::Null;
    streams.searchPath = true;
    ChildProcess sim({"sh", "-c", "exec \"$0\" --link \"$1\" >&- 2>&-", TOLVANE_SIM_PROGRAM, link},
                     streams);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(Eventually([&] { return fs::exists(link); }, std::chrono::seconds(10)));
    // Once its main has begun (the loader opens and closes libraries on the
    // free descriptors before), both are the null device for good.
    const auto expectNull = [](const ChildProcess& child) {
        const auto fd = [&](int n) {
            return LinkTarget("/proc/" + std::to_string(child.pid()) + "/fd/" + std::to_string(n));
        };
        EXPECT_TRUE(Eventually([&] { return fd(1) == "/dev/null" && fd(2) == "/dev/null"; },
                               std::chrono::seconds(10)))
            << fd(1) << " " << fd(2);
    };
    expectNull(sim);
    const ProgramResult r = Tolvane({"--port", link, "run", "-"}, "ping\nfirmware\nping\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    sim.stop();
#ifdef TOLVANE_CONSOLE_PROGRAM
    ChildOptions window = streams;
    window.env = {"QT_QPA_PLATFORM=offscreen"};
    ChildProcess console({"sh", "-c", "exec \"$0\" >&- 2>&-", TOLVANE_CONSOLE_PROGRAM}, window);
    ASSERT_TRUE(console.started());
    expectNull(console);
#endif
}

// ---------------------------------------------------------------------------
// Scripts

// A script from a pipe on two ports: read once, the same lines on each.
TEST(CommandLineScripts, APipedScriptRunsOnEveryStation) {
    Sim a;
    Sim b;
    TempDir dir;
    const std::string report = dir.path("r.xml");
    const ProgramResult r = Program(
        "bash", {"-c",
                 "exec \"$0\" --port \"$1\" --port \"$2\" run <(printf 'ping\\nfirmware\\n') "
                 "--junit \"$3\"",
                 TOLVANE_CLI_PROGRAM, a.port(), b.port(), report});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string xml = ReadFile(report);
    for (const Sim* sim : {&a, &b}) {
        EXPECT_EQ(CountLines(sim->settledLog(), "FIRMWARE"), 1u);
        EXPECT_TRUE(Contains(xml, "<testsuite name=\"" + sim->port() + "\" tests=\"2\"")) << xml;
        EXPECT_TRUE(Contains(r.out, sim->port() + ":     1.4.2\n")) << r.out;
    }
    // No command at all is no success.
    const ProgramResult empty =
        Tolvane({"--port", a.port(), "--port", b.port(), "run", "-"}, "# nothing\n\n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_TRUE(Contains(empty.err, "stdin: no commands")) << empty.err;
    EXPECT_EQ(Tolvane({"--port", a.port(), "run", "-"}, "").status, 2);
}

TEST(CommandLineScripts, OnlyABoundedRegularFileOrPipeIsAScript) {
    Sim sim;
    TempDir dir;
    WriteFile(dir.path("long.tolvane"), "ping\ndisplay write " + std::string(70000, 'x') + "\n");
    {
        std::FILE* big = std::fopen(dir.path("big.tolvane").c_str(), "w");
        ASSERT_NE(big, nullptr);
        std::fputs("ping\n", big);
        ASSERT_EQ(ftruncate(fileno(big), 17 * 1024 * 1024), 0);
        std::fclose(big);
    }
    const struct {
        std::string shell; // the script's argument, as bash reads it
        std::string reason;
    } rows[] = {
        {"/dev/zero", "script /dev/zero: not a regular file or a pipe"},
        {"\"$1\"", "not a regular file or a pipe"}, // the directory
        {"<(yes ping)", "larger than 16 MiB"},
        {"\"$1\"/big.tolvane", "big.tolvane: larger than 16 MiB"},
        {"\"$1\"/long.tolvane", "long.tolvane:2: longer than 64 KiB"},
    };
    for (const auto& row : rows) {
        const ProgramResult r = Program("bash", {"-c", "exec \"$0\" --port \"$2\" run " + row.shell,
                                                 TOLVANE_CLI_PROGRAM, dir.path(""), sim.port()});
        EXPECT_EQ(r.status, 2) << row.shell << r.err;
        EXPECT_TRUE(Contains(r.err, row.reason)) << row.shell << r.err;
    }
    EXPECT_TRUE(sim.settledLog().empty());
}

// ---------------------------------------------------------------------------
// Names are bytes

TEST(CommandLineNames, WordsAndPathsPrintAsTheirBytes) {
    Sim sim;
    // UTF-8 words come back as they were typed, in the result line and in
    // JSON; a byte that is not UTF-8 is escaped as such.
    const std::string script = "display write Caf\xC3\xA9 \xF0\x9F\x98\x80\n"
                               "display write \xE9t\xE9\n";
    TempDir dir;
    const std::string report = dir.path("r.xml");
    const ProgramResult plain =
        Tolvane({"--port", sim.port(), "run", "-", "--junit", report}, script);
    EXPECT_EQ(plain.status, 0) << plain.err;
    // The report is UTF-8: the word as typed, the byte that is not UTF-8 as '?'.
    const ProgramResult names = Python(R"(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
print([c.get("name") for c in root.iter("testcase")])
)",
                                       ReadFile(report));
    EXPECT_EQ(names.out,
              "['1: display write Caf\xC3\xA9 \xF0\x9F\x98\x80', '2: display write ?t?']\n")
        << names.err;
    EXPECT_TRUE(Contains(plain.out, " s  display write Caf\xC3\xA9 \xF0\x9F\x98\x80\n"))
        << plain.out;
    const ProgramResult json = Tolvane({"--json", "--port", sim.port(), "run", "-"}, script);
    ASSERT_EQ(json.status, 0) << json.err;
    const ProgramResult parsed = Python(R"(
import json, sys
d = json.load(sys.stdin)
commands = [r["command"] for r in d["results"]]
assert commands == ["display write Caf\u00e9 \U0001F600", "display write \u00e9t\u00e9"], commands
print("ok")
)",
                                        json.out);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
    EXPECT_EQ(json.out.find_first_of("\x80\xFF"), std::string::npos) << "plain ASCII";

    // A local path in a message.
    const ProgramResult put =
        Tolvane({"--port", sim.port(), "put", "/nonexistent/Caf\xC3\xA9.bin", "CAFE.BIN"});
    EXPECT_EQ(put.status, 4);
    EXPECT_TRUE(Contains(put.err, "cannot read /nonexistent/Caf\xC3\xA9.bin: ")) << put.err;

    // A NUL inside a word is refused, naming its line.
    const ProgramResult nul =
        Tolvane({"--port", sim.port(), "run", "-"}, std::string("ping\ndisplay write a\0b\n", 22));
    EXPECT_EQ(nul.status, 2);
    EXPECT_TRUE(Contains(nul.err, "stdin:2: a NUL byte in a word")) << nul.err;
    EXPECT_EQ(CountLines(sim.settledLog(), "DISPLAY WRITE"), 6u); // two runs of three
}

// ---------------------------------------------------------------------------
// Signals

// The port as another program finds it after tolvane: free (no exclusive
// flag left), with the settings it had before.
void ExpectPortHandedBack(PtyPeer& peer, const termios& before) {
    const int fd = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int exclusive = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(fd);
    const termios after = peer.consoleTermios();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// A signal while a command waits for its answer: the exchange ends (with
// the answer when it comes), the port is handed back, the exit is 128+signal.
TEST(CommandLineSignals, ASignalEndsTheExchangeAndHandsThePortBack) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        PtyPeer peer;
        const termios before = peer.consoleTermios();
        ChildOptions streams;
        streams.in = ChildOptions::Stream::Pipe;
        streams.err = ChildOptions::Stream::Null;
        ChildProcess tolvane(
            {TOLVANE_CLI_PROGRAM, "--port", peer.path(), "--baud", "9600", "run", "-"}, streams);
        ASSERT_TRUE(tolvane.write("ping\nping\nping\n"));
        tolvane.closeInput();
        EXPECT_EQ(Hex(peer.receive(4, std::chrono::seconds(10))), "A2 04 00 A6");
        tolvane.signal(sig);
        peer.send({0xA2, 0x01, 0xA3});
        const auto status = tolvane.waitExit(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 128 + sig) << sig;
        EXPECT_EQ(Hex(peer.receiveUntilQuiet()), "") << "no line after the signal";
        ExpectPortHandedBack(peer, before);
    }
    // No answer at all (timeout(1) on a ping): the wait runs out, and still
    // the port is handed back.
    PtyPeer peer;
    const termios before = peer.consoleTermios();
    const ProgramResult r = Program("timeout", {"--preserve-status", "1", TOLVANE_CLI_PROGRAM,
                                                "--port", peer.path(), "--baud", "9600", "ping"});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_TRUE(Contains(r.err, "stopped by signal 15")) << r.err;
    ExpectPortHandedBack(peer, before);
}

// ---------------------------------------------------------------------------
// A device that goes away

TEST(CommandLineLine, APulledCableEndsTheCommandAtOnce) {
    const struct {
        std::vector<std::string> args;
        std::string input;
    } rows[] = {
        {{"ping"}, ""},
        {{"run", "-"}, "ping\nping\n"},
    };
    for (const auto& row : rows) {
        PtyPeer peer;
        std::vector<std::string> args{"--port", peer.path()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        auto program = std::async(std::launch::async, [&] { return Tolvane(args, row.input); });
        EXPECT_EQ(Hex(peer.receive(4, std::chrono::seconds(10))), "A2 04 00 A6");
        const auto pulled = Clock::now();
        peer.hangUp();
        const ProgramResult r = program.get();
        // The reply's limit is 4 s; a gone device needs no waiting for.
        EXPECT_LT(MsSince(pulled), 3000.0);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(Contains(r.err, peer.path() + " went away")) << r.err;
        EXPECT_FALSE(Contains(r.err, "Command ERROR")) << r.err;
    }
}

// ---------------------------------------------------------------------------
// A trace that cannot be written in full

// Whole pcapng blocks from start to end: every block's length at both ends
// agrees and the last one ends where the file does.
bool WholeBlocks(const std::string& file) {
    std::size_t at = 0;
    while (at + 12 <= file.size()) {
        std::uint32_t length = 0;
        std::memcpy(&length, file.data() + at + 4, 4);
        if (length < 12 || length % 4 != 0 || at + length > file.size()) {
            return false;
        }
        std::uint32_t trailer = 0;
        std::memcpy(&trailer, file.data() + at + length - 4, 4);
        if (trailer != length) {
            return false;
        }
        at += length;
    }
    return at == file.size() && at > 0;
}

TEST(CommandLineTrace, ATraceCutShortFailsTheRunAfterTheDeviceWork) {
    TempDir dir;
    WriteFile(dir.path("check.tolvane"), "mount\nls\nls\nls\nfirmware\nunmount\n");
    for (const char* name : {"t.txt", "t.pcapng"}) {
        const std::string trace = dir.path(name);
        // A file size limit of 2 blocks of 512 bytes: the disk is full mid-run.
        const ProgramResult r =
            Program("sh", {"-c", "ulimit -f 2; exec \"$0\" --simulate --trace \"$1\" run \"$2\"",
                           TOLVANE_CLI_PROGRAM, trace, dir.path("check.tolvane")});
        EXPECT_EQ(r.status, 4) << name << r.err;
        EXPECT_TRUE(Contains(r.err, "cannot write the trace file " + trace)) << r.err;
        EXPECT_TRUE(Contains(r.out, " s  unmount\n")) << "the device work was done: " << r.out;
        EXPECT_FALSE(Contains(r.out, "FAIL")) << r.out;
        const std::string written = ReadFile(trace);
        EXPECT_LE(written.size(), 1024u);
        if (std::string(name).ends_with(".txt")) {
            EXPECT_TRUE(written.ends_with("\n")) << written;
        } else {
            EXPECT_TRUE(WholeBlocks(written)) << written.size();
        }
    }
    const ProgramResult full = Tolvane({"--simulate", "--trace", "/dev/full", "ping"});
    EXPECT_EQ(full.status, 4);
    EXPECT_TRUE(Contains(full.err, "cannot write the trace file /dev/full")) << full.err;
}

// ---------------------------------------------------------------------------
// --json always answers

TEST(CommandLineJson, EveryFailureIsOneDocumentWithItsExit) {
    Sim sim;
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
    } rows[] = {
        {{"--json", "nosuch"}, "", 2},
        {{"--baud", "7", "--json", "ping"}, "", 2},
        {{"--json", "io", "write", "twelve"}, "", 2},
        {{"--json", "ping", "--port"}, "", 2},
        {{"--json", "--port", sim.port(), "--port", sim.port(), "ping"}, "", 2},
        {{"--json", "--port", sim.port(), "run", "/nonexistent/check.tolvane"}, "", 4},
        {{"--json", "--port", sim.port(), "run", "-"}, "", 2},
        {{"--json", "--port", sim.port(), "run", "-"}, "bogus\n", 2},
        {{"--json", "--port", sim.port(), "--port", sim.port(), "run", "-"}, "", 2},
        {{"--json", "--port", "/nonexistent/port", "ping"}, "", 3},
        // The device work went well, the report could not be written.
        {{"--json", "--port", sim.port(), "run", "-", "--junit", "/nonexistent/r.xml"},
         "ping\n",
         4},
        {{"--json", "--port", sim.port(), "--port", sim.port(), "run", "-", "--junit",
          "/nonexistent/r.xml"},
         "ping\n",
         4},
    };
    for (const auto& row : rows) {
        const ProgramResult r = Tolvane(row.args, row.input);
        EXPECT_EQ(r.status, row.status) << r.err;
        const ProgramResult check = Python(R"(
import json, sys
d = json.loads(sys.stdin.read())
assert isinstance(d["error"], str) and d["error"], d
assert d["exit"] == d["status"] == )" + std::to_string(row.status) +
                                               R"(, d
)",
                                           r.out);
        EXPECT_EQ(check.status, 0) << check.err << r.out;
    }
    // A run that started and could not open its port: its document and its
    // report both tell.
    const std::string report = dir.path("r.xml");
    const ProgramResult r =
        Tolvane({"--json", "--port", "/nonexistent/port", "run", "-", "--junit", report}, "ping\n");
    EXPECT_EQ(r.status, 3);
    const ProgramResult check = Python(R"(
import json, sys
d = json.loads(sys.stdin.read())
assert d["exit"] == 3 and "no such device" in d["error"], d
)",
                                       r.out);
    EXPECT_EQ(check.status, 0) << check.err << r.out;
    EXPECT_TRUE(Contains(ReadFile(report), "no such device")) << ReadFile(report);
}

// ---------------------------------------------------------------------------
// A many-port run whose parent is killed

TEST(CommandLineStations, StationsEndWithTheirParentAndLeaveNothing) {
    for (const int sig : {SIGKILL, SIGHUP}) {
        Sim a({"--pace"});
        Sim b({"--pace"});
        TempDir dir;
        TempDir tmp;                                        // the run's TMPDIR: it must stay empty
        WriteFile(dir.path("big.bin"), Pattern(10 * 1024)); // about 11 s at 9600 baud
        WriteFile(dir.path("check.tolvane"),
                  "mount\nput " + dir.path("big.bin") + " BIG.BIN\nping\n");
        ChildOptions options;
        options.out = ChildOptions::Stream::Null;
        options.err = ChildOptions::Stream::Null;
        options.unset = {"TOLVANE_PORT"};
        options.env = {"TMPDIR=" + tmp.path("")};
        ChildProcess parent({TOLVANE_CLI_PROGRAM, "--port", a.port(), "--port", b.port(), "run",
                             dir.path("check.tolvane")},
                            options);
        ASSERT_TRUE(parent.started());
        for (const Sim* sim : {&a, &b}) {
            ASSERT_TRUE(Eventually([&] { return CountLines(sim->log(), "WRITE") > 0; },
                                   std::chrono::seconds(20)));
        }
        parent.signal(sig);
        const auto status = parent.waitExit(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, sig == SIGKILL ? -1 : 128 + sig);
        for (const Sim* sim : {&a, &b}) {
            // The station ends its block, closes the card file, removes the
            // put's temporary file and exits.
            EXPECT_TRUE(Eventually(
                [&] {
                    const auto log = sim->log();
                    return log.size() >= 2 && log[log.size() - 2].starts_with("CLOSE") &&
                           log.back().starts_with("REMOVE");
                },
                std::chrono::seconds(5)))
                << sig << " " << sim->log().back();
            const auto log = sim->settledLog();
            EXPECT_TRUE(log.back().starts_with("REMOVE")) << log.back();
            EXPECT_EQ(CountLines(log, "PING"), 1u); // the one that found the rate
            // At the next block, not after the whole upload.
            EXPECT_EQ(CountLines(log, "WRITE handle 0 512 bytes -> ok, position 10240"), 0u)
                << "the upload went on to its end";
            // Its port is free again.
            EXPECT_EQ(Tolvane({"--port", sim->port(), "ping"}).status, 0);
        }
        EXPECT_TRUE(fs::is_empty(tmp.path(""))) << sig;
    }
}

} // namespace
