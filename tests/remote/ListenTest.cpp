// tolvane-sim --listen: the simulated device served over TCP, raw and with
// RFC 2217, for a remote test without a pseudo-terminal of its own.
#include "CliProcess.h"
#include "Serial.h"

#include <gtest/gtest.h>

namespace {

// tolvane-sim with --listen on a free loopback port; its request log in a file.
class ListeningSim {
  public:
    explicit ListeningSim(const std::vector<std::string>& options) {
        ChildOptions streams;
        // The log goes to a file so that it stays apart from the two lines read from the output,
        // and log() can read it while the program still runs.
        streams.err = ChildOptions::Stream::File;
        streams.errFile = dir_.path("log");
        std::vector<std::string> args{TOLVANE_SIM_PROGRAM, "--listen", "0"};
        args.insert(args.end(), options.begin(), options.end());
        process_.emplace(args, streams);
        // The order of the two reads matters: without this one, url_ would hold the
        // pseudo-terminal's path. If no second line comes, url_ is empty and the tests'
        // starts_with checks fail.
        process_->readLine(); // the pseudo-terminal
        url_ = process_->readLine().value_or("");
    }
    ~ListeningSim() { process_->stop(); }
    const std::string& url() const { return url_; }
    std::string log() const { return ReadFile(dir_.path("log")); }

  private:
    // Declared before process_, so it is destroyed after it and the directory outlives the program
    // that logs there.
    TempDir dir_;
    std::optional<ChildProcess> process_;
    std::string url_;
};

TEST(Listen, Rfc2217CarriesTheSwitchTo115200AndTheFilesByteForByte) {
    ListeningSim sim({"--rfc2217"});
    ASSERT_TRUE(sim.url().starts_with("rfc2217://127.0.0.1:")) << sim.url();
    TempDir dir;
    const std::string contents = Pattern(5000);
    WriteFile(dir.path("up.bin"), contents);
    const std::vector<std::string> script = {"mount", "put " + dir.path("up.bin") + " UP.BIN",
                                             "get UP.BIN " + dir.path("back.bin"), "firmware"};
    std::string text;
    for (const std::string& line : script) {
        text += line + "\n";
    }
    WriteFile(dir.path("script"), text);
    const ProgramResult r =
        Tolvane({"--port", sim.url(), "--baud", "115200", "run", dir.path("script")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dir.path("back.bin")), contents);
    const std::string log = sim.log();
    EXPECT_TRUE(Contains(log, "switching to 115200 baud")) << log;
    EXPECT_TRUE(Contains(log, "FIRMWARE VERSION -> ok")) << log;
    // Only the PING at 115200 that looked for the device there first.
    EXPECT_TRUE(log.starts_with("noise: 4 bytes at 115200 baud ignored (device at 9600)\n")) << log;
    // The cut at the first newline leaves out the one noise line allowed above. A further one
    // would mean that bytes reached the device at a rate other than its own.
    EXPECT_FALSE(Contains(log.substr(log.find('\n')), "noise")) << log;
}

TEST(Listen, ARawPortServesOneClientAtATime) {
    ListeningSim sim({});
    ASSERT_TRUE(sim.url().starts_with("socket://127.0.0.1:")) << sim.url();
    const ProgramResult r = Tolvane({"--port", sim.url(), "firmware"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1.4.2\n");
    // The firmware run has ended, so the port is free again. Now the test process holds it itself,
    // and the ping from another process must be refused with status 3 before SerialClose lets go.
    ASSERT_EQ(SerialOpen(sim.url(), "9600,N,8,1"), 1);
    const ProgramResult second = Tolvane({"--port", sim.url(), "ping"});
    EXPECT_EQ(second.status, 3);
    EXPECT_TRUE(Contains(second.err, " is busy; another program has the port open")) << second.err;
    EXPECT_EQ(SerialClose(), 1);
}

} // namespace
