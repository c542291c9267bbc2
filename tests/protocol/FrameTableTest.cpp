// Every command's complete request frame, byte for byte as the device gets
// it, with the answer the device sends and what the command makes of it.
#include "ExchangeFixture.h"
#include "Fields.h"

#include <functional>
#include <ostream>
#include <set>
#include <string>

namespace {

// The initialisers run seconds, hour, minute, day, month, year. The all-zero time and the year
// 1980 (0x07BC, sent as BC 07) make the open row's date field easy to read.
const DateTimeStamp Epoch{0, 0, 0, 1, 1, 1980};       // 1 January 1980, 00:00:00
// The hour stands before the minute here, but the wire has seconds, minute, hour: {9, 14, 7, ...}
// goes out as 09 07 0E. The unequal values make a swap of any two show up in the frame.
const DateTimeStamp March2006{9, 14, 7, 15, 3, 2006}; // 15 March 2006, 14:07:09

// Copies exactly eleven characters, without padding or a change of case, so the text must hold at
// least eleven; a shorter one would be read past its end. Unlike PackName, it leaves "sub" as 73
// 75 62 in the ChangeDirKeepsCase row.
PackedName Raw11(std::string_view s) {
    PackedName n{};
    std::copy_n(s.begin(), 11, n.begin());
    return n;
}

// One exchange: the call to make, the frame it must send, the answer to feed it and the number it
// must give. Commands that also fill a variable or a buffer fold that into the single number
// inside their lambda, so that one test body serves every row.
struct FrameRow {
    const char* name;
    std::function<long long()> call;
    const char* frame;  // hex, check byte included
    std::string answer; // hex, what the device sends back
    long long result;
};

// Thirty-two bytes, opening with README and TXT padded to eleven characters. It must stay defined
// above Rows, whose Dir row joins it to the reply while the table is being initialised.
const std::string Entry32 = "52 45 41 44 4D 45 20 20 54 58 54 20 00 00 00 00 "
                            "00 00 00 00 00 00 00 00 21 00 03 00 0A 00 00 00";

// The last byte of a frame is the exclusive or of those before it: for Ping, A2 ^ 04 ^ 00 = A6.
// The second and third bytes are the length of the whole frame, low byte first. A changed literal
// needs both worked out again.
const FrameRow Rows[] = {
    // Link
    {"Ping", [] { return CmdPing(); }, "A2 04 00 A6", "12 01 13", 1},
    {"SetBaudRate1152", [] { return CmdSetBaudRate(1152); }, "A1 08 00 02 00 80 04 2F", "12 01 13",
     1},
    {"SetBaudRate96", [] { return CmdSetBaudRate(96); }, "A1 08 00 02 00 60 00 CB", "12 00 12", 0},
    // Card and file system
    {"Mount", [] { return CmdMount(); }, "41 04 00 45", "12 07 15", 7},
    {"Unmount", [] { return CmdUnmount(); }, "42 04 00 46", "12 01 13", 1},
    {"CardStatus",
     [] {
         // Preset to a value the answer does not hold, so a status left unwritten would give 1238
         // instead of 1005.
         std::uint8_t status = 0xEE;
         return CmdCardStatus(status) * 1000LL + status;
     },
     "43 04 00 47", "05 12 01 13", 1005},
    {"FormatKorve", [] { return CmdFormat("KORVE   "); },
     "01 11 00 08 00 4B 4F 52 56 45 20 20 20 20 20 20 5D", "12 01 13", 1},
    {"FormatLabelStopsAtFullStop", [] { return CmdFormat("lab.xyz"); },
     "01 11 00 08 00 4C 41 42 20 20 20 20 20 20 20 20 57", "12 01 13", 1},
    {"OpenReadme", [] { return CmdOpenFile(1, "readme.txt", 1, Epoch); },
     "02 20 00 01 00 01 0B 00 52 45 41 44 4D 45 20 20 54 58 54 01 00 01 07 00 00 00 00 01 01 BC 07 "
     "D7",
     "12 01 13", 1},
    {"OpenDotDotPacksToBlanks", [] { return CmdOpenFile(0, "..", 2, March2006); },
     "02 20 00 01 00 00 0B 00 20 20 20 20 20 20 20 20 20 20 20 01 00 02 07 00 09 07 0E 0F 03 D6 07 "
     "D1",
     "12 01 13", 1},
    {"Close", [] { return CmdCloseFile(1, March2006); },
     "03 10 00 01 00 01 07 00 09 07 0E 0F 03 D6 07 C9", "12 01 13", 1},
    {"CreateDirSub", [] { return CmdCreateDir("sub", March2006); },
     "04 1A 00 0B 00 53 55 42 20 20 20 20 20 20 20 20 07 00 09 07 0E 0F 03 D6 07 8B", "12 01 13",
     1},
    {"CreateDirDotDot", [] { return CmdCreateDir("..", March2006); },
     "04 1A 00 0B 00 2E 2E 20 20 20 20 20 20 20 20 20 07 00 09 07 0E 0F 03 D6 07 EF", "12 01 13",
     1},
    {"ChangeDirDotDot", [] { return CmdChangeDir(Raw11("..         ")); },
     "05 11 00 0B 00 2E 2E 20 20 20 20 20 20 20 20 20 3F", "12 01 13", 1},
    {"ChangeDirKeepsCase", [] { return CmdChangeDir(Raw11("sub        ")); },
     "05 11 00 0B 00 73 75 62 20 20 20 20 20 20 20 20 7B", "12 01 13", 1},
    {"Read512",
     [] {
         std::array<std::uint8_t, 600> buffer{};
         // The count takes in the three reply bytes after the data: 41 42 43 and 12 01 13 make 6,
         // although 512 were asked for.
         return static_cast<long long>(CmdReadFile(1, buffer, 512, 1));
     },
     "06 0F 00 01 00 01 02 00 00 02 02 00 01 00 0A", "41 42 43 12 01 13", 6},
    {"WriteAbc", [] { return CmdWriteFile(1, Text("abc"), 3, 1); },
     "07 14 00 01 00 01 02 00 03 00 02 00 01 00 03 00 61 62 63 72", "12 01 13", 1},
    {"WriteSizeZero", [] { return CmdWriteFile(1, Text("abc"), 0, 1); },
     "07 11 00 01 00 01 02 00 00 00 02 00 01 00 00 00 17", "12 01 13", 1},
    {"Seek1000", [] { return CmdSeek(2, 1000, 0); },
     "08 11 00 01 00 02 04 00 E8 03 00 00 02 00 00 00 F7", "12 01 13", 1},
    {"SeekMinusTwo", [] { return CmdSeek(1, -2, 0); },
     "08 11 00 01 00 01 04 00 FE FF FF FF 02 00 00 00 1E", "12 01 13", 1},
    {"Rename", [] { return CmdRename("old.txt", "new.txt", March2006); },
     "09 27 00 0B 00 4F 4C 44 20 20 20 20 20 54 58 54 0B 00 4E 45 57 20 20 20 20 20 54 58 54 07 00 "
     "09 07 0E 0F 03 D6 07 EF",
     "12 01 13", 1},
    {"Remove", [] { return CmdRemove("old.txt"); },
     "0A 11 00 0B 00 4F 4C 44 20 20 20 20 20 54 58 54 2F", "12 01 13", 1},
    {"Dir",
     [] {
         std::array<std::uint8_t, 4096> buffer{};
         // One entry of 32 bytes plus the three reply bytes gives 35.
         return static_cast<long long>(CmdReadDir(buffer));
     },
     "0B 04 00 0F", Entry32 + " 12 01 13", 35},
    {"Tell", [] { return static_cast<long long>(CmdTell(1)); }, "0C 07 00 01 00 01 0B",
     "E8 03 00 00 12 01 13", 1000},
    // USB side
    {"WriteEnable", [] { return CmdWriteEnable(); }, "21 04 00 25", "12 01 13", 1},
    {"WriteDisable", [] { return CmdWriteDisable(); }, "22 04 00 26", "12 01 13", 1},
    {"UsbConnect", [] { return CmdUsbConnect(); }, "23 04 00 27", "12 01 13", 1},
    {"UsbDisconnect", [] { return CmdUsbDisconnect(); }, "24 04 00 20", "12 01 13", 1},
    {"CardAvailable", [] { return CmdCardAvailable(); }, "25 04 00 21", "12 01 13", 1},
    {"CardNotAvailable", [] { return CmdCardNotAvailable(); }, "26 04 00 22", "12 01 13", 1},
    // Display
    {"DisplayInit", [] { return CmdDisplayInit(); }, "61 04 00 65", "12 01 13", 1},
    {"DisplayClear", [] { return CmdDisplayClear(); }, "62 04 00 66", "12 01 13", 1},
    {"DisplayOn", [] { return CmdDisplayPower(1); }, "65 07 00 01 00 01 62", "12 01 13", 1},
    {"DisplayOff", [] { return CmdDisplayPower(0); }, "65 07 00 01 00 00 63", "12 01 13", 1},
    {"DisplayWriteSendsFirstSixteen",
     [] { return CmdDisplayWrite(64, 16, Text("Hello World!     ")); },
     "64 1C 00 01 00 40 01 00 10 10 00 48 65 6C 6C 6F 20 57 6F 72 6C 64 21 20 20 20 20 39",
     "12 01 13", 1},
    {"DisplayWriteLengthZero", [] { return CmdDisplayWrite(0, 0, {}); },
     "64 0C 00 01 00 00 01 00 00 00 00 68", "12 01 13", 1},
    // I/O port and firmware
    {"PortDirection", [] { return CmdPortDirection(255); }, "C1 08 00 02 00 FF 00 34", "12 01 13",
     1},
    {"PortPullup", [] { return CmdPortPullup(258); }, "C2 08 00 02 00 02 01 CB", "12 01 13", 1},
    {"PortWrite", [] { return CmdPortWrite(513); }, "C4 08 00 02 00 01 02 CD", "12 01 13", 1},
    {"PortRead",
     [] {
         std::uint16_t value = 0;
         // The port value comes low byte first, so 02 01 is 0x0102, or 258. A failed call gives
         // -1, which no 16-bit value can equal.
         return CmdPortRead(value) != 0 ? static_cast<long long>(value) : -1LL;
     },
     "C3 04 00 C7", "02 01 12 01 13", 258},
    {"FirmwareVersion",
     [] {
         std::array<std::uint8_t, 3> v{};
         // Gives each version byte decimal places of its own, so that a wrong order shows: 1, 2, 3
         // becomes 10203.
         return CmdFirmwareVersion(v) != 0 ? v[0] * 10000LL + v[1] * 100 + v[2] : -1LL;
     },
     "FF 04 00 FB", "01 02 03 12 01 13", 10203},
};

// Keeps the test names readable: the row's name instead of a byte dump.
void PrintTo(const FrameRow& row, std::ostream* os) {
    *os << row.name;
}

class FrameTable : public ExchangeTest, public ::testing::WithParamInterface<FrameRow> {};

} // namespace

TEST_P(FrameTable, FrameOnTheWireAndResult) {
    const FrameRow& row = GetParam();
    Bytes frame = FromHex(row.frame);
    // The device side is set up before the call, because the command waits for its answer.
    auto device = Device(frame.size(), FromHex(row.answer));
    long long result = row.call();
    Bytes got = device.get();
    EXPECT_EQ(Hex(got), Hex(frame));
    // The device side is given only the expected frame's size, so surplus bytes are looked for
    // separately here.
    EXPECT_EQ(Hex(peer.receiveUntilQuiet(20ms)), "") << "nothing may follow the frame";
    EXPECT_EQ(result, row.result);
    // The frame's own length word agrees with what went out.
    ASSERT_GE(got.size(), 3u);
    // Reads bytes 1 and 2 of what was sent; the length counts the code, the word itself and the
    // check byte, as in A2 04 00 A6.
    EXPECT_EQ(ReadLe16(got, 1), got.size());
}

// The row names become test names, so each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryCommand, FrameTable, ::testing::ValuesIn(Rows),
                         [](const auto& info) { return std::string(info.param.name); });

// The request table that the protocol builds its frames from and the trace
// decoder reads them by, against the literal frames above: each frame is its
// code's row, field by field (length word, then that many bytes; a field of
// fixed width has exactly its width), and every row has a frame here.
TEST(FieldTable, EveryFrameIsItsCodesRowFieldByField) {
    // Several rows share a code, so the codes met are gathered in a set for the completeness check
    // at the end.
    std::set<std::uint8_t> seen;
    for (const FrameRow& row : Rows) {
        SCOPED_TRACE(row.name);
        const Bytes frame = FromHex(row.frame);
        const RequestLayout* layout = FindRequestLayout(frame.at(0));
        ASSERT_NE(layout, nullptr);
        seen.insert(frame[0]);
        const std::size_t end = frame.size() - 1; // the check byte
        // Fields begin after the code byte and the two-byte length word.
        std::size_t at = 3;
        for (const RequestField& field : layout->Fields()) {
            SCOPED_TRACE(std::string(field.name));
            // Keeps the length word short of the check byte before it is read; a failure here ends
            // the whole test, not just this row.
            ASSERT_LE(at + 2, end);
            const std::size_t word = ReadLe16(frame, at);
            // A label's length word does not match its width: the format rows say 08 00, yet
            // eleven bytes follow.
            if (field.kind == FieldKind::Label) {
                EXPECT_EQ(word, LabelLengthWord);
            } else if (field.Width() != 0) {
                EXPECT_EQ(word, field.Width());
            }
            // Steps by the fixed width where there is one, since a label's word would fall short:
            // 3 + 2 + 11 = 16, the check byte of a 17-byte format frame. A width of 0 marks a
            // variable field, whose word is the only guide, such as 3 for "abc".
            at += 2 + (field.Width() != 0 ? field.Width() : word);
        }
        EXPECT_EQ(at, end) << "the row's fields end at the check byte";
        // A FrameLength of 0 means the layout states no fixed total, so there is nothing to
        // compare.
        if (layout->FrameLength() != 0) {
            EXPECT_EQ(frame.size(), layout->FrameLength());
        }
    }
    // The loop above goes from frames to layouts; this one goes the other way, so a layout added
    // without a row in Rows fails here.
    for (const RequestLayout& layout : RequestLayouts) {
        EXPECT_TRUE(seen.contains(CodeByte(layout.code))) << CodeName(CodeByte(layout.code));
    }
}
