// The exchange against a scripted device: how replies are judged, what is
// discarded, how data ahead of the reply is taken, and the bounds every
// command keeps whatever the device sends or the caller asks.
#include "ExchangeFixture.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

// A view, not a copy: the characters must outlive the span.
std::span<const std::uint8_t> Text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Values wrap after 0xFF, so a sequence longer than 256 bytes repeats itself.
Bytes Sequence(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Three bytes: a first byte, the status, and a check that is the XOR of both. 12 xor 01 is 13.
const Bytes GoodReply = {0x12, 0x01, 0x13};

} // namespace

// --- Replies ---------------------------------------------------------------

TEST_F(ExchangeTest, ReplyTable) {
    // The first byte itself is not judged, only its XOR with the status: 00 FF FF and 13 01 12
    // both pass.
    struct Row {
        const char* reply;
        int result;
    } rows[] = {
        {"12 01 13", 1},       // valid
        {"12 01 00", 0},       // check does not match
        {"12 00 12", 0},       // check matches, status 0
        {"00 FF FF", 0xFF},    // any nonzero status comes back unchanged
        {"13 01 12 00 00", 1}, // bytes after the first three do not matter
    };
    for (const Row& row : rows) {
        // The device must already be listening on its own thread, since CmdPing blocks until the
        // reply. Calling get() at the end of each row makes sure that thread is done before the
        // next one starts.
        auto device = Device(4, FromHex(row.reply));
        EXPECT_EQ(CmdPing(), row.result) << row.reply;
        EXPECT_EQ(Hex(device.get()), "A2 04 00 A6");
    }
}

TEST_F(ExchangeTest, ReplyIsGoodJudgesCheckAndStatus) {
    const std::uint8_t good[3] = {0x12, 0x01, 0x13};
    const std::uint8_t badCheck[3] = {0x12, 0x01, 0x00};
    const std::uint8_t zeroStatus[3] = {0x12, 0x00, 0x12};
    EXPECT_TRUE(ReplyIsGood(good));
    EXPECT_FALSE(ReplyIsGood(badCheck));
    EXPECT_FALSE(ReplyIsGood(zeroStatus));
}

TEST_F(ExchangeTest, StaleInputIsDiscardedBeforeTheRequest) {
    // A late valid reply waits in the queue; the real reply is a failure.
    peer.send(GoodReply);
    // The discard can only remove bytes that have already crossed, so the test waits for them;
    // otherwise the late reply might arrive after it.
    ASSERT_TRUE(PendingReaches(3));
    // The check is right but the status is 0, so a result of 1 could only come from the stale
    // reply.
    auto device = Device(4, FromHex("12 00 12"));
    EXPECT_EQ(CmdPing(), 0) << "the stale reply was taken for the answer";
    EXPECT_EQ(Hex(device.get()), "A2 04 00 A6");
}

TEST_F(ExchangeTest, FiveBytesOfReplyFirstThreeDecideRestDiscardedByNextFrame) {
    auto first = Device(4, FromHex("12 01 13 AA BB"));
    EXPECT_EQ(CmdPing(), 1);
    first.get();
    // The two extra bytes may cross later than the three that ended CmdPing.
    ASSERT_TRUE(PendingReaches(2));
    EXPECT_EQ(SerialPending(), 2u) << "the two extra bytes stay queued";

    // If AA BB stayed in front, the reply would be read as AA BB 12; AA xor BB is 11, so the
    // result would be 0 instead of 2.
    auto second = Device(4, FromHex("12 02 10"));
    EXPECT_EQ(CmdPing(), 2) << "AA BB must be discarded before the next request";
    second.get();
    EXPECT_EQ(SerialPending(), 0u);
}

TEST_F(ExchangeTest, AwaitReplyZeroReturnsAtOnceWithoutReading) {
    peer.send(GoodReply);
    ASSERT_TRUE(PendingReaches(3));
    auto start = Clock::now();
    EXPECT_EQ(AwaitReply(0), 0);
    EXPECT_LT(MsSince(start), 5);
    EXPECT_EQ(SerialPending(), 3u) << "nothing may be read";
    // Shows that the zero wait left the queue whole, not merely that it returned early.
    EXPECT_EQ(AwaitReply(100), 1) << "the same bytes are a good reply";
}

TEST_F(ExchangeTest, ReplyAlreadyWaitingIsTakenWithoutDelay) {
    peer.send(GoodReply);
    ASSERT_TRUE(PendingReaches(3));
    auto start = Clock::now();
    // The 4000 ms are an upper limit, not a time that is always spent.
    EXPECT_EQ(AwaitReply(4000), 1);
    EXPECT_LT(MsSince(start), 5);
}

TEST_F(ExchangeTest, SendFrameTakesTheLengthFromTheFrameAndPlacesTheCheckByte) {
    // Two parameters of 1 and 11 value bytes: 3 + (2 + 1) + (2 + 11) + 1 = 20.
    Bytes expected = FromHex("02 14 00 01 00 03 0B 00 41 42 43 44 45 46 47 48 49 4A 4B 00");
    std::uint8_t check = 0;
    // The check byte is the XOR of everything before it, so the loop stops one short of the end.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        check ^= expected[i];
    }
    expected.back() = check;
    std::copy(expected.begin(), expected.end() - 1, TxFrame.begin());
    // A wrong value in the check's place, which SendFrame must overwrite. The length 20 comes from
    // bytes 1 and 2 of the frame, 14 00.
    TxFrame[19] = 0x55;
    TxFrame[20] = 0x77; // beyond the frame: never sent, left alone

    EXPECT_EQ(SendFrame(), 20);
    EXPECT_EQ(Hex(peer.receive(20, 2s)), Hex(expected));
    // Silence after the 20 bytes shows that the 0x77 behind them was not sent.
    EXPECT_EQ(Hex(peer.receiveUntilQuiet(20ms)), "");
    EXPECT_EQ(TxFrame[19], check);
    EXPECT_EQ(TxFrame[20], 0x77);
}

// --- CARD STATUS -----------------------------------------------------------

TEST_F(ExchangeTest, CardStatusByteIsStoredEvenWhenTheReplyFails) {
    // The status byte 07 comes ahead of the reply 12 01 00, whose check is wrong. The command
    // fails, yet the caller still gets the byte.
    auto device = Device(4, FromHex("07 12 01 00"));
    std::uint8_t status = 0;
    EXPECT_EQ(CmdCardStatus(status), 0);
    EXPECT_EQ(status, CardInserted | CardWriteProtected | CardMounted);
    device.get();
}

TEST_F(ExchangeTest, CardStatusByteArrivingApartFromTheReply) {
    auto device = std::async(std::launch::async, [this] {
        Bytes got = peer.receive(4, 2s);
        std::this_thread::sleep_for(150ms);
        peer.send({0x01});
        std::this_thread::sleep_for(150ms);
        peer.send(GoodReply);
        return got;
    });
    // Starts with a value the device does not send, so the test sees that it was replaced.
    std::uint8_t status = 0xEE;
    EXPECT_EQ(CmdCardStatus(status), 1);
    EXPECT_EQ(status, CardInserted);
    EXPECT_EQ(Hex(device.get()), "43 04 00 47");
}

// --- TELL --------------------------------------------------------------------

TEST_F(ExchangeTest, TellTakesExactlySevenBytes) {
    // An answer is four position bytes and three reply bytes. With any other number waiting, the
    // command takes none of them, so leftUnread equals the whole answer. A bad check is found only
    // after reading, which is why that row leaves 0.
    struct Row {
        const char* answer;
        std::int32_t result;
        std::uint32_t leftUnread;
    } rows[] = {
        {"E8 03 00 00 12 01 13", 1000, 0},
        {"FE FF FF FF 12 01 13", -2, 0},         // two's complement position
        {"78 56 34 12 12 01 13", 0x12345678, 0}, // least significant byte first
        {"E8 03 00 00 12 01 00", -1, 0},         // bad reply: consumed, -1
        {"E8 03 12 01 13", -1, 5},               // 5 bytes: nothing read
        {"E8 03 00 00 00 12 01 13", -1, 8},      // 8 bytes: nothing read
    };
    for (const Row& row : rows) {
        // Bytes left by the previous row are discarded before this row's request goes out.
        auto device = Device(7, FromHex(row.answer));
        EXPECT_EQ(CmdTell(1), row.result) << row.answer;
        EXPECT_EQ(Hex(device.get()), "0C 07 00 01 00 01 0B");
        EXPECT_EQ(SerialPending(), row.leftUnread) << row.answer;
    }
}

TEST_F(ExchangeTest, TellAnswerInPiecesWithinThePollingStepCounts) {
    auto device = std::async(std::launch::async, [this] {
        Bytes got = peer.receive(7, 2s);
        // Only two of the seven bytes are there at first; the command must keep waiting for the
        // rest instead of judging a short answer.
        peer.send(FromHex("0A 00"));
        std::this_thread::sleep_for(120ms);
        peer.send(FromHex("00 00 12 01 13"));
        return got;
    });
    EXPECT_EQ(CmdTell(0), 10);
    device.get();
}

// --- DIR and READ: what came, within the buffer --------------------------------

TEST_F(ExchangeTest, DirReturnsEverythingThatCameInItsSteps) {
    // Three entries in three pieces, each within one polling step of the last.
    Bytes entries = Sequence(96, 0x20);
    Bytes answer = Concat(entries, GoodReply);
    auto device = std::async(std::launch::async, [this, answer] {
        Bytes got = peer.receive(4, 2s);
        // 99 bytes go out as 40, 40 and 19; min keeps the last piece inside the answer.
        for (std::size_t at = 0; at < answer.size(); at += 40) {
            peer.send(std::span(answer).subspan(at, std::min<std::size_t>(40, answer.size() - at)));
            std::this_thread::sleep_for(120ms);
        }
        return got;
    });
    std::array<std::uint8_t, 1024> buffer{};
    std::uint16_t n = CmdReadDir(buffer);
    EXPECT_EQ(Hex(device.get()), "0B 04 00 0F");
    // The count includes the three reply bytes, which stay in the buffer behind the entries.
    ASSERT_EQ(n, answer.size());
    EXPECT_EQ(Hex(std::span(buffer).first(n)), Hex(answer));
}

TEST_F(ExchangeTest, DirAnswerPausingForAWholeStepIsCutOffThere) {
    auto device = std::async(std::launch::async, [this] {
        Bytes got = peer.receive(4, 2s);
        peer.send(Sequence(32));
        // Longer than one polling step, so the command takes the silence for the end and returns
        // the first 32 bytes without a reply.
        std::this_thread::sleep_for(600ms);
        peer.send(Concat(Sequence(32, 32), GoodReply));
        return got;
    });
    std::array<std::uint8_t, 1024> buffer{};
    EXPECT_EQ(CmdReadDir(buffer), 32);
    EXPECT_EQ(Hex(std::span(buffer).first(32)), Hex(Sequence(32)));
    device.get();
}

TEST_F(ExchangeTest, DirNeverWritesPastTheBuffer) {
    std::array<std::uint8_t, 64> backing;
    // A guard value that does not occur in the data sent, so a write past the tenth byte would
    // show.
    backing.fill(0xCC);
    auto device = Device(4, Concat(Sequence(96, 1), GoodReply));
    EXPECT_EQ(CmdReadDir(std::span(backing).first(10)), 10);
    device.get();
    EXPECT_EQ(Hex(std::span(backing).first(10)), Hex(Sequence(10, 1)));
    EXPECT_TRUE(std::all_of(backing.begin() + 10, backing.end(), [](auto b) { return b == 0xCC; }));
    // An empty buffer takes nothing at all.
    auto again = Device(4, Concat(Sequence(32), GoodReply));
    // The answer still arrives but is not stored anywhere; a result of 0 is all the caller sees.
    EXPECT_EQ(CmdReadDir({}), 0);
    again.get();
}

TEST_F(ExchangeTest, ReadReturnsWhatCameOfAShortBlock) {
    Bytes answer = Concat(Sequence(100, 7), GoodReply);
    auto device = Device(15, answer);
    // Room for a block of 512 and the three reply bytes. Only 100 + 3 come, and the count tells
    // the caller so.
    std::array<std::uint8_t, 515> buffer{};
    std::uint16_t n = CmdReadFile(1, buffer, 512, 1);
    device.get();
    ASSERT_EQ(n, 103);
    EXPECT_EQ(Hex(std::span(buffer).first(n)), Hex(answer));
}

TEST_F(ExchangeTest, ReadTakesAFullBlockAndNoMore) {
    Bytes answer = Concat(Concat(Sequence(512), GoodReply), FromHex("EE EE"));
    auto device = Device(15, answer);
    // Larger than the 515 bytes asked for, so the limit must come from size and count, not from
    // the buffer.
    std::array<std::uint8_t, 600> buffer;
    buffer.fill(0xCC);
    EXPECT_EQ(CmdReadFile(1, buffer, 512, 1), 515);
    device.get();
    EXPECT_EQ(Hex(std::span(buffer).first(515)), Hex(std::span(answer).first(515)));
    EXPECT_EQ(buffer[515], 0xCC);
    EXPECT_EQ(SerialPending(), 2u) << "bytes after the block stay queued";
}

TEST_F(ExchangeTest, ReadNeverWritesPastTheBuffer) {
    std::array<std::uint8_t, 32> backing;
    backing.fill(0xCC);
    auto device = Device(15, Concat(Sequence(512, 1), GoodReply));
    // Here the buffer is the smaller limit: 8 of the 515 bytes are taken.
    EXPECT_EQ(CmdReadFile(1, std::span(backing).first(8), 512, 1), 8);
    device.get();
    EXPECT_EQ(Hex(std::span(backing).first(8)), Hex(Sequence(8, 1)));
    EXPECT_TRUE(std::all_of(backing.begin() + 8, backing.end(), [](auto b) { return b == 0xCC; }));
}

// The product wraps before it bounds the read. 0xFFFF x 1 + 3 is 65538, leaving 2; 0xFFFF x 0xFFFF
// ends in 0001, leaving 4; 0x100 x 0x100 wraps to 0, leaving 3. The device offers 23 bytes, so the
// amount read is what limits the result, while the request carries size and count unwrapped.
TEST_F(ExchangeTest, ReadAmountIsComputedInSixteenBits) {
    struct Row {
        std::uint16_t size, count;
        std::uint16_t taken; // size * count + 3, wrapped at 65,536
        const char* frame;
    } rows[] = {
        {0xFFFF, 1, 2, "06 0F 00 01 00 00 02 00 FF FF 02 00 01 00 09"},
        {0xFFFF, 0xFFFF, 4, "06 0F 00 01 00 00 02 00 FF FF 02 00 FF FF 08"},
        {0x100, 0x100, 3, "06 0F 00 01 00 00 02 00 00 01 02 00 00 01 08"},
    };
    for (const Row& row : rows) {
        auto device = Device(15, Concat(Sequence(20), GoodReply));
        std::array<std::uint8_t, 64> buffer{};
        EXPECT_EQ(CmdReadFile(0, buffer, row.size, row.count), row.taken) << row.frame;
        EXPECT_EQ(Hex(device.get()), row.frame);
    }
}

// --- WRITE and DISPLAY WRITE: never past the data ------------------------------

TEST_F(ExchangeTest, WriteOfTheLargestBlockFillsTxFrameExactly) {
    // 16 bytes of header, 1007 of data and the check byte make 1024. In the frame the length
    // appears as 00 04 and the data size as EF 03.
    Bytes data = Sequence(MaxWriteData, 3);
    auto device = Device(1024, GoodReply);
    EXPECT_EQ(CmdWriteFile(2, data, MaxWriteData, 1), 1);
    Bytes got = device.get();
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(Hex(std::span(got).first(16)), "07 00 04 01 00 02 02 00 EF 03 02 00 01 00 EF 03");
    EXPECT_EQ(Hex(std::span(got).subspan(16, MaxWriteData)), Hex(data));
    std::uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        check ^= got[i];
    }
    EXPECT_EQ(got.back(), check);
}

// The product must be judged in more than 16 bits: 256 x 256 would look like 0 and pass the size
// limit. 1008 is one byte over the largest block, and 101 is one more than its span holds.
TEST_F(ExchangeTest, WriteThatCannotBeSentSendsNothing) {
    Bytes data = Sequence(2048);
    struct Row {
        const char* what;
        std::span<const std::uint8_t> data;
        std::uint16_t size, count;
    } rows[] = {
        {"1008 bytes", data, 1008, 1},
        {"2 x 512 bytes", data, 512, 2},
        {"256 x 256 wraps to 0 in 16 bits", data, 256, 256},
        {"more than the data holds", std::span(data).first(100), 101, 1},
        {"empty data", {}, 1, 1},
    };
    for (const Row& row : rows) {
        auto start = Clock::now();
        EXPECT_EQ(CmdWriteFile(1, row.data, row.size, row.count), 0) << row.what;
        // Nothing was sent, so there is no reply to wait for and the refusal must come at once.
        EXPECT_LT(MsSince(start), 50) << row.what;
        EXPECT_EQ(Hex(peer.receiveUntilQuiet(50ms)), "") << row.what;
    }
}

TEST_F(ExchangeTest, DisplayWriteWithShortTextSendsNothing) {
    auto start = Clock::now();
    // Length 16 with five characters: sending it would read past the end of the text.
    EXPECT_EQ(CmdDisplayWrite(0, 16, Text("Hello")), 0);
    EXPECT_EQ(CmdDisplayWrite(0, 1, {}), 0);
    EXPECT_LT(MsSince(start), 50);
    EXPECT_EQ(Hex(peer.receiveUntilQuiet(50ms)), "");
}

TEST_F(ExchangeTest, DisplayWriteCopiesExactlyLengthBytesZeroesIncluded) {
    // Length 4 stops before the 'C', and the zero in the middle does not end the text: the frame
    // carries 41 00 42 FF.
    const std::uint8_t text[] = {'A', 0x00, 'B', 0xFF, 'C'};
    auto device = Device(16, GoodReply);
    EXPECT_EQ(CmdDisplayWrite(3, 4, text), 1);
    EXPECT_EQ(Hex(device.get()), "64 10 00 01 00 03 01 00 04 04 00 41 00 42 FF 8B");
}

// --- PORT READ INPUT and FIRMWARE VERSION --------------------------------------

TEST_F(ExchangeTest, FirmwareBytesAreStoredEvenWhenTheReplyFails) {
    // Three version bytes, then a reply with a matching check but status 0. The version is stored
    // although the result is 0.
    auto device = Device(4, FromHex("01 04 02 12 00 12"));
    std::array<std::uint8_t, 3> version{9, 9, 9};
    EXPECT_EQ(CmdFirmwareVersion(version), 0);
    EXPECT_EQ(Hex(version), "01 04 02");
    device.get();
}

TEST_F(ExchangeTest, PortReadValueIsLeastSignificantByteFirst) {
    // 34 12 is the value and 12 05 17 the reply; the status 5 comes back as the result, apart from
    // the value.
    auto device = Device(4, FromHex("34 12 12 05 17"));
    std::uint16_t value = 0;
    EXPECT_EQ(CmdPortRead(value), 5);
    EXPECT_EQ(value, 0x1234);
    device.get();
}

// --- Waits and the wait hook -------------------------------------------------

namespace {

std::vector<Clock::time_point> hookCalls;
void RecordHookCall() {
    hookCalls.push_back(Clock::now());
}

// Also counts the stretch before the first call and after the last one. With calls at 50 and 90 ms
// of a 200 ms wait the gaps are 50, 40 and 110, so the result is 110; without calls it is the
// whole wait.
long long LongestGapMs(Clock::time_point start, Clock::time_point end) {
    long long longest = 0;
    Clock::time_point last = start;
    for (auto t : hookCalls) {
        longest = std::max<long long>(
            longest, std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count());
        last = t;
    }
    return std::max<long long>(
        longest, std::chrono::duration_cast<std::chrono::milliseconds>(end - last).count());
}

} // namespace

TEST_F(ExchangeTest, WaitHookRunsThroughoutEveryKindOfWait) {
    hookCalls.clear();
    // Space taken beforehand keeps the recording from reallocating during a measured wait; clear()
    // does not give it back.
    hookCalls.reserve(1000);
    SetWaitHook(RecordHookCall);
    struct Row {
        const char* what;
        void (*wait)();
    } rows[] = {
        {"WaitMs", [] { WaitMs(300); }},
        {"AwaitReply", [] { AwaitReply(300); }},
        {"DIR polling",
         [] {
             std::array<std::uint8_t, 16> b{};
             CmdReadDir(b);
         }},
    };
    // No device answers here, so each wait has to run out. A minimum of three calls and a gap of
    // at most 60 ms together rule out a hook that runs only at the start or the end.
    for (const Row& row : rows) {
        hookCalls.clear();
        auto start = Clock::now();
        row.wait();
        auto end = Clock::now();
        EXPECT_GE(hookCalls.size(), 3u) << row.what;
        EXPECT_LE(LongestGapMs(start, end), 60) << row.what;
    }
    // The DIR row has sent a request that no device thread took.
    peer.drain();
}

TEST_F(ExchangeTest, ClosedPortSendsNothingAndFailsAtOnce) {
    // A frame that did not go out has no answer to wait for.
    SerialClose();
    std::array<std::uint8_t, 64> buffer{};
    // Starting values that must survive: a command that sent nothing may not touch the caller's
    // variables.
    std::uint16_t value = 7;
    std::array<std::uint8_t, 3> version = {1, 2, 3};
    auto start = Clock::now();
    EXPECT_EQ(CmdPing(), 0);
    EXPECT_EQ(CmdReadDir(buffer), 0);
    // Tell reports failure as -1, because 0 is a valid position.
    EXPECT_EQ(CmdTell(0), -1);
    EXPECT_EQ(CmdReadFile(0, buffer, 512, 1), 0);
    EXPECT_EQ(CmdPortRead(value), 0);
    EXPECT_EQ(CmdFirmwareVersion(version), 0);
    // One limit for all six commands, so none of them can have waited for an answer.
    EXPECT_LT(MsSince(start), 100);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(Hex(version), "01 02 03");
    EXPECT_EQ(Hex(peer.receiveUntilQuiet(20ms)), "");
}
