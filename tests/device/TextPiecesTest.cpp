/*
 * Checks how device bytes become the lines shown to the user, and how such lines and typed numbers
 * are read back. The directory tests describe entries as structs, which are packed into 32-byte
 * records, closed with a three-byte reply and given to DirectoryLines; some of the resulting lines
 * then go through ReadListingLine. That reader works by character position, so the exact column
 * widths tested for the writer are also what the reader relies on. The dump, date, number and
 * status tests call their functions directly with tables of values. No port or device is involved,
 * and no test changes anything another one uses.
 */
#include "TextPieces.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs the year since 1980 into bits 9 to 15, the month into bits 5 to 8 and the day into bits 0
// to 4: 26.1.2006 gives 26 << 9 | 1 << 5 | 26 = 0x343A. Nothing is range-checked, so a year before
// 1980 wraps.
std::uint16_t FatDate(unsigned day, unsigned month, unsigned year) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// The hour goes into bits 11 to 15, the minute into bits 5 to 10, and the rest counts steps of two
// seconds: 14:05 gives 0x70A0, and a last argument of 29 means 58 seconds.
std::uint16_t FatTime(unsigned hour, unsigned minute, unsigned twoSeconds = 0) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | twoSeconds);
}

// One 32-byte FAT short directory entry as the device sends it.
struct Entry {
    std::string name = "NAME    "; // 8 bytes
    std::string ext = "EXT";       // 3 bytes
    std::uint8_t attr = 0x20;
    std::uint16_t createTime = 0;
    std::uint16_t createDate = 0;
    // These two defaults produce the DateTime text below, so a test that leaves them alone can
    // expect its lines to begin with it.
    std::uint16_t writeTime = FatTime(14, 5);
    std::uint16_t writeDate = FatDate(26, 1, 2006);
    std::uint32_t size = 0;

    // Name and extension must be padded to 8 and 3 characters: at() throws on a shorter one, and
    // longer ones are cut without notice.
    void AppendTo(Bytes& out) const {
        Bytes e(32, 0xAA); // bytes that are not read hold junk
        for (std::size_t i = 0; i < 8; ++i) {
            e[i] = static_cast<std::uint8_t>(name.at(i));
        }
        for (std::size_t i = 0; i < 3; ++i) {
            e[8 + i] = static_cast<std::uint8_t>(ext.at(i));
        }
        e[11] = attr;
        // Words are stored low byte first: the date 0x343A becomes 3A at 24 and 34 at 25.
        auto put16 = [&](std::size_t at, std::uint16_t v) {
            e[at] = static_cast<std::uint8_t>(v);
            e[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        put16(14, createTime);
        put16(16, createDate);
        put16(22, writeTime);
        put16(24, writeDate);
        // The size fills bytes 28 to 31, lowest byte first.
        for (int i = 0; i < 4; ++i) {
            e[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        }
        out.insert(out.end(), e.begin(), e.end());
    }
};

// The bytes CmdReadDir hands over: the entries, then a good reply.
Bytes Received(const std::vector<Entry>& entries) {
    Bytes out;
    for (const auto& e : entries) {
        e.AppendTo(out);
    }
    // The reply is added even when there are no entries, because DirectoryLines leaves the last
    // three bytes out of the listing. Without it the last entry would lose its end and give no
    // line.
    out.insert(out.end(), {0x55, 0x01, 0x54});
    return out;
}

std::vector<std::string> Lines(const std::vector<Entry>& entries) {
    return DirectoryLines(Received(entries));
}

// The name is a fixed array of 11 bytes without a terminator, so all of it is copied, padding
// blanks included.
std::string Name11(const LineEntry& e) {
    return std::string(e.name.begin(), e.name.end());
}

// ---------------------------------------------------------------- the dump

TEST(DumpLines, LineCountAndLengths) {
    // A line of n bytes has 3n characters of hex, two blanks and n characters of text, 4n + 2 in
    // all: 16 bytes give 66, 15 give 62 and 1 gives 6. A short last line is not padded, and no
    // data gives no line.
    struct Case {
        std::size_t bytes;
        std::size_t count;
        std::size_t lastLength; // every other line is 66 characters
    };
    const Case cases[] = {
        {0, 0, 0},  {1, 1, 6},   {15, 1, 62}, {16, 1, 66},
        {17, 2, 6}, {31, 2, 62}, {32, 2, 66}, {512, 32, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes data(c.bytes);
        // The values wrap to 0 after 0xFF, so the row of 512 bytes holds each byte value twice.
        std::iota(data.begin(), data.end(), std::uint8_t{0x41});
        const auto lines = DumpLines(data);
        ASSERT_EQ(lines.size(), c.count);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t expected = i + 1 == lines.size() ? c.lastLength : 66;
            EXPECT_EQ(lines[i].size(), expected) << "line " << i;
        }
    }
}

// On the short second line the text follows two blanks after the last hex pair, so its column is
// not lined up with the one above.
TEST(DumpLines, ExactLines) {
    Bytes data(17);
    std::iota(data.begin(), data.end(), std::uint8_t{0x41}); // A..Q
    const auto lines = DumpLines(data);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");
    EXPECT_EQ(lines[1], " 51  Q");
}

// Line feed, carriage return and tab stay in the text column as they are, so a dump line can
// itself contain a line break. Just 0x00 is replaced, and it then looks the same as 0x20.
TEST(DumpLines, EveryNonZeroByteIsItsOwnCharacterAndZeroABlank) {
    const Bytes data = {0x41, 0x00, 0x0A, 0x0D, 0x09, 0x01, 0x1F, 0x7F,
                        0x80, 0x9F, 0xA0, 0xE4, 0xFF, 0x20, 0x7E, 0x2E};
    const auto lines = DumpLines(data);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(" 41 00 0A 0D 09 01 1F 7F 80 9F A0 E4 FF 20 7E 2E  A \n\r\t"
                                    "\x01\x1F\x7F\x80\x9F\xA0\xE4\xFF ~."));
}

TEST(DumpLines, EveryByteValueKeepsTheColumns) {
    Bytes data(256);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    const auto lines = DumpLines(data);
    ASSERT_EQ(lines.size(), 16u);
    for (unsigned b = 0; b < 256; ++b) {
        const auto& line = lines[b / 16];
        ASSERT_EQ(line.size(), 66u);
        const unsigned col = b % 16;
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        EXPECT_EQ(line.substr(3 * col, 3), std::string(" ") + hex) << b;
        const char expected = b == 0 ? ' ' : static_cast<char>(b);
        EXPECT_EQ(line[50 + col], expected) << b;
    }
}

TEST(IsControlCharacter, ExactlyTheC0AndC1ControlsAndDelete) {
    // The counter is wider than a byte, since a byte could never reach 256 and the loop would not
    // end.
    for (unsigned code = 0; code < 256; ++code) {
        const bool control = code <= 0x1F || (code >= 0x7F && code <= 0x9F);
        EXPECT_EQ(IsControlCharacter(static_cast<std::uint8_t>(code)), control) << code;
    }
}

// ------------------------------------------------------------ date and time

TEST(FormatFat, DateTable) {
    // Day and month are filled with a blank to two characters, and a blank follows the year, so
    // these texts are 11 characters long. 0xFFFF splits into day 31, month 15 and year 1980 + 127
    // = 2107.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0000, " 0. 0.1980 "},
        {FatDate(26, 1, 2006), "26. 1.2006 "},
        {FatDate(9, 12, 1999), " 9.12.1999 "},
        {FatDate(10, 10, 2000), "10.10.2000 "},
        {0xFFFF, "31.15.2107 "}, // nothing clamped
    };
    for (const auto& [word, text] : cases) {
        EXPECT_EQ(FormatFatDate(word), text) << word;
    }
}

TEST(FormatFat, TimeTable) {
    // Hour and minute are also blank-filled to two, six characters with the closing blank. 0xFFFF
    // gives hour 31 and minute 63, shown as they are.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {FatTime(14, 5), "14: 5 "},
        {FatTime(9, 30), " 9:30 "},
        {FatTime(14, 5, 29), "14: 5 "}, // seconds are not shown
        {0x0000, " 0: 0 "},
        {0xFFFF, "31:63 "},
    };
    for (const auto& [word, text] : cases) {
        EXPECT_EQ(FormatFatTime(word), text) << word;
    }
}

TEST(FormatFat, SpanFormsWriteExactlyTheirCharacters) {
    // The marks on both sides must survive: a terminating zero or one character too many would
    // overwrite the last one.
    std::string buffer(13, '#');
    FormatFatDate(FatDate(26, 1, 2006), std::span<char, 11>(buffer.data() + 1, 11));
    EXPECT_EQ(buffer, "#26. 1.2006 #");
    std::string small(8, '#');
    FormatFatTime(FatTime(9, 30), std::span<char, 6>(small.data() + 1, 6));
    EXPECT_EQ(small, "# 9:30 #");
}

// ------------------------------------------------------- directory lines

const std::string DateTime = "26. 1.2006  14: 5  "; // positions 0..18

// After the 19 characters of date and time come five for the kind, DIR or blanks, so the name
// starts at position 24. A file goes on with dot, extension and size; a directory has five blanks
// after its name instead, 19 + 5 + 8 + 5 = 37, and its size is not shown.
TEST(DirectoryLines, FileAndDirectoryLayout) {
    Entry file{.name = "README  ", .ext = "TXT", .attr = 0x20, .size = 1234};
    Entry dir{.name = "SUB     ", .ext = "   ", .attr = 0x10, .size = 77};
    const auto lines = Lines({file, dir});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], DateTime + "     README  .TXT  1234  ");
    EXPECT_EQ(lines[1], DateTime + "DIR  SUB          ");
    EXPECT_EQ(lines[1].size(), 37u);
}

// As in the entry decoder, the whole byte decides: 0x1F contains all the bits of 0x0F and is still
// listed as a file. A label gives two lines, the header and an empty one, and a long-name part
// gives none.
TEST(DirectoryLines, KindByExactAttributeByte) {
    struct Case {
        std::uint8_t attr;
        std::vector<std::string> lines;
    };
    const std::string fileLine = DateTime + "     NAME    .EXT  5  ";
    const std::string dirLine = DateTime + "DIR  NAME         ";
    const Case cases[] = {
        {0x0F, {}},                                                 // long-name part skipped
        {0x08, {std::string(VolumeHeaderPrefix) + "NAME    ", ""}}, // label
        {0x10, {dirLine}},
        {0x30, {fileLine}}, // directory with archive bit: a file line
        {0x12, {fileLine}}, // hidden directory: a file line
        {0x00, {fileLine}},
        {0x20, {fileLine}},
        {0x1F, {fileLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.attr));
        EXPECT_EQ(Lines({Entry{.attr = c.attr, .size = 5}}), c.lines);
    }
}

TEST(DirectoryLines, KorveHeaderAndItsEmptyLineAreNotClickable) {
    // Just the 8 name bytes of a label are shown; its XYZ does not appear.
    const auto lines = Lines({Entry{.name = "KORVE   ", .ext = "XYZ", .attr = 0x08},
                              Entry{.name = "A       ", .ext = "B  ", .size = 1}});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Datentr\xE4gername: KORVE   ");
    EXPECT_EQ(lines[0].size(), 17u + 8u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], DateTime + "     A       .B    1  ");
    EXPECT_EQ(ReadListingLine(lines[0]).kind, LineKind::None);
    EXPECT_EQ(ReadListingLine(lines[1]).kind, LineKind::None);
}

// The two largest sizes have the top bit set and would come out negative if they passed through a
// signed 32-bit number.
TEST(DirectoryLines, SizesInUnsignedDecimal) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0"}, {9, "9"}, {512, "512"}, {2147483648u, "2147483648"}, {4294967295u, "4294967295"}};
    for (const auto& [size, text] : cases) {
        const auto lines = Lines({Entry{.size = size}});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], DateTime + "     NAME    .EXT  " + text + "  ");
    }
}

TEST(DirectoryLines, CreationStampReplacesUnsetLastWriteWords) {
    struct Case {
        std::uint16_t writeDate, createDate, writeTime, createTime;
        const char* shown; // positions 0..17
    };
    // Date and time fall back separately, so a line can combine the last-write date with the
    // creation time. A time word of 0 is also midnight: a file written at 00:00 shows its creation
    // time, here 9:30.
    const std::uint16_t d1 = FatDate(26, 1, 2006), d2 = FatDate(3, 4, 2010);
    const std::uint16_t t1 = FatTime(14, 5), t2 = FatTime(9, 30);
    const Case cases[] = {
        {d1, d2, t1, t2, "26. 1.2006  14: 5 "},
        {0x0000, d2, t1, t2, " 3. 4.2010  14: 5 "}, // date falls back, time does not
        {0xFFFF, d2, t1, t2, " 3. 4.2010  14: 5 "},
        {d1, d2, 0x0000, t2, "26. 1.2006   9:30 "}, // midnight replaced, valid date kept
        {d1, d2, 0xFFFF, t2, "26. 1.2006   9:30 "},
        {0x0000, 0x0000, 0x0000, 0x0000, " 0. 0.1980   0: 0 "},
    };
    for (const auto& c : cases) {
        const auto lines = Lines({Entry{.createTime = c.createTime,
                                        .createDate = c.createDate,
                                        .writeTime = c.writeTime,
                                        .writeDate = c.writeDate}});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, 18), c.shown);
    }
}

// A zero byte is left out, not shown as a blank, so whatever follows moves one position to the
// left and the directory line has 36 characters instead of 37. The strings are built with their
// lengths because the literals contain zeros.
TEST(DirectoryLines, ZeroNameByteShortensTheLine) {
    const auto lines =
        Lines({Entry{.name = std::string("AB\0DEFGH", 8), .ext = std::string("T\0T", 3), .size = 3},
               Entry{.name = std::string("\0BCDEFGH", 8), .attr = 0x10}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], DateTime + "     ABDEFGH.TT  3  ");
    EXPECT_EQ(lines[1], DateTime + "DIR  BCDEFGH     ");
    EXPECT_EQ(lines[1].size(), 36u);
}

// The last three bytes are taken off unread and the rest is divided by 32: 66 bytes leave 63 and
// one line, 67 leave 64 and two. Fewer than three bytes must give no line, not a wrapped length.
TEST(DirectoryLines, ReceivedLengthDecidesTheEntries) {
    const Bytes three = Received({Entry{}, Entry{}, Entry{}, Entry{}});
    struct Case {
        std::size_t received;
        std::size_t lines;
    };
    const Case cases[] = {
        {0, 0},  {2, 0},  {3, 0},   {34, 0},  {35, 1}, // 32 data bytes + reply
        {66, 1}, {67, 2}, {100, 3}, {131, 4},
    };
    for (const auto& c : cases) {
        // Taking a first part longer than the span is undefined, so a row beyond the 131 bytes
        // built above has to stop the test here.
        ASSERT_LE(c.received, three.size());
        EXPECT_EQ(DirectoryLines(std::span(three).first(c.received)).size(), c.lines) << c.received;
    }
}

// ------------------------------------------------- reading a clicked line

TEST(ReadListingLine, NamesRoundTripThroughTheListing) {
    // Bytes from 0x80 up, control codes among them, must come back unchanged. The literal is in
    // pieces because A and B after a hex escape would be read as more of its digits.
    const std::string latin1Name = "\xE4\x80\xFF"
                                   "A\x9F"
                                   "B~\xE9";
    const std::string latin1Ext = "\xC4\xA0Z";
    const auto lines = Lines({
        Entry{.name = latin1Name, .ext = latin1Ext, .attr = 0x20, .size = 42},
        Entry{.name = "SUB     ", .ext = "XYZ", .attr = 0x10}, // extension not shown
        Entry{.name = ".       ", .ext = "   ", .attr = 0x10},
        Entry{.name = "..      ", .ext = "   ", .attr = 0x10},
        Entry{.name = "HIDDEN  ", .ext = "   ", .attr = 0x12},
    });
    ASSERT_EQ(lines.size(), 5u);
    // A directory line does not show the extension, so XYZ is lost and three blanks come back.
    // HIDDEN has attribute 0x12, was listed as a file and is therefore read as one.
    const std::pair<LineKind, std::string> expected[] = {
        {LineKind::File, latin1Name + latin1Ext}, {LineKind::Directory, "SUB        "},
        {LineKind::Directory, ".          "},     {LineKind::Directory, "..         "},
        {LineKind::File, "HIDDEN     "},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineEntry read = ReadListingLine(lines[i]);
        EXPECT_EQ(read.kind, expected[i].first) << i;
        EXPECT_EQ(Name11(read), expected[i].second) << i;
    }
}

TEST(ReadListingLine, LinesThatAreNeither) {
    const std::string dir35 = DateTime + "DIR  ABCDEFGH   "; // 35 characters
    const std::string cases[] = {
        "",
        "Ping ok",
        "Card is not write protect",
        std::string(VolumeHeaderPrefix) + "ABDIR   ",
        dir35,                               // too short for positions 24..35
        DateTime + "DIR",                    // kind but no name at all
        DateTime + "DIX  ABCDEFGH     ",     // not DIR
        DateTime + "  D  ABCDEFGH.TXT  1  ", // not three blanks
        DumpLines(Bytes(16, 0x44)).front(),  // a dump line
        DateTime + "     .  0  ",            // a file line whose name bytes were all zero
    };
    for (const auto& line : cases) {
        SCOPED_TRACE(line);
        const LineEntry read = ReadListingLine(line);
        EXPECT_EQ(read.kind, LineKind::None);
        // A line that is no entry gives a name of zero bytes, not of blanks.
        EXPECT_EQ(read.name, (std::array<std::uint8_t, 11>{}));
    }
    // One more blank makes 36 characters, which reach position 35, the last one read. A directory
    // line shortened by a single zero byte has just this length and can still be read.
    EXPECT_EQ(ReadListingLine(dir35 + " ").kind, LineKind::Directory);
}

TEST(ReadListingLine, ShiftedNameIsReadByPosition) {
    // A zero name byte shifts the columns: the line is read as it stands.
    const auto lines = Lines({Entry{.name = std::string("\0BCDEFGH", 8), .attr = 0x10},
                              Entry{.name = std::string("A\0CDEFGH", 8), .ext = "TXT", .size = 1}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ReadListingLine(lines[0]).kind, LineKind::Directory);
    EXPECT_EQ(Name11(ReadListingLine(lines[0])), "BCDEFGH    ");
    EXPECT_EQ(ReadListingLine(lines[1]).kind, LineKind::File);
    // The name is taken from 24 to 31 and the extension from 33 to 35. With the text moved left by
    // one, the dot lands in the name and the first T at 32, which is skipped: "ACDEFGH." and "XT
    // ".
    EXPECT_EQ(Name11(ReadListingLine(lines[1])), "ACDEFGH.XT ");
}

// ---------------------------------------------------------- number rule

TEST(StrToInt, NumberRuleTable) {
    // Leading blanks are skipped, but a tab or anything after the digits refuses the text. A sign
    // goes with decimal digits alone. Hex may fill all 32 bits and is taken as a bit pattern, so
    // $80000000 is INT32_MIN while decimal 2147483648 is refused. Leading zeros do not count
    // towards the length.
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"100", 100},
        {"$64", 100},
        {"0x64", 100},
        {"0X64", 100},
        {"x64", 100},
        {"X64", 100},
        {"$ff", 255},
        {"0xfF", 255},
        {"-1", -1},
        {"+7", 7},
        {"-0", 0},
        {"0", 0},
        {"0012", 12},
        {"  42", 42},
        {"   -5", -5},
        {"  $10", 16},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"000000000002147483647", 2147483647},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"$7FFFFFFF", 2147483647},
        {"0x00000000FFFFFFFF", -1},
        // does not convert
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"12abc", std::nullopt},
        {"12 ", std::nullopt},
        {"abc", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$100000000", std::nullopt},
        {"0x1FFFFFFFF", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"x", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"-0x1", std::nullopt},
        {"+$1", std::nullopt},
        {"-$1", std::nullopt},
        {"$-1", std::nullopt},
        {"$ 1", std::nullopt},
        {"- 1", std::nullopt},
        {"$1G", std::nullopt},
        {"00x64", std::nullopt},
        {"1.5", std::nullopt},
        {"\t1", std::nullopt},
        {"1\n", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(StrToInt(text), value) << '"' << text << '"';
    }
}

TEST(StrToInt, EmbeddedZeroCharacterDoesNotConvert) {
    // The explicit length keeps the zero in the text. As a plain literal it would end after 12 and
    // convert.
    EXPECT_EQ(StrToInt(std::string_view("12\0", 3)), std::nullopt);
}

TEST(PortValue, LowSixteenBitsOrZero) {
    // The number is read by the StrToInt rule and cut to 16 bits: 70000 - 65536 = 4464, and -1
    // becomes 65535. Text that does not convert gives 0, so the result does not tell it from a
    // typed 0.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"0", 0},
        {"-1", 65535},
        {"65535", 65535},
        {"65536", 0},
        {"70000", 4464},
        {"-65536", 0},
        {"$FF", 255},
        {"0xff", 255},
        {"xFF", 255},
        {"0012", 12},
        {"abc", 0},
        {"12 ", 0},
        {"", 0},
        {"$FFFFFFFF", 65535},
        {"$12345678", 0x5678},
        {"-2147483648", 0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(PortValue(text), value) << '"' << text << '"';
    }
}

// ------------------------------------------------------- the small texts

TEST(SmallTexts, FirmwareText) {
    // The three bytes are written as decimal numbers without padding.
    EXPECT_EQ(FirmwareText({2, 0, 17}), "2.0.17");
    EXPECT_EQ(FirmwareText({0, 0, 0}), "0.0.0");
    EXPECT_EQ(FirmwareText({255, 10, 9}), "255.10.9");
}

TEST(SmallTexts, CardStatusLines) {
    using Three = std::array<std::string, 3>;
    // Bit 0 stands for inserted, bit 1 for write protect and bit 2 for mounted: 5 is binary 101,
    // so the first and third are set.
    EXPECT_EQ(CardStatusLines(5),
              (Three{"Card inserted", "Card is not write protect", "Card mounted"}));
    EXPECT_EQ(CardStatusLines(0),
              (Three{"No card inserted", "Card is not write protect", "Card unmounted"}));
    // 0xFA is binary 11111010; its five upper bits must not change the texts.
    EXPECT_EQ(CardStatusLines(0xFA), // only bit 1 of the low three set
              (Three{"No card inserted", "Card is write protect", "Card unmounted"}));
    EXPECT_EQ(CardStatusLines(7),
              (Three{"Card inserted", "Card is write protect", "Card mounted"}));
}

TEST(SmallTexts, SectorText) {
    // The byte count is divided by 512 and rounded down, so 511 is still sector 0 and 1000 is
    // sector 1. The largest count stays unsigned and gives 8388607.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "Sector : 0"},
        {100, "Sector : 0"},
        {511, "Sector : 0"},
        {512, "Sector : 1"},
        {1000, "Sector : 1"},
        {1024, "Sector : 2"},
        {4294967295u, "Sector : 8388607"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(SectorText(bytes), text) << bytes;
    }
}

} // namespace
