// The simulator's image card against tools we did not write: images made and
// filled with mkfs.fat and mtools, served by tolvane-sim --image, driven with
// tolvane, then checked with fsck.fat -n and read back with mdir and mtype.
#include "Bytes.h"
#include "Device.h"
#include "FatImage.h"
#include "ImageSupport.h"
#include "Request.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const ImageLayout kLayouts[] = {
    {"fat12", 12, 4096, 4, false},     {"fat16", 16, 16384, 4, false},
    {"fat32", 32, 40000, 1, false},    {"fat16_mbr", 16, 16384, 4, true},
    {"fat32_mbr", 32, 40000, 1, true},
};

std::string Name(const testing::TestParamInfo<ImageLayout>& info) {
    return info.param.name;
}

void ExpectClean(const Image& image) {
    const ProgramResult r = image.fsck();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// "put LOCAL CARD" for each file, as one tolvane script.
std::string PutScript(const Image& image, const std::map<std::string, std::string>& files) {
    std::string script;
    for (const auto& [card, bytes] : files) {
        const std::string local = image.local("up-" + std::to_string(script.size()));
        WriteFile(local, bytes);
        script += "put " + local + " " + card + "\n";
    }
    return script;
}

// "2026-12-26"
std::string UtcDate() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

class ImageCard : public testing::TestWithParam<ImageLayout> {};

// What mcopy and mmd wrote, tolvane lists as mdir does and reads byte-exact.
TEST_P(ImageCard, FilesTheToolsWroteListAsMdirAndReadBackExactly) {
    Image image(GetParam());
    const std::string data = Pattern(70000);
    const std::string notes = Pattern(3000).substr(17);
    image.put("::README.TXT", "hello\r\n");
    image.put("::DATA.BIN", data);
    image.mkdir("::SUB");
    image.put("::SUB/NOTES.TXT", notes);
    image.put("::Measurement log.txt", "t;v\r\n");

    ImageSim sim(image.path());
    ASSERT_EQ(sim.run({"mount"}).status, 0);
    const auto root = sim.ls();
    EXPECT_EQ(Show(root), Show(image.dir("::")));
    EXPECT_EQ(root.count("MEASUR~1.TXT"), 1u) << Show(root);
    EXPECT_TRUE(Contains(sim.run({"ls"}).out, "label  TESTCARD"));

    ASSERT_EQ(sim.run({"get", "DATA.BIN", image.local("data")}).status, 0);
    EXPECT_EQ(ReadFile(image.local("data")), data);
    ASSERT_EQ(sim.run({"get", "SUB/NOTES.TXT", image.local("notes")}).status, 0);
    EXPECT_EQ(ReadFile(image.local("notes")), notes);
    ASSERT_EQ(sim.run({"cd", "SUB"}).status, 0);
    EXPECT_EQ(Show(sim.ls()), Show(image.dir("::SUB")));
}

// What tolvane writes (files over many clusters, a directory that grows past
// its first cluster, a rename and a removal of long-named files) fsck.fat finds
// sound and mdir and mtype read back.
TEST_P(ImageCard, WhatTolvaneWritesFsckFindsSoundAndMtoolsReadsBack) {
    Image image(GetParam());
    image.put("::OLD.TXT", "old\r\n");
    image.put("::Long name one.txt", "one\r\n");
    image.put("::Long name two.txt", "two\r\n");
    const std::string big = Pattern(150000);
    const std::string today = UtcDate();

    ImageSim sim(image.path());
    ASSERT_EQ(sim.run({"mount"}).status, 0);
    std::map<std::string, std::string> files{{"BIG.BIN", big}};
    for (int i = 0; i < 70; ++i) {
        files["LOGS/F" + std::to_string(100 + i) + ".TXT"] = "line " + std::to_string(i) + "\r\n";
    }
    const std::string script = "mkdir LOGS\n" + PutScript(image, files) +
                               "rm OLD.TXT\nrm LONGNA~1.TXT\nmv LONGNA~2.TXT SHORT.TXT\nunmount\n";
    const ProgramResult r = sim.run({"run", "-"}, script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    ExpectClean(image);
    const auto root = image.dir("::");
    EXPECT_EQ(root.count("OLD.TXT") + root.count("LONGNA~1.TXT") + root.count("LONGNA~2.TXT"), 0u)
        << Show(root);
    ASSERT_EQ(root.count("BIG.BIN"), 1u) << Show(root);
    EXPECT_EQ(root.at("BIG.BIN").substr(0, 7), "150000 ");
    // Stamped with the date tolvane sent (its clock, in UTC here).
    EXPECT_TRUE(root.at("BIG.BIN").substr(7, 10) == today ||
                root.at("BIG.BIN").substr(7, 10) == UtcDate())
        << root.at("BIG.BIN");
    EXPECT_EQ(root.count("LOGS"), 1u);
    EXPECT_EQ(image.type("::SHORT.TXT"), "two\r\n");
    EXPECT_EQ(image.type("::BIG.BIN"), big);
    EXPECT_EQ(image.dir("::LOGS").size(), 72u); // "." and ".." and 70 files
    EXPECT_EQ(image.type("::LOGS/F142.TXT"), "line 42\r\n");
}

// FORMAT writes a fresh file system of the image's size and type with the label.
TEST_P(ImageCard, FormatWritesAFreshFileSystemOfTheSameType) {
    Image image(GetParam());
    image.put("::GONE.TXT", "gone\r\n");
    const std::string before = image.bytes();
    const std::size_t typeAt =
        (GetParam().mbr ? 1u << 20 : 0u) + (GetParam().fatBits == 32 ? 82 : 54);

    ImageSim sim(image.path());
    ASSERT_EQ(sim.run({"format", "FRESH", "--yes"}).status, 0);
    ASSERT_EQ(sim.run({"mount"}).status, 0);
    WriteFile(image.local("new"), "new\r\n");
    ASSERT_EQ(sim.run({"put", image.local("new"), "NEW.TXT"}).status, 0);
    ASSERT_EQ(sim.run({"unmount"}).status, 0);

    ExpectClean(image);
    const std::string after = image.bytes();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(typeAt, 8), before.substr(typeAt, 8));
    const ProgramResult dir = Tool("mdir", image.mtools({"::"}));
    EXPECT_TRUE(Contains(dir.out, "is FRESH")) << dir.out;
    EXPECT_EQ(Show(image.dir("::")).find("GONE"), std::string::npos);
    EXPECT_EQ(image.type("::NEW.TXT"), "new\r\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ImageCard, testing::ValuesIn(kLayouts), Name);

// DIR answers the used entries as they stand in the image: the label, the
// long-name parts ahead of their short entry; deleted and free slots skipped.
TEST(ImageCardListing, DirAnswersTheUsedEntriesAsTheyStand) {
    Image image(kLayouts[0]);
    image.put("::A.TXT", "a");
    image.put("::Measurement log 2006.txt", "m");
    image.put("::B.TXT", "b");
    image.del("::A.TXT");
    // The root of this FAT12 image, read from its boot sector.
    const std::string bytes = image.bytes();
    const auto le16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                        static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    const std::size_t rootAt =
        (le16(14) + static_cast<unsigned char>(bytes[16]) * le16(22)) * le16(11);
    std::string expected;
    bool sawDeleted = false, sawLongName = false;
    for (std::size_t at = rootAt; bytes[at] != '\0'; at += 32) {
        sawDeleted = sawDeleted || static_cast<unsigned char>(bytes[at]) == 0xE5;
        if (static_cast<unsigned char>(bytes[at]) != 0xE5) {
            sawLongName = sawLongName || bytes[at + 11] == 0x0F;
            expected += bytes.substr(at, 32);
        }
    }
    ASSERT_TRUE(sawDeleted && sawLongName);

    tolvane::sim::FatImage card(image.path());
    card.mount();
    const auto listing = card.listing(card.root());
    EXPECT_EQ(std::string(listing.begin(), listing.end()), expected);
    EXPECT_EQ(expected.size(), 32u * 5); // label, two long-name parts, MEASUR~1.TXT, B.TXT
}

// A card that fills refuses the WRITE that does not fit; what was on it stays,
// and removing the partial file gives all its room back.
TEST(ImageCardSoundness, AFullCardRefusesTheWriteThatDoesNotFitAndLosesNothing) {
    Image image({"small", 12, 1024, 1, false});
    image.put("::KEEP.TXT", "kept\r\n");
    const auto freeBytes = [&] {
        const std::string dir = Tool("mdir", image.mtools({"::"})).out;
        const std::size_t end = dir.rfind("bytes free");
        return dir.substr(dir.rfind('\n', end) + 1, end - dir.rfind('\n', end));
    };
    const std::string freeBefore = freeBytes();
    const std::string big = Pattern(1100 * 1024);
    WriteFile(image.local("big"), big);

    ImageSim sim(image.path());
    ASSERT_EQ(sim.run({"mount"}).status, 0);
    const ProgramResult put = sim.run({"put", image.local("big"), "BIG.BIN"});
    EXPECT_NE(put.status, 0);
    EXPECT_TRUE(
        CountLines(sim.sim().settledLog(), "WRITE handle 0 512 bytes -> FAILED (card full)") == 1u);
    ASSERT_EQ(sim.run({"unmount"}).status, 0);
    ExpectClean(image);
    EXPECT_EQ(image.type("::KEEP.TXT"), "kept\r\n");
    // put is whole or nothing: its temporary file is gone again, and with it
    // the space it took.
    EXPECT_EQ(freeBytes(), freeBefore);
}

// A file written into fragmented free space spans the holes and reads back whole.
TEST(ImageCardSoundness, AFileAcrossFragmentedFreeSpaceReadsBackWhole) {
    Image image({"fragments", 12, 1536, 1, false});
    for (int i = 1; i <= 8; ++i) {
        image.put("::A" + std::to_string(i) + ".BIN", Pattern(1500 + i));
    }
    for (int i : {2, 4, 6}) {
        image.del("::A" + std::to_string(i) + ".BIN");
    }
    const std::string data = Pattern(20000).substr(3);
    WriteFile(image.local("data"), data);

    ImageSim sim(image.path());
    ASSERT_EQ(sim.run({"mount"}).status, 0);
    ASSERT_EQ(sim.run({"put", image.local("data"), "SPREAD.BIN"}).status, 0);
    ASSERT_EQ(sim.run({"get", "SPREAD.BIN", image.local("back")}).status, 0);
    EXPECT_EQ(ReadFile(image.local("back")), data);
    ASSERT_EQ(sim.run({"unmount"}).status, 0);

    ExpectClean(image);
    EXPECT_EQ(image.type("::SPREAD.BIN"), data);
    EXPECT_EQ(image.type("::A7.BIN"), Pattern(1507));
    // Its chain has four runs: the three holes and the free space after A8.
    const ProgramResult chain = Tool("mshowfat", image.mtools({"::SPREAD.BIN"}));
    EXPECT_EQ(std::count(chain.out.begin(), chain.out.end(), '<'), 4) << chain.out;
}

// A damaged image is refused at MOUNT: no crash, no hang, not a byte written.
TEST(ImageCardSoundness, DamagedImagesAreRefusedAndLeftAsTheyWere) {
    struct Damage {
        const char* name;
        void (*apply)(std::string& bytes, std::size_t fat, std::size_t root, std::size_t data);
        const char* reason;
    };
    // Root entries 0 label, 1 A.BIN, 2 B.BIN, 3 SUB; clusters of 2 KiB from 2.
    const auto cluster = [](const std::string& b, std::size_t entry) {
        return static_cast<unsigned>(static_cast<unsigned char>(b[entry + 26]) |
                                     static_cast<unsigned char>(b[entry + 27]) << 8);
    };
    static const auto kCluster = cluster;
    const Damage damages[] = {
        {"cross-linked",
         [](std::string& b, std::size_t, std::size_t root, std::size_t) {
             b[root + 64 + 26] = b[root + 32 + 26];
             b[root + 64 + 27] = b[root + 32 + 27];
         },
         "cross-linked"},
        {"chain into free space",
         [](std::string& b, std::size_t fat, std::size_t root, std::size_t) {
             const unsigned c = kCluster(b, root + 32);
             b[fat + 2 * c] = 0;
             b[fat + 2 * c + 1] = 0;
         },
         "free space"},
        {"directory loop",
         [](std::string& b, std::size_t, std::size_t root, std::size_t data) {
             // SUB/INNER (SUB's third entry) points back at SUB.
             const unsigned sub = kCluster(b, root + 96);
             const std::size_t inner = data + (sub - 2) * 2048 + 64;
             b[inner + 26] = static_cast<char>(sub);
             b[inner + 27] = static_cast<char>(sub >> 8);
         },
         "cross-linked"},
        {"file longer than its chain",
         [](std::string& b, std::size_t, std::size_t root, std::size_t) { b[root + 32 + 30] = 1; },
         "longer than its cluster chain"},
        {"truncated image file",
         [](std::string& b, std::size_t, std::size_t, std::size_t) { b.resize(b.size() / 2); },
         "shorter than its file system"},
        {"no boot sector",
         [](std::string& b, std::size_t, std::size_t, std::size_t) { b[11] = b[12] = 0; },
         "no FAT partition"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        Image image(kLayouts[1]);
        image.put("::A.BIN", Pattern(5000));
        image.put("::B.BIN", Pattern(5001));
        image.mkdir("::SUB");
        image.mkdir("::SUB/INNER");
        std::string bytes = image.bytes();
        const auto le16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                            static_cast<unsigned char>(bytes[at + 1]) << 8);
        };
        const std::size_t fat = le16(14) * 512;
        const std::size_t root = fat + 2 * le16(22) * 512;
        const std::size_t data = root + le16(17) * 32;
        ASSERT_EQ(bytes.substr(root + 96, 3), "SUB");
        damage.apply(bytes, fat, root, data);
        WriteFile(image.path(), bytes);

        ImageSim sim(image.path());
        EXPECT_NE(sim.run({"mount"}).status, 0);
        EXPECT_NE(sim.run({"ls"}).status, 0);
        EXPECT_EQ(sim.run({"ping"}).status, 0);
        auto log = sim.sim().settledLog();
        // After the PING that found the device's rate.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.front(), "PING -> ok");
        log.erase(log.begin());
        EXPECT_TRUE(Contains(log.front(), "MOUNT -> FAILED")) << log.front();
        EXPECT_TRUE(Contains(log.front(), damage.reason)) << log.front();
        EXPECT_EQ(image.bytes(), bytes);
    }
}

// An image file without write permission is a write-protected card: it is
// read, and nothing is written to it (for root too).
TEST(ImageCardSoundness, AReadOnlyImageIsAWriteProtectedCard) {
    Image image(kLayouts[0]);
    image.put("::README.TXT", "read me\r\n");
    ::chmod(image.path().c_str(), 0444);
    const std::string before = image.bytes();
    WriteFile(image.local("new"), "new");

    ImageSim sim(image.path());
    ASSERT_EQ(sim.run({"mount"}).status, 0);
    EXPECT_TRUE(Contains(sim.run({"status"}).out, "Card is write protect\n"));
    ASSERT_EQ(sim.run({"get", "README.TXT", image.local("back")}).status, 0);
    EXPECT_EQ(ReadFile(image.local("back")), "read me\r\n");
    EXPECT_NE(sim.run({"put", image.local("new"), "NEW.TXT"}).status, 0);
    EXPECT_NE(sim.run({"mkdir", "NEWDIR"}).status, 0);
    EXPECT_NE(sim.run({"rm", "README.TXT"}).status, 0);
    EXPECT_NE(sim.run({"format", "X", "--yes"}).status, 0);
    EXPECT_EQ(sim.run({"unmount"}).status, 0);
    EXPECT_EQ(image.bytes(), before);
}

// --image-size makes a fresh image that fsck.fat finds sound, of the FAT type
// its size calls for.
TEST(ImageCardCreate, ImageSizeMakesASoundFreshCard) {
    const struct {
        const char* size;
        const char* type;
    } sizes[] = {{"8M", "FAT12   "}, {"64M", "FAT16   "}, {"600M", "FAT32   "}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.size);
        TempDir dir;
        const std::string path = dir.path("new.img");
        {
            ImageSim sim(path, {"--image-size", size.size});
            ASSERT_EQ(sim.run({"mount"}).status, 0);
            WriteFile(dir.path("a"), Pattern(10000));
            ASSERT_EQ(sim.run({"put", dir.path("a"), "A.BIN"}).status, 0);
            ASSERT_EQ(sim.run({"unmount"}).status, 0);
        }
        const ProgramResult fsck = Tool("fsck.fat", {"-n", path});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        const std::string bytes = ReadFile(path);
        EXPECT_EQ(bytes.substr(std::string(size.type) == "FAT32   " ? 82 : 54, 8), size.type);
        EXPECT_TRUE(Contains(Tool("mdir", {"-i", path, "::"}).out, "is KORVE"));
        EXPECT_EQ(Tool("mtype", {"-i", path, "::A.BIN"}).out, Pattern(10000));
    }
    // An existing file is never overwritten.
    TempDir dir;
    WriteFile(dir.path("x.img"), "mine");
    const ProgramResult r =
        RunProgram({TOLVANE_SIM_PROGRAM, "--image", dir.path("x.img"), "--image-size", "8M"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ReadFile(dir.path("x.img")), "mine");
    // Options of the in-memory card, or of the image without one, are refused.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--image", dir.path("x.img"), "--empty-card"},
          {"--image", dir.path("x.img"), "--card-size", "1000"},
          {"--image-size", "8M"},
          {"--power-cut-after", "3"},
          {"--image", dir.path("missing.img")}}) {
        SCOPED_TRACE(Words(options));
        std::vector<std::string> argv{TOLVANE_SIM_PROGRAM};
        argv.insert(argv.end(), options.begin(), options.end());
        EXPECT_EQ(RunProgram(argv).status, 2);
    }
    EXPECT_FALSE(fs::exists(dir.path("missing.img")));
}

// --power-cut-after N: the program ends at the N-th write; whatever point of
// an upload that is, the image still mounts, the other files are whole and
// the new file holds a prefix of what was sent.
TEST(ImageCardPowerCut, AfterACutTheImageMountsAndOtherFilesAreWhole) {
    const std::string data = Pattern(30000);
    for (const int after : {1, 2, 3, 5, 12, 40, 90}) {
        SCOPED_TRACE(after);
        Image image(kLayouts[1]);
        image.put("::KEEP.TXT", Pattern(4000));
        WriteFile(image.local("data"), data);
        {
            ImageSim sim(image.path(), {"--power-cut-after", std::to_string(after)});
            ASSERT_EQ(sim.run({"mount"}).status, 0);
            EXPECT_NE(sim.run({"put", image.local("data"), "NEW.BIN"}).status, 0);
        }
        tolvane::sim::FatImage card(image.path());
        EXPECT_NO_THROW(card.mount());
        EXPECT_EQ(image.type("::KEEP.TXT"), Pattern(4000));
        const auto root = image.dir("::");
        if (root.count("NEW.BIN") != 0) {
            const std::string partial = image.type("::NEW.BIN");
            EXPECT_EQ(partial, data.substr(0, partial.size()));
        }
    }
}

} // namespace

namespace {

// After every single command the image is one fsck.fat finds sound: the
// writes reach the file in an order that never leaves it half done.
TEST(ImageCardSoundness, TheImageIsSoundAfterEveryCommand) {
    for (const ImageLayout& layout : {kLayouts[0], kLayouts[2]}) {
        SCOPED_TRACE(layout.name);
        Image image(layout);
        image.put("::Long name.txt", "long\r\n");
        image.put("::Long name two.txt", "two\r\n");
        WriteFile(image.local("a"), Pattern(9000));
        WriteFile(image.local("b"), Pattern(300));
        ImageSim sim(image.path());
        const std::vector<std::vector<std::string>> commands = {
            {"mount"},
            {"mkdir", "LOGS"},
            {"put", image.local("a"), "LOGS/A.BIN"},
            {"put", image.local("b"), "LOGS/A.BIN"}, // truncated, then shorter
            {"put", image.local("a"), "B.BIN"},
            {"mv", "LONGNA~1.TXT", "SHORT.TXT"},
            {"rm", "LONGNA~2.TXT"},
            {"rm", "B.BIN"},
            {"cd", "LOGS"},
            {"put", image.local("b"), "C.BIN"},
            {"rm", "A.BIN"},
            {"rm", "C.BIN"},
            {"cd", ".."},
            {"rm", "LOGS"},
            {"format", "AFTER", "--yes"},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(Words(command));
            ASSERT_EQ(sim.run(command).status, 0);
            const ProgramResult fsck = image.fsck();
            ASSERT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        }
    }
}

} // namespace

namespace {

// The device itself on an image: SEEK, TELL and READ on a file mcopy wrote,
// and a WRITE past the end whose gap reads as zeros although the free
// clusters it takes still hold a deleted file's bytes.
class ImageDevice {
  public:
    explicit ImageDevice(const std::string& image) : device_(Options(image)) {}
    // The answer's data on success, nullopt on a failure reply.
    std::optional<std::string> run(Code code, const std::vector<Bytes>& fields = {}) {
        const Bytes frame = Frame(static_cast<std::uint8_t>(code), fields);
        const auto request = tolvane::sim::ParseRequest(frame);
        if (!request) {
            throw std::runtime_error("frame does not parse");
        }
        const auto response = device_.handle(*request);
        if (response.bytes.size() < 3 || response.bytes[response.bytes.size() - 2] != 1) {
            return std::nullopt;
        }
        return std::string(response.bytes.begin(), response.bytes.end() - 3);
    }

  private:
    static tolvane::sim::Options Options(const std::string& image) {
        tolvane::sim::Options o;
        o.image = image;
        return o;
    }
    tolvane::sim::Device device_;
};

TEST(ImageCardDevice, SeekTellReadAndAWriteWithAGapActOnTheImage) {
    Image image(kLayouts[1]);
    const std::string data = Pattern(70000);
    image.put("::DATA.BIN", data);
    image.put("::JUNK.BIN", std::string(40000, '\xA5'));
    image.del("::JUNK.BIN");
    const Bytes stamp = StampField(10, 20, 12, 24, 6, 2026);
    const auto u8 = [](unsigned v) { return Bytes{static_cast<std::uint8_t>(v)}; };

    ImageDevice device(image.path());
    ASSERT_TRUE(device.run(Code::Mount));
    ASSERT_TRUE(device.run(Code::OpenFile, {u8(0), Text("DATA    BIN"), u8(1), stamp}));
    ASSERT_TRUE(device.run(Code::Seek, {u8(0), Le32(65000), Le16(0)}));
    EXPECT_EQ(device.run(Code::Tell, {u8(0)}), std::string("\xE8\xFD\x00\x00", 4));
    EXPECT_EQ(device.run(Code::ReadFile, {u8(0), Le16(512), Le16(4)}), data.substr(65000, 2048));
    ASSERT_TRUE(device.run(Code::Seek, {u8(0), Le32(static_cast<std::uint32_t>(-100)), Le16(2)}));
    EXPECT_EQ(device.run(Code::ReadFile, {u8(0), Le16(512), Le16(1)}), data.substr(69900));
    ASSERT_TRUE(device.run(Code::CloseFile, {u8(0), stamp}));

    ASSERT_TRUE(device.run(Code::OpenFile, {u8(1), Text("GAP     BIN"), u8(2), stamp}));
    ASSERT_TRUE(device.run(Code::WriteFile, {u8(1), Le16(3), Le16(1), Text("abc")}));
    ASSERT_TRUE(device.run(Code::Seek, {u8(1), Le32(30000), Le16(0)}));
    ASSERT_TRUE(device.run(Code::WriteFile, {u8(1), Le16(3), Le16(1), Text("xyz")}));
    ASSERT_TRUE(device.run(Code::CloseFile, {u8(1), stamp}));
    ASSERT_TRUE(device.run(Code::Unmount));

    ExpectClean(image);
    EXPECT_EQ(image.type("::GAP.BIN"), "abc" + std::string(30000 - 3, '\0') + "xyz");
    const auto root = image.dir("::");
    EXPECT_EQ(root.at("GAP.BIN"), "30003 2026-06-24 12:20");
}

} // namespace
