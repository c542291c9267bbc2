// The tolvane library in this process: RunTolvane with its output in files
// of the test's own, on a pseudo-terminal whose other end a thread plays as
// a scripted device that checks the exact bytes. One command runs at a time
// (the port, the protocol and StopSignal belong to the process); a signal
// goes to the thread that runs the command, as the process would take it.
#include "CardFrames.h"
#include "Cli.h"
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <regex>
#include <thread>

namespace {

// What a run wrote to one of its streams, the file then closed.
std::string Contents(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `args` through the library while a thread plays `exchanges` on
// `peer` (when given): the exit status and both streams.
Outcome RunInProcess(const std::vector<std::string>& args, PtyPeer* peer = nullptr,
                     const std::vector<Exchange>& exchanges = {}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_TRUE(out != nullptr && err != nullptr);
    const pthread_t runner = pthread_self();
    std::thread device;
    if (peer != nullptr) {
        device = std::thread([&] {
            for (const Exchange& e : exchanges) {
                if (!PlayExchange(*peer, e,
                                  [runner](int signal) { pthread_kill(runner, signal); })) {
                    break;
                }
            }
        });
    }
    Outcome outcome;
    // The scripted exchanges are the command's own: no finding of the rate
    // ahead of them.
    ::setenv("TOLVANE_BAUD", "9600", 1);
    outcome.status = RunTolvane(args, out, err);
    ::unsetenv("TOLVANE_BAUD");
    if (device.joinable()) {
        device.join();
        EXPECT_EQ(Hex(peer->receiveUntilQuiet()), "") << "sent after the last exchange";
    }
    StopSignal = 0; // the next run starts afresh, as a new process would
    outcome.out = Contents(out);
    outcome.err = Contents(err);
    return outcome;
}

// The times a transfer's summary and a script's result lines give, as "T".
std::string WithoutTimes(const std::string& text) {
    static const std::regex summary(R"( in [0-9.]+ s \([0-9]+ B/s\))");
    static const std::regex result(R"(^(ok  |FAIL) +[0-9]+\.[0-9]{3} s  )", std::regex::multiline);
    return std::regex_replace(std::regex_replace(text, summary, " in T"), result, "$1 T  ");
}

class CliInProcess : public testing::Test {
  protected:
    static void SetUpTestSuite() { InstallStopHandlers(); }
};

Exchange Signalled(Exchange e, int signal) {
    e.signal = signal;
    return e;
}

// Each group of commands through the library: the frames, the exit status
// and exactly what goes to stdout and stderr. "@DIR/" in an argument or a
// text is the test's folder; @DIR/up.bin holds Pattern(600) to put.
TEST_F(CliInProcess, CommandsSendTheirFramesAndReportTheirOutcome) {
    const std::uint16_t date = ((2006 - 1980) << 9) | (3 << 5) | 15;
    const std::uint16_t time = (14 << 11) | (7 << 5);
    const std::string listing = SpacedHex(Entry("KORVE      ", 0x08, date, time, 0) +
                                          Entry("DATA    BIN", 0x20, date, time, 516) +
                                          Entry("SUB        ", 0x10, date, time, 0)) +
                                " " + Reply(0x0B);
    const std::string block(512, 'x');
    const std::string data = Pattern(600);
    const std::string openRead = OpenFrame("DATA    BIN", 1);
    const std::string openWrite = OpenFrame("~9M0R0BO$TV", 2); // UP.BIN's temporary file
    const std::string write512 = WriteFrame(data.substr(0, 512));
    const std::string write88 = WriteFrame(data.substr(512));
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<Exchange> exchanges;
        int status;
        std::string out;
        std::string err;
        std::optional<std::string> local; // what @DIR/out holds afterwards (nullopt: absent)
    } rows[] = {
        // The device's commands
        {"ping", {"ping"}, {{"A2 04 00 A6", "A2 01 A3"}}, 0, "Ping ok\n", "", std::nullopt},
        {"ping refused",
         {"ping"},
         {{"A2 04 00 A6", "A2 00 A2"}},
         1,
         "",
         "tolvane: PING: Command ERROR\n",
         std::nullopt},
        {"firmware as JSON",
         {"--json", "firmware"},
         {{"FF 04 00 FB", "01 02 03 FF 01 FE"}},
         0,
         "{\"version\": \"1.2.3\"}\n",
         "",
         std::nullopt},
        {"io read",
         {"io", "read"},
         {{"C3 04 00 C7", "02 01 C3 01 C2"}},
         0,
         "258\n",
         "",
         std::nullopt},
        {"usb available refused",
         {"usb", "available"},
         {{"25 04 00 21", Reply(0x25, false)}},
         1,
         "",
         "tolvane: CARD AVAILABLE: Command ERROR\n",
         std::nullopt},
        {"display write, both lines refused: both sent, the first failure first",
         {"display", "write", "A", "B"},
         {{"64 1C 00 01 00 00 01 00 10 10 00 41" + SpacedHex(std::string(15, ' ')) + " CK",
           Reply(0x64, false)},
          {"64 1C 00 01 00 40 01 00 10 10 00 42" + SpacedHex(std::string(15, ' ')) + " CK",
           Reply(0x64, false)}},
         1,
         "",
         "tolvane: DISPLAY WRITE line 1: Command ERROR; DISPLAY WRITE line 2: Command ERROR\n",
         std::nullopt},
        {"io write, not a number: nothing sent",
         {"io", "write", "zz"},
         {},
         2,
         "",
         "tolvane: io write: \"zz\" is not a number (decimal, or hex after $ or 0x) (see "
         "tolvane --help)\n",
         std::nullopt},
        {"a usage error as JSON",
         {"--json", "frobnicate"},
         {},
         2,
         "{\"error\": \"unknown command \\\"frobnicate\\\" (see tolvane --help)\", \"exit\": 2, "
         "\"status\": 2, \"reason\": \"usage\"}\n",
         "tolvane: unknown command \"frobnicate\" (see tolvane --help)\n",
         std::nullopt},
        // The card's commands
        {"status",
         {"status"},
         {{"43 04 00 47", "05 43 01 42"}},
         0,
         "Card inserted\nCard is not write protect\nCard mounted\n",
         "",
         std::nullopt},
        {"mount refused, as JSON",
         {"--json", "mount"},
         {{"41 04 00 45", Reply(0x41, false)}},
         1,
         "{\"error\": \"MOUNT: Command ERROR\", \"exit\": 1, \"status\": 1, \"reason\": "
         "\"refused\"}\n",
         "tolvane: MOUNT: Command ERROR\n",
         std::nullopt},
        {"ls",
         {"ls"},
         {{DirFrame, listing}},
         0,
         "label  KORVE\n"
         "file         516  2006-03-15 14:07  DATA.BIN\n"
         "dir            0  2006-03-15 14:07  SUB\n",
         "",
         std::nullopt},
        {"cd down two levels, the second refused: back up to where it began",
         {"cd", "SUB/DEEPER"},
         {{ChangeDirFrame("SUB"), Reply(0x05)},
          {ChangeDirFrame("DEEPER"), Reply(0x05, false)},
          {ChangeDirFrame(".."), Reply(0x05)},
          {"43 04 00 47", "05 43 01 42"}}, // the card's state: mounted, nothing to add
         1,
         "",
         "tolvane: CHANGE DIR DEEPER: Command ERROR\n",
         std::nullopt},
        {"rm in a subdirectory, the way back refused: says where the device is left",
         {"rm", "SUB/OLD.TXT"},
         {{ChangeDirFrame("SUB"), Reply(0x05)},
          {"0A 11 00 0B 00" + SpacedHex("OLD     TXT") + " CK", Reply(0x0A)},
          {ChangeDirFrame(".."), Reply(0x05, false)}},
         1,
         "",
         "tolvane: CHANGE DIR .. out of SUB: Command ERROR; the device is left in SUB below the "
         "directory it was in\n",
         std::nullopt},
        {"mv of a path that climbs: nothing sent",
         {"mv", "../A.TXT", "B.TXT"},
         {},
         2,
         "",
         "tolvane: bad card path \"../A.TXT\": it climbs above the device's current directory, "
         "and tolvane could not come back there (it does not know that directory's name); cd .. "
         "first (see tolvane --help)\n",
         std::nullopt},
        // The file commands
        {"get into a local file",
         {"get", "data.bin", "@DIR/out"},
         {{DirFrame, listing},
          {openRead, Reply(0x02)},
          {ReadFrame, Block(block)},
          {ReadFrameOf(4), Block("tail")},
          {CloseFrameOn(0), Reply(0x03)}},
         0,
         "get data.bin: 516 bytes in T\n",
         "",
         block + "tail"},
        {"get stopped by SIGINT: the card file closed, the local file not there",
         {"get", "data.bin", "@DIR/out"},
         {{DirFrame, listing},
          {openRead, Reply(0x02)},
          Signalled({ReadFrame, Block(block)}, SIGINT),
          {CloseFrameOn(0), Reply(0x03)}},
         130,
         "",
         "tolvane: stopped by SIGINT after 512 of 516 bytes; the card file is closed, @DIR/out "
         "is left as it was\n",
         std::nullopt},
        {"put, the second chunk refused: its temporary file closed and removed",
         {"put", "@DIR/up.bin"},
         {{DirFrame, listing},
          {openWrite, Reply(0x02)},
          {write512, Reply(0x07)},
          {write88, Reply(0x07, false)},
          {CloseFrameOn(0), Reply(0x03)},
          {"0A 11 00 0B 00" + SpacedHex("~9M0R0BO$TV") + " CK", Reply(0x0A)}},
         1,
         "",
         "tolvane: WRITE at byte 512: Command ERROR; ~9M0R0BO.$TV is removed, up.bin is left as "
         "it was\n",
         std::nullopt},
        {"put of a local file that is not there: nothing sent",
         {"put", "@DIR/none.bin"},
         {},
         4,
         "",
         "tolvane: cannot read @DIR/none.bin: No such file or directory\n",
         std::nullopt},
        {"close all four handles",
         {"close"},
         {{CloseFrameOn(0), Reply(0x03)},
          {CloseFrameOn(1), Reply(0x03, false)},
          {CloseFrameOn(2), Reply(0x03, false)},
          {CloseFrameOn(3), Reply(0x03, false)}},
         0,
         "handle 0: closed\nhandle 1: refused (not open)\nhandle 2: refused (not open)\nhandle 3: "
         "refused (not open)\n",
         "",
         std::nullopt},
        // A script
        {"run: a result line per command, the first failure's status",
         {"run", "@DIR/check.tolvane"},
         {{"A2 04 00 A6", "A2 01 A3"}, {"41 04 00 45", Reply(0x41, false)}},
         1,
         "ok   T  ping\n    Ping ok\nFAIL T  mount  -- MOUNT: Command ERROR\n",
         "tolvane: check.tolvane:2: MOUNT: Command ERROR\n",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const auto inDir = [&](std::string text) {
            for (std::size_t at; (at = text.find("@DIR/")) != std::string::npos;) {
                text.replace(at, 5, dir.path(""));
            }
            return text;
        };
        WriteFile(dir.path("up.bin"), data);
        WriteFile(dir.path("check.tolvane"), "ping\nmount\nunmount\n");
        PtyPeer peer;
        std::vector<std::string> args{"--port", peer.path()};
        for (const std::string& arg : row.args) {
            args.push_back(inDir(arg));
        }
        const Outcome r = RunInProcess(args, &peer, row.exchanges);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(WithoutTimes(r.out), row.out);
        EXPECT_EQ(r.err, inDir(row.err));
        if (row.local) {
            EXPECT_TRUE(ReadFile(dir.path("out")) == *row.local) << ReadFile(dir.path("out"));
        } else {
            EXPECT_NE(access(dir.path("out").c_str(), F_OK), 0);
        }
    }
}

// The device goes away in the middle of a command: exit status 3 and the
// port's name, without waiting out the reply's limit.
TEST_F(CliInProcess, APulledCableIsAPortFailure) {
    PtyPeer peer;
    std::thread device([&peer] {
        EXPECT_EQ(Hex(peer.receive(4, std::chrono::seconds(10))), "41 04 00 45");
        peer.hangUp();
    });
    const Outcome r = RunInProcess({"--port", peer.path(), "mount"});
    device.join();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tolvane: " + peer.path() + " went away\n");
    EXPECT_EQ(r.out, "");
}

// What needs no device answers in-process too, on the streams given.
TEST_F(CliInProcess, HelpAndVersionGoToTheOutputGiven) {
    const Outcome help = RunInProcess({"get", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: tolvane [GLOBAL OPTIONS] get CARDFILE [LOCALFILE]"))
        << help.out;
    const Outcome version = RunInProcess({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("tolvane ")) << version.out;
    const Outcome none = RunInProcess({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "tolvane: no command given (see tolvane --help)\n");
}

} // namespace
