// The device's reading of frames, without the wire: the request parser and the
// cutting of the byte stream into frames.
#include "Request.h"
#include "FrameAssembler.h"
#include "Wire.h"

#include <gtest/gtest.h>
#include <optional>
#include <random>

using tolvane::sim::FrameAssembler;
using tolvane::sim::ParseError;
using tolvane::sim::ParseRequest;

namespace {

// One row of the table below: a frame and the exact reason it must be refused, so that a frame
// turned down for the wrong reason fails the test too. The rows run in one test, so the text goes
// into the failure message to tell them apart.
struct ParseCase {
    const char* what;
    Bytes frame;
    std::optional<ParseError> error; // nullopt: parses
};

// Takes the frame by value, so the caller's copy stays good, and overwrites only the last byte,
// where the check byte sits. The frame must not be empty.
Bytes WithCheck(Bytes f, std::uint8_t check) {
    f.back() = check;
    return f;
}

// Lets a row hold a frame as it looks on the wire: "A1 08" gives 0xA1 and 0x08. Spaces between
// pairs are skipped. The condition i + 1 < size keeps a pair from running past the end, so a lone
// digit at the end is ignored.
Bytes Hex2(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); ++i) {
        if (hex[i] != ' ') {
            out.push_back(
                static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
            // This step passes the pair's first digit, the loop's own step the second.
            ++i;
        }
    }
    return out;
}

// The rows show the layout the parser holds to: the command, a 16-bit length word for the whole
// frame with its low byte first, fields with 16-bit lengths of their own, and a check byte that is
// the XOR of what precedes it. PING is A2 04 00 A6, as 0xA2 ^ 0x04 = 0xA6. Frames built with
// Sealed have a good length word and check byte, so their fields alone decide.
TEST(ParseRequest, TableOfFrames) {
    // A good OPEN of 32 bytes: 3 of header, 3 + 13 + 3 + 9 for the four fields with their lengths,
    // and 1 check byte. The last row spoils it with back() ^ 0x40, which differs from the right
    // check byte whatever that is.
    const Bytes open =
        Frame(0x02, {Bytes{1}, Name("README  TXT"), Bytes{1}, StampField(0, 0, 0, 1, 1, 1980)});
    const std::vector<ParseCase> cases = {
        {"empty", {}, ParseError::TooShort},
        {"three bytes", {0xA2, 0x04, 0x00}, ParseError::TooShort},
        {"length word above the bytes given", {0xA2, 0x05, 0x00, 0xA7}, ParseError::LengthMismatch},
        {"length word below the bytes given",
         {0xA2, 0x04, 0x00, 0xA6, 0x00},
         ParseError::LengthMismatch},
        {"bad check byte", {0xA2, 0x04, 0x00, 0x00}, ParseError::BadCheck},
        {"unknown command", Frame(0x30), ParseError::UnknownCommand},
        {"PING with a field", Frame(0xA2, {Bytes{1}}), ParseError::BadFields},
        {"OPEN with its mode missing",
         Frame(0x02, {Bytes{1}, Name("README  TXT"), StampField(0, 0, 0, 1, 1, 1980)}),
         ParseError::BadFields},
        {"OPEN with a 2-byte handle",
         Frame(0x02, {Le16(1), Name("README  TXT"), Bytes{1}, StampField(0, 0, 0, 1, 1, 1980)}),
         ParseError::BadFields},
        {"field length running past the frame", Sealed({0x05, 0, 0, 0x0C, 0x00, 'A', 'B'}),
         ParseError::BadFields},
        {"one byte left after the fields", Sealed({0x0C, 0, 0, 0x01, 0x00, 0x01, 0x00}),
         ParseError::BadFields},
        {"WRITE whose data is not size x count",
         Frame(0x07, {Bytes{1}, Le16(3), Le16(2), Text("abc")}), ParseError::BadFields},
        {"DISPLAY WRITE whose length byte is not the text's",
         Frame(0x64, {Bytes{0}, Bytes{5}, Text("abc")}), ParseError::BadFields},
        {"FORMAT with only the 8 bytes its length word claims", Frame(0x01, {Text("KORVE   ")}),
         ParseError::BadFields},
        {"FORMAT with a length word of 9",
         Sealed(Concat({{0x01, 0, 0, 9, 0}, Name("KORVE      ")})), ParseError::BadFields},
        {"FORMAT as the console sends it (length word 8, 11 bytes)",
         Sealed(Concat({{0x01, 0, 0, 8, 0}, Name("KORVE      ")})), std::nullopt},
        {"OPEN of the console",
         Hex2("02 20 00 01 00 01 0B 00 52 45 41 44 4D 45 20 20 54 58 54 01 "
              "00 01 07 00 00 00 00 01 01 BC 07 D7"),
         std::nullopt},
        {"CLOSE of the console", Hex2("03 10 00 01 00 01 07 00 09 07 0E 0F 03 D6 07 C9"),
         std::nullopt},
        {"READ of the console", Hex2("06 0F 00 01 00 01 02 00 00 02 02 00 01 00 0A"), std::nullopt},
        {"WRITE of the console",
         Hex2("07 14 00 01 00 01 02 00 03 00 02 00 01 00 03 00 61 62 63 72"), std::nullopt},
        {"WRITE with size 0", Frame(0x07, {Bytes{1}, Le16(0), Le16(1), {}}), std::nullopt},
        {"SEEK of the console", Hex2("08 11 00 01 00 02 04 00 E8 03 00 00 02 00 00 00 F7"),
         std::nullopt},
        {"TELL of the console", Hex2("0C 07 00 01 00 01 0B"), std::nullopt},
        {"CHANGE DIR .. of the console", Hex2("05 11 00 0B 00 2E 2E 20 20 20 20 20 20 20 20 20 3F"),
         std::nullopt},
        {"DISPLAY WRITE of the console",
         Hex2(
             "64 1C 00 01 00 40 01 00 10 10 00 48 65 6C 6C 6F 20 57 6F 72 6C 64 21 20 20 20 20 39"),
         std::nullopt},
        {"DISPLAY WRITE with length 0", Hex2("64 0C 00 01 00 00 01 00 00 00 00 68"), std::nullopt},
        {"SET BAUD RATE 1152", Hex2("A1 08 00 02 00 80 04 2F"), std::nullopt},
        {"OPEN with a bad check", WithCheck(open, static_cast<std::uint8_t>(open.back() ^ 0x40)),
         ParseError::BadCheck},
    };
    for (const auto& c : cases) {
        // A fresh value for each row keeps an earlier row's error from passing for this one's.
        ParseError error{};
        const auto request = ParseRequest(c.frame, &error);
        if (c.error) {
            EXPECT_FALSE(request) << c.what;
            EXPECT_EQ(error, *c.error) << c.what << ": " << tolvane::sim::ParseErrorText(error);
        } else {
            EXPECT_TRUE(request) << c.what << ": " << tolvane::sim::ParseErrorText(error);
        }
    }
}

TEST(ParseRequest, FieldsOfAConsoleFrame) {
    // Fields are numbered from 0 in the order sent. The position travels as an unsigned 32-bit
    // word, so a step backwards is its two's complement: 0xFFFFFFFE reads as -2 once cast to a
    // signed type.
    const auto seek = ParseRequest(Frame(0x08, {Bytes{2}, Le32(0xFFFFFFFE), Le16(0)}));
    ASSERT_TRUE(seek);
    EXPECT_EQ(seek->code, 0x08);
    EXPECT_EQ(seek->u8(0), 2);
    EXPECT_EQ(static_cast<std::int32_t>(seek->u32(1)), -2);
    EXPECT_EQ(seek->u16(2), 0);

    const auto format = ParseRequest(Sealed(Concat({{0x01, 0, 0, 8, 0}, Name("KORVE      ")})));
    ASSERT_TRUE(format);
    // The length word says 8, yet a single field with the whole 11-byte label must come out:
    // FORMAT has a rule of its own here.
    ASSERT_EQ(format->fields.size(), 1u);
    EXPECT_EQ(Bytes(format->bytes(0).begin(), format->bytes(0).end()), Text("KORVE      "));
}

// Random frames with a good length word and check byte, and random bytes: the
// parser never reads outside the frame (run under the sanitizers) and whatever
// it accepts has the command's field widths.
TEST(ParseRequest, SurvivesArbitraryFrames) {
    // The fixed seed gives the same frames on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    const std::uint8_t codes[] = {0x01, 0x02, 0x03, 0x05, 0x06, 0x07,
                                  0x08, 0x09, 0x0C, 0x64, 0xA1, 0x37};
    for (int round = 0; round < 20000; ++round) {
        // 3 to 42 bytes. The lower bound leaves room for the command and the length word that
        // Sealed fills in; its check byte comes on top, so sealed frames have 4 to 43.
        Bytes f(3 + random() % 40);
        for (auto& b : f) {
            b = static_cast<std::uint8_t>(random());
        }
        // Even rounds pass the length and check tests and so reach the parser's handling of
        // commands and fields. Odd rounds stay raw noise.
        if (round % 2 == 0) {
            f[0] = codes[random() % std::size(codes)];
            f = Sealed(f);
        }
        const auto request = ParseRequest(f);
        if (request && request->code == 0x02) {
            // ASSERT, since the lines below index fields 1 and 3.
            ASSERT_EQ(request->fields.size(), 4u);
            EXPECT_EQ(request->bytes(1).size(), 11u);
            EXPECT_EQ(request->bytes(3).size(), 7u);
        }
    }
}

TEST(FrameAssembler, CutsAStreamIntoFrames) {
    FrameAssembler framer;
    const Bytes ping = Frame(0xA2);
    const Bytes tell = Frame(0x0C, {Bytes{1}});

    // Two frames in one piece, then one frame in two pieces.
    framer.push(Concat({ping, tell}));
    auto first = framer.next();
    auto second = framer.next();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->complete && second->complete);
    EXPECT_EQ(first->bytes, ping);
    EXPECT_EQ(second->bytes, tell);
    EXPECT_FALSE(framer.next());
    EXPECT_FALSE(framer.pending());

    // Two bytes are the command and half of the length word, so the frame's size is not even known
    // yet. The assembler has to keep them and report them as pending.
    framer.push(std::span(tell).first(2));
    EXPECT_FALSE(framer.next());
    EXPECT_TRUE(framer.pending());
    framer.push(std::span(tell).subspan(2));
    auto joined = framer.next();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->bytes, tell);
}

TEST(FrameAssembler, ImpossibleLengthDropsWhatCameWithIt) {
    FrameAssembler framer;
    // A length of 2 is less than the 4 bytes of the smallest frame, so no count of further bytes
    // could complete it.
    framer.push(Concat({{0xA2, 0x02, 0x00, 0x55}, Frame(0xA2)}));
    auto bad = framer.next();
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->complete);
    // The failed frame still carries its command byte, which a failure reply has to repeat.
    EXPECT_EQ(bad->bytes[0], 0xA2);
    EXPECT_FALSE(framer.next()) << "the rest of what came is dropped";
    EXPECT_FALSE(framer.pending());
    framer.push(Frame(0xA2));
    auto ping = framer.next();
    ASSERT_TRUE(ping) << "what comes after the failure is a new frame";
    EXPECT_TRUE(ping->complete);

    framer.push(Bytes{0x07, 0x01, 0x04}); // 1025 bytes announced
    // The header alone is enough to refuse it: next() does not wait for the announced bytes.
    auto tooLong = framer.next();
    ASSERT_TRUE(tooLong);
    EXPECT_FALSE(tooLong->complete);
}

TEST(FrameAssembler, IncompleteFrameIsMalformedAtQuiet) {
    FrameAssembler framer;
    // Announces 7 bytes and brings 4, so next() can only wait. quiet() ends the wait: it hands
    // over what came as an incomplete frame and empties the assembler. Otherwise the PING below
    // would be taken for the tail of this frame.
    framer.push(Bytes{0x0C, 0x07, 0x00, 0x01});
    EXPECT_FALSE(framer.next());
    auto partial = framer.quiet();
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->complete);
    EXPECT_EQ(partial->bytes[0], 0x0C);
    EXPECT_FALSE(framer.pending());
    framer.push(Frame(0xA2));
    ASSERT_TRUE(framer.next());
}

} // namespace
