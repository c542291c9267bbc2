// The display's lines against a scripted device, and the simulated device's
// glue: started in this process, it answers on the path it gives.
#include "Display.h"
#include "ScriptFixture.h"
#include "Simulate.h"

#include <gtest/gtest.h>

namespace {

std::string DisplayFrame(std::uint8_t position, std::string_view text) {
    char head[48];
    std::snprintf(head, sizeof head, "64 1C 00 01 00 %02X 01 00 10 10 00", position);
    return head + SpacedHex(text) + " CK";
}

// Each line is sent whatever became of the one before; the replies come
// back one a line, and the one failure names the first line refused.
TEST(DeviceDisplay, EachLineIsSentAndAnswered) {
    const std::vector<DisplayText> test = DisplayTestLines();
    const std::vector<DisplayText> mine = {{0, Padded("A") + "     "},
                                           {DisplayLine2, Padded("B") + "     "}};
    const struct {
        const char* what;
        std::vector<DisplayText> lines;
        std::vector<bool> good;
        const char* message;
    } cases[] = {
        {"the test lines", test, {true, true}, ""},
        {"the first refused", mine, {false, true}, "DISPLAY WRITE line 1: Command ERROR"},
        {"the second refused", mine, {true, false}, "DISPLAY WRITE line 2: Command ERROR"},
        {"both refused",
         mine,
         {false, false},
         "DISPLAY WRITE line 1: Command ERROR; DISPLAY WRITE line 2: Command ERROR"},
        {"one line", {mine[0]}, {true}, ""},
    };
    ASSERT_EQ(test[0].text, "Hallo Welt!     ");
    ASSERT_EQ(test[1].text, "Hello World!    ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Exchange> exchanges;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            exchanges.push_back(
                {DisplayFrame(c.lines[i].position, c.lines[i].text), Reply(0x64, c.good[i])});
        }
        AgainstScript(exchanges, [&](ExchangePlayer&) {
            const std::vector<std::uint8_t> replies = WriteDisplay(c.lines);
            ASSERT_EQ(replies.size(), c.lines.size());
            for (std::size_t i = 0; i < replies.size(); ++i) {
                EXPECT_EQ(replies[i] != 0, c.good[i]) << i;
            }
            EXPECT_EQ(DisplayOutcome(c.lines, replies).message, c.message);
        });
    }
}

TEST(DeviceSimulate, TheSimulatedDeviceAnswersOnItsPath) {
    std::string path;
    const Failure failure = StartSimulatedDevice(false, path);
#if TOLVANE_HAS_SIMULATOR
    ASSERT_FALSE(failure) << failure.message;
    ASSERT_EQ(SerialOpen(path, Settings9600), 1);
    EXPECT_NE(CmdPing(), 0);
    SerialClose();
#else
    EXPECT_EQ(failure.kind, FailureKind::Port);
    EXPECT_EQ(failure.message, "this build has no simulated Tolvane");
#endif
    StopSimulatedDevice();
}

} // namespace
