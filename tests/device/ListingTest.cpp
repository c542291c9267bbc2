// The DIR answer's check and its one entry decoder, as tables of cases, and
// the listing read from a scripted device on a pseudo-terminal: the entries
// handed over, and the listed size of a file (get's way to a file).
#include "Listing.h"
#include "ScriptFixture.h"

#include <gtest/gtest.h>

namespace {

// Turns the text that Entry builds into bytes, the form the decoder and the listing check take.
// Left-out arguments leave date, time and size zero, so a case names just the fields it is about.
Bytes Raw(std::string_view name, std::uint8_t attr, std::uint16_t date = 0, std::uint16_t time = 0,
          std::uint32_t size = 0) {
    return Text(Entry(name, attr, date, time, size));
}

// The decoder wants a span of fixed length, so raw must hold at least DirEntrySize bytes:
// first<N>() on a shorter one is undefined. Bytes after the first entry are not looked at.
DirEntry Decoded(const Bytes& raw) {
    return DecodeEntry(std::span(raw).first<DirEntrySize>());
}

// Joins kind and name of the entries in their order, with a blank after each one, the last
// included. One string comparison then covers count, order, kind and name together.
std::string Names(const std::vector<DirEntry>& entries) {
    std::string text;
    for (const DirEntry& e : entries) {
        text += std::string(EntryKindWord(e.kind)) + ":" + EntryName(e) + " ";
    }
    return text;
}

// The kind comes from equality with the whole byte, not from testing bits. 0x10 is a directory,
// but 0x30, which has the same bit set, counts as a file, and so does 0x18, where the label and
// directory bits meet.
TEST(Listing, EntryKindByTheWholeAttributeByte) {
    const struct {
        std::uint8_t attr;
        EntryKind kind;
        const char* word;
    } cases[] = {
        {AttrLongName, EntryKind::LongNamePart, "part"},
        {0x0F, EntryKind::LongNamePart, "part"},
        {AttrVolumeLabel, EntryKind::Label, "label"},
        {AttrDirectory, EntryKind::Directory, "dir"},
        {AttrDirectory | AttrArchive, EntryKind::File, "file"},     // 0x30: no bit is masked
        {AttrDirectory | AttrHidden, EntryKind::File, "file"},      // 0x12
        {AttrDirectory | AttrVolumeLabel, EntryKind::File, "file"}, // 0x18
        {AttrArchive, EntryKind::File, "file"},
        {0x00, EntryKind::File, "file"},
    };
    for (const auto& c : cases) {
        // Without the cast the byte would be printed as a character, and 0x00 or 0x0F would be
        // unreadable in a failure message.
        SCOPED_TRACE(static_cast<int>(c.attr));
        const DirEntry e = Decoded(Raw("NAME    EXT", c.attr));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.attributes, c.attr);
        EXPECT_EQ(EntryKindWord(e.kind), c.word);
    }
}

// A last-write word of 0x0000 or 0xFFFF counts as unset, and the creation word is shown in its
// place, even when that is 0xFFFF itself. Any other last-write word wins over the creation word.
TEST(Listing, EntryFieldsWithTheShownDateAndTime) {
    // Last-write words at 22 (time) and 24 (date); creation at 14 and 16.
    const struct {
        std::uint16_t written, created, shown;
    } cases[] = {
        {0x3456, 0x1111, 0x3456},
        {0x0000, 0x1111, 0x1111},
        {0xFFFF, 0x1111, 0x1111},
        {0x0000, 0xFFFF, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Date and time get the same word, so one expected value serves for both. The size with
        // all bits set must come back unsigned and whole.
        Bytes raw = Raw("NAME    EXT", 0x20, c.written, c.written, 0xFFFFFFFFu);
        // Creation time (14, 15) and creation date (16, 17) get the same word, low byte first.
        raw[14] = raw[16] = static_cast<std::uint8_t>(c.created);
        raw[15] = raw[17] = static_cast<std::uint8_t>(c.created >> 8);
        // The time follows its own words: a different last-write date leaves it alone.
        Bytes other = raw;
        // Makes the last-write date 0x3421, a word that counts as set. In the row 0x0000/0x1111
        // the date then needs no replacement, yet the time must still fall back to 0x1111.
        other[24] = 0x21;
        other[25] = 0x34;
        const DirEntry e = Decoded(raw);
        EXPECT_EQ(e.date, c.shown);
        EXPECT_EQ(e.time, c.shown);
        EXPECT_EQ(Decoded(other).time, c.shown);
        EXPECT_EQ(e.size, 0xFFFFFFFFu);
        // The name field is 11 bytes with no terminating zero, so its length has to be given.
        EXPECT_EQ(Text(std::string_view(reinterpret_cast<const char*>(e.name.data()), 11)),
                  Text("NAME    EXT"));
    }
    // Four different bytes show the order: the size is stored low byte first. A directory keeps
    // the size it was sent with, while a label's is set to 0 although its bytes hold 0x01020304.
    EXPECT_EQ(Decoded(Raw("A          ", 0x20, 0, 0, 0x01020304)).size, 0x01020304u);
    EXPECT_EQ(Decoded(Raw("A          ", 0x10, 0, 0, 0x01020304)).size, 0x01020304u);
    EXPECT_EQ(Decoded(Raw("KORVE      ", 0x08, 0, 0, 0x01020304)).size, 0u) << "a label has none";
}

// For files and directories the padding blanks go and a dot is put in just when there is an
// extension. Zero bytes are dropped, not turned into blanks. A label is one 11-byte text without a
// dot, cut at its trailing blanks.
TEST(Listing, EntryNamesAsText) {
    const struct {
        // A view with its own length, since one row holds zero bytes that would end a plain C
        // string early. The 0xE4 literals are split before BC because a hex escape would take B
        // and C as further digits.
        std::string_view raw;
        std::uint8_t attr;
        const char* name;
    } cases[] = {
        {"README  TXT", 0x20, "README.TXT"},
        {"SUB        ", 0x10, "SUB"},
        {"NOEXT      ", 0x20, "NOEXT"},
        {"KORVE      ", 0x08, "KORVE"},
        {"MY LABEL AB", 0x08, "MY LABEL AB"}, // a label's 11 bytes, inner blanks kept
        {std::string_view("A\0B     T\0T", 11), 0x20, "AB.TT"},
        {"\xE4"
         "BC     D  ",
         0x20,
         "\xE4"
         "BC.D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EntryName(Decoded(Raw(c.raw, c.attr))), c.name);
    }
}

// An answer is good when its last three bytes are a good reply and the rest divides into 32-byte
// entries. One entry makes 35 bytes, so 34 and 36 fail. The reply alone passes: it is an empty
// listing.
TEST(Listing, OnlyWholeEntriesFollowedByAGoodReplyAreAListing) {
    const Bytes entry = Raw("A       TXT", 0x20);
    // In this reply the third byte is the XOR of the first two (0B ^ 01 = 0A). The refusal 0B 00
    // 0B fits that as well and fails for its 00, whereas 0B 01 0B fails for its last byte.
    const Bytes good = FromHex("0B 01 0A");
    const struct {
        const char* what;
        Bytes received;
        bool good;
    } cases[] = {
        {"nothing", {}, false},
        {"two bytes", FromHex("0B 01"), false},
        {"the reply alone", good, true},
        {"one entry and the reply", Concat({entry, good}), true},
        {"two entries and the reply", Concat({entry, entry, good}), true},
        {"a byte short", Concat({Bytes(entry.begin(), entry.end() - 1), good}), false},
        {"a byte more", Concat({entry, {0x00}, good}), false},
        {"a refusal", Concat({entry, FromHex("0B 00 0B")}), false},
        {"a bad check", Concat({entry, FromHex("0B 01 0B")}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ListingIsGood(c.received), c.good);
    }
    // A trailing part of an entry is ignored by the decoder.
    EXPECT_EQ(DecodeEntries(Concat({entry, entry, Bytes(31, 'x')})).size(), 2u);
}

TEST(Listing, ReadListingHandsOverTheEntriesOfAGoodAnswerOnly) {
    AgainstScript({{DirFrame, Listing(600)}}, [](ExchangePlayer&) {
        std::vector<std::uint8_t> entries;
        const Failure failure = ReadListing(entries);
        EXPECT_FALSE(failure) << failure.message;
        // The three reply bytes are cut off before the entries are handed over: 96 bytes, not 99.
        EXPECT_EQ(entries.size(), 3 * DirEntrySize);
        EXPECT_EQ(Names(DecodeEntries(entries)), "label:KORVE file:README.TXT file:DATA.BIN ");
    });
    // The byte count in the message includes the reply: three stray bytes before a good reply make
    // 6, a bare refusal 3.
    const struct {
        std::string answer;
        const char* message;
    } bad[] = {
        {"41 42 43 0B 01 0A", "DIR: Command ERROR (6 bytes, not whole entries and a good reply)"},
        {Reply(0x0B, false), "DIR: Command ERROR (3 bytes, not whole entries and a good reply)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.answer);
        AgainstScript({{DirFrame, c.answer}}, [&](ExchangePlayer&) {
            std::vector<std::uint8_t> entries;
            const Failure failure = ReadListing(entries);
            EXPECT_EQ(failure.kind, FailureKind::Device);
            EXPECT_EQ(failure.message, c.message);
            EXPECT_TRUE(entries.empty());
        });
    }
}

// The name matches without regard to case, and label entries or long-name parts never count as the
// file. Attribute 0x30 decodes as a file elsewhere, but here its directory bit is enough to refuse
// it as a directory.
TEST(Listing, TheListedSizeOfAFile) {
    // Adds a good reply whatever the entries are, so the cut entry below fails for its length
    // alone: 30 + 3 = 33 bytes.
    const auto answer = [](const std::string& entries) {
        return SpacedHex(entries) + " " + Reply(0x0B);
    };
    const std::string readme = Entry("README  TXT", 0x20, 0, 0, 9);
    const struct {
        const char* what;
        std::string name;
        std::string answer;
        std::uint64_t size; // on success
        const char* message;
    } cases[] = {
        {"listed", "DATA.BIN", Listing(70000), 70000, ""},
        {"named in lower case", "data.bin", Listing(4294967295u), 4294967295u, ""},
        {"a directory", "SUB", answer(readme + Entry("SUB        ", 0x10, 0, 0, 0)), 0,
         "SUB is a directory, not a file"},
        {"a directory with its archive bit", "SUB", answer(Entry("SUB        ", 0x30, 0, 0, 7)), 0,
         "SUB is a directory, not a file"},
        {"only a label of that name", "DATA.BIN", answer(Entry("DATA    BIN", 0x08, 0, 0, 5)), 0,
         "DIR: no file DATA.BIN in the device's listing"},
        {"only an entry with the label bit", "DATA.BIN",
         answer(Entry("DATA    BIN", 0x18, 0, 0, 5)), 0,
         "DIR: no file DATA.BIN in the device's listing"},
        {"only a long name's part", "DATA.BIN", answer(Entry("DATA    BIN", 0x0F, 0, 0, 5)), 0,
         "DIR: no file DATA.BIN in the device's listing"},
        {"a deleted entry",
         "\xE5"
         "ATA.BIN",
         answer(Entry("\xE5"
                      "ATA    BIN",
                      0x20, 0, 0, 5)),
         0,
         "DIR: no file \xE5"
         "ATA.BIN in the device's listing"},
        {"not listed", "OTHER.BIN", Listing(5), 0,
         "DIR: no file OTHER.BIN in the device's listing"},
        {"no listing", "DATA.BIN", answer(readme.substr(0, 30)), 0,
         "DIR: Command ERROR (33 bytes, not whole entries and a good reply)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgainstScript({{DirFrame, c.answer}}, [&](ExchangePlayer&) {
            std::uint64_t size = 0;
            const Failure failure = ListedFileSize(c.name, size);
            EXPECT_EQ(failure.message, c.message);
            // The message is empty in the success rows, so its first character decides which kind
            // is expected.
            EXPECT_EQ(failure.kind, *c.message ? FailureKind::Device : FailureKind::None);
            EXPECT_EQ(size, c.size);
        });
    }
}

} // namespace
