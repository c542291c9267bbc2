// The 11-byte name fields and the 7-byte date and time field.
#include "Serinterface.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Packed bytes as text, blanks shown as '.' so that padding is visible.
std::string Shown(const PackedName& packed) {
    std::string s;
    for (std::uint8_t b : packed) {
        s += b == ' ' ? '.' : static_cast<char>(b);
    }
    return s;
}

struct PackRow {
    const char* text;
    const char* packed; // '.' stands for one blank
};

} // namespace

TEST(PackName, Table) {
    const PackRow rows[] = {
        {"readme.txt", "README..TXT"},
        {"sub", "SUB........"},
        {"ABCDEFGHIJ.TXT", "ABCDEFGHTXT"},
        {"abcdefghij.x", "ABCDEFGHX.."},
        {"ABCDEFGHIJKLMN.TXT", "ABCDEFGHIJK"},
        {"ABCDEFGHIJ.", "ABCDEFGH..."},
        {"x.y.z", "X.......Z.."},
        {"a.bcd.e", "A.......BCD"},
        {"x.abcd", "X.......ABC"},
        {".txt", "........TXT"},
        {"..", "..........."},
        {"a_b-1.t~x", "A_B-1...T~X"},
        {"", "..........."},
        {"old.txt           ", "OLD.....TXT"}, // an edit's text with eleven blanks appended
        {"abcdefghijk.lmn", "ABCDEFGHIJK"},    // stops at 11: the full stop is never read
    };
    for (const PackRow& row : rows) {
        EXPECT_EQ(Shown(PackName(row.text)), row.packed) << row.text;
    }
}

TEST(PackName, OnlyAsciiLettersChangeCase) {
    PackedName packed = PackName("\xE4z{`@[.\x7F");
    EXPECT_EQ(packed[0], 0xE4);
    EXPECT_EQ(packed[1], 'Z');
    EXPECT_EQ(packed[2], '{');
    EXPECT_EQ(packed[3], '`');
    EXPECT_EQ(packed[4], '@');
    EXPECT_EQ(packed[5], '[');
    EXPECT_EQ(packed[8], 0x7F);
}

TEST(PackName, ReadsNoFurtherThanTheText) {
    // A view into a longer string: the packing must stop at the view's end.
    std::string backing = "ab.cdXYZ";
    EXPECT_EQ(Shown(PackName(std::string_view(backing).substr(0, 4))), "AB......C..");
}

TEST(PackDirName, Table) {
    const PackRow rows[] = {
        {"sub", "SUB........"}, {"ab.cdefgh", "AB.CDEFG..."}, {"abcdefghijk", "ABCDEFGH..."},
        {"..", "..........."}, // shown: two full stops, nine blanks
        {"", "..........."},
    };
    for (const PackRow& row : rows) {
        EXPECT_EQ(Shown(PackDirName(row.text)), row.packed) << row.text;
    }
    // The two full stops of ".." stay full stops (the '.'s above are ambiguous).
    PackedName dotDot = PackDirName("..");
    EXPECT_EQ(dotDot[0], '.');
    EXPECT_EQ(dotDot[1], '.');
    EXPECT_EQ(dotDot[2], ' ');
}

TEST(PackVolumeLabel, Table) {
    const PackRow rows[] = {
        {"lab.xyz", "LAB........"},
        {"abcdefghijk", "ABCDEFGH..."},
        {"KORVE   ", "KORVE......"},
        {"x.abcd", "X.........."},
    };
    for (const PackRow& row : rows) {
        EXPECT_EQ(Shown(PackVolumeLabel(row.text)), row.packed) << row.text;
    }
}

TEST(PackDateTime, FieldOrderAndYearLittleEndian) {
    // 15 March 2006, 14:07:09
    DateTimeStamp stamp{};
    stamp.seconds = 9;
    stamp.minute = 7;
    stamp.hour = 14;
    stamp.day = 15;
    stamp.month = 3;
    stamp.year = 2006;
    std::array<std::uint8_t, 7> want{0x09, 0x07, 0x0E, 0x0F, 0x03, 0xD6, 0x07};
    EXPECT_EQ(PackDateTime(stamp), want);

    DateTimeStamp epoch{0, 0, 0, 1, 1, 1980};
    std::array<std::uint8_t, 7> wantEpoch{0, 0, 0, 1, 1, 0xBC, 0x07};
    EXPECT_EQ(PackDateTime(epoch), wantEpoch);

    // Values go out as they come, unchecked.
    DateTimeStamp odd{99, 25, 61, 0, 13, 0xFFFF};
    std::array<std::uint8_t, 7> wantOdd{99, 61, 25, 0, 13, 0xFF, 0xFF};
    EXPECT_EQ(PackDateTime(odd), wantOdd);
}
