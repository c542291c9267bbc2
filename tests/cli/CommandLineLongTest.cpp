// A 100 KiB file onto the card and back through the tolvane program, at
// 115200 baud: 200 READs, each with its fixed 500 ms wait.
#include "CliProcess.h"

#include <gtest/gtest.h>

// The steps build on each other, so a failed status ends the test at once.
TEST(CommandLineLong, HundredKibibytesPutThenGet) {
    Sim sim;
    TempDir dir;
    const std::string bytes = Pattern(100 * 1024);
    WriteFile(dir.path("up.bin"), bytes);
    const std::vector<std::string> link{"--port", sim.port(), "--baud", "115200"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), link.begin(), link.end());
        // The waits of the READs alone take 100 s (200 times 500 ms), too close to the default
        // limit of 120 s.
        return Tolvane(args, "", {}, std::chrono::seconds(280));
    };
    ASSERT_EQ(run({"mount"}).status, 0);
    const CliResult put = run({"put", dir.path("up.bin"), "SUB/BIG.BIN"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_TRUE(put.out.starts_with("put SUB/BIG.BIN: 102400 bytes in ")) << put.out;
    const CliResult get = run({"--json", "get", "SUB/BIG.BIN", dir.path("back.bin")});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(get.out.starts_with("{\"file\": \"SUB/BIG.BIN\", \"bytes\": 102400, \"seconds\": "))
        << get.out;
    // Compared inside EXPECT_TRUE so that a failure does not print both 100 KiB strings.
    EXPECT_TRUE(ReadFile(dir.path("back.bin")) == bytes) << "the file came back changed";
}
