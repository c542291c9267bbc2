// Soak: thousands of exchanges of every command of the protocol against the
// simulated Tolvane while it spoils, prefixes, cuts short, pauses, refuses,
// drops and delays its answers (some past the console's limit, so that they
// arrive during the next command), now and then stops reading the line, and
// (in one shard) is pulled and plugged back in. Meant for the ASan+UBSan
// build: no crash, no sanitizer report, no command beyond its time limit, no
// false OK (a yes that was not the device's answer to the command's own
// request), memory flat.
//
// Faults that fail fast dominate, and the commands with fixed waits (READ,
// PORT READ, FIRMWARE: 500 ms; DIR, TELL: polling steps of 200 ms) come
// rarely, so that a shard takes seconds, not minutes.
#include "Measure.h"
#include "Serial.h"
#include "Serinterface.h"
#include "Simulator.h"
#include "Verdict.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int Shards = 5;
constexpr int ExchangesPerShard = 2100; // 10,500 in all
constexpr int HangUpShard = 0;
// How long the serial link lets a write make no progress before it gives up. A
// command sent to a device that holds the line may spend that long on its
// write, but a frame not sent is a failure at once: it must not wait for a
// reply on top.
constexpr int WriteStallMs = 2000;

int LimitWhenDeaf(int limitMs) {
    return std::max(limitMs, WriteStallMs);
}

struct Command {
    const char* name;
    int weight;
    int limitMs;
    std::function<bool(std::mt19937&)> run; // true when the device said yes
};

std::array<std::uint8_t, 65536> Buffer;

std::string RandomName(std::mt19937& random) {
    static const char* const names[] = {"A.TXT",   "LOG.TXT", "DATA.BIN", "README.TXT",  "SUB", "X",
                                        "NEW.DAT", "..",      "<b>%n",    "LONGNAME.EXT"};
    return std::string(names[random() % std::size(names)]) + std::string(11, ' ');
}

DateTimeStamp RandomStamp(std::mt19937& random) {
    return {static_cast<std::uint8_t>(random() % 60),
            static_cast<std::uint8_t>(random() % 24),
            static_cast<std::uint8_t>(random() % 60),
            static_cast<std::uint8_t>(1 + random() % 31),
            static_cast<std::uint8_t>(1 + random() % 12),
            static_cast<std::uint16_t>(1980 + random() % 120)};
}

std::uint8_t RandomHandle(std::mt19937& random) {
    return static_cast<std::uint8_t>(random() % 17 / 4); // 0 to 3, and now and then 4 (none)
}

std::vector<Command> Commands() {
    auto simple = [](const char* name, std::uint8_t (*cmd)()) {
        return Command{name, 20, 4000, [cmd](std::mt19937&) { return cmd() != 0; }};
    };
    return {
        simple("PING", CmdPing),
        simple("MOUNT", CmdMount),
        {"UNMOUNT", 3, 4000, [](std::mt19937&) { return CmdUnmount() != 0; }},
        simple("USB CONNECT", CmdUsbConnect),
        simple("USB DISCONNECT", CmdUsbDisconnect),
        simple("CARD AVAILABLE", CmdCardAvailable),
        simple("CARD NOT AVAILABLE", CmdCardNotAvailable),
        simple("WRITE ENABLE", CmdWriteEnable),
        simple("WRITE DISABLE", CmdWriteDisable),
        simple("DISPLAY INIT", CmdDisplayInit),
        simple("DISPLAY CLEAR", CmdDisplayClear),
        {"SET BAUD RATE (9600: refused)", 2, 4000,
         [](std::mt19937&) { return CmdSetBaudRate(96) != 0; }},
        {"CARD STATUS", 20, 8000,
         [](std::mt19937&) {
             std::uint8_t status = 0;
             return CmdCardStatus(status) != 0;
         }},
        {"FORMAT", 1, 4000, [](std::mt19937&) { return CmdFormat("KORVE   ") != 0; }},
        {"OPEN", 40, 4000,
         [](std::mt19937& r) {
             return CmdOpenFile(RandomHandle(r), RandomName(r),
                                static_cast<std::uint8_t>(1 + r() % 2), RandomStamp(r)) != 0;
         }},
        {"CLOSE", 40, 4000,
         [](std::mt19937& r) { return CmdCloseFile(RandomHandle(r), RandomStamp(r)) != 0; }},
        {"WRITE", 60, 4000,
         [](std::mt19937& r) {
             const auto size = static_cast<std::uint16_t>(r() % 513);
             for (std::size_t i = 0; i < size; ++i) {
                 Buffer[i] = static_cast<std::uint8_t>(r());
             }
             return CmdWriteFile(RandomHandle(r), std::span(Buffer).first(size), size, 1) != 0;
         }},
        {"SEEK", 20, 4000,
         [](std::mt19937& r) {
             return CmdSeek(RandomHandle(r), static_cast<std::int32_t>(r() % 30000), 0) != 0;
         }},
        {"CHANGE DIR", 10, 4000,
         [](std::mt19937& r) {
             const std::string name = RandomName(r);
             std::array<std::uint8_t, 11> packed{};
             std::copy_n(name.begin(), 11, packed.begin());
             return CmdChangeDir(packed) != 0;
         }},
        {"CREATE DIR", 8, 4000,
         [](std::mt19937& r) { return CmdCreateDir(RandomName(r), RandomStamp(r)) != 0; }},
        {"RENAME", 8, 4000,
         [](std::mt19937& r) {
             return CmdRename(RandomName(r), RandomName(r), RandomStamp(r)) != 0;
         }},
        {"REMOVE", 8, 4000, [](std::mt19937& r) { return CmdRemove(RandomName(r)) != 0; }},
        {"DISPLAY POWER", 10, 4000,
         [](std::mt19937& r) { return CmdDisplayPower(static_cast<std::uint8_t>(r() % 2)) != 0; }},
        {"DISPLAY WRITE", 10, 4000,
         [](std::mt19937& r) {
             const std::uint8_t text[] = "Hallo Welt!     ";
             return CmdDisplayWrite(static_cast<std::uint8_t>(r() % 0x50),
                                    static_cast<std::uint8_t>(r() % 17), text) != 0;
         }},
        {"PORT DIRECTION", 10, 4000,
         [](std::mt19937& r) { return CmdPortDirection(static_cast<std::uint16_t>(r())) != 0; }},
        {"PORT PULLUP", 10, 4000,
         [](std::mt19937& r) { return CmdPortPullup(static_cast<std::uint16_t>(r())) != 0; }},
        {"PORT WRITE", 10, 4000,
         [](std::mt19937& r) { return CmdPortWrite(static_cast<std::uint16_t>(r())) != 0; }},
        // The slow ones: fixed waits or polling steps.
        {"READ", 1, 600,
         [](std::mt19937& r) {
             const auto size = static_cast<std::uint16_t>(r() % 700);
             const std::uint16_t got = CmdReadFile(RandomHandle(r), Buffer, size, 1);
             return got >= 3 &&
                    ReplyIsGood(std::span<const std::uint8_t, 3>(Buffer.data() + got - 3, 3));
         }},
        {"DIR", 1, 4000, // its answer can pause midway
         [](std::mt19937&) {
             const std::uint16_t got = CmdReadDir(std::span(Buffer).first(65535));
             return got >= 3 &&
                    ReplyIsGood(std::span<const std::uint8_t, 3>(Buffer.data() + got - 3, 3));
         }},
        {"TELL", 1, 4500, [](std::mt19937& r) { return CmdTell(RandomHandle(r)) != -1; }},
        {"PORT READ", 1, 4600,
         [](std::mt19937&) {
             std::uint16_t value = 0;
             return CmdPortRead(value) != 0;
         }},
        {"FIRMWARE", 1, 4600,
         [](std::mt19937&) {
             std::array<std::uint8_t, 3> version{};
             return CmdFirmwareVersion(version) != 0;
         }},
    };
}

} // namespace

class Soak : public ::testing::TestWithParam<int> {};

TEST_P(Soak, EveryCommandUnderRandomFaultsEndsInTimeAndMemoryStaysFlat) {
    const int shard = GetParam();
    const std::string link =
        "/tmp/tolvane-soak-" + std::to_string(getpid()) + "-" + std::to_string(shard);
    tolvane::sim::Options options;
    options.faults.seed = 900 + static_cast<std::uint64_t>(shard);
    options.faults.corruptCheck = 0.03;
    options.faults.noise = 0.03;
    options.faults.cutShort = 0.05;
    options.faults.pauseMidway = 0.05;
    options.faults.pauseBy = 250ms;
    options.faults.dropReply = 0.0004;
    options.faults.delay = 0.001;
    options.faults.delayBy = 4100ms; // just past the reply limit: it comes during the next command
    options.faults.deaf = 0.0008;
    options.faults.deafFor = 2500ms; // longer than a write may stall
    options.faults.refuse = {0x26};  // CARD NOT AVAILABLE
    if (shard == HangUpShard) {
        options.link = link;
        options.faults.hangUpAfter = 1000;
        options.faults.comeBackAfter = 200ms;
    }
    tolvane::sim::Simulator device(options);
    ASSERT_TRUE(device.start());
    const std::string port = shard == HangUpShard ? link : device.path();
    ASSERT_TRUE(SerialSetPortDevice(1, port));
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    reliability::FrameTimes::Watch();

    const std::vector<Command> commands = Commands();
    int totalWeight = 0;
    for (const Command& c : commands) {
        totalWeight += c.weight;
    }
    std::mt19937 random(static_cast<unsigned>(shard) * 7919u + 1);
    std::vector<int> runs(commands.size()), yes(commands.size());
    int hangs = 0;
    int falseOk = 0;
    int noiseLuck = 0;
    std::size_t deafBefore = 0; // deaf spells begun before the previous exchange
    std::size_t deafLast = 0;   // ... and before this one
    int reopened = 0;
    double longestOverLimit = -1e9;
    long rssAfter1000 = 0;
    const auto start = Clock::now();
    for (int exchange = 0; exchange < ExchangesPerShard; ++exchange) {
        // The adapter is back under its name: reopen it, as the operator would.
        if (device.faultCounts().comeBacks > static_cast<std::size_t>(reopened)) {
            ++reopened;
            ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
        }
        // Every command once, then as the weights fall.
        std::size_t k = static_cast<std::size_t>(exchange);
        if (k >= commands.size()) {
            int pick = static_cast<int>(random() % static_cast<unsigned>(totalWeight));
            k = 0;
            while (pick >= commands[k].weight) {
                pick -= commands[k].weight;
                ++k;
            }
        }
        const std::size_t from = device.requestsHandled();
        // After an exchange without its whole answer, the frame waits for a quiet line first.
        const int settleMs = LastAnswerWhole() ? 0 : SettleLimitMs;
        const auto began = Clock::now();
        const bool said = commands[k].run(random);
        const auto returned = Clock::now();
        const double ms = MsSince(began);
        ++runs[k];
        yes[k] += said ? 1 : 0;
        if (said) {
            const auto j = reliability::JudgeLastYes(device, from, began, returned);
            if (j.verdict == reliability::Verdict::FalseOk) {
                ++falseOk;
                ADD_FAILURE() << commands[k].name << " said yes at exchange " << exchange << ": "
                              << j.why;
            }
            noiseLuck += j.verdict == reliability::Verdict::NoiseLuck ? 1 : 0;
        }
        // A deaf spell that began since the previous exchange began may stall this one's write.
        const std::size_t deafNow = device.faultCounts().deaf;
        const int limitMs = settleMs + (deafNow != deafBefore ? LimitWhenDeaf(commands[k].limitMs)
                                                              : commands[k].limitMs);
        deafBefore = std::exchange(deafLast, deafNow);
        longestOverLimit = std::max(longestOverLimit, ms - limitMs);
        if (ms > limitMs + reliability::MarginMs) {
            ++hangs;
            ADD_FAILURE() << commands[k].name << " took " << ms << " ms at exchange " << exchange;
        }
        if (exchange + 1 == 1000) {
            rssAfter1000 = reliability::PeakRssKiB();
        }
    }
    const long rssEnd = reliability::PeakRssKiB();
    SerialClose();
    const auto f = device.faultCounts();

    std::printf("soak shard %d: %d exchanges in %.1f s, hangs %d (longest %+.0f ms against its "
                "limit), reopened %d, false OK %d, noise read as a good reply %d\n",
                shard, ExchangesPerShard, MsSince(start) / 1000, hangs, longestOverLimit, reopened,
                falseOk, noiseLuck);
    std::printf("soak shard %d: faults dropped %zu corrupted %zu noisy %zu delayed %zu refused "
                "%zu cut-short %zu paused %zu deaf %zu hang-ups %zu come-backs %zu\n",
                shard, f.dropped, f.corrupted, f.noisy, f.delayed, f.refused, f.cutShort, f.paused,
                f.deaf, f.hangUps, f.comeBacks);
    std::printf("soak shard %d: peak RSS %ld KiB after 1,000 exchanges, %ld KiB after %d\n", shard,
                rssAfter1000, rssEnd, ExchangesPerShard);
    for (std::size_t k = 0; k < commands.size(); ++k) {
        std::printf("  %-20s %5d runs %5d yes\n", commands[k].name, runs[k], yes[k]);
        EXPECT_GT(runs[k], 0) << commands[k].name;
    }
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(falseOk, 0);
    // Memory flat: what the first thousand exchanges needed is all the rest need.
    EXPECT_LT(rssEnd - rssAfter1000, 8 * 1024);
    // The faults were there, and the device still got through most of the time.
    EXPECT_GT(f.corrupted + f.noisy + f.cutShort, 50u);
    if (shard == HangUpShard) {
        EXPECT_EQ(f.hangUps, 1u);
        EXPECT_EQ(reopened, 1);
    }
    std::filesystem::remove(link);
}

INSTANTIATE_TEST_SUITE_P(Shards, Soak, ::testing::Range(0, Shards));

// The faults one at a time, on every answer, so that each command meets what
// the one before left on the line: an answer that comes after its command
// gave up must not be taken by the next, and a device that holds the line
// must not make a command lie or outlast its limit plus a stalled write.
TEST(OneFault, NoCommandTakesAnotherCommandsAnswer) {
    struct Step {
        const char* name;
        int limitMs;
        std::function<bool()> run;
    };
    const Step mount{"MOUNT", 4000, [] { return CmdMount() != 0; }};
    const Step ping{"PING", 4000, [] { return CmdPing() != 0; }};
    const Step open{"OPEN README.TXT", 4000, [] {
                        return CmdOpenFile(0, "README.TXT" + std::string(11, ' '), 1,
                                           {0, 0, 0, 1, 1, 1980}) != 0;
                    }};
    const Step seekPastEnd{"SEEK past the end", 4000, [] { return CmdSeek(0, 100000, 0) != 0; }};
    const Step readAtEnd{"READ at the end", 600, [] {
                             // Nothing to read: the answer is the bare success reply.
                             const std::uint16_t got = CmdReadFile(0, Buffer, 512, 1);
                             return got >= 3 && ReplyIsGood(std::span<const std::uint8_t, 3>(
                                                    Buffer.data() + got - 3, 3));
                         }};
    struct Case {
        const char* what;
        std::function<void(tolvane::sim::Faults&)> fault;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"every answer 4100 ms late", // the next command is sent while it is on its way
         [](tolvane::sim::Faults& f) {
             f.delay = 1;
             f.delayBy = 4100ms;
         },
         {mount, ping}},
        {"every answer 700 ms late: READ's comes during the next command",
         [](tolvane::sim::Faults& f) {
             f.delay = 1;
             f.delayBy = 700ms;
         },
         {mount, open, seekPastEnd, readAtEnd, ping}},
        {"deaf for 2500 ms after every answer",
         [](tolvane::sim::Faults& f) {
             f.deaf = 1;
             f.deafFor = 2500ms;
         },
         {ping, mount, ping}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tolvane::sim::Options options;
        c.fault(options.faults);
        tolvane::sim::Simulator device(options);
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(SerialSetPortDevice(1, device.path()));
        ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
        reliability::FrameTimes::Watch();
        const bool deaf = options.faults.deaf > 0;
        for (const Step& step : c.steps) {
            const std::size_t from = device.requestsHandled();
            const int settleMs = LastAnswerWhole() ? 0 : SettleLimitMs;
            const auto began = Clock::now();
            const bool said = step.run();
            const auto returned = Clock::now();
            const double ms = MsSince(began);
            const auto j = reliability::JudgeLastYes(device, from, began, returned);
            std::printf("%s: %s said %s in %.0f ms%s%s\n", c.what, step.name, said ? "yes" : "no",
                        ms, said && j.verdict != reliability::Verdict::Own ? ": " : "",
                        said ? j.why.c_str() : "");
            EXPECT_FALSE(said && j.verdict == reliability::Verdict::FalseOk)
                << step.name << " said yes: " << j.why;
            EXPECT_LE(ms, settleMs + (deaf ? LimitWhenDeaf(step.limitMs) : step.limitMs) +
                              reliability::MarginMs)
                << step.name;
        }
        SerialClose();
    }
}
