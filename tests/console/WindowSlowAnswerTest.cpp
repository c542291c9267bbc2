// The window against answers that come late or slowly: a reply after its
// limit is not shown as the next command's outcome, a slow but steady
// listing is shown whole, and a dribbling line ends DIR within seconds.
// Each row is a test of its own, so that they run side by side.
#include "PacedAnswer.h"
#include "WindowTestSupport.h"

#include <QLineEdit>

#include <atomic>
#include <future>
#include <ostream>

using namespace std::chrono_literals;

namespace {

struct LateMount {
    const char* name;
    int afterMs;        // when MOUNT's reply comes, from its request
    const char* button; // the next command, which the device refuses
    std::uint8_t code;  // its request code
};

void PrintTo(const LateMount& row, std::ostream* out) {
    *out << row.name;
}

} // namespace

class LateMountWindowTest : public PeerWindowTest,
                            public ::testing::WithParamInterface<LateMount> {};

TEST_P(LateMountWindowTest, TheNextRefusedCommandShowsError) {
    const LateMount late = GetParam();
    openPort();
    control<QLineEdit>("ParameterEdit1")->setText("nosuch.txt");
    ScriptedDevice device(
        peer, {{{0x41, 0x01, 0x40}, [&] { std::this_thread::sleep_for(1ms * late.afterMs); }},
               {{late.code, 0x00, late.code}}});
    click("MOUNTButton");
    EXPECT_EQ(status(), "Status: Command ERROR");
    click(late.button);
    EXPECT_EQ(status(), "Status: Command ERROR") << "MOUNT's late reply was shown as OK";
    const std::vector<Bytes> frames = device.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Hex(frames[0]), "41 04 00 45");
    EXPECT_EQ(frames[1].front(), late.code);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LateMountWindowTest,
    ::testing::Values(LateMount{"At4300MsThenRemove", 4300, "REMOVEButton", 0x0A},
                      LateMount{"At4600MsThenCreateDir", 4600, "CREATEDIRButton", 0x04}),
    [](const ::testing::TestParamInfo<LateMount>& info) { return info.param.name; });

class SlowDirWindowTest : public PeerWindowTest,
                          public ::testing::WithParamInterface<SlowAnswer> {};

TEST_P(SlowDirWindowTest, SteadyListingsAreShownWholeAndDribblesEndSoon) {
    const SlowAnswer& row = GetParam();
    openPort();
    {
        ScriptedDevice baud(peer, {{ReplyOk}, {ReplyOk}});
        click("BAUDRATEButton");
        ASSERT_EQ(baud.frames().size(), 2u);
    }
    ASSERT_EQ(form->LineSettings, "115200,N,8,1");
    std::atomic<bool> stop = false;
    auto device = std::async(std::launch::async, [this, &row, &stop] {
        Bytes frame = peer.receive(4, 2s);
        SendPaced(peer, row.bytes, row.pace, &stop);
        return frame;
    });
    const auto start = Clock::now();
    click("DIRButton");
    const double ms = MsSince(start);
    stop = true;
    EXPECT_EQ(Hex(device.get()), "0B 04 00 0F");
    if (row.whole) {
        const int entries = static_cast<int>(row.bytes.size() / 32);
        const QStringList shown = lines();
        ASSERT_EQ(shown.size(), entries);
        EXPECT_EQ(shown.back(), QString("15. 3.2006  14: 7       F%1   .TXT  %2  ")
                                    .arg(entries - 1, 4, 10, QChar('0'))
                                    .arg(entries - 1));
        EXPECT_EQ(status(), "Status: Command OK");
    } else {
        EXPECT_TRUE(lines().isEmpty());
        EXPECT_EQ(status(), "Status: Command ERROR");
        EXPECT_LT(ms, 5000) << "a dribbling line held DIR too long";
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowDirWindowTest, ::testing::ValuesIn(SlowListings()),
                         [](const ::testing::TestParamInfo<SlowAnswer>& info) {
                             return info.param.name;
                         });
