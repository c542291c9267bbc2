// The trace's decoder on its own: every request frame of the protocol, the
// answers of each kind, split reads, bad check bytes, unknown codes and
// garbage.
#include "TraceDecoder.h"

#include "PtyPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One request and the exact text expected for it. In the well-formed rows the second and third
// bytes give the whole frame's length, low byte first, and the last byte is the XOR of those
// before it: in A2 04 00 A6 the length is 4 and A2 ^ 04 ^ 00 is A6. Each field after the length
// has its own two-byte size, so 02 00 80 04 is a two-byte field holding 0x0480, which is 1152.
struct FrameCase {
    const char* hex;
    const char* decoded;
};

// The protocol's example frames and what the trace says of each.
const FrameCase Frames[] = {
    {"A2 04 00 A6", "PING, check ok"},
    {"A1 08 00 02 00 80 04 2F", "SET BAUD RATE 1152 (115200 baud), check ok"},
    {"41 04 00 45", "MOUNT, check ok"},
    {"42 04 00 46", "UNMOUNT, check ok"},
    {"43 04 00 47", "CARD STATUS, check ok"},
    {"0B 04 00 0F", "DIR, check ok"},
    {"02 20 00 01 00 01 0B 00 52 45 41 44 4D 45 20 20 54 58 54 01 00 01 07 00 00 00 00 01 01 BC "
     "07 D7",
     "OPEN FILE handle 1, name \"README  TXT\", mode 1, 1980-01-01 00:00:00, check ok"},
    {"03 10 00 01 00 01 07 00 09 07 0E 0F 03 D6 07 C9",
     "CLOSE FILE handle 1, 2006-03-15 14:07:09, check ok"},
    {"06 0F 00 01 00 01 02 00 00 02 02 00 01 00 0A",
     "READ FILE handle 1, size 512, count 1, check ok"},
    {"07 14 00 01 00 01 02 00 03 00 02 00 01 00 03 00 61 62 63 72",
     "WRITE FILE handle 1, size 3, count 1, 3 data bytes, check ok"},
    {"08 11 00 01 00 02 04 00 E8 03 00 00 02 00 00 00 F7",
     "SEEK handle 2, position 1000, mode 0, check ok"},
    {"0C 07 00 01 00 01 0B", "TELL handle 1, check ok"},
    {"05 11 00 0B 00 2E 2E 20 20 20 20 20 20 20 20 20 3F",
     "CHANGE DIR name \"..         \", check ok"},
    {"0A 11 00 0B 00 4F 4C 44 20 20 20 20 20 54 58 54 2F", "REMOVE name \"OLD     TXT\", check ok"},
    {"21 04 00 25", "USB WRITE ENABLE, check ok"},
    {"22 04 00 26", "USB WRITE DISABLE, check ok"},
    {"23 04 00 27", "USB CONNECT, check ok"},
    {"24 04 00 20", "USB DISCONNECT, check ok"},
    {"25 04 00 21", "CARD AVAILABLE, check ok"},
    {"26 04 00 22", "CARD NOT AVAILABLE, check ok"},
    {"61 04 00 65", "DISPLAY INIT, check ok"},
    {"62 04 00 66", "DISPLAY CLEAR, check ok"},
    {"65 07 00 01 00 01 62", "DISPLAY ON/OFF on, check ok"},
    {"65 07 00 01 00 00 63", "DISPLAY ON/OFF off, check ok"},
    {"64 1C 00 01 00 40 01 00 10 10 00 48 65 6C 6C 6F 20 57 6F 72 6C 64 21 20 20 20 20 39",
     "DISPLAY WRITE position 64, length 16, text \"Hello World!    \", check ok"},
    {"64 0C 00 01 00 00 01 00 00 00 00 68",
     "DISPLAY WRITE position 0, length 0, text \"\", check ok"},
    {"C1 08 00 02 00 FF 00 34", "PORT DIRECTION value 255 (0x00FF), check ok"},
    {"C2 08 00 02 00 02 01 CB", "PORT PULLUP value 258 (0x0102), check ok"},
    {"C4 08 00 02 00 01 02 CD", "PORT WRITE OUTPUT value 513 (0x0201), check ok"},
    {"C3 04 00 C7", "PORT READ INPUT, check ok"},
    {"FF 04 00 FB", "FIRMWARE VERSION, check ok"},
    // Faults of the sender.
    {"41 04 00 00", "MOUNT, bad check 0x00 (should be 0x45)"},
    {"7E 04 00 7A", "unknown code 0x7E, check ok"},
    {"7E 08 00 02 00 01 02 77", "unknown code 0x7E field sizes 2, check ok"},
    {"41 06 00 01 00 46", "MOUNT fields do not fit: 2 parameter bytes, check ok"},
    {"0C 08 00 02 00 01 02 0B", "TELL fields do not fit: sizes 2, bad check 0x0B (should be 0x05)"},
    {"41", "MOUNT: incomplete frame, 1 byte"},
    {"41 02 00", "MOUNT: bad length 2, 3 bytes"},
    {"41 09 00 01", "MOUNT: incomplete frame, 4 of 9 bytes"},
};

TEST(TraceDecoder, EveryRequestFrameIsNamedWithItsFieldsAndCheck) {
    for (const FrameCase& c : Frames) {
        // A new decoder for each row: a request left without its answer would otherwise be judged
        // when the next row's request begins.
        TraceDecoder d;
        EXPECT_EQ(d.Feed(SerialTraceKind::Tx, 0, FromHex(c.hex)).decoding, c.decoded) << c.hex;
    }
}

// Each frame starts with its code and a length of 0 and has no check byte, so the expected text
// relies on Sealed to supply both. The edge cases are a negative seek position (FE FF FF FF is -2
// as a signed 32-bit number), unprintable bytes and a quote escaped inside a name, an empty write,
// and a write whose data field is shorter than size times count.
TEST(TraceDecoder, FramesBuiltByTheirFields) {
    // Seconds come first, then minute, hour, day, month and the year with its low byte first: D6
    // 07 is 0x07D6, or 2006, so this reads as 2006-03-15 14:07:09.
    const Bytes stamp{9, 7, 14, 15, 3, 0xD6, 0x07};
    const Bytes name11 = Text("NEW     TXT");
    struct Built {
        Bytes frame;
        const char* decoded;
    } cases[] = {
        {Sealed(Concat({{0x01, 0, 0, 8, 0}, Text("KORVE      ")})),
         "FORMAT label \"KORVE      \", check ok"},
        {Sealed(Concat({{0x04, 0, 0, 11, 0}, Text("SUB        "), {7, 0}, stamp})),
         "CREATE DIR name \"SUB        \", 2006-03-15 14:07:09, check ok"},
        {Sealed(Concat({{0x09, 0, 0, 11, 0}, Text("OLD     TXT"), {11, 0}, name11, {7, 0}, stamp})),
         "RENAME first name \"OLD     TXT\", second name \"NEW     TXT\", 2006-03-15 14:07:09, "
         "check ok"},
        {Sealed(Concat({{0x08, 0, 0, 1, 0, 0, 4, 0, 0xFE, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}})),
         "SEEK handle 0, position -2, mode 0, check ok"},
        {Sealed(Concat(
             {{0x05, 0, 0, 11, 0}, {'s', 'u', 'b', 0x01, 0xE9, '"', ' ', ' ', ' ', ' ', ' '}})),
         "CHANGE DIR name \"sub\\x01\\xE9\\\"     \", check ok"},
        {Sealed({0x07, 0, 0, 1, 0, 1, 2, 0, 0, 0, 2, 0, 1, 0, 0, 0}),
         "WRITE FILE handle 1, size 0, count 1, 0 data bytes, check ok"},
        {Sealed({0x07, 0, 0, 1, 0, 1, 2, 0, 2, 0, 2, 0, 1, 0, 1, 0, 0x61}),
         "WRITE FILE handle 1, size 2, count 1, 1 data byte (size * count is 2), check ok"},
    };
    for (const Built& c : cases) {
        TraceDecoder d;
        EXPECT_EQ(d.Feed(SerialTraceKind::Tx, 0, c.frame).decoding, c.decoded) << Hex(c.frame);
    }
}

// Feeds a session event by event: the request at 1 ms, each read 1 ms later
// than the one before; returns the decoding of each read.
std::vector<std::string> Answer(const char* request, std::initializer_list<const char*> reads) {
    // No call to Finish follows, so an answer still incomplete after the last read shows only as
    // its progress text. Times are in microseconds: with two reads the second arrives at 3000, and
    // 3000 - 1000 is reported as 2.000 ms.
    TraceDecoder d;
    d.Feed(SerialTraceKind::Tx, 1000, FromHex(request));
    std::vector<std::string> out;
    std::int64_t t = 1000;
    for (const char* r : reads) {
        t += 1000;
        out.push_back(d.Feed(SerialTraceKind::Rx, t, FromHex(r)).decoding);
    }
    return out;
}

using Lines = std::vector<std::string>;

// A reply is three bytes: a lead byte, a status and the XOR of those two, so 41 01 is followed by
// 40. Status 0 is a refusal; 1 and 7 both count as ok, with 7 spelled out. A lead byte that
// differs from the request's code, such as 12 for 41, still passes when its check holds.
TEST(TraceDecoder, RepliesAreJudgedWithTheTimeSinceTheirRequest) {
    EXPECT_EQ(Answer("41 04 00 45", {"41 01 40"}), Lines{"MOUNT: reply ok after 1.000 ms"});
    EXPECT_EQ(Answer("41 04 00 45", {"12 01 13"}), Lines{"MOUNT: reply ok after 1.000 ms"});
    EXPECT_EQ(Answer("41 04 00 45", {"41 00 41"}), Lines{"MOUNT: reply refused after 1.000 ms"});
    EXPECT_EQ(Answer("41 04 00 45", {"41 01 00"}),
              Lines{"MOUNT: reply bad check (41 01 00) after 1.000 ms"});
    EXPECT_EQ(Answer("41 04 00 45", {"41 07 46"}),
              Lines{"MOUNT: reply ok (status 0x07) after 1.000 ms"});
    EXPECT_EQ(Answer("7E 04 00 7A", {"7E 01 7F"}),
              Lines{"unknown code 0x7E: reply ok after 1.000 ms"});
}

// The request decides how many data bytes come before the three of the reply: one for CARD STATUS,
// two for PORT READ INPUT, three for FIRMWARE VERSION, four for TELL. Numbers are low byte first,
// so 02 01 is 0x0102, or 258, and TELL's four bytes are signed, so FF FF FF FF is -1.
TEST(TraceDecoder, DataAheadOfTheReplyIsSplitByWhatWasAsked) {
    EXPECT_EQ(Answer("43 04 00 47", {"05 43 01 42"}),
              Lines{"CARD STATUS: card status 0x05 (inserted, mounted), reply ok after 1.000 ms"});
    EXPECT_EQ(Answer("43 04 00 47", {"00 43 01 42"}),
              Lines{"CARD STATUS: card status 0x00 (no card), reply ok after 1.000 ms"});
    EXPECT_EQ(Answer("C3 04 00 C7", {"02 01 C3 01 C2"}),
              Lines{"PORT READ INPUT: input value 258 (0x0102), reply ok after 1.000 ms"});
    EXPECT_EQ(Answer("FF 04 00 FB", {"01 04 02 FF 01 FE"}),
              Lines{"FIRMWARE VERSION: version 1.4.2, reply ok after 1.000 ms"});
    EXPECT_EQ(Answer("0C 07 00 01 00 01 0B", {"E8 03 00 00 0C 01 0D"}),
              Lines{"TELL: position 1000, reply ok after 1.000 ms"});
    EXPECT_EQ(Answer("0C 07 00 01 00 01 0B", {"FF FF FF FF 0C 01 0D"}),
              Lines{"TELL: position -1, reply ok after 1.000 ms"});
    // A refusal without data is recognised by its lead byte.
    EXPECT_EQ(Answer("FF 04 00 FB", {"FF 00 FF"}),
              Lines{"FIRMWARE VERSION: no data, reply refused after 1.000 ms"});
}

// Progress is counted against the full answer, data plus reply: 3 bytes for MOUNT and 3 + 3 for
// FIRMWARE VERSION. The reported time runs to the read that completes the answer, not to the first
// one.
TEST(TraceDecoder, AnAnswerSplitOverReadsIsDecodedOnTheReadThatCompletesIt) {
    EXPECT_EQ(Answer("41 04 00 45", {"41", "01 40"}),
              (Lines{"MOUNT answer: 1 of 3 bytes so far", "MOUNT: reply ok after 2.000 ms"}));
    EXPECT_EQ(Answer("FF 04 00 FB", {"01 04", "02 FF", "01 FE"}),
              (Lines{"FIRMWARE VERSION answer: 2 of 6 bytes so far",
                     "FIRMWARE VERSION answer: 4 of 6 bytes so far",
                     "FIRMWARE VERSION: version 1.4.2, reply ok after 3.000 ms"}));

    // READ of 512 bytes in reads of 200, 200 and 115.
    TraceDecoder d;
    d.Feed(SerialTraceKind::Tx, 0, FromHex("06 0F 00 01 00 01 02 00 00 02 02 00 01 00 0A"));
    const Bytes part(200, 0x06); // data that looks like replies to READ
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 100, part).decoding,
              "READ FILE answer: 200 of 515 bytes so far");
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 200, part).decoding,
              "READ FILE answer: 400 of 515 bytes so far");
    // 400 bytes have come, and these 112 data bytes and the 3 of the reply make 512 + 3 = 515. The
    // request was fed at 0, so 500300 microseconds is printed as 500.300 ms.
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 500300, Concat({Bytes(112, 0x55), {0x06, 0x01, 0x07}}))
                  .decoding,
              "READ FILE: 512 data bytes, reply ok after 500.300 ms");
}

// A byte count cannot tell where these answers end: READ may stop short at the end of the file,
// and a listing has no length known in advance. The decoder has to spot the reply at the end of
// what has come without being fooled by data that resembles one.
TEST(TraceDecoder, ShortAndOpenAnswersEndWhenTheirReplyIsRecognisable) {
    // READ at the end of the file: fewer bytes than asked, then the reply.
    EXPECT_EQ(Answer("06 0F 00 01 00 01 02 00 00 02 02 00 01 00 0A",
                     {"61 62 63 64 65 66 67 68 69 6A", "06 01 07"}),
              (Lines{"READ FILE answer: 10 of 515 bytes so far",
                     "READ FILE: 10 data bytes of 512, reply ok after 2.000 ms"}));
    // DIR: two entries and the reply over three reads; bytes that look like a
    // reply inside an entry do not end it.
    Bytes entries =
        Concat({Text(".          "), Bytes(21, 0x00), Text("..         "), Bytes(21, 0)});
    // Bytes 20 to 22 form a valid DIR reply, since 0B ^ 01 is 0A. The first read stops right after
    // them, at 23 bytes, so the false reply is the newest thing received; the 20 bytes ahead of it
    // are not a whole number of 32-byte entries.
    entries[20] = 0x0B;
    entries[21] = 0x01;
    entries[22] = 0x0A;
    TraceDecoder d;
    d.Feed(SerialTraceKind::Tx, 0, FromHex("0B 04 00 0F"));
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 1000, std::span(entries).first(23)).decoding,
              "DIR answer: 23 bytes so far");
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 2000, std::span(entries).subspan(23)).decoding,
              "DIR answer: 64 bytes so far");
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 3000, FromHex("0B 01 0A")).decoding,
              "DIR: 2 entries, 64 bytes, reply ok after 3.000 ms");
    // An empty directory.
    EXPECT_EQ(Answer("0B 04 00 0F", {"0B 01 0A"}),
              Lines{"DIR: no entries, reply ok after 1.000 ms"});
}

TEST(TraceDecoder, AnExchangeThatEndsWithoutItsAnswerIsJudgedWhenTheNextBegins) {
    TraceDecoder d;
    d.Feed(SerialTraceKind::Tx, 0, FromHex("41 04 00 45"));
    auto r = d.Feed(SerialTraceKind::Tx, 4000000, FromHex("A2 04 00 A6"));
    EXPECT_EQ(r.before, Lines{"MOUNT: no reply after 4000.000 ms"});
    EXPECT_EQ(r.decoding, "PING, check ok");

    // Two bytes only, then the port closes.
    d.Feed(SerialTraceKind::Rx, 4000500, FromHex("A2 01"));
    // PING began at 4000000 and the port closes at 4100000, hence 100.000 ms; the two bytes that
    // came at 4000500 do not shorten that.
    r = d.Feed(SerialTraceKind::Note, 4100000, {}, "closed");
    EXPECT_EQ(r.before, Lines{"PING: no reply after 100.000 ms (2 bytes came)"});
    EXPECT_EQ(r.decoding, "closed");

    // A listing whose device leads its reply with another byte is judged at
    // the next request: everything before the last three bytes.
    d.Feed(SerialTraceKind::Tx, 5000000, FromHex("0B 04 00 0F"));
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 5001000, Concat({Bytes(32, 0x41), {0xAA, 0x01, 0xAB}}))
                  .decoding,
              "DIR answer: 35 bytes so far");
    // AA ^ 01 is AB, so the last three bytes pass as a reply, and the 32 before them make one
    // entry. The time is that of the read at 5001000, 1.000 ms after the request, although the
    // verdict comes only at 5400000.
    r = d.Feed(SerialTraceKind::Tx, 5400000, FromHex("41 04 00 45"));
    EXPECT_EQ(r.before, Lines{"DIR: 1 entry, 32 bytes, reply ok after 1.000 ms"});

    // A short fixed answer whose lead byte says nothing: judged at the end.
    d.Feed(SerialTraceKind::Rx, 5401000, FromHex("41"));
    r = d.Finish(5402000);
    EXPECT_EQ(r.before, Lines{"MOUNT: no reply after 2.000 ms (1 byte came)"});
}

// Takes one decoder through stray bytes in turn: before any request, behind a complete reply in
// the same read, and alone in a later read.
TEST(TraceDecoder, GarbageAndUnexpectedBytesAreShownAndKeepNothingOpen) {
    TraceDecoder d;
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 0, FromHex("00 FF 13")).decoding,
              "3 bytes no request awaits");
    d.Feed(SerialTraceKind::Tx, 10, FromHex("41 04 00 45"));
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 1010, FromHex("41 01 40 99 98")).decoding,
              "MOUNT: reply ok after 1.000 ms; 2 bytes after the answer");
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 2010, FromHex("97")).decoding, "1 byte after the answer");
    EXPECT_EQ(d.Feed(SerialTraceKind::Drop, 3000, FromHex("99 98 97")).decoding,
              "discarded 3 bytes");
    // Two frames in one write; the first gets no answer.
    auto r = d.Feed(SerialTraceKind::Tx, 3010, FromHex("A2 04 00 A6 41 04 00 45"));
    EXPECT_EQ(r.decoding, "PING, check ok; MOUNT, check ok");
    // MOUNT starts at the same moment as PING, so PING is judged unanswered after 0.000 ms, while
    // `decoding` still lists both frames.
    EXPECT_EQ(r.before, Lines{"PING: no reply after 0.000 ms"});
    EXPECT_EQ(d.Feed(SerialTraceKind::Tx, 3020, {}).decoding, "nothing written");
}

// A listing the program purged unread, none of it taken, was given up: the
// rest of it, reply and all, is no answer. A purge of bytes after a listing
// the program read leaves the listing as it was judged.
TEST(TraceDecoder, AListingPurgedUnreadIsGivenUp) {
    TraceDecoder d;
    d.CollectUnits(true);
    d.Feed(SerialTraceKind::Tx, 0, FromHex("0B 04 00 0F"));
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 1000, Bytes(40, 0x41)).decoding,
              "DIR answer: 40 bytes so far");
    EXPECT_EQ(d.Feed(SerialTraceKind::Drop, 2000000, Bytes(40, 0x41)).decoding,
              "discarded 40 bytes; DIR: given up after 2000.000 ms, 40 bytes discarded");
    // The 24 bytes would complete a second entry (40 + 24 = 64) and a valid reply follows, so this
    // would look like a normal end of the listing if the purge had not closed it.
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 2100000, Concat({Bytes(24, 0x41), {0x0B, 0x01, 0x0A}}))
                  .decoding,
              "27 bytes after the answer was given up");
    auto r = d.Feed(SerialTraceKind::Tx, 3000000, FromHex("41 04 00 45"));
    EXPECT_TRUE(r.before.empty()) << r.before.front();
    const auto units = d.TakeUnits();
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[1].kind, TraceUnitKind::Data);
    EXPECT_EQ(units[1].bytes.size(), 40u);
    EXPECT_EQ(units[1].comments.front(), "data of DIR, given up");
    EXPECT_EQ(units[2].kind, TraceUnitKind::Unexpected);
    EXPECT_EQ(units[2].bytes.size(), 27u);

    // Read, then a purge of what came after it.
    d.Feed(SerialTraceKind::Tx, 4000000, FromHex("0B 04 00 0F"));
    EXPECT_EQ(d.Feed(SerialTraceKind::Rx, 4001000, Concat({Bytes(32, 0x41), {0x0B, 0x01, 0x0A}}))
                  .decoding,
              "DIR: 1 entry, 32 bytes, reply ok after 1.000 ms");
    d.Feed(SerialTraceKind::Rx, 4002000, FromHex("EE EE"));
    EXPECT_EQ(d.Feed(SerialTraceKind::Drop, 4003000, FromHex("EE EE")).decoding,
              "discarded 2 bytes");
    // A fixed answer purged unread is judged as before, at the next request.
    d.Feed(SerialTraceKind::Tx, 5000000, FromHex("41 04 00 45"));
    d.Feed(SerialTraceKind::Rx, 5001000, FromHex("41"));
    // The lone byte was all that had come of the answer, yet unlike the listing, MOUNT gets no
    // text about being given up.
    EXPECT_EQ(d.Feed(SerialTraceKind::Drop, 5002000, FromHex("41")).decoding, "discarded 1 byte");
}

// Units are the pieces a packet capture shows: an answer is split into data and reply, and both
// carry the time of the read that completed it. The first two bytes of FIRMWARE VERSION come at 20
// and the rest at 30, so both units say 30. The final MOUNT goes unanswered and adds only its
// request unit.
TEST(TraceDecoder, UnitsForAPacketCaptureFollowTheExchange) {
    TraceDecoder d;
    d.CollectUnits(true);
    d.Feed(SerialTraceKind::Note, 0, {}, "opened /dev/pts/9 at 9600,N,8,1");
    d.Feed(SerialTraceKind::Rx, 5, FromHex("EE"));
    d.Feed(SerialTraceKind::Drop, 6, FromHex("EE"));
    d.Feed(SerialTraceKind::Tx, 10, FromHex("FF 04 00 FB"));
    d.Feed(SerialTraceKind::Rx, 20, FromHex("01 04"));
    d.Feed(SerialTraceKind::Rx, 30, FromHex("02 FF 01 FE 77"));
    d.Feed(SerialTraceKind::Tx, 40, FromHex("41 04 00 45"));
    d.Finish(50);
    const auto units = d.TakeUnits();
    ASSERT_EQ(units.size(), 6u);
    struct Want {
        TraceUnitKind kind;
        std::int64_t micros;
        const char* hex;
        const char* comment;
    } want[] = {
        {TraceUnitKind::Unexpected, 5, "EE", "unexpected bytes"},
        {TraceUnitKind::Request, 10, "FF 04 00 FB", nullptr},
        {TraceUnitKind::Data, 30, "01 04 02", "data of FIRMWARE VERSION"},
        {TraceUnitKind::Reply, 30, "FF 01 FE", "reply to FIRMWARE VERSION"},
        {TraceUnitKind::Unexpected, 30, "77", "unexpected bytes"},
        {TraceUnitKind::Request, 40, "41 04 00 45", nullptr},
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].kind, want[i].kind) << i;
        EXPECT_EQ(units[i].micros, want[i].micros) << i;
        EXPECT_EQ(Hex(units[i].bytes), want[i].hex) << i;
        // A null comment in `want` means that the row makes no claim about comments.
        if (want[i].comment != nullptr) {
            ASSERT_FALSE(units[i].comments.empty());
            EXPECT_EQ(units[i].comments[0], want[i].comment) << i;
        }
    }
    // The link's notes ride on the next unit: here the stray byte it discarded.
    EXPECT_EQ(units[0].comments, (Lines{"unexpected bytes", "opened /dev/pts/9 at 9600,N,8,1",
                                        "1 byte discarded unread"}));
    EXPECT_TRUE(units[1].comments.empty());
    EXPECT_EQ(units[2].command, "FIRMWARE VERSION");
}

// The limit must hold at each stage, so the units are taken after every block of 100000 bytes and
// again after Finish, and the largest size seen is kept.
TEST(TraceDecoder, HostileInputKeepsItsMemoryBounded) {
    TraceDecoder d;
    d.CollectUnits(true);
    // A READ that asks for 65,535 bytes and a flood of 300,000 bytes.
    d.Feed(SerialTraceKind::Tx, 0, FromHex("06 0F 00 01 00 01 02 00 FF FF 02 00 01 00 F5"));
    const Bytes flood(100000, 0x5A);
    std::size_t most = 0;
    for (int i = 0; i < 3; ++i) {
        d.Feed(SerialTraceKind::Rx, i + 1, flood);
        for (const TraceUnit& u : d.TakeUnits()) {
            most = std::max(most, u.bytes.size());
        }
    }
    d.Finish(10);
    for (const TraceUnit& u : d.TakeUnits()) {
        most = std::max(most, u.bytes.size());
    }
    EXPECT_LE(most, TraceDecoder::MaxAnswer);
    // Without this the limit would also be met by a decoder that handed out no bytes at all.
    EXPECT_GT(most, 0u);
}

} // namespace
