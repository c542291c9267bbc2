// DIR against answers slower than the wire: a device that lists at least an
// entry per polling step is taken whole, however long its listing lasts; a
// line that dribbles without end is given up within seconds. Each row is a
// test of its own, so that the long ones run side by side.
#include "ExchangeFixture.h"
#include "PacedAnswer.h"

#include <atomic>
#include <vector>

namespace {

// The window's and tolvane's two kinds, a full directory from a card a little
// slower than the wire, and a line dribbling at a faster pace.
std::vector<SlowAnswer> Rows() {
    std::vector<SlowAnswer> rows = SlowListings();
    rows.push_back({"AFullDirectoryASectorEvery49Ms", ListingOf(2047), {512, 49}, true});
    rows.push_back({"AByteEvery100Ms", Bytes(100, 0x55), {1, 100}, false});
    return rows;
}

} // namespace

class SlowListing : public ExchangeTest, public ::testing::WithParamInterface<SlowAnswer> {};

TEST_P(SlowListing, SteadyListingsAreTakenWholeAndDribblesGivenUp) {
    const SlowAnswer& row = GetParam();
    ASSERT_EQ(SerialOpen(peer.path(), "115200,N,8,1"), 1);
    std::atomic<bool> stop = false;
    auto device = std::async(std::launch::async, [this, &row, &stop] {
        Bytes frame = peer.receive(4, 2s);
        SendPaced(peer, row.bytes, row.pace, &stop);
        return frame;
    });
    std::vector<std::uint8_t> buffer(0xFFFF);
    const auto start = Clock::now();
    const std::uint16_t n = CmdReadDir(buffer);
    const double ms = MsSince(start);
    stop = true;
    EXPECT_EQ(Hex(device.get()), "0B 04 00 0F");
    if (row.whole) {
        ASSERT_EQ(n, row.bytes.size());
        EXPECT_TRUE(std::ranges::equal(std::span(buffer).first(n), row.bytes));
        EXPECT_TRUE(LastAnswerWhole());
    } else {
        EXPECT_EQ(n, 0u);
        EXPECT_GE(ms, 10 * PollStepMs) << "given up before ten steps";
        EXPECT_LT(ms, 5000) << "a dribbling line held DIR too long";
        EXPECT_FALSE(LastAnswerWhole());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowListing, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<SlowAnswer>& info) {
                             return info.param.name;
                         });
