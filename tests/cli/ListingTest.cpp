// tolvane ls against a scripted device that lists slowly: a listing that
// grows by at least an entry per polling step is printed whole however long
// it lasts, and a line that dribbles is given up within seconds, with the
// trace saying so. Each row is a test of its own, so that they run side by
// side.
#include "CliProcess.h"
#include "PacedAnswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

using namespace std::chrono_literals;

namespace {

std::size_t CountLines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The milliseconds a trace's "DIR: given up after N ms" gives, or -1.
double GivenUpAfterMs(const std::string& trace) {
    const std::string mark = "DIR: given up after ";
    const auto at = trace.find(mark);
    return at == std::string::npos ? -1 : std::stod(trace.substr(at + mark.size()));
}

} // namespace

class Listing : public ::testing::TestWithParam<SlowAnswer> {};

TEST_P(Listing, SteadyListingsArePrintedWholeAndDribblesGivenUp) {
    const SlowAnswer& row = GetParam();
    const int entries = static_cast<int>(row.bytes.size() / 32);
    PtyPeer peer;
    TempDir dir;
    const std::string trace = dir.path("ls.trace");
    auto program = std::async(std::launch::async, [&] {
        return Tolvane({"--port", peer.path(), "--baud", "115200", "--trace", trace, "ls"});
    });
    // The PING at 115200 that looks for the device there goes unanswered;
    // then the switch to 115200, as the window's BAUD 115200 makes it.
    EXPECT_EQ(Hex(peer.receive(4, 10s)), "A2 04 00 A6");
    EXPECT_EQ(Hex(peer.receive(4, 5s)), "A2 04 00 A6");
    peer.send({0xA2, 0x01, 0xA3});
    EXPECT_EQ(Hex(peer.receive(8, 5s)), "A1 08 00 02 00 80 04 2F");
    peer.send({0xA1, 0x01, 0xA0});
    EXPECT_EQ(Hex(peer.receive(4, 5s)), "0B 04 00 0F");
    EXPECT_EQ(peer.consoleSpeed(), B115200);
    std::atomic<bool> stop = false;
    auto device =
        std::async(std::launch::async, [&] { SendPaced(peer, row.bytes, row.pace, &stop); });
    const ProgramResult r = program.get();
    stop = true;
    device.get();
    const std::string traced = ReadFile(trace);
    const std::string said = row.whole ? "DIR: " + std::to_string(entries) + " entries, " +
                                             std::to_string(entries * 32) + " bytes, reply ok"
                                       : "DIR: given up after ";
    EXPECT_NE(traced.find(said), std::string::npos) << traced.substr(0, 2000);
    if (row.whole) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(CountLines(r.out), static_cast<std::size_t>(entries));
        char last[80];
        std::snprintf(last, sizeof last, "file  %10d  2006-03-15 14:07  F%04d.TXT\n", entries - 1,
                      entries - 1);
        EXPECT_TRUE(r.out.ends_with(last))
            << r.out.substr(r.out.size() - std::min<std::size_t>(200, r.out.size()));
    } else {
        EXPECT_EQ(r.status, 5) << r.err; // given up: no whole answer
        EXPECT_EQ(r.out, "");
        const double ms = GivenUpAfterMs(traced);
        EXPECT_GE(ms, 1990);
        EXPECT_LT(ms, 5000) << "a dribbling line held ls too long";
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, Listing, ::testing::ValuesIn(SlowListings()),
                         [](const ::testing::TestParamInfo<SlowAnswer>& info) {
                             return info.param.name;
                         });
