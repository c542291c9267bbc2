// The simulated Tolvane through its wire: the slave opened as the console
// opens it, hand-built frames, exact answers.
#include "Simulator.h"
#include "Wire.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using tolvane::sim::Options;
using tolvane::sim::Simulator;

namespace {

// The command codes, each the first byte of a request and of the reply to it. 0x30, which the
// tests send as an unknown command, must stay out of this list.
constexpr std::uint8_t kFormat = 0x01, kOpen = 0x02, kClose = 0x03, kCreateDir = 0x04,
                       kChangeDir = 0x05, kRead = 0x06, kWrite = 0x07, kSeek = 0x08, kRename = 0x09,
                       kRemove = 0x0A, kDir = 0x0B, kTell = 0x0C, kMount = 0x41, kUnmount = 0x42,
                       kCardStatus = 0x43, kDisplayInit = 0x61, kDisplayClear = 0x62,
                       kDisplayWrite = 0x64, kDisplayPower = 0x65, kSetBaud = 0xA1, kPing = 0xA2,
                       kPortDirection = 0xC1, kPortPullup = 0xC2, kPortRead = 0xC3,
                       kPortWrite = 0xC4, kFirmware = 0xFF;

// Midnight on 1 January 1980, the earliest date a FAT entry can hold, for requests whose stamp
// does not matter to the test.
const Bytes kEpoch = StampField(0, 0, 0, 1, 1, 1980);

// Options with some members changed: With([](Options& o) { o.writeProtected = true; }).
template <typename F> Options With(F change) {
    Options o;
    change(o);
    return o;
}

// A started simulator and the console's end of its line.
struct Rig {
    // The wire is opened only after a good start, since the slave's path exists from then on.
    // After a failed start it stays null, so a test must assert `started` before it sends
    // anything.
    explicit Rig(Options options = {}) : sim(options) {
        started = sim.start();
        if (started) {
            wire = std::make_unique<Wire>(sim.path());
        }
    }
    // Sends one frame and returns the bytes that came back, so a test reads as rig(request)
    // against the expected answer. Needs an open wire.
    Bytes operator()(const Bytes& frame) { return wire->exchange(frame); }

    // Declared before the wire, so it is destroyed after it: the console's end closes first, while
    // the simulator still runs.
    Simulator sim;
    bool started = false;
    std::unique_ptr<Wire> wire;
};

// Mode 1 opens for reading; mode 2 opens for writing and creates the file or truncates it. The
// caller picks the handle, and later requests name the file by it. Names are 11 characters without
// a dot, 8 for the name and 3 for the extension, padded with spaces: "README  TXT".
Bytes Open(std::uint8_t handle, std::string_view name, std::uint8_t mode,
           const Bytes& stamp = kEpoch) {
    return Frame(kOpen, {Bytes{handle}, Name(name), Bytes{mode}, stamp});
}
// Asks for size x count bytes: Read(3, 4, 2) asks for 8. The answer is the data followed by the
// reply, and the data may be shorter at the end of the file.
Bytes Read(std::uint8_t handle, std::uint16_t size, std::uint16_t count = 1) {
    return Frame(kRead, {Bytes{handle}, Le16(size), Le16(count)});
}
// Sends the data as one item of its full size, because the parser refuses a WRITE whose data is
// not size x count. The size must fit in 16 bits.
Bytes Write(std::uint8_t handle, const Bytes& data) {
    return Frame(kWrite,
                 {Bytes{handle}, Le16(static_cast<std::uint16_t>(data.size())), Le16(1), data});
}
// Mode 0 counts from the start of the file, mode 1 from the current position. A negative position
// goes out as its two's complement: -4 is 0xFFFFFFFC, sent as FC FF FF FF.
Bytes Seek(std::uint8_t handle, std::int32_t position, std::uint16_t mode = 0) {
    return Frame(kSeek, {Bytes{handle}, Le32(static_cast<std::uint32_t>(position)), Le16(mode)});
}
Bytes Tell(std::uint8_t handle) {
    return Frame(kTell, {Bytes{handle}});
}
// The stamp sent here becomes the file's time of last write, while the one given to OPEN becomes
// its creation time.
Bytes Close(std::uint8_t handle, const Bytes& stamp = kEpoch) {
    return Frame(kClose, {Bytes{handle}, stamp});
}
Bytes ChangeDir(std::string_view eleven) {
    return Frame(kChangeDir, {Name(eleven)});
}
// FORMAT as the console sends it: length word 8, then all 11 label bytes.
Bytes Format(std::string_view eleven) {
    // 5 header bytes, 11 label bytes and the check byte make 17. The length word of the whole
    // frame counts all 17; only the field's own length says 8.
    return Sealed(Concat({{kFormat, 0, 0, 8, 0}, Name(eleven)}));
}

// One 32-byte FAT directory entry, with its multi-byte numbers low byte first. The raw bytes are
// kept as well, because a long-name entry uses the same space in another way and the fields here
// mean nothing for it.
struct DirEntry {
    std::string name; // 11 bytes as listed
    // The FAT attribute bits: 0x08 is a volume label, 0x10 a directory, 0x20 the archive bit of a
    // file, and 0x0F together marks a part of a long name.
    std::uint8_t attr;
    std::uint16_t ctime, cdate, wtime, wdate;
    std::uint32_t size;
    Bytes raw;
};

// The entries of a DIR answer; the answer must end in DIR's success reply.
std::vector<DirEntry> Entries(const Bytes& answer) {
    EXPECT_GE(answer.size(), 3u);
    // The listing has no count of its own; its length gives it. An answer of 99 bytes is 3 entries
    // and the 3-byte reply.
    EXPECT_EQ((answer.size() - 3) % 32, 0u) << "whole 32-byte entries";
    EXPECT_EQ(Bytes(answer.end() - 3, answer.end()), Ok(kDir));
    std::vector<DirEntry> out;
    // The 3 in the condition keeps the reply from being read as an entry. With 67 bytes the loop
    // runs at 0 and 32 and stops at 64, which makes two entries.
    for (std::size_t at = 0; at + 32 + 3 <= answer.size(); at += 32) {
        const std::span<const std::uint8_t> e(answer.data() + at, 32);
        out.push_back({std::string(e.begin(), e.begin() + 11), e[11], ReadLe16(e, 14),
                       ReadLe16(e, 16), ReadLe16(e, 22), ReadLe16(e, 24), ReadLe32(e, 28),
                       Bytes(e.begin(), e.end())});
    }
    return out;
}

// Leaves out the long-name parts by their attribute 0x0F. A volume label has 0x08 and stays in, so
// the root's list begins with it.
std::vector<std::string> ShortNames(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (e.attr != 0x0F) {
            names.push_back(e.name);
        }
    }
    return names;
}

// Packs a date as FAT does: years since 1980 in the top 7 bits, then 4 bits of month and 5 of day.
// 15 March 2006 is (26 << 9) | (3 << 5) | 15 = 0x346F. A year before 1980 cannot be expressed.
std::uint16_t FatDate(unsigned year, unsigned month, unsigned day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// 5 bits of hours, 6 of minutes and 5 of seconds in steps of two, so an odd second is rounded
// down: 14:07:09 is (14 << 11) | (7 << 5) | 4 = 0x70E4, which reads back as 14:07:08.
std::uint16_t FatTime(unsigned h, unsigned m, unsigned s) {
    return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2));
}

TEST(Simulator, PingAndUnknownCommand) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    // A reply is the command, 1 for success or 0 for failure, and the XOR of the two: 0xA2 ^ 0x01
    // = 0xA3. The unknown command is answered with a failure as well, and it counts as a handled
    // request.
    EXPECT_EQ(Hex(rig(Bytes{0xA2, 0x04, 0x00, 0xA6})), "A2 01 A3");
    EXPECT_EQ(Hex(rig(Frame(0x30))), "30 00 30");
    EXPECT_EQ(rig.sim.requestsHandled(), 2u);
}

TEST(Simulator, MalformedFramesGetAFailureReplyAndTheLineRecovers) {
    struct Case {
        const char* what;
        Bytes frame;
        Bytes reply;
    };
    // Each row breaks a different rule, and the reply must still carry the command byte of the
    // broken frame. In the row with a good PING behind an impossible length, exactly one failure
    // is expected: the PING is dropped with the rest. The last row gets its failure once the line
    // has gone quiet.
    const std::vector<Case> cases = {
        {"bad check byte", {0xA2, 0x04, 0x00, 0x00}, Fail(kPing)},
        {"fields that do not add up", Sealed({kTell, 0, 0, 0x02, 0x00, 0x01}), Fail(kTell)},
        {"OPEN with a field too short",
         Frame(kOpen, {Bytes{0}, Text("README TXT"), Bytes{1}, kEpoch}), Fail(kOpen)},
        {"impossible length, with a good frame behind it",
         Concat({{0xA2, 0x02, 0x00}, Frame(kPing)}), Fail(kPing)},
        {"frame that never completes", {kTell, 0x07, 0x00, 0x01}, Fail(kTell)},
    };
    Rig rig;
    ASSERT_TRUE(rig.started);
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(rig(c.frame)), Hex(c.reply)) << c.what;
        // A good PING after each row shows that no bytes of the broken frame were left over to
        // spoil the next one.
        EXPECT_EQ(Hex(rig(Frame(kPing))), Hex(Ok(kPing))) << "after " << c.what;
    }
}

TEST(Simulator, TalksOnlyAtItsOwnRate) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    EXPECT_EQ(rig.sim.baud(), 9600u);

    rig.wire->setSpeed(B115200);
    rig.wire->send(Frame(kPing));
    EXPECT_EQ(Hex(rig.wire->receive(300ms)), "") << "noise at the wrong rate";
    // Back to the device's rate, or the requests below would not be heard either.
    rig.wire->setSpeed(B9600);

    // A refused rate must leave the line as it was. The word 96 is refused; 0x0480 below, which is
    // 1152, is taken and brings 115200.
    EXPECT_EQ(Hex(rig(Frame(kSetBaud, {Le16(96)}))), Hex(Fail(kSetBaud)));
    EXPECT_EQ(rig.sim.baud(), 9600u);

    // The reply still comes at 9600, so the console must read it first and change its own speed
    // afterwards. The other way round it would lose the answer.
    EXPECT_EQ(Hex(rig(Bytes{0xA1, 0x08, 0x00, 0x02, 0x00, 0x80, 0x04, 0x2F})), Hex(Ok(kSetBaud)))
        << "answered at the old rate";
    EXPECT_EQ(rig.sim.baud(), 115200u);
    rig.wire->send(Frame(kPing));
    EXPECT_EQ(Hex(rig.wire->receive(300ms)), "") << "the console still at 9600";
    rig.wire->setSpeed(B115200);
    EXPECT_EQ(Hex(rig(Frame(kPing))), Hex(Ok(kPing)));

    // The console closes and reopens its port: the device holds the slave open
    // and keeps serving.
    rig.wire.reset();
    // Opened at 115200 from the start: the rate belongs to the device and outlasts the console's
    // close.
    rig.wire = std::make_unique<Wire>(rig.sim.path(), B115200);
    EXPECT_EQ(Hex(rig(Frame(kPing))), Hex(Ok(kPing)));
}

TEST(Simulator, UnmountedCardRefusesCardCommands) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    EXPECT_FALSE(rig.sim.mounted());
    // The status byte comes ahead of the reply. Through these tests it is built from 0x01 for a
    // card inserted, 0x02 for write-protected and 0x04 for mounted, so an inserted but unmounted
    // card gives 0x01 and a mounted one 0x05.
    EXPECT_EQ(Hex(rig(Frame(kCardStatus))), Hex(Concat({{0x01}, Ok(kCardStatus)})));
    // The handles and names need not be valid otherwise, since the missing mount alone decides.
    // FORMAT is not in the list because it works on an unmounted card.
    const std::vector<Bytes> refused = {
        Open(0, "README  TXT", 1),
        Close(0),
        Frame(kCreateDir, {Name("NEW        "), kEpoch}),
        ChangeDir("SUB        "),
        Read(0, 16),
        Write(0, Text("x")),
        Seek(0, 0),
        Tell(0),
        Frame(kRename, {Name("README  TXT"), Name("X          "), kEpoch}),
        Frame(kRemove, {Name("README  TXT")}),
        Frame(kDir),
        Frame(kUnmount)};
    for (const auto& frame : refused) {
        // The first byte of a frame is its command, which gives the expected failure without a
        // second table.
        EXPECT_EQ(Hex(rig(frame)), Hex(Fail(frame[0]))) << Hex(frame);
    }
    // fileContents looks at the card past the mount state, so it can show that the refused REMOVE
    // left the file alone.
    EXPECT_TRUE(rig.sim.fileContents("/README.TXT"));

    EXPECT_EQ(Hex(rig(Frame(kMount))), Hex(Ok(kMount)));
    EXPECT_TRUE(rig.sim.mounted());
    EXPECT_EQ(Hex(rig(Frame(kCardStatus))), Hex(Concat({{0x05}, Ok(kCardStatus)})));
    EXPECT_EQ(Hex(rig(Frame(kUnmount))), Hex(Ok(kUnmount)));
    EXPECT_EQ(Hex(rig(Frame(kCardStatus))), Hex(Concat({{0x01}, Ok(kCardStatus)})));
}

TEST(Simulator, NoCardCannotBeMountedOrFormatted) {
    Rig rig(With([](Options& o) { o.cardInserted = false; }));
    ASSERT_TRUE(rig.started);
    EXPECT_EQ(Hex(rig(Frame(kMount))), Hex(Fail(kMount)));
    EXPECT_EQ(Hex(rig(Format("KORVE      "))), Hex(Fail(kFormat)));
    // No bit is set without a card, and the failed MOUNT must not have left the mounted one
    // behind.
    EXPECT_EQ(Hex(rig(Frame(kCardStatus))), Hex(Concat({{0x00}, Ok(kCardStatus)})));
}

TEST(Simulator, WriteProtectedCardRefusesWrites) {
    Rig rig(With([](Options& o) { o.writeProtected = true; }));
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(Hex(rig(Frame(kMount))), Hex(Ok(kMount)));
    // Inserted, write-protected and mounted: 0x01 + 0x02 + 0x04 = 0x07. Protection does not stand
    // in the way of mounting.
    EXPECT_EQ(Hex(rig(Frame(kCardStatus))), Hex(Concat({{0x07}, Ok(kCardStatus)})));
    // Taken before the refused requests, as one of them opens README.TXT in mode 2, which would
    // truncate it on a writable card.
    const auto readmeBefore = rig.sim.fileContents("/README.TXT");
    const std::vector<Bytes> refused = {
        Open(1, "NEW     TXT", 2),
        Open(1, "README  TXT", 2),
        Frame(kCreateDir, {Name("NEWDIR     "), kEpoch}),
        Frame(kRename, {Name("README  TXT"), Name("OTHER   TXT"), kEpoch}),
        Frame(kRemove, {Name("EMPTY   TXT")}),
        Format("WIPED      ")};
    for (const auto& frame : refused) {
        EXPECT_EQ(Hex(rig(frame)), Hex(Fail(frame[0]))) << Hex(frame);
    }
    // Reading still works; writing through a read handle does not.
    ASSERT_EQ(Hex(rig(Open(0, "README  TXT", 1))), Hex(Ok(kOpen)));
    EXPECT_EQ(Hex(rig(Write(0, Text("x")))), Hex(Fail(kWrite)));
    // The failure replies alone would not show that the card is unchanged, so its contents are
    // checked: nothing truncated, made or removed.
    EXPECT_EQ(rig.sim.fileContents("/README.TXT"), readmeBefore);
    EXPECT_FALSE(rig.sim.fileContents("/NEW.TXT"));
    EXPECT_TRUE(rig.sim.fileContents("/EMPTY.TXT"));
    EXPECT_FALSE(rig.sim.entry("/NEWDIR"));
}

TEST(Simulator, DirOfTheDemoRootIsFatEntries) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(Hex(rig(Frame(kMount))), Hex(Ok(kMount)));
    const auto entries = Entries(rig(Frame(kDir)));
    ASSERT_GE(entries.size(), 6u);

    // The volume label is an ordinary entry of the root and comes first.
    EXPECT_EQ(entries[0].name, "KORVE      ");
    EXPECT_EQ(entries[0].attr, 0x08);
    const auto names = ShortNames(entries);
    EXPECT_EQ(names, (std::vector<std::string>{"KORVE      ", "README  TXT", "DATA    BIN",
                                               "EMPTY   TXT", "MEASUR~1TXT", "SUB        "}));

    // Long-name parts come just ahead of their short entry, last part first,
    // each with the short name's checksum.
    std::size_t shortAt = 0;
    while (entries[shortAt].name != "MEASUR~1TXT") {
        ++shortAt;
    }
    ASSERT_GE(shortAt, 2u);
    std::uint8_t sum = 0;
    // The FAT checksum over the 11 bytes of the short name, spaces included: rotate the sum right
    // by one bit, then add the next byte, keeping 8 bits. 'M' gives 0x4D; for 'E' that rotates to
    // 0xA6 and adding 0x45 gives 0xEB. It ties the long-name parts to their short entry.
    for (char c : entries[shortAt].name) {
        sum =
            static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<std::uint8_t>(c));
    }
    std::u16string longName;
    std::size_t parts = 0;
    // Walks backwards from the short entry, so part 1 comes first and the text can simply be
    // appended. The test uses i before it is lowered, so the body starts at the entry just ahead
    // of the short one and never goes below 0.
    for (std::size_t i = shortAt; i-- > 0 && entries[i].attr == 0x0F;) {
        const Bytes& e = entries[i].raw;
        // The low six bits hold the part's number, counted from 1; 0x40 is a flag on the final
        // part and must be masked off.
        EXPECT_EQ(e[0] & 0x3F, parts + 1) << "part order";
        EXPECT_EQ(e[13], sum);
        // A part holds 13 UTF-16 units in three groups of 5, 6 and 2, with other fields of the
        // entry between them.
        for (std::size_t off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
            const char16_t c = static_cast<char16_t>(ReadLe16(e, off));
            // A name that does not fill its last part ends with a 0 and is padded with 0xFFFF.
            // This name has 24 characters: 13 in the first part and 11 in the second, which leaves
            // one 0 and one 0xFFFF to skip.
            if (c != 0 && c != 0xFFFF) {
                longName += c;
            }
        }
        ++parts;
        // The final part ends the name. Without this stop, parts of another long name listed just
        // before it would be added.
        if ((e[0] & 0x40) != 0) {
            break;
        }
    }
    EXPECT_EQ(parts, 2u);
    EXPECT_EQ(longName, u"Measurement log 2006.txt");

    for (const auto& e : entries) {
        if (e.name == "README  TXT") {
            EXPECT_EQ(e.attr, 0x20);
            EXPECT_EQ(e.size, rig.sim.fileContents("/README.TXT")->size());
            EXPECT_GT(e.size, 100u);
            // The top 7 bits of the date are the years since 1980, so 26 is expected.
            EXPECT_EQ(e.wdate >> 9, 2006 - 1980) << "a plausible stamp";
        }
        if (e.name == "DATA    BIN") {
            EXPECT_EQ(e.size, 2500u);
        }
        if (e.name == "EMPTY   TXT") {
            EXPECT_EQ(e.size, 0u);
        }
        if (e.name == "SUB        ") {
            EXPECT_EQ(e.attr, 0x10);
        }
    }
}

TEST(Simulator, FileWrittenClosedReopenedAndReadBack) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(Hex(rig(Frame(kMount))), Hex(Ok(kMount)));

    Bytes contents(612);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // A running pattern makes misplaced or repeated bytes show. It wraps at 256: index 37
        // gives 262 and is stored as 6.
        contents[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // Two clearly different stamps, so that a mix-up of creation and write time shows in the
    // directory entry.
    const Bytes created = StampField(9, 7, 14, 15, 3, 2006);
    const Bytes closed = StampField(31, 59, 23, 31, 12, 2024);
    ASSERT_EQ(Hex(rig(Open(2, "LOG     BIN", 2, created))), Hex(Ok(kOpen)));
    EXPECT_EQ(Hex(rig(Open(2, "OTHER   BIN", 2))), Hex(Fail(kOpen))) << "handle in use";
    // The 612 bytes go out as 512 and 100, so the second WRITE must continue where the first one
    // ended. TELL then gives 612, sent as 64 02 00 00.
    EXPECT_EQ(Hex(rig(Write(2, Bytes(contents.begin(), contents.begin() + 512)))), Hex(Ok(kWrite)));
    EXPECT_EQ(Hex(rig(Write(2, Bytes(contents.begin() + 512, contents.end())))), Hex(Ok(kWrite)));
    EXPECT_EQ(Hex(rig(Tell(2))), Hex(Concat({Le32(612), Ok(kTell)})));
    ASSERT_EQ(Hex(rig(Close(2, closed))), Hex(Ok(kClose)));
    EXPECT_EQ(Hex(rig(Tell(2))), Hex(Fail(kTell))) << "closed handle";
    // Compared on the card itself first, so a fault in writing is told apart from one in reading
    // back.
    EXPECT_EQ(rig.sim.fileContents("/LOG.BIN"), contents);

    ASSERT_EQ(Hex(rig(Open(3, "log     bin", 1))), Hex(Ok(kOpen))) << "names ignore case";
    EXPECT_EQ(rig(Read(3, 512)),
              Concat({Bytes(contents.begin(), contents.begin() + 512), Ok(kRead)}));
    EXPECT_EQ(rig(Read(3, 512)), Concat({Bytes(contents.begin() + 512, contents.end()), Ok(kRead)}))
        << "fewer at the end of the file";
    // Reading at the end of the file is a success without data, not a failure. That is how a
    // reader learns that it is done.
    EXPECT_EQ(Hex(rig(Read(3, 512))), Hex(Ok(kRead))) << "nothing left";
    ASSERT_EQ(Hex(rig(Seek(3, 600))), Hex(Ok(kSeek)));
    // Two items of 4 bytes from 600 move the position to 608. The SEEK by -4 from there then gives
    // the 604 that TELL reports.
    EXPECT_EQ(rig(Read(3, 4, 2)),
              Concat({Bytes(contents.begin() + 600, contents.begin() + 608), Ok(kRead)}));
    EXPECT_EQ(Hex(rig(Seek(3, -4, 1))), Hex(Ok(kSeek))) << "mode 1: from the position";
    EXPECT_EQ(Hex(rig(Tell(3))), Hex(Concat({Le32(604), Ok(kTell)})));
    // A position before the start of the file is refused.
    EXPECT_EQ(Hex(rig(Seek(3, -1, 0))), Hex(Fail(kSeek)));
    EXPECT_EQ(Hex(rig(Write(3, Text("x")))), Hex(Fail(kWrite))) << "opened for reading";
    ASSERT_EQ(Hex(rig(Close(3))), Hex(Ok(kClose)));

    // The stamps that were sent are the entry's FAT words.
    const auto entries = Entries(rig(Frame(kDir)));
    ASSERT_EQ(ShortNames(entries).back(), "LOG     BIN");
    const DirEntry& e = entries.back();
    EXPECT_EQ(e.size, 612u);
    EXPECT_EQ(e.cdate, FatDate(2006, 3, 15));
    EXPECT_EQ(e.ctime, FatTime(14, 7, 9));
    EXPECT_EQ(e.wdate, FatDate(2024, 12, 31));
    // Both sides drop the odd second: 31 is stored as 15, which stands for 30 seconds.
    EXPECT_EQ(e.wtime, FatTime(23, 59, 31));

    // Mode 2 on an existing file truncates it.
    ASSERT_EQ(Hex(rig(Open(0, "LOG     BIN", 2))), Hex(Ok(kOpen)));
    ASSERT_EQ(Hex(rig(Close(0))), Hex(Ok(kClose)));
    // An empty value, not an absent one: the file must still exist with nothing in it.
    EXPECT_EQ(rig.sim.fileContents("/LOG.BIN"), Bytes{});
}

TEST(Simulator, DirectoriesCreatedEnteredLeftRenamedRemoved) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(Hex(rig(Frame(kMount))), Hex(Ok(kMount)));

    EXPECT_EQ(Hex(rig(ChangeDir("..         "))), Hex(Fail(kChangeDir))) << "no parent of the root";
    EXPECT_EQ(Hex(rig(ChangeDir("README  TXT"))), Hex(Fail(kChangeDir))) << "a file";
    ASSERT_EQ(Hex(rig(ChangeDir("sub        "))), Hex(Ok(kChangeDir))) << "raw lower case";
    ASSERT_EQ(Hex(rig(ChangeDir("DEEPER     "))), Hex(Ok(kChangeDir)));
    // The path shows the names as the card holds them, although "sub" was sent in lower case.
    EXPECT_EQ(rig.sim.currentDirectory(), "/SUB/DEEPER");
    // A directory below the root begins with the entries "." and "..", while the root begins with
    // its label.
    EXPECT_EQ(ShortNames(Entries(rig(Frame(kDir)))),
              (std::vector<std::string>{".          ", "..         ", "LEAF    TXT"}));
    ASSERT_EQ(Hex(rig(ChangeDir("..         "))), Hex(Ok(kChangeDir)));
    EXPECT_EQ(rig.sim.currentDirectory(), "/SUB");
    EXPECT_EQ(Hex(rig(ChangeDir(".          "))), Hex(Ok(kChangeDir)));
    EXPECT_EQ(rig.sim.currentDirectory(), "/SUB");
    ASSERT_EQ(Hex(rig(ChangeDir("..         "))), Hex(Ok(kChangeDir)));
    EXPECT_EQ(rig.sim.currentDirectory(), "/");

    // 5 June 2023, 10:30:20. CREATE DIR's stamp also goes into the new directory's own "." entry,
    // checked below.
    const Bytes made = StampField(20, 30, 10, 5, 6, 2023);
    ASSERT_EQ(Hex(rig(Frame(kCreateDir, {Name("LOGS       "), made}))), Hex(Ok(kCreateDir)));
    EXPECT_EQ(Hex(rig(Frame(kCreateDir, {Name("LOGS       "), made}))), Hex(Fail(kCreateDir)))
        << "exists";
    EXPECT_EQ(Hex(rig(Frame(kCreateDir, {Name("..         "), made}))), Hex(Fail(kCreateDir)))
        << "a dot name";
    ASSERT_EQ(Hex(rig(ChangeDir("LOGS       "))), Hex(Ok(kChangeDir)));
    const auto inside = Entries(rig(Frame(kDir)));
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].name, ".          ");
    EXPECT_EQ(inside[1].name, "..         ");
    EXPECT_EQ(inside[0].attr, 0x10);
    EXPECT_EQ(inside[0].cdate, FatDate(2023, 6, 5));
    // Puts a file into the directory, so that the REMOVE further down has a reason to fail. Names
    // in requests carry no path, so the test must enter the directory for this and leave it again
    // before it renames or removes it.
    ASSERT_EQ(Hex(rig(Open(0, "A       TXT", 2))), Hex(Ok(kOpen)));
    ASSERT_EQ(Hex(rig(Close(0))), Hex(Ok(kClose)));
    ASSERT_EQ(Hex(rig(ChangeDir("..         "))), Hex(Ok(kChangeDir)));

    EXPECT_EQ(Hex(rig(Frame(kRemove, {Name("LOGS       ")}))), Hex(Fail(kRemove))) << "not empty";
    const Bytes renamed = StampField(0, 0, 12, 1, 2, 2024);
    ASSERT_EQ(Hex(rig(Frame(kRename, {Name("LOGS       "), Name("OLDLOGS    "), renamed}))),
              Hex(Ok(kRename)));
    EXPECT_EQ(Hex(rig(Frame(kRename, {Name("OLDLOGS    "), Name("README  TXT"), renamed}))),
              Hex(Fail(kRename)))
        << "the new name exists";
    EXPECT_FALSE(rig.sim.entry("/LOGS"));
    ASSERT_TRUE(rig.sim.entry("/OLDLOGS"));
    // The stamp sent with RENAME becomes the entry's time of last write.
    EXPECT_EQ(rig.sim.entry("/OLDLOGS")->written.date, FatDate(2024, 2, 1));
    // The contents move with the directory's new name.
    EXPECT_TRUE(rig.sim.fileContents("/OLDLOGS/A.TXT"));

    // Emptied first: the same REMOVE that failed above succeeds once the file inside is gone.
    ASSERT_EQ(Hex(rig(ChangeDir("OLDLOGS    "))), Hex(Ok(kChangeDir)));
    ASSERT_EQ(Hex(rig(Frame(kRemove, {Name("A       TXT")}))), Hex(Ok(kRemove)));
    ASSERT_EQ(Hex(rig(ChangeDir("..         "))), Hex(Ok(kChangeDir)));
    ASSERT_EQ(Hex(rig(Frame(kRemove, {Name("OLDLOGS    ")}))), Hex(Ok(kRemove)));
    EXPECT_FALSE(rig.sim.entry("/OLDLOGS"));
}

TEST(Simulator, FormatReadsAllElevenLabelBytes) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(Hex(rig(Frame(kMount))), Hex(Ok(kMount)));
    // FORMAT must be seen to reset more than the files, so the test first leaves the root and
    // keeps a file open.
    ASSERT_EQ(Hex(rig(ChangeDir("SUB        "))), Hex(Ok(kChangeDir)));
    ASSERT_EQ(Hex(rig(Open(1, "NOTES   TXT", 1))), Hex(Ok(kOpen)));

    const Bytes format = Format("TESTLABEL  ");
    ASSERT_EQ(format.size(), 17u);
    EXPECT_EQ(Hex(rig(format)), Hex(Ok(kFormat)));
    EXPECT_EQ(rig.sim.currentDirectory(), "/");
    EXPECT_EQ(Hex(rig(Tell(1))), Hex(Fail(kTell))) << "handles closed";
    EXPECT_FALSE(rig.sim.fileContents("/README.TXT"));
    // The DIR succeeds without a new MOUNT, so formatting a mounted card leaves it mounted. The
    // label is then the sole entry.
    const auto entries = Entries(rig(Frame(kDir)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "TESTLABEL  ") << "the bytes past the length word's 8 count";
    EXPECT_EQ(entries[0].attr, 0x08);

    // Unmounted, FORMAT still works on the inserted card and leaves it unmounted.
    ASSERT_EQ(Hex(rig(Frame(kUnmount))), Hex(Ok(kUnmount)));
    EXPECT_EQ(Hex(rig(Format("KORVE      "))), Hex(Ok(kFormat)));
    EXPECT_FALSE(rig.sim.mounted());
}

TEST(Simulator, PortInputsFollowDirectionPullupsAndOutputs) {
    Rig rig(With([](Options& o) { o.externalInputs = 0xA5A5; }));
    ASSERT_TRUE(rig.started);
    EXPECT_EQ(Hex(rig(Frame(kPortRead))), Hex(Concat({Le16(0xA5A5), Ok(kPortRead)})));

    // A set bit in the direction word makes the pin an output, so the low byte drives and the high
    // byte listens. The high 0x0F of the written word and the low 0x03 of the pull-ups therefore
    // must not show in the result.
    ASSERT_EQ(Hex(rig(Frame(kPortDirection, {Le16(0x00FF)}))), Hex(Ok(kPortDirection)));
    ASSERT_EQ(Hex(rig(Frame(kPortWrite, {Le16(0x0F0F)}))), Hex(Ok(kPortWrite)));
    ASSERT_EQ(Hex(rig(Frame(kPortPullup, {Le16(0x3003)}))), Hex(Ok(kPortPullup)));
    // Low byte outputs: 0x0F. High byte inputs: pulled up 0x30, else external 0xA5 & ~0x30.
    const std::uint16_t expected = 0x0F | (0x30 << 8) | ((0xA5 & ~0x30) << 8);
    EXPECT_EQ(Hex(rig(Frame(kPortRead))), Hex(Concat({Le16(expected), Ok(kPortRead)})));
    EXPECT_EQ(rig.sim.portInputs(), expected);
}

TEST(Simulator, DisplayShowsTwoLinesOfSixteen) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(Hex(rig(Frame(kDisplayInit))), Hex(Ok(kDisplayInit)));
    ASSERT_EQ(Hex(rig(Frame(kDisplayWrite, {Bytes{0x00}, Bytes{16}, Text("Tolvane Test    ")}))),
              Hex(Ok(kDisplayWrite)));
    ASSERT_EQ(Hex(rig(Frame(kDisplayWrite, {Bytes{0x40}, Bytes{12}, Text("Hello World!")}))),
              Hex(Ok(kDisplayWrite)));
    // The first line starts at address 0x00 and the second at 0x40, so 0x4E is column 14 of the
    // second. The text lands in its last two places and leaves two blanks after the 12 characters
    // written before. 0x30 below belongs to neither line.
    ASSERT_EQ(Hex(rig(Frame(kDisplayWrite, {Bytes{0x4E}, Bytes{2}, Text("<>")}))),
              Hex(Ok(kDisplayWrite)));
    EXPECT_EQ(rig.sim.displayLines(),
              (std::array<std::string, 2>{"Tolvane Test    ", "Hello World!  <>"}));
    EXPECT_EQ(Hex(rig(Frame(kDisplayWrite, {Bytes{0x30}, Bytes{1}, Text("x")}))),
              Hex(Fail(kDisplayWrite)))
        << "no display memory there";

    ASSERT_EQ(Hex(rig(Frame(kDisplayPower, {Bytes{0}}))), Hex(Ok(kDisplayPower)));
    EXPECT_FALSE(rig.sim.displayOn());
    // CLEAR is accepted while the display is off and fills both lines with spaces. INIT then also
    // switches the display on again.
    ASSERT_EQ(Hex(rig(Frame(kDisplayClear))), Hex(Ok(kDisplayClear)));
    EXPECT_EQ(rig.sim.displayLines(),
              (std::array<std::string, 2>{std::string(16, ' '), std::string(16, ' ')}));
    ASSERT_EQ(Hex(rig(Frame(kDisplayInit))), Hex(Ok(kDisplayInit)));
    EXPECT_TRUE(rig.sim.displayOn());
}

TEST(Simulator, FirmwareUsbAndLog) {
    // Declared outside the block, because the simulator writes through a pointer to it and it must
    // outlive the rig.
    std::ostringstream log;
    {
        Rig rig(With([&](Options& o) {
            o.firmware = {2, 0, 7};
            o.log = &log;
        }));
        ASSERT_TRUE(rig.started);
        EXPECT_EQ(Hex(rig(Bytes{0xFF, 0x04, 0x00, 0xFB})), Hex(Concat({{2, 0, 7}, Ok(kFirmware)})));
        // The six USB commands in the order of their codes. Each of the three flags checked below
        // ends up off after the whole run.
        for (std::uint8_t code = 0x21; code <= 0x26; ++code) {
            EXPECT_EQ(Hex(rig(Frame(code))), Hex(Ok(code)));
        }
        EXPECT_FALSE(rig.sim.usb().connected) << "DISCONNECT came after CONNECT";
        EXPECT_FALSE(rig.sim.usb().cardAvailable);
        EXPECT_FALSE(rig.sim.usb().writeEnabled);
        EXPECT_EQ(Hex(rig(Frame(kDisplayWrite, {Bytes{0}, Bytes{2}, Text("Hi")}))),
                  Hex(Ok(kDisplayWrite)));
        // Stopped before the log is read, so nothing is being written to the stream any more.
        rig.sim.stop();
    }
    const std::string text = log.str();
    EXPECT_NE(text.find("FIRMWARE VERSION -> ok, 2.0.7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("USB CONNECT -> ok"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Hi              \""), std::string::npos) << "display lines logged";
    // One line for each request: the firmware version, six USB commands and one display write. The
    // display's contents do not add a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
}

TEST(Simulator, LinkPointsAtTheSlaveUntilStop) {
    // The process number in the name keeps test programs running at the same time from taking each
    // other's link.
    const std::string link =
        (std::filesystem::temp_directory_path() / ("tolvane-sim-link-" + std::to_string(getpid())))
            .string();
    {
        // No stop() is called here: the end of the block destroys the wire and then the simulator,
        // whose destructor has to remove the link.
        Simulator sim(With([&](Options& o) { o.link = link; }));
        ASSERT_TRUE(sim.start());
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.path());
        Wire wire(link);
        ASSERT_TRUE(wire.isOpen());
        EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing)));
    }
    // symlink_status looks at the link itself. A plain exists() follows it and would also say
    // false for a link left behind that leads nowhere.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(SimulatorProgram, PrintsThePathFirstAndStopsOnSigterm) {
    SimProcess program({"--quiet", "--firmware", "3.1.4"});
    const std::string line = program.readLine();
    // rfind with position 0 can match only at the start, so this tests the prefix. The path must
    // be the first line, as a script reads it from there to find the port.
    ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
    {
        // The block closes the wire before the program is told to stop.
        Wire wire(line);
        ASSERT_TRUE(wire.isOpen());
        EXPECT_EQ(Hex(wire.exchange(Frame(kFirmware))), Hex(Concat({{3, 1, 4}, Ok(kFirmware)})));
    }
    EXPECT_EQ(program.stop(), 0);
}

} // namespace
