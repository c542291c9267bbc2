// put and get of several files and of folder trees, and sync, against the
// simulator as a process: the bytes come back exact, every name is checked
// before anything is sent, a dry run changes nothing, and a failure midway
// says how far the copy got.
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// A file's bytes that differ from one file to the next.
std::string Content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + seed * 131 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

void Put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
}

// Sets a file's modification time to a moment given in UTC.
void Stamp(const std::string& path, int year, int month, int day, int hour, int minute,
           int second) {
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    const std::time_t seconds = timegm(&when);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The requests that change the card.
std::size_t Changes(const std::vector<std::string>& log) {
    std::size_t count = 0;
    for (const char* start : {"OPEN", "WRITE", "CLOSE", "CREATE DIR", "REMOVE", "RENAME"}) {
        count += CountLines(log, start);
    }
    return count;
}

struct CopyOnSim : ::testing::Test {
    explicit CopyOnSim(std::vector<std::string> options = {}) : sim(options) {}
    Sim sim;
    TempDir dir;
    // The card's stamps are read as local time: the tests give it as UTC.
    ProgramResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", sim.port()});
        return Tolvane(args, "", {"TZ=UTC"});
    }
    void SetUp() override { ASSERT_EQ(run({"mount"}).status, 0); }
    std::string card(const std::string& path) {
        const ProgramResult got = run({"get", path});
        EXPECT_EQ(got.status, 0) << path << ": " << got.err;
        return got.out;
    }
};

// A folder tree goes onto the card with its directories made, comes back
// byte for byte with -r, and goes again over the directories it made; so
// do several files into one directory.
TEST_F(CopyOnSim, TreesAndSeveralFilesComeBackExact) {
    const std::map<std::string, std::string> files = {
        {"a.txt", "alpha\n"},
        {"sub/b.bin", Content(3000, 1)},
        {"sub/deep/c.dat", Content(1024, 2)},
        {"sub/deep/empty.txt", ""},
    };
    for (const auto& [name, bytes] : files) {
        Put(dir.path("top/" + name), bytes);
    }
    fs::create_directories(dir.path("top/hollow"));

    const ProgramResult put = run({"put", "-r", dir.path("top"), "SUB"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_TRUE(Contains(put.out, "made SUB/TOP/SUB/DEEP/\n")) << put.out;
    EXPECT_TRUE(Contains(put.out, "put: 4 files, 4030 bytes in ")) << put.out;
    EXPECT_EQ(card("SUB/TOP/SUB/B.BIN"), files.at("sub/b.bin"));

    fs::create_directories(dir.path("back"));
    const ProgramResult get = run({"get", "-r", "SUB/TOP", dir.path("back")});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(Contains(get.out, "get: 4 files, 4030 bytes in ")) << get.out;
    EXPECT_EQ(ReadFile(dir.path("back/TOP/A.TXT")), "alpha\n");
    EXPECT_EQ(ReadFile(dir.path("back/TOP/SUB/B.BIN")), files.at("sub/b.bin"));
    EXPECT_EQ(ReadFile(dir.path("back/TOP/SUB/DEEP/C.DAT")), files.at("sub/deep/c.dat"));
    EXPECT_TRUE(fs::is_regular_file(dir.path("back/TOP/SUB/DEEP/EMPTY.TXT")));
    EXPECT_TRUE(fs::is_directory(dir.path("back/TOP/HOLLOW")));

    // A path ending in . brings the contents alone.
    fs::create_directories(dir.path("flat"));
    ASSERT_EQ(run({"get", "-r", "SUB/TOP/SUB/.", dir.path("flat")}).status, 0);
    EXPECT_EQ(ReadFile(dir.path("flat/B.BIN")), files.at("sub/b.bin"));
    EXPECT_EQ(ReadFile(dir.path("flat/DEEP/C.DAT")), files.at("sub/deep/c.dat"));

    const std::size_t before = CountLines(sim.settledLog(), "CREATE DIR");
    const ProgramResult again = run({"put", "-r", dir.path("top"), "SUB"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(CountLines(sim.settledLog(), "CREATE DIR"), before);
    ASSERT_EQ(run({"put", "-r", dir.path("top/sub/."), "SUB/TOP/HOLLOW"}).status, 0);
    EXPECT_EQ(card("SUB/TOP/HOLLOW/DEEP/C.DAT"), files.at("sub/deep/c.dat"));

    // Several files into the current directory, and back into a folder.
    const ProgramResult several =
        run({"put", dir.path("top/a.txt"), dir.path("top/sub/b.bin"), "."});
    ASSERT_EQ(several.status, 0) << several.err;
    fs::create_directories(dir.path("two"));
    const ProgramResult both = run({"get", "A.TXT", "B.BIN", dir.path("two")});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(ReadFile(dir.path("two/A.TXT")), "alpha\n");
    EXPECT_EQ(ReadFile(dir.path("two/B.BIN")), files.at("sub/b.bin"));
    // With one source the old forms stand: a card name, stdout.
    ASSERT_EQ(run({"put", dir.path("top/a.txt"), "OTHER.TXT"}).status, 0);
    EXPECT_EQ(card("OTHER.TXT"), "alpha\n");
}

// A name anywhere in the tree without an 8.3 form, or two that would meet
// on the card, is a usage error before anything is sent: names that sort
// first and are good are not sent ahead of it.
TEST_F(CopyOnSim, EveryNameIsCheckedBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> files;
        const char* message;
    };
    const Case cases[] = {
        {{"z/toolongname.txt"}, "toolongname.txt\" has no 8.3 form"},
        {{"z/a+b.txt"}, "a+b.txt\" has no 8.3 form"},
        {{"z/two.dots.txt"}, "two.dots.txt\" has no 8.3 form"},
        {{"z/sp ace.txt"}, "sp ace.txt\" has no 8.3 form"},
        {{"z/\xC3\xBC.txt"}, "\" has no 8.3 form"},
        {{"z/dir.ext/x.txt"}, "dir.ext\" has no 8.3 form for the card (a directory"},
        {{"z/a.txt", "z/A.TXT"}, "z/a.txt\" would both be TREE6/Z/A.TXT"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string top = dir.path("tree" + std::to_string(n++));
        Put(top + "/0good/0first.txt", "good");
        for (const std::string& file : c.files) {
            Put(top + "/" + file, "x");
        }
        const std::size_t before = Changes(sim.settledLog());
        const ProgramResult put = run({"put", "-r", top, "."});
        EXPECT_EQ(put.status, 2) << c.message;
        EXPECT_TRUE(Contains(put.err, c.message)) << put.err;
        EXPECT_EQ(Changes(sim.settledLog()), before) << c.message;
    }
    // A folder without -r, several files to stdout.
    const ProgramResult folder = run({"put", dir.path("tree0"), dir.path("tree1"), "."});
    EXPECT_EQ(folder.status, 2);
    EXPECT_TRUE(Contains(folder.err, "is a folder; -r copies a folder tree")) << folder.err;
    const ProgramResult out = run({"get", "README.TXT", "DATA.BIN", "-"});
    EXPECT_EQ(out.status, 2);
    EXPECT_TRUE(out.out.empty());
}

// The demonstration card's root against a local folder: a file of the same
// size and a stamp within 2 seconds is the same; a size or a stamp further
// off, or no card file, is put; --delete removes what the folder lacks,
// deepest first; --dry-run says all of it and changes nothing.
TEST_F(CopyOnSim, SyncPutsWhatDiffersBySizeAndStamp) {
    const std::string local = dir.path("local");
    Put(local + "/README.TXT", Content(204, 3)); // same size, stamp 1 s later
    Stamp(local + "/README.TXT", 2006, 3, 1, 9, 5, 13);
    Put(local + "/DATA.BIN", Content(2500, 4)); // same size, 3 s later
    Stamp(local + "/DATA.BIN", 2006, 3, 2, 10, 30, 3);
    Put(local + "/EMPTY.TXT", "now"); // another size, the same stamp
    Stamp(local + "/EMPTY.TXT", 2006, 3, 2, 11, 0, 0);
    Put(local + "/SUB/NOTES.TXT", Content(34, 5));
    Stamp(local + "/SUB/NOTES.TXT", 2006, 3, 3, 8, 20, 4);
    Put(local + "/new/fresh.dat", Content(700, 6));
    const std::string readme = card("README.TXT");

    const std::size_t before = Changes(sim.settledLog());
    const ProgramResult dry = run({"sync", local, ".", "--delete", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    for (const std::string& line : std::vector<std::string>{
             "same README.TXT\n",
             "same SUB/NOTES.TXT\n",
             "would put " + local + "/DATA.BIN as DATA.BIN (stamp)\n",
             "would put " + local + "/EMPTY.TXT as EMPTY.TXT (size)\n",
             "would make NEW/\n",
             "would put " + local + "/new/fresh.dat as NEW/FRESH.DAT (new)\n",
             "would remove MEASUR~1.TXT\n",
             "would remove SUB/CONFIG.INI\n",
         }) {
        EXPECT_TRUE(Contains(dry.out, line)) << line << "in:\n" << dry.out;
    }
    EXPECT_LT(dry.out.find("would remove SUB/DEEPER/LEAF.TXT\n"),
              dry.out.find("would remove SUB/DEEPER\n"));
    EXPECT_TRUE(Contains(dry.out, "nothing changed on the card")) << dry.out;
    EXPECT_EQ(Changes(sim.settledLog()), before);

    const ProgramResult sync = run({"sync", local, ".", "--delete"});
    ASSERT_EQ(sync.status, 0) << sync.err;
    EXPECT_TRUE(Contains(sync.out, "sync: 3 files, 3203 bytes in ")) << sync.out;
    EXPECT_EQ(card("README.TXT"), readme); // the same: not sent
    EXPECT_EQ(card("DATA.BIN"), Content(2500, 4));
    EXPECT_EQ(card("EMPTY.TXT"), "now");
    EXPECT_EQ(card("NEW/FRESH.DAT"), Content(700, 6));
    const std::string root = run({"ls"}).out;
    EXPECT_FALSE(Contains(root, "MEASUR~1.TXT")) << root;
    ASSERT_EQ(run({"cd", "SUB"}).status, 0);
    const std::string sub = run({"ls"}).out;
    EXPECT_TRUE(Contains(sub, "  NOTES.TXT\n")) << sub;
    EXPECT_FALSE(Contains(sub, "CONFIG.INI")) << sub;
    EXPECT_FALSE(Contains(sub, "DEEPER")) << sub;
}

// A card that fills up after the first file: the copy ends there, says how
// far it got, and sends nothing of the third file.
struct CopyOnSmallCard : CopyOnSim {
    CopyOnSmallCard() : CopyOnSim({"--card-size", std::to_string(2826 + 3000)}) {}
};

TEST_F(CopyOnSmallCard, AFailureMidwayEndsTheCopyAndSaysHowFar) {
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
        Put(dir.path(name), Content(2000, 7));
    }
    const ProgramResult put =
        run({"put", dir.path("one.bin"), dir.path("two.bin"), dir.path("three.bin"), "."});
    EXPECT_EQ(put.status, 1);
    EXPECT_TRUE(Contains(put.err, "put ended after 1 of 3 files")) << put.err;
    const auto log = sim.settledLog();
    EXPECT_EQ(CountLines(log, "OPEN handle 0 \"THREE"), 0u);
    EXPECT_EQ(card("ONE.BIN"), Content(2000, 7));
}

} // namespace
