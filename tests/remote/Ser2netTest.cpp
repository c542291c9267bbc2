// tolvane against the simulator behind Debian's ser2net: the port given as
// rfc2217://HOST:PORT or socket://HOST:PORT, the bytes checked end to end.
#include "Ser2net.h"
#include "CliProcess.h"
#include "Serial.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The simulator's log has no line of bytes it took at a rate other than its own.
bool NoNoise(const std::vector<std::string>& log) {
    return CountLines(log, "noise:") == 0;
}

TEST(Ser2net, EveryCommandThroughRfc2217AndTheFilesByteForByte) {
    Sim sim;
    Ser2net server(sim.port());
    TempDir dir;
    // Every byte value, 255 (telnet's IAC) among them, many times over.
    const std::string contents = Pattern(70000);
    WriteFile(dir.path("up.bin"), contents);
    const std::string port = server.rfc2217();
    struct Step {
        std::vector<std::string> args;
        std::string out; // a part of what it prints
    };
    const std::vector<Step> steps = {
        {{"ping"}, "Ping ok"},
        {{"firmware"}, "1.4.2"},
        {{"mount"}, "Command OK"},
        {{"status"}, ""},
        {{"mkdir", "NEW"}, ""},
        {{"cd", "NEW"}, ""},
        {{"put", dir.path("up.bin"), "UP.BIN"}, ""},
        {{"get", "UP.BIN", dir.path("back.bin")}, ""},
        {{"ls"}, "UP.BIN"},
        {{"mv", "UP.BIN", "KEPT.BIN"}, ""},
        {{"rm", "KEPT.BIN"}, ""},
        {{"cd", ".."}, ""},
        {{"close"}, ""},
        {{"usb", "connect"}, ""},
        {{"usb", "disconnect"}, ""},
        {{"display", "init"}, ""},
        {{"display", "write", "ABC", "\xff\xfe"}, ""},
        {{"io", "direction", "0x00ff"}, ""},
        {{"io", "write", "0x00a5"}, ""},
        {{"io", "read"}, ""},
        {{"format", "FRESH", "--yes"}, ""},
        {{"unmount"}, "Command OK"},
    };
    for (const Step& step : steps) {
        std::vector<std::string> args{"--port", port};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const ProgramResult r = Tolvane(args);
        EXPECT_EQ(r.status, 0) << Words(args) << r.err;
        EXPECT_TRUE(Contains(r.out, step.out)) << Words(args) << r.out;
    }
    EXPECT_EQ(ReadFile(dir.path("back.bin")), contents);
    EXPECT_TRUE(NoNoise(sim.settledLog()));
}

TEST(Ser2net, TheSwitchTo115200ReachesTheDevicesLine) {
    Sim sim;
    Ser2net server(sim.port());
    TempDir dir;
    const ProgramResult r = Tolvane(
        {"--port", server.rfc2217(), "--baud", "115200", "--trace", dir.path("t.txt"), "firmware"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1.4.2\n");
    // The device switched and then took the next request at 115200: ser2net
    // set its line to that speed, or the simulator would have seen noise.
    const std::vector<std::string> log = sim.settledLog();
    EXPECT_EQ(CountLines(log, "SET BAUD RATE"), 1u);
    EXPECT_EQ(CountLines(log, "FIRMWARE VERSION -> ok"), 1u);
    // Only the PING at 115200 that looked for the device there first.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "noise: 4 bytes at 115200 baud ignored (device at 9600)");
    EXPECT_TRUE(NoNoise({log.begin() + 1, log.end()}));
    const std::string trace = ReadFile(dir.path("t.txt"));
    EXPECT_TRUE(Contains(trace, "NOTE | server DO COM-PORT-OPTION")) << trace;
    EXPECT_TRUE(
        Contains(trace, "NOTE | sent baud rate 115200, data size 8, parity none, stop size 1"));
    EXPECT_TRUE(Contains(trace, "NOTE | server set baud rate 115200")) << trace;
    // The line's bytes, not the telnet framing.
    EXPECT_FALSE(Contains(trace, "FF FD 2C")) << trace;
}

TEST(Ser2net, ARawSocketCarriesTheBytesButNoLineSettings) {
    Sim sim;
    Ser2net server(sim.port());
    TempDir dir;
    const ProgramResult r =
        Tolvane({"--port", server.raw(), "--trace", dir.path("t.txt"), "firmware"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1.4.2\n");
    EXPECT_TRUE(Contains(ReadFile(dir.path("t.txt")),
                         "NOTE | a raw socket has no line settings: 9600,N,8,1 not sent"));
}

TEST(Ser2net, ASecondClientIsRefusedAsBusy) {
    Sim sim;
    Ser2net server(sim.port());
    // This test holds the port through its RFC 2217 accepter; ser2net lets
    // one client have the device, through either accepter.
    ASSERT_EQ(SerialOpen(server.rfc2217(), "9600,N,8,1"), 1);
    for (const std::string& port : {server.rfc2217(), server.raw()}) {
        const ProgramResult second = Tolvane({"--port", port, "ping"});
        EXPECT_EQ(second.status, 3) << second.err;
        EXPECT_EQ(second.err, "tolvane: " + port + ": " + port +
                                  " is busy; another program has the port open\n");
    }
    EXPECT_EQ(SerialClose(), 1);
    EXPECT_EQ(CountLines(sim.log(), "PING"), 0u);
}

TEST(Ser2net, AServerKilledMidTransferIsAGoneDevice) {
    Sim sim({"--pace"});
    Ser2net server(sim.port());
    TempDir dir;
    WriteFile(dir.path("up.bin"), Pattern(20000)); // 20 s at 9600 baud
    ASSERT_EQ(Tolvane({"--port", server.rfc2217(), "mount"}).status, 0);
    ChildOptions options;
    options.err = ChildOptions::Stream::Out;
    ChildProcess put(
        {TOLVANE_CLI_PROGRAM, "--port", server.rfc2217(), "put", dir.path("up.bin"), "UP.BIN"},
        options);
    ASSERT_TRUE(Eventually([&sim] { return CountLines(sim.log(), "WRITE") >= 1; },
                           std::chrono::seconds(20)));
    server.kill();
    const std::optional<int> status = put.waitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "tolvane put still runs after the server died";
    EXPECT_EQ(*status, 3);
    std::string err;
    while (const auto line = put.readLine(std::chrono::seconds(1))) {
        err += *line + "\n";
    }
    EXPECT_TRUE(Contains(err, server.rfc2217() + " went away")) << err;
}

} // namespace
