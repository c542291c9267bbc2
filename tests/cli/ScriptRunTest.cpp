// `tolvane run` as a CI job meets it: runs stopped by a signal still leave
// their JUnit report, stations that must not share a local file, scripts
// that check what the device reads, and reports that cannot be written.
// Each run is a process of its own against tolvane-sim.
#include "CardFrames.h"
#include "CliProcess.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The <testcase> element of the line that starts with `name` ("2: firmware").
std::string TestCase(const std::string& xml, const std::string& name) {
    const std::size_t start =
        xml.find("<testcase classname=\"tolvane.check.tolvane\" name=\"" + name);
    if (start == std::string::npos) {
        return "(no testcase " + name + ")";
    }
    const std::size_t selfClosed = xml.find("/>\n", start);
    const std::size_t open = xml.find(">\n", start);
    if (selfClosed != std::string::npos && selfClosed < open) {
        return xml.substr(start, selfClosed + 2 - start);
    }
    return xml.substr(start, xml.find("</testcase>", start) + 11 - start);
}

ChildOptions RunStreams() {
    ChildOptions options;
    options.out = ChildOptions::Stream::Pipe;
    options.err = ChildOptions::Stream::Null;
    options.unset = {"TOLVANE_PORT"};
    return options;
}

// A port's name as {port} gives it: letters and digits, every run of other
// characters one '_', none at either end.
std::string FileSafe(const std::string& port) {
    std::string tag;
    for (const char c : port) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            tag += c;
        } else if (!tag.empty() && tag.back() != '_') {
            tag += '_';
        }
    }
    while (!tag.empty() && tag.back() == '_') {
        tag.pop_back();
    }
    return tag;
}

std::string SignalWord(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// ---------------------------------------------------------------------------
// A signal ends the run, and the report is written all the same

// The signal comes while a line waits: on a device that does not listen for
// three seconds, or in a sleep. That line is an error, the lines after it
// are skipped, the suite says it was interrupted, the exit is 128+N.
TEST(ScriptSignals, TheLineASignalStopsIsAnErrorInTheReport) {
    const struct {
        int sig;
        bool device; // the line waits for the device, else in sleep
    } rows[] = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGTERM, false}};
    for (const auto& row : rows) {
        const std::string name = SignalWord(row.sig) + (row.device ? " device" : " sleep");
        Sim sim(row.device ? std::vector<std::string>{"--deaf", "1:3000"}
                           : std::vector<std::string>{});
        TempDir dir;
        const std::string waits = row.device ? "firmware" : "sleep 60000";
        WriteFile(dir.path("check.tolvane"), "ping\n" + waits + "\nping\n");
        ChildProcess run({TOLVANE_CLI_PROGRAM, "--baud", "9600", "--port", sim.port(), "run",
                          dir.path("check.tolvane"), "--junit", dir.path("r.xml")},
                         RunStreams());
        const auto first = run.readLine(20s);
        ASSERT_TRUE(first.has_value()) << name;
        ASSERT_TRUE(first->starts_with("ok")) << *first;
        std::this_thread::sleep_for(200ms); // well into the second line
        run.signal(row.sig);
        const auto status = run.waitExit(20s);
        ASSERT_TRUE(status.has_value()) << name;
        EXPECT_EQ(*status, 128 + row.sig) << name;
        const std::string xml = ReadFile(dir.path("r.xml"));
        EXPECT_TRUE(Contains(xml, "tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"1\"")) << xml;
        EXPECT_TRUE(Contains(xml, "<property name=\"interrupted\" value=\"stopped by " +
                                      SignalWord(row.sig) + " (exit " +
                                      std::to_string(128 + row.sig) + ")\"/>"))
            << xml;
        EXPECT_TRUE(Contains(TestCase(xml, "2: " + waits),
                             "<error message=\"stopped by " + SignalWord(row.sig)))
            << xml;
        EXPECT_TRUE(Contains(TestCase(xml, "3: ping"), "<skipped")) << xml;
        EXPECT_EQ(CountLines(sim.settledLog(), "PING"), 1u) << name << ": the last line was sent";
    }
}

// Between lines: the signal comes while the run is held up writing a line's
// result (a listing of 2,047 entries into a pipe nobody reads). That line
// came to its end and stays ok; the next is skipped; the run is interrupted.
TEST(ScriptSignals, ASignalBetweenLinesSkipsTheRest) {
    Sim sim({"--big-dir", "2045"});
    TempDir dir;
    WriteFile(dir.path("check.tolvane"), "mount\ncd BIG\nls\nping\n");
    ChildProcess run({TOLVANE_CLI_PROGRAM, "--baud", "9600", "--port", sim.port(), "run",
                      dir.path("check.tolvane"), "--junit", dir.path("r.xml")},
                     RunStreams());
    ASSERT_TRUE(run.started());
    const std::string wchan = "/proc/" + std::to_string(run.pid()) + "/wchan";
    ASSERT_TRUE(Eventually([&] { return Contains(ReadFile(wchan), "pipe_write"); }, 30s))
        << "never held up on its stdout: " << ReadFile(wchan);
    run.signal(SIGTERM);
    run.closeOutput();
    const auto status = run.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGTERM);
    const std::string xml = ReadFile(dir.path("r.xml"));
    EXPECT_TRUE(Contains(xml, "tests=\"4\" failures=\"0\" errors=\"0\" skipped=\"1\"")) << xml;
    EXPECT_TRUE(Contains(xml, "<property name=\"interrupted\" value=\"stopped by SIGTERM"));
    EXPECT_TRUE(Contains(TestCase(xml, "3: ls"), "name=\"entries\" value=\"2047\"")) << xml;
    EXPECT_TRUE(Contains(TestCase(xml, "4: ping"), "<skipped")) << xml;
    EXPECT_EQ(CountLines(sim.settledLog(), "PING"), 0u);
}

// Before the script is whole (a generator that never ends its pipe): the
// report has the one error, and nothing was sent.
TEST(ScriptSignals, AStopWhileTheScriptIsReadIsReported) {
    Sim sim;
    TempDir dir;
    ChildOptions options = RunStreams();
    options.in = ChildOptions::Stream::Pipe;
    ChildProcess run({TOLVANE_CLI_PROGRAM, "--baud", "9600", "--port", sim.port(), "run", "-",
                      "--junit", dir.path("r.xml")},
                     options);
    ASSERT_TRUE(run.write("ping\n"));
    const std::string wchan = "/proc/" + std::to_string(run.pid()) + "/wchan";
    ASSERT_TRUE(Eventually([&] { return Contains(ReadFile(wchan), "pipe_read"); }, 20s))
        << ReadFile(wchan);
    run.signal(SIGHUP);
    const auto status = run.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGHUP);
    const std::string xml = ReadFile(dir.path("r.xml"));
    EXPECT_TRUE(Contains(xml, "failures=\"0\" errors=\"1\"")) << xml;
    EXPECT_TRUE(Contains(xml, "<property name=\"interrupted\" value=\"stopped by SIGHUP")) << xml;
    EXPECT_TRUE(Contains(xml, "while the script was read")) << xml;
    EXPECT_TRUE(sim.settledLog().empty());
}

// Several ports: the parent hands the signal on, and every station's suite
// says it was interrupted in the line that waited.
TEST(ScriptSignals, EveryStationsSuiteSaysItWasInterrupted) {
    Sim a({"--deaf", "1:3000"});
    Sim b({"--deaf", "1:3000"});
    TempDir dir;
    WriteFile(dir.path("check.tolvane"), "ping\nfirmware\nping\n");
    ChildProcess run({TOLVANE_CLI_PROGRAM, "--baud", "9600", "--port", a.port(), "--port", b.port(),
                      "run", dir.path("check.tolvane"), "--junit", dir.path("r.xml"), "--json"},
                     RunStreams());
    for (const Sim* sim : {&a, &b}) {
        ASSERT_TRUE(Eventually([&] { return CountLines(sim->log(), "PING") == 1; }, 20s));
    }
    std::this_thread::sleep_for(200ms); // well into the second line
    run.signal(SIGINT);
    std::string out;
    while (const auto line = run.readLine(20s)) {
        out += *line + "\n";
    }
    const auto status = run.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGINT);
    EXPECT_TRUE(Contains(out, "\"signal\": \"SIGINT\"")) << out;
    const std::string xml = ReadFile(dir.path("r.xml"));
    EXPECT_EQ(Occurrences(xml, "<property name=\"interrupted\" value=\"stopped by SIG"), 2u) << xml;
    EXPECT_EQ(Occurrences(xml, "errors=\"1\" skipped=\"1\""), 2u) << xml;
    for (const Sim* sim : {&a, &b}) {
        EXPECT_EQ(CountLines(sim->settledLog(), "PING"), 1u);
    }
}

// ---------------------------------------------------------------------------
// What is no script, and reports that cannot be written

TEST(ScriptFiles, WhatIsNoScriptFileIsAUsageErrorNamingIt) {
    Sim sim;
    TempDir dir;
    fs::create_directory(dir.path("folder"));
    fs::create_directory_symlink(dir.path("folder"), dir.path("link"));
    const std::string socketPath = dir.path("sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    for (const std::string& path : {dir.path("folder"), dir.path("folder") + "/", dir.path("link"),
                                    socketPath, std::string("/dev/null")}) {
        for (const bool many : {false, true}) {
            std::vector<std::string> args{"--port", sim.port()};
            if (many) {
                args.insert(args.end(), {"--port", sim.port()});
            }
            args.insert(args.end(), {"run", path, "--junit", dir.path("r.xml")});
            const ProgramResult r = Tolvane(args);
            EXPECT_EQ(r.status, 2) << path << r.err;
            EXPECT_TRUE(Contains(r.err, "script " + path + ": not a regular file or a pipe"))
                << r.err;
        }
    }
    ::close(listener);
    EXPECT_FALSE(fs::exists(dir.path("r.xml"))) << "no report of a run that never started";
    EXPECT_TRUE(sim.settledLog().empty());
}

TEST(ScriptFiles, AReportThatCannotBeWrittenSaysWhy) {
    TempDir dir;
    WriteFile(dir.path("check.tolvane"), "ping\n");
    fs::create_directory(dir.path("folder"));
    const struct {
        std::string option;
        std::string file;
        std::string reason;
    } rows[] = {
        {"--junit", "/dev/full",
         "cannot write the JUnit report /dev/full: No space left on device"},
        {"--junit", dir.path("no/r.xml"), "r.xml: No such file or directory"},
        {"--junit", dir.path("folder"), "folder: Is a directory"},
        {"--trace", dir.path("no/t.txt"), "t.txt: No such file or directory"},
        {"--trace", "/dev/full", "/dev/full: No space left on device"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args{"--simulate"};
        if (row.option == "--trace") {
            args.insert(args.end(), {"--trace", row.file});
        }
        args.insert(args.end(), {"run", dir.path("check.tolvane")});
        if (row.option == "--junit") {
            args.insert(args.end(), {"--junit", row.file});
        }
        const ProgramResult r = Tolvane(args);
        EXPECT_EQ(r.status, 4) << row.file << r.err;
        EXPECT_TRUE(Contains(r.err, row.reason)) << r.err;
    }
}

// ---------------------------------------------------------------------------
// Stations and their local files

// The production check on two stations: one read-back file for both is
// refused before anything is sent; {port} and {index} give each its own.
TEST(ScriptStations, StationsWriteLocalFilesOfTheirOwn) {
    Sim a;
    Sim b;
    TempDir dir;
    // Two names for the ports whose file-safe forms are the same.
    fs::create_symlink(a.port(), dir.path("usb-A"));
    fs::create_symlink(b.port(), dir.path("usb_A"));
    const struct {
        std::string local;
        std::vector<std::string> ports;
        std::string shown; // the file, as the message names it
    } shared[] = {
        {"readback.ini", {a.port(), b.port()}, "readback.ini"},
        {"./sub/../readback.ini", {a.port(), b.port()}, "./sub/../readback.ini"},
        {"readback-{port}.ini",
         {dir.path("usb-A"), dir.path("usb_A")},
         "readback-" + FileSafe(dir.path("usb-A")) + ".ini"},
    };
    for (const auto& row : shared) {
        WriteFile(dir.path("check.tolvane"), "mount\nget README.TXT " + dir.path(row.local) + "\n");
        const ProgramResult r = Tolvane({"--port", row.ports[0], "--port", row.ports[1], "run",
                                         dir.path("check.tolvane"), "--junit", dir.path("r.xml")});
        EXPECT_EQ(r.status, 2) << row.local << r.err;
        EXPECT_TRUE(Contains(r.err, "check.tolvane:2: " + row.ports[0] + " and " + row.ports[1] +
                                        " would both write "))
            << r.err;
        EXPECT_TRUE(Contains(r.err, dir.path(row.shown))) << r.err;
    }
    EXPECT_TRUE(a.settledLog().empty());
    EXPECT_TRUE(b.settledLog().empty());
    EXPECT_FALSE(fs::exists(dir.path("r.xml")));

    ASSERT_EQ(Tolvane({"--port", a.port(), "mount"}).status, 0);
    ASSERT_EQ(Tolvane({"--port", a.port(), "get", "README.TXT", dir.path("readme.txt")}).status, 0);
    const std::string readme = ReadFile(dir.path("readme.txt"));
    ASSERT_FALSE(readme.empty());
    WriteFile(dir.path("check.tolvane"), "mount\nget README.TXT " + dir.path("rb-{port}.ini") +
                                             "\nget README.TXT " + dir.path("{index}/rb.ini") +
                                             "\n");
    fs::create_directory(dir.path("1"));
    fs::create_directory(dir.path("2"));
    const ProgramResult r = Tolvane({"--port", dir.path("usb-A"), "--port", b.port(), "run",
                                     dir.path("check.tolvane"), "--junit", dir.path("r.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& file :
         {"rb-" + FileSafe(dir.path("usb-A")) + ".ini", "rb-" + FileSafe(b.port()) + ".ini",
          std::string("1/rb.ini"), std::string("2/rb.ini")}) {
        EXPECT_EQ(ReadFile(dir.path(file)), readme) << file;
    }
    // The report names the files as the lines ran.
    EXPECT_TRUE(Contains(ReadFile(dir.path("r.xml")), dir.path("2/rb.ini")));

    // One port: {port} and {index} too.
    WriteFile(dir.path("one.tolvane"),
              "get README.TXT " + dir.path("one-{index}-{port}.ini") + "\n");
    ASSERT_EQ(Tolvane({"--port", a.port(), "run", dir.path("one.tolvane")}).status, 0);
    EXPECT_EQ(ReadFile(dir.path("one-1-" + FileSafe(a.port()) + ".ini")), readme);
}

// ---------------------------------------------------------------------------
// Scripts that check

TEST(ScriptChecks, ExpectationsCompareWhatTheDeviceRead) {
    Sim sim({"--firmware", "1.4.2", "--inputs", "0x1234"});
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err; // the message, with both values when not met
    } rows[] = {
        {{"firmware", "--expect", "1.4.2"}, 0, ""},
        {{"firmware", "--expect", "1.4.3"}, 1, "FIRMWARE VERSION: 1.4.2, expected 1.4.3"},
        {{"io", "read", "--expect", "0x1234"}, 0, ""},
        {{"io", "read", "--expect", "0x0034", "--mask", "0x00FF"}, 0, ""},
        {{"io", "read", "--expect", "0x0055", "--mask", "0x00FF"},
         1,
         "PORT READ INPUT: 0x1234 (0x0034 under the mask 0x00FF), expected 0x0055"},
        {{"io", "read", "--expect", "4660"}, 0, ""},
        {{"io", "read", "--expect", "0x1235"}, 1, "PORT READ INPUT: 0x1234, expected 0x1235"},
        {{"status", "--expect", "not-mounted,writable"}, 0, ""},
        {{"status", "--expect", "mounted"},
         1,
         "CARD STATUS: inserted,writable,not-mounted, expected mounted"},
        {{"mount"}, 0, ""},
        {{"status", "--expect", "mounted,inserted"}, 0, ""},
        {{"ls", "--expect", "readme.txt,SUB"}, 0, ""},
        {{"ls", "--expect", "README.TXT,NOPE.BIN"}, 1, "DIR: NOPE.BIN not listed"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args{"--port", sim.port()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProgramResult r = Tolvane(args);
        EXPECT_EQ(r.status, row.status) << Words(row.args) << r.err;
        EXPECT_TRUE(Contains(r.err, row.err)) << Words(row.args) << r.err;
    }
}

TEST(ScriptChecks, ExpectationsThatCouldNeverBeMetAreUsageErrors) {
    Sim sim;
    const std::vector<std::vector<std::string>> rows = {
        {"firmware", "--expect", "1.4"},
        {"firmware", "--expect", "1.4.256"},
        {"firmware", "--expect", "1.4.2x"},
        {"io", "read", "--mask", "0xFF"},
        {"io", "read", "--expect", "0x10000"},
        {"io", "read", "--expect", "0x0155", "--mask", "0x00FF"},
        {"io", "write", "1", "--expect", "1"},
        {"status", "--expect", "happy"},
        {"status", "--expect", "mounted,"},
        {"ls", "--expect", ""},
        {"ping", "--expect", "1"},
        {"sleep", "-1"},
        {"sleep", "soon"},
        {"sleep", "86400001"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args{"--port", sim.port()};
        args.insert(args.end(), row.begin(), row.end());
        EXPECT_EQ(Tolvane(args).status, 2) << Words(row);
        // In a script, the line stops the run before it starts.
        EXPECT_EQ(Tolvane({"--port", sim.port(), "run", "-"}, "ping\n" + Words(row) + "\n").status,
                  2)
            << Words(row);
    }
    EXPECT_TRUE(sim.settledLog().empty());
}

// The values a script read go into the report as its lines' properties and
// into --json; sleep waits and sends nothing.
TEST(ScriptChecks, MeasuredValuesGoIntoTheReportAndTheJson) {
    Sim sim({"--inputs", "0x0055"});
    TempDir dir;
    WriteFile(dir.path("check.tolvane"),
              "firmware --expect 1.4.2\nsleep 300\nio read --expect 0x0055 --mask 0x00FF\n"
              "status --expect mounted\nmount\nls\n");
    const auto start = Clock::now();
    const ProgramResult r =
        Tolvane({"--json", "--baud", "9600", "--port", sim.port(), "run", dir.path("check.tolvane"),
                 "--keep-going", "--junit", dir.path("r.xml")});
    EXPECT_GE(MsSince(start), 300.0);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string xml = ReadFile(dir.path("r.xml"));
    EXPECT_TRUE(Contains(xml, "tests=\"6\" failures=\"1\" errors=\"0\"")) << xml;
    EXPECT_TRUE(Contains(TestCase(xml, "1: firmware"),
                         "<properties>\n        <property name=\"firmware\" value=\"1.4.2\"/>\n"
                         "      </properties>"))
        << xml;
    EXPECT_TRUE(Contains(TestCase(xml, "3: io read"), "name=\"inputs\" value=\"0x0055\"")) << xml;
    const std::string status = TestCase(xml, "4: status");
    EXPECT_TRUE(Contains(status, "name=\"mounted\" value=\"false\"")) << xml;
    EXPECT_TRUE(Contains(status, "<failure message=\"CARD STATUS: inserted,writable,not-mounted, "
                                 "expected mounted\""))
        << xml;
    EXPECT_TRUE(Contains(TestCase(xml, "6: ls"), "name=\"entries\" value=\"6\"")) << xml;
    EXPECT_TRUE(Contains(r.out, "\"measured\": {\"firmware\": \"1.4.2\"}")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\"measured\": {\"inputs\": \"0x0055\"}")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\"error\": \"CARD STATUS: inserted,writable,not-mounted, "
                                "expected mounted\", \"reason\": \"not as expected\", "
                                "\"measured\": {\"inserted\": \"true\""))
        << r.out;
    // The sleep sent nothing: one request per other line.
    EXPECT_EQ(sim.settledLog().size(), 5u);
}

// On a simulator with `simOptions` (faults): MOUNT until it succeeds, then a
// run of put and get of 2,000 bytes with --retries 40, which must end ok
// with the bytes read back equal and the put's first retry in the report.
void PutAndGetWithRetries(const std::vector<std::string>& simOptions) {
    TempDir dir;
    Sim sim(simOptions);
    std::string data(2000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13 + 1);
    }
    WriteFile(dir.path("up.bin"), data);
    WriteFile(dir.path("put.tolvane"), "put " + dir.path("up.bin") +
                                           " UP.BIN --retries 40\nget UP.BIN " +
                                           dir.path("back.bin") + " --retries 40\n");
    // The MOUNT has no retries of its own: asked until one answer is good.
    int mount = -1;
    for (int i = 0; i < 20 && mount != 0; ++i) {
        mount = Tolvane({"--baud", "9600", "--port", sim.port(), "mount"}).status;
    }
    ASSERT_EQ(mount, 0);
    const ProgramResult r = Tolvane({"--baud", "9600", "--port", sim.port(), "run",
                                     dir.path("put.tolvane"), "--junit", dir.path("r.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.path("back.bin")), data);
    const std::string xml = ReadFile(dir.path("r.xml"));
    // With about one reply in seven corrupted, these two transfers retried:
    // each retry is a property of its line's test case.
    EXPECT_TRUE(Contains(xml, "<property name=\"UP.BIN retry 1\" value=\"retry 1 of 40: ")) << xml;
}

// A line of a run is judged as the command alone is: a refusal on an
// unmounted card says so and what to do, on stderr and in --json, and a
// transfer's retries are properties of its test case.
TEST(ScriptChecks, ALinesFailureAndRetriesAreToldAsTheCommandsAre) {
    TempDir dir;
    {
        Sim sim;
        WriteFile(dir.path("ls.tolvane"), "ls\n");
        const ProgramResult r = Tolvane(
            {"--json", "--baud", "9600", "--port", sim.port(), "run", dir.path("ls.tolvane")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "run tolvane mount first")) << r.err;
        EXPECT_TRUE(Contains(r.out, "\"reason\": \"not mounted\"")) << r.out;
        EXPECT_TRUE(Contains(r.out, "\"hint\": \"")) << r.out;
    }
    PutAndGetWithRetries({"--corrupt", "0.15", "--seed", "3"});
}

// The same run on seeds whose faults fall on the steps after the blocks
// (the read handle's CLOSE, the REMOVE and DIR after a failed upload, the
// RENAME to the ready name and the DIR after it), and with answers late as
// on a busy machine: a DIR answer that begins after the console's first
// polling step reads as none, as the one after seed 3's garbled RENAME does.
TEST(ScriptChecks, ARunsTransfersSpendTheirRetriesOnEveryStep) {
    const std::vector<std::vector<std::string>> rows = {
        {"--seed", "3", "--delay", "0.2:250"}, // the DIR after the garbled RENAME, late
        {"--seed", "51"},                      // get's CLOSE
        {"--seed", "22"},                      // a WRITE, its temporary's REMOVE, the DIR
        {"--seed", "59"},                      // the RENAME to the ready name, the DIR
    };
    std::vector<std::future<void>> runs;
    for (const auto& row : rows) {
        runs.push_back(std::async(std::launch::async, [&row] {
            SCOPED_TRACE(Words(row));
            std::vector<std::string> options{"--corrupt", "0.15"};
            options.insert(options.end(), row.begin(), row.end());
            PutAndGetWithRetries(options);
        }));
    }
    for (auto& run : runs) {
        run.get();
    }
}

// A reply whose check byte is wrong: the command was carried out, but the
// console cannot know it.
std::string Garbled(std::uint8_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X 01 %02X", code, (code ^ 1) ^ 0x5A);
    return text;
}

struct StepCase {
    const char* what;
    bool put; // put LOCAL UP.BIN, else get DATA.BIN LOCAL; both --retries 3
    std::vector<Exchange> exchanges;
    std::vector<std::string> retries; // each retry's line as it begins
    std::string out = {};             // a line the run prints
};

// Every step of a put or get that fails on the device's side spends a retry
// while there are retries left, whatever step it is: a run's line then ends
// ok with the file whole, and its test case lists the retries. Each row
// spoils exactly one answer, or two in a row, of a step after the blocks.
TEST(ScriptChecks, EachStepOfATransferThatFailsOnTheDevicesSideIsRetried) {
    const std::string temporary = "~9M0R0BO$TV"; // put's names for UP.BIN, packed
    const std::string ready = "~9M0R0BO$TW";
    const auto rename = [](const std::string& from, const std::string& to) {
        return "09 27 00 0B 00" + SpacedHex(from) + " 0B 00" + SpacedHex(to) +
               " 07 00 ?? ?? ?? ?? ?? ?? ?? CK";
    };
    const std::string remove = "0A 11 00 0B 00" + SpacedHex(temporary) + " CK";
    const std::string write = "07 14 00 01 00 00 02 00 03 00 02 00 01 00 03 00 61 62 63 CK";
    const std::string label = Entry("KORVE      ", 0x08, 0, 0, 0);
    const auto listing = [&](const std::string& entry, bool good = true) {
        return SpacedHex(label + entry) + " " + (good ? Reply(0x0B) : Garbled(0x0B));
    };
    const std::string none = listing("");
    const std::string holdsTemporary = listing(Entry(temporary, 0x20, 0, 0, 3));
    const std::string holdsReady = listing(Entry(ready, 0x20, 0, 0, 3));
    const std::vector<Exchange> upload = {{DirFrame, none},
                                          {OpenFrame(temporary, 2), Reply(0x02)},
                                          {write, Reply(0x07)},
                                          {CloseFrame, Reply(0x03)},
                                          {DirFrame, holdsTemporary}};
    const Exchange toName{rename(ready, "UP      BIN"), Reply(0x09)};
    const std::string readClose = "CLOSE DATA.BIN: Command ERROR; handle 0 may still be open "
                                  "(tolvane close 0); again from byte 4";
    const StepCase cases[] = {
        {"get: the CLOSE after the last block garbled, the next refused (the first closed it)",
         false,
         Then(ListAndOpen(4), {{ReadFrameOf(4), Block("data")},
                               {CloseFrame, Garbled(0x03)},
                               {CloseFrame, Reply(0x03, false)}}),
         {"retry 1 of 3: " + readClose}},
        {"get: the CLOSE after the last block refused, then accepted",
         false,
         Then(ListAndOpen(4), {{ReadFrameOf(4), Block("data")},
                               {CloseFrame, Reply(0x03, false)},
                               {CloseFrame, Reply(0x03)}}),
         {"retry 1 of 3: " + readClose}},
        {"put: a refused WRITE, then the temporary file's REMOVE and the listing garbled",
         true,
         Then({{DirFrame, none},
               {OpenFrame(temporary, 2), Reply(0x02)},
               {write, Reply(0x07, false)},
               {CloseFrame, Reply(0x03)},
               {remove, Garbled(0x0A)},
               {DirFrame, listing(Entry(temporary, 0x20, 0, 0, 0), false)},
               {DirFrame, none}},
              Then(std::vector<Exchange>(upload.begin() + 1, upload.end()),
                   {{rename(temporary, ready), Reply(0x09)}, toName})),
         {"retry 1 of 3: WRITE at byte 0: Command ERROR; again from byte 0",
          "retry 2 of 3: DIR: Command ERROR ("}},
        {"put: the RENAME to the ready name garbled, the listing after it too",
         true,
         Then(upload, {{rename(temporary, ready), Garbled(0x09)},
                       {DirFrame, listing(Entry(ready, 0x20, 0, 0, 3), false)},
                       {DirFrame, holdsReady},
                       toName}),
         {"retry 1 of 3: DIR: Command ERROR ("}},
        {"put: the RENAME to the ready name refused, and not carried out",
         true,
         Then(upload, {{rename(temporary, ready), Reply(0x09, false)},
                       {DirFrame, holdsTemporary},
                       {rename(temporary, ready), Reply(0x09)},
                       toName}),
         {"retry 1 of 3: RENAME ~9M0R0BO.$TV to ~9M0R0BO.$TW: Command ERROR; again from byte 3"}},
        {"put: the REMOVE of an earlier put's temporary file garbled",
         true,
         Then(Then({{DirFrame, holdsTemporary}, {remove, Garbled(0x0A)}}, upload),
              {{rename(temporary, ready), Reply(0x09)}, toName}),
         {"retry 1 of 3: REMOVE ~9M0R0BO.$TV (left by an earlier put): Command ERROR; again "
          "from byte 0"}},
        {"put: the RENAME that finishes an earlier put garbled, and carried out",
         true,
         {{DirFrame, holdsReady},
          {rename(ready, "UP      BIN"), Garbled(0x09)},
          {DirFrame, listing(Entry("UP      BIN", 0x20, 0, 0, 3))},
          {OpenFrame(temporary, 2), Reply(0x02)},
          {write, Reply(0x07)},
          {CloseFrame, Reply(0x03)},
          {DirFrame,
           listing(Entry("UP      BIN", 0x20, 0, 0, 3) + Entry(temporary, 0x20, 0, 0, 3))},
          {rename(temporary, ready), Reply(0x09)},
          {"0A 11 00 0B 00" + SpacedHex("UP      BIN") + " CK", Reply(0x0A)},
          toName},
         {"retry 1 of 3: RENAME ~9M0R0BO.$TW to UP.BIN (finishing an earlier put): Command ERROR; "
          "again from byte 0"},
         "finished an earlier put first: ~9M0R0BO.$TW renamed to UP.BIN"},
    };
    std::vector<std::future<void>> runs;
    for (const StepCase& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            SCOPED_TRACE(c.what);
            TempDir dir;
            const std::string local = dir.path("local.bin");
            if (c.put) {
                WriteFile(local, "abc");
            }
            WriteFile(dir.path("line.tolvane"),
                      (c.put ? "put " + local + " UP.BIN" : "get DATA.BIN " + local) +
                          " --retries 3\n");
            PtyPeer peer;
            const ProgramResult r = Play(
                peer, {"run", dir.path("line.tolvane"), "--junit", dir.path("r.xml")}, c.exchanges);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadFile(local), c.put ? "abc" : "data");
            const std::string xml = ReadFile(dir.path("r.xml"));
            const std::string card = c.put ? "UP.BIN" : "DATA.BIN";
            for (std::size_t i = 0; i < c.retries.size(); ++i) {
                EXPECT_TRUE(Contains(xml, "<property name=\"" + card + " retry " +
                                              std::to_string(i + 1) + "\" value=\"" + c.retries[i]))
                    << xml;
            }
            EXPECT_FALSE(Contains(xml, card + " retry " + std::to_string(c.retries.size() + 1)))
                << xml;
            EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
        }));
    }
    for (auto& run : runs) {
        run.get();
    }
}

} // namespace
