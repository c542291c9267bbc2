// tolvane for daily use, as a process against the simulator: the device's
// rate found before the first command, failures told apart with what to try,
// the port found or named, and the command line's conventions.
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string NoiseAt115200 = "noise: 4 bytes at 115200 baud ignored (device at 9600)";
const std::string NoiseAt9600 = "noise: 4 bytes at 9600 baud ignored (device at 115200)";

// The log's lines without what comes after " -> " (the device's outcome).
std::vector<std::string> Requests(const std::vector<std::string>& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log) {
        lines.push_back(line.substr(0, line.find(" -> ")));
    }
    return lines;
}

using Lines = std::vector<std::string>;

TEST(RateFinding, EachRateIsFoundBeforeTheFirstCommand) {
    // The default finds the device at either rate with a PING and leaves it there.
    Sim slow;
    Sim fast({"--baud", "115200"});
    for (Sim* sim : {&slow, &fast}) {
        const ProgramResult r = Tolvane({"--port", sim->port(), "firmware"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "1.4.2\n");
    }
    EXPECT_EQ(Requests(slow.settledLog()), (Lines{"PING", "FIRMWARE VERSION"}));
    EXPECT_EQ(Requests(fast.settledLog()), (Lines{NoiseAt9600, "PING", "FIRMWARE VERSION"}));

    // TOLVANE_BAUD=115200: the 9600 device is switched once, then taken as it is.
    Sim device;
    for (int i = 0; i < 2; ++i) {
        const ProgramResult r =
            Tolvane({"--port", device.port(), "ping"}, "", {"TOLVANE_BAUD=115200"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(Requests(device.settledLog()),
              (Lines{NoiseAt115200, "PING", "SET BAUD RATE 1152", "PING", "PING", "PING"}));

    // --baud 9600 sends the command alone: a device at 115200 takes it as noise.
    Sim other({"--baud", "115200"});
    const ProgramResult r = Tolvane({"--port", other.port(), "--baud", "9600", "--json", "ping"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(Contains(r.out, "\"reason\": \"no answer\"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\"hint\": \"no whole answer in time: check the rate (--baud)"))
        << r.out;
    EXPECT_EQ(Requests(other.settledLog()), (Lines{NoiseAt9600}));
    // The option wins over the environment.
    EXPECT_EQ(Tolvane({"--port", other.port(), "--baud", "auto", "ping"}, "", {"TOLVANE_BAUD=9600"})
                  .status,
              0);
    EXPECT_EQ(Tolvane({"--port", other.port(), "ping"}, "", {"TOLVANE_BAUD=4800"}).status, 2);
}

TEST(FailureWords, ARefusalSaysWhyAndWhatToTry) {
    Sim sim({"--write-protected"});
    TempDir dir;
    const ProgramResult ls = Tolvane({"--port", sim.port(), "ls"});
    EXPECT_EQ(ls.status, 1);
    EXPECT_EQ(ls.err,
              "tolvane: DIR: Command ERROR (refused); CARD STATUS: the card is not mounted; "
              "run tolvane mount first\n");
    const ProgramResult json = Tolvane({"--port", sim.port(), "--json", "cd", "SUB"});
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(
        Contains(json.out, "\"reason\": \"not mounted\", \"hint\": \"run tolvane mount first\""))
        << json.out;
    ASSERT_EQ(Tolvane({"--port", sim.port(), "mount"}).status, 0);
    WriteFile(dir.path("h.txt"), "hello");
    const ProgramResult put = Tolvane({"--port", sim.port(), "--json", "put", dir.path("h.txt")});
    EXPECT_EQ(put.status, 1);
    EXPECT_TRUE(Contains(put.out, "CARD STATUS: the card is write-protected")) << put.out;
    EXPECT_TRUE(Contains(put.out, "\"reason\": \"write protected\"")) << put.out;
    // The refused OPEN made no temporary file: the listing says so, and
    // nothing is said to be left.
    EXPECT_TRUE(Contains(put.out, ".$TV is not on the card, h.txt is left as it was")) << put.out;
    // A command that fails for no reason of the card's adds nothing.
    const ProgramResult cd = Tolvane({"--port", sim.port(), "cd", "NOPE"});
    EXPECT_EQ(cd.status, 1);
    EXPECT_EQ(cd.err, "tolvane: CHANGE DIR NOPE: Command ERROR\n");
}

// What a command measured before it failed goes with its failure: a failed
// expectation's value, and the retries of a transfer that failed in the end,
// in --json as in a run's JUnit report.
TEST(FailureWords, WhatAFailedCommandMeasuredIsInItsResult) {
    const ProgramResult expect = Tolvane({"--simulate", "--json", "firmware", "--expect", "9.9.9"});
    EXPECT_EQ(expect.status, 1);
    EXPECT_TRUE(Contains(expect.out, "\"reason\": \"not as expected\", \"measured\": "
                                     "{\"firmware\": \"1.4.2\"}}"))
        << expect.out;
    Sim sim({"--refuse", "0x07"}); // every WRITE refused
    TempDir dir;
    ASSERT_EQ(Tolvane({"--baud", "9600", "--port", sim.port(), "mount"}).status, 0);
    WriteFile(dir.path("h.txt"), "hello");
    const std::string retry = "retry 1 of 1: WRITE at byte 0: Command ERROR; again from byte 0";
    const ProgramResult put = Tolvane({"--baud", "9600", "--port", sim.port(), "--json", "put",
                                       dir.path("h.txt"), "H.TXT", "--retries", "1"});
    EXPECT_EQ(put.status, 1);
    EXPECT_TRUE(Contains(put.out, "\"measured\": {\"H.TXT retry 1\": \"" + retry + "\"}"))
        << put.out;
    WriteFile(dir.path("put.tolvane"), "put " + dir.path("h.txt") + " H.TXT --retries 1\n");
    const ProgramResult run = Tolvane({"--baud", "9600", "--port", sim.port(), "run",
                                       dir.path("put.tolvane"), "--junit", dir.path("r.xml")});
    EXPECT_EQ(run.status, 1);
    const std::string xml = ReadFile(dir.path("r.xml"));
    EXPECT_TRUE(Contains(xml, "<property name=\"H.TXT retry 1\" value=\"" + retry + "\"/>")) << xml;
    EXPECT_TRUE(Contains(xml, "<failure message=\"WRITE at byte 0: Command ERROR; after 1 retry"))
        << xml;
}

// A device that is slow to begin its answers (every one half a second
// late): tolvane waits for a listing as for any reply, where the window's
// polling takes one that has not begun after 200 ms as empty.
TEST(FailureWords, ADeviceSlowToBeginAListingIsWaitedFor) {
    Sim sim({"--delay", "1:500"});
    ASSERT_EQ(Tolvane({"--baud", "9600", "--port", sim.port(), "mount"}).status, 0);
    const ProgramResult ls = Tolvane({"--baud", "9600", "--port", sim.port(), "ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(Contains(ls.out, "2500  2006-03-02 10:30  DATA.BIN")) << ls.out;
    const ProgramResult got = Tolvane({"--baud", "9600", "--port", sim.port(), "get", "EMPTY.TXT"});
    EXPECT_EQ(got.status, 0) << got.err;
}

TEST(FailureWords, RemovingADirectorySaysWhetherItIsEmpty) {
    Sim sim;
    ASSERT_EQ(Tolvane({"--port", sim.port(), "mount"}).status, 0);
    const ProgramResult full = Tolvane({"--port", sim.port(), "--json", "rm", "SUB"});
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(Contains(full.out, "REMOVE SUB: Command ERROR; SUB is a directory with 3 entries"))
        << full.out;
    EXPECT_TRUE(Contains(full.out, "\"reason\": \"directory not empty\"")) << full.out;
    // The device is back where it was: the next command's path still holds.
    EXPECT_EQ(Tolvane({"--port", sim.port(), "get", "README.TXT", "-"}).status, 0);
    // A refused file says nothing about directories.
    Sim refusing({"--refuse", "0x0A"});
    ASSERT_EQ(Tolvane({"--port", refusing.port(), "mount"}).status, 0);
    const ProgramResult file = Tolvane({"--port", refusing.port(), "rm", "README.TXT"});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "tolvane: REMOVE README.TXT: Command ERROR\n");
}

// A folder standing for /dev with serial/by-id links to `targets`.
std::string FakeDev(const TempDir& dir, const std::vector<std::string>& targets) {
    const std::string root = dir.path("dev");
    fs::create_directories(root + "/serial/by-id");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        fs::create_symlink(fs::canonical(targets[i]),
                           root + "/serial/by-id/usb-Tolvane_" + std::to_string(i) + "-if00-port0");
    }
    return root;
}

TEST(PortFinding, TheOneUsbAdapterOrExitThreeListingThem) {
    Sim sim;
    TempDir one;
    TempDir two;
    TempDir none;
    const std::string oneRoot = FakeDev(one, {sim.port()});
    const ProgramResult found = Tolvane({"-v", "ping"}, "", {"TOLVANE_DEV_ROOT=" + oneRoot});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.err,
              "tolvane: " + oneRoot + "/serial/by-id/usb-Tolvane_0-if00-port0 at 9600 baud\n");
    const ProgramResult several =
        Tolvane({"ping"}, "", {"TOLVANE_DEV_ROOT=" + FakeDev(two, {sim.port(), sim.port()})});
    EXPECT_EQ(several.status, 3);
    EXPECT_TRUE(Contains(several.err, "2 USB serial adapters found: " + two.path("dev") +
                                          "/serial/by-id/usb-Tolvane_0-if00-port0 " +
                                          two.path("dev") + "/serial/by-id/usb-Tolvane_1"))
        << several.err;
    const ProgramResult nothing =
        Tolvane({"--json", "ping"}, "", {"TOLVANE_DEV_ROOT=" + FakeDev(none, {})});
    EXPECT_EQ(nothing.status, 3);
    EXPECT_TRUE(Contains(nothing.out, "no USB serial adapter found")) << nothing.out;
    // A port named is used as it is; --com without --port is COM1, as before.
    EXPECT_EQ(
        Tolvane({"--com", "1=" + sim.port(), "ping"}, "", {"TOLVANE_DEV_ROOT=" + FakeDev(none, {})})
            .status,
        0);
    EXPECT_EQ(Requests(sim.settledLog()), (Lines{"PING", "PING", "PING", "PING"}));
}

TEST(PortFinding, ThePortsFileNamesPortsAndTheirRates) {
    Sim sim;
    TempDir config;
    fs::create_directories(config.path("tolvane"));
    WriteFile(config.path("tolvane/ports"),
              "# the bench\nbench1 " + sim.port() + " 115200   # the first station\n\n");
    const std::string xdg = "XDG_CONFIG_HOME=" + config.path("");
    EXPECT_EQ(Tolvane({"--port", "bench1", "ping"}, "", {xdg}).status, 0);
    EXPECT_EQ(Tolvane({"ping"}, "", {xdg, "TOLVANE_PORT=bench1"}).status, 0);
    EXPECT_EQ(Requests(sim.settledLog()),
              (Lines{NoiseAt115200, "PING", "SET BAUD RATE 1152", "PING", "PING", "PING"}));
    // The environment's rate comes before the file's.
    EXPECT_EQ(Tolvane({"--port", "bench1", "ping"}, "", {xdg, "TOLVANE_BAUD=9600"}).status, 5);
    WriteFile(config.path("tolvane/ports"), "bench1 " + sim.port() + " fast\n");
    const ProgramResult bad = Tolvane({"--port", "bench1", "ping"}, "", {xdg});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(Contains(bad.err, "tolvane/ports:1: expected NAME DEVICE")) << bad.err;
}

TEST(PortFinding, WaitForThePortToAppearAndTheDeviceToAnswer) {
    Sim sim;
    TempDir dir;
    const std::string later = dir.path("later");
    auto run = std::async(std::launch::async, [&] {
        return Tolvane({"--wait", "20", "--port", later, "firmware"});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    fs::create_symlink(fs::canonical(sim.port()), later);
    const ProgramResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1.4.2\n");
    const ProgramResult gone = Tolvane({"--wait", "0.3", "--port", dir.path("never"), "ping"});
    EXPECT_EQ(gone.status, 3);
    EXPECT_TRUE(Contains(gone.err, "(after waiting 0.3 s)")) << gone.err;
}

TEST(Conventions, OptionsNumbersAndFilesAreJudgedFirst) {
    Sim sim;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{"--frobnicate", "ping"}, 2, "unknown option \"--frobnicate\""},
        {{"-x", "ping"}, 2, "unknown option \"-x\""},
        {{"--port", "", "ping"}, 2, "--port \"\": an empty port name"},
        {{"--port", sim.port(), "io", "write", "0x10000"}, 2, "out of range"},
        {{"--port", sim.port(), "io", "direction", "-1"}, 2, "out of range"},
        {{"--port", sim.port(), "put", "/nonexistent/a-long-local-name.binary"},
         4,
         "cannot read /nonexistent/a-long-local-name.binary: No such file or directory"},
        {{"--baud", "4800", "ping"}, 2, "--baud 4800: auto, 9600 or 115200"},
        {{"--wait", "soon", "ping"}, 2, "--wait soon: seconds"},
    };
    for (const auto& row : rows) {
        const ProgramResult r = Tolvane(row.args);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_TRUE(Contains(r.err, row.err)) << r.err;
    }
    EXPECT_TRUE(sim.settledLog().empty());
    const ProgramResult quiet = Tolvane({"--port", sim.port(), "-q", "ping"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(Tolvane({"--port", sim.port(), "--quiet", "firmware"}).out, "");
    EXPECT_TRUE(Tolvane({"-V"}).out.starts_with("tolvane "));
    EXPECT_EQ(Tolvane({"-V"}).out, Tolvane({"--version"}).out);
}

TEST(Completion, BashCompletesCommandsOptionsAndPorts) {
    TempDir dir;
    const std::string script = dir.path("tolvane.bash");
    WriteFile(script, Tolvane({"--completion", "bash"}).out);
    TempDir config;
    fs::create_directories(config.path("tolvane"));
    WriteFile(config.path("tolvane/ports"), "bench1 /dev/null\n");
    // The program on the PATH is this one.
    const std::string path =
        fs::path(TOLVANE_CLI_PROGRAM).parent_path().string() + ":" + std::getenv("PATH");
    const auto complete = [&](const std::string& words, int current) {
        return Program("bash",
                       {"-c", "export PATH='" + path + "' XDG_CONFIG_HOME='" + config.path("") +
                                  "'; source '" + script + "'; COMP_WORDS=(" + words +
                                  "); COMP_CWORD=" + std::to_string(current) +
                                  "; _tolvane; printf '%s\\n' \"${COMPREPLY[@]}\""})
            .out;
    };
    // Every command of --help, and nothing else, for the first word.
    const std::string help = Tolvane({"--help"}).out;
    std::string commands;
    std::istringstream lines(complete("tolvane ''", 1));
    for (std::string command; std::getline(lines, command);) {
        EXPECT_TRUE(Contains(help, "\n  " + command + " ") ||
                    Contains(help, "\n  " + command + "\n"))
            << command;
        commands += command + " ";
    }
    for (const std::string command : {"ping", "firmware", "get", "put", "run", "ports", "io"}) {
        EXPECT_TRUE(Contains(" " + commands, " " + command + " ")) << commands;
    }
    EXPECT_EQ(complete("tolvane --ba", 1), "--baud\n");
    EXPECT_EQ(complete("tolvane --baud ''", 2), "auto\n9600\n115200\n");
    EXPECT_EQ(complete("tolvane --port ben", 2), "bench1\n");
    EXPECT_TRUE(Contains(complete("tolvane run check --ju", 3), "--junit"))
        << complete("tolvane run check --ju", 3);
    EXPECT_TRUE(Contains(Tolvane({"--completion", "zsh"}).out, "#compdef tolvane"));
}

} // namespace
