// Whole-file transfers of the tolvane program, judged strictly: `get` exits
// 0 only with exactly the card file's bytes, and every failure or stop
// leaves the local file as it was, the card file closed and the device in
// the directory it was in. Against scripted devices on a pseudo-terminal
// (exact frames, answers that lose a byte, run on, come late) and against
// the simulator and its faults.
#include "CardFrames.h"
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Temporary files that a get left behind in `dir`.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (Contains(name, ".part")) {
            names.push_back(name);
        }
    }
    return names;
}

// ---------------------------------------------------------------------------
// The frames of a get, for scripted devices

const std::string WriteReply = Reply(0x07);
// The temporary name put gives UP.BIN, packed.
const std::string UpTemporary = "~9M0R0BO$TV";
const std::string UpReady = "~9M0R0BO$TW";

struct GetCase {
    const char* what;
    std::vector<Exchange> exchanges;
    int status;
    std::string bytes; // the file's content on success
    const char* message;
};

// Each row: the device's side of `get DATA.BIN LOCAL` over a LOCAL that
// holds "old": exit 0 with exactly the file's bytes, or a failure that
// leaves LOCAL as it was.
TEST(TransferFrames, GetTakesExactlyTheListedSize) {
    const std::string data = Pattern(2065);
    const std::string first = data.substr(0, 512);
    const std::string second = data.substr(512, 512);
    std::string lossy = second;
    lossy.erase(200, 1); // a byte lost in the middle of the block
    const GetCase cases[] = {
        {"whole blocks, then the rest asked for by its size",
         Then(ListAndOpen(600), {{ReadFrame, Block(Pattern(600).substr(0, 512))},
                                 {ReadFrameOf(88), Block(Pattern(600).substr(512))},
                                 {CloseFrame, Reply(0x03)}}),
         0, Pattern(600), ""},
        {"a multiple of 512: no READ past the listed size",
         Then(ListAndOpen(1024), {{ReadFrame, Block(data.substr(0, 512))},
                                  {ReadFrame, Block(data.substr(512, 512))},
                                  {CloseFrame, Reply(0x03)}}),
         0, data.substr(0, 1024), ""},
        {"an empty file: no READ", Then(ListAndOpen(0), {{CloseFrame, Reply(0x03)}}), 0, "", ""},
        {"a byte lost in the middle of a block",
         Then(ListAndOpen(2065),
              {{ReadFrame, Block(first)}, {ReadFrame, Block(lossy)}, {CloseFrame, Reply(0x03)}}),
         1, "", "READ at byte 512: Command ERROR (514 bytes came, not the 512 that remain"},
        {"a device that answers more than the last block asked for",
         Then(ListAndOpen(1000), {{ReadFrame, Block(first)},
                                  {ReadFrameOf(488), Block(second)},
                                  {CloseFrame, Reply(0x03)}}),
         1, "", "READ at byte 512: Command ERROR ("},
        {"noise ahead of the last short block",
         Then(ListAndOpen(600), {{ReadFrame, Block(first)},
                                 {ReadFrameOf(88), "5A A5 " + Block(data.substr(512, 88))},
                                 {CloseFrame, Reply(0x03)}}),
         1, "", "READ at byte 512: Command ERROR ("},
        {"noise ahead of the last block, its end looking like a reply",
         Then(ListAndOpen(600), {{ReadFrame, Block(first)},
                                 {ReadFrameOf(88), "5A A5 C3" + SpacedHex(data.substr(512, 85)) +
                                                       " 06 01 07 " + Reply(0x06)},
                                 {CloseFrame, Reply(0x03)}}),
         1, "", "READ at byte 512: Command ERROR (94 bytes came, not the 88 that remain"},
        {"more than the listing said",
         Then(ListAndOpen(4), {{ReadFrameOf(4), Block("more!")}, {CloseFrame, Reply(0x03)}}), 1, "",
         "READ at byte 0: Command ERROR ("},
        {"a stray byte after a good reply",
         Then(ListAndOpen(1024), {{ReadFrame, Block(first) + " 00"}, {CloseFrame, Reply(0x03)}}), 1,
         "", "READ at byte 0: Command ERROR (516 bytes came"},
        {"a slow device: the block after its wait",
         Then(ListAndOpen(600),
              {{ReadFrame, Block(first), B9600, 0, std::chrono::milliseconds(800)},
               {CloseFrame, Reply(0x03)}}),
         1, "", "READ at byte 0: Command ERROR"},
        {"a refused block",
         Then(ListAndOpen(600), {{ReadFrame, Reply(0x06, false)}, {CloseFrame, Reply(0x03)}}), 1,
         "", "READ at byte 0: Command ERROR"},
        {"a file the listing does not hold",
         {{DirFrame, SpacedHex(Entry("README  TXT", 0x20, 0, 0, 9)) + " " + Reply(0x0B)}},
         1,
         "",
         "DIR: no file DATA.BIN in the device's listing"},
        {"a listing that is not whole entries",
         {{DirFrame,
           SpacedHex(Entry("DATA    BIN", 0x20, 0, 0, 9).substr(0, 30)) + " " + Reply(0x0B)}},
         5, // not whole: no answer to judge
         "",
         "DIR: Command ERROR"},
        {"a close that fails after the data",
         Then(ListAndOpen(4), {{ReadFrameOf(4), Block("data")}, {CloseFrame, Reply(0x03, false)}}),
         1, "", "CLOSE DATA.BIN: Command ERROR; handle 0 may still be open"},
    };
    // Each case on a device of its own, all at the same time.
    std::vector<std::future<void>> runs;
    for (const GetCase& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            SCOPED_TRACE(c.what);
            TempDir dir;
            const std::string local = dir.path("local.bin");
            WriteFile(local, "old");
            PtyPeer peer;
            const ProgramResult r = Play(peer, {"get", "DATA.BIN", local}, c.exchanges);
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.status == 0) {
                EXPECT_TRUE(ReadFile(local) == c.bytes) << ReadFile(local).size();
            } else {
                EXPECT_EQ(ReadFile(local), "old");
                EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
            }
            EXPECT_TRUE(Leftovers(dir.path("")).empty());
        }));
    }
    for (auto& run : runs) {
        run.get();
    }
}

// A transfer that stopped without its CLOSE (a killed tolvane, a pulled
// cable) leaves handle 0 open, and the device refuses OPEN on it: get and
// put close it and try once more, and say what they tried when that fails.
TEST(TransferFrames, ARefusedOpenIsTriedAgainAfterClosingTheHandle) {
    TempDir dir;
    const std::string local = dir.path("local.bin");
    {
        SCOPED_TRACE("get, the handle was left open");
        PtyPeer peer;
        const ProgramResult r = Play(peer, {"get", "DATA.BIN", local},
                                     {{DirFrame, Listing(4)},
                                      {OpenFrame("DATA    BIN", 1), Reply(0x02, false)},
                                      {CloseFrame, Reply(0x03)},
                                      {OpenFrame("DATA    BIN", 1), Reply(0x02)},
                                      {ReadFrameOf(4), Block("data")},
                                      {CloseFrame, Reply(0x03)}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(local), "data");
    }
    {
        SCOPED_TRACE("get, refused again");
        PtyPeer peer;
        const ProgramResult r = Play(peer, {"get", "DATA.BIN", dir.path("other")},
                                     {{DirFrame, Listing(4)},
                                      {OpenFrame("DATA    BIN", 1), Reply(0x02, false)},
                                      {CloseFrame, Reply(0x03, false)},
                                      {OpenFrame("DATA    BIN", 1), Reply(0x02, false)},
                                      // What the card's state says about the refusal.
                                      {"43 04 00 47", "05 43 01 42"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tolvane: OPEN DATA.BIN: Command ERROR; tried again after CLOSE of "
                         "handle 0 (refused: it was not open): Command ERROR\n");
        EXPECT_FALSE(fs::exists(dir.path("other")));
    }
    {
        SCOPED_TRACE("put");
        WriteFile(dir.path("UP.BIN"), "abc");
        PtyPeer peer;
        const ProgramResult r =
            Play(peer, {"put", dir.path("UP.BIN")},
                 {{DirFrame, Listing(4)},
                  {OpenFrame(UpTemporary, 2), Reply(0x02, false)},
                  {CloseFrame, Reply(0x03)},
                  {OpenFrame(UpTemporary, 2), Reply(0x02)},
                  {"07 14 00 01 00 00 02 00 03 00 02 00 01 00 03 00 61 62 63 CK", WriteReply},
                  {CloseFrame, Reply(0x03)},
                  {DirFrame, SpacedHex(Entry(UpTemporary, 0x20, 0, 0, 3)) + " " + Reply(0x0B)},
                  {"09 27 00 0B 00" + SpacedHex(UpTemporary) + " 0B 00" + SpacedHex(UpReady) +
                       " 07 00 ?? ?? ?? ?? ?? ?? ?? CK",
                   Reply(0x09)},
                  {"09 27 00 0B 00" + SpacedHex(UpReady) + " 0B 00" + SpacedHex("UP      BIN") +
                       " 07 00 ?? ?? ?? ?? ?? ?? ?? CK",
                   Reply(0x09)}});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// A signal at any moment of a get ends it after the exchange in progress:
// the card file closed if it was opened, the device back in the directory it
// was in, the local file as it was, no temporary file left, exit 128 + the
// signal and a message.
TEST(TransferFrames, ASignalInEachPhaseOfAGet) {
    const std::string data = Pattern(600);
    const std::string into = ChangeDirFrame("SUB");
    const std::string up = ChangeDirFrame("..");
    struct Phase {
        const char* what;
        int signal;
        std::vector<Exchange> exchanges; // the signal goes with the one marked
        const char* message;
    };
    const auto at = [](Exchange e, int signal) {
        e.signal = signal;
        return e;
    };
    const Phase phases[] = {
        {"on the way into the directory",
         SIGINT,
         {at({into, Reply(0x05)}, SIGINT), {up, Reply(0x05)}},
         "stopped by SIGINT on the way into SUB; nothing was done there"},
        {"while the listing comes",
         SIGTERM,
         {{into, Reply(0x05)}, at({DirFrame, Listing(600)}, SIGTERM), {up, Reply(0x05)}},
         "stopped by SIGTERM before the card file was opened"},
        {"while OPEN waits",
         SIGHUP,
         {{into, Reply(0x05)},
          {DirFrame, Listing(600)},
          at({OpenFrame("DATA    BIN", 1), Reply(0x02)}, SIGHUP),
          {CloseFrame, Reply(0x03)},
          {up, Reply(0x05)}},
         "stopped by SIGHUP after 0 of 600 bytes; the card file is closed"},
        {"while a block comes",
         SIGINT,
         {{into, Reply(0x05)},
          {DirFrame, Listing(600)},
          {OpenFrame("DATA    BIN", 1), Reply(0x02)},
          at({ReadFrame, Block(data.substr(0, 512))}, SIGINT),
          {CloseFrame, Reply(0x03)},
          {up, Reply(0x05)}},
         "stopped by SIGINT after 512 of 600 bytes; the card file is closed"},
        {"while CLOSE waits",
         SIGTERM,
         {{into, Reply(0x05)},
          {DirFrame, Listing(600)},
          {OpenFrame("DATA    BIN", 1), Reply(0x02)},
          {ReadFrame, Block(data.substr(0, 512))},
          {ReadFrameOf(88), Block(data.substr(512))},
          at({CloseFrame, Reply(0x03)}, SIGTERM),
          {up, Reply(0x05)}},
         "stopped by SIGTERM after all 600 bytes had come; the card file is closed"},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.what);
        TempDir dir;
        const std::string local = dir.path("local.bin");
        WriteFile(local, "old");
        PtyPeer peer;
        const ProgramResult r = Play(peer, {"get", "SUB/DATA.BIN", local}, phase.exchanges);
        EXPECT_EQ(r.status, 128 + phase.signal) << r.err;
        EXPECT_TRUE(Contains(r.err, phase.message)) << r.err;
        EXPECT_EQ(ReadFile(local), "old");
        EXPECT_TRUE(Leftovers(dir.path("")).empty());
    }
    // The same for put: the temporary file is closed and removed.
    TempDir dir;
    WriteFile(dir.path("UP.BIN"), Pattern(1000));
    PtyPeer peer;
    const ProgramResult put =
        Play(peer, {"put", dir.path("UP.BIN")},
             {{DirFrame, Listing(4)},
              at({OpenFrame(UpTemporary, 2), Reply(0x02)}, SIGINT),
              {CloseFrame, Reply(0x03)},
              {"0A 11 00 0B 00" + SpacedHex(UpTemporary) + " CK", Reply(0x0A)}});
    EXPECT_EQ(put.status, 130) << put.err;
    EXPECT_TRUE(Contains(put.err, "stopped by SIGINT after 0 of 1000 bytes; ~9M0R0BO.$TV is "
                                  "removed, UP.BIN is left as it was"))
        << put.err;
}

// The way back out of the file's directory: a CHANGE DIR .. that fails says
// where the device is left, and the file is not kept.
TEST(TransferFrames, AFailedWayBackSaysWhereTheDeviceIsLeft) {
    TempDir dir;
    PtyPeer peer;
    const ProgramResult r =
        Play(peer, {"get", "SUB/DEEPER/DATA.BIN", dir.path("x")},
             Then({{ChangeDirFrame("SUB"), Reply(0x05)}, {ChangeDirFrame("DEEPER"), Reply(0x05)}},
                  Then(ListAndOpen(4), {{ReadFrameOf(4), Block("data")},
                                        {CloseFrame, Reply(0x03)},
                                        {ChangeDirFrame(".."), Reply(0x05)},
                                        {ChangeDirFrame(".."), Reply(0x05, false)}})));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolvane: CHANGE DIR .. out of SUB: Command ERROR; the device is left in SUB "
                     "below the directory it was in\n");
    EXPECT_FALSE(fs::exists(dir.path("x")));

    // cd stays where it goes: a failure below an ascent goes back to where
    // the names began, and says that the ascent stays.
    PtyPeer second;
    const ProgramResult cd = Play(second, {"cd", "../SUB/NOPE"},
                                  {{ChangeDirFrame(".."), Reply(0x05)},
                                   {ChangeDirFrame("SUB"), Reply(0x05)},
                                   {ChangeDirFrame("NOPE"), Reply(0x05, false)},
                                   {ChangeDirFrame(".."), Reply(0x05)},
                                   {"43 04 00 47", "05 43 01 42"}});
    EXPECT_EQ(cd.status, 1);
    EXPECT_EQ(cd.err, "tolvane: CHANGE DIR NOPE: Command ERROR; cd had gone up 1 level before, "
                      "which stays so\n");
}

// ---------------------------------------------------------------------------
// Against the simulator

struct TransferOnSim : ::testing::Test {
    Sim sim;
    TempDir dir;
    ProgramResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", sim.port()});
        return Tolvane(args);
    }
    void SetUp() override { ASSERT_EQ(run({"mount"}).status, 0); }
    // Where the device is: a name its current directory's listing shows.
    bool listsHere(const std::string& name) {
        return Contains(run({"ls"}).out, "  " + name + "\n");
    }
};

// "." and ".." are resolved in the text; the device ends where it began; a
// path that would climb above the current directory, start at the root or
// hold an empty name is refused before anything is sent.
TEST_F(TransferOnSim, DotAndDotDotInCardPaths) {
    const std::string data = run({"get", "DATA.BIN"}).out;
    ASSERT_EQ(data.size(), 2500u);
    struct Step {
        std::vector<std::string> args;
        int status;
        const char* here; // a name the current directory holds afterwards
    };
    WriteFile(dir.path("x"), "x");
    const Step steps[] = {
        {{"get", "./DATA.BIN", dir.path("a")}, 0, "README.TXT"},
        {{"get", "SUB/../DATA.BIN", dir.path("b")}, 0, "README.TXT"},
        {{"cd", "SUB"}, 0, "NOTES.TXT"},
        {{"get", "./NOTES.TXT", dir.path("notes")}, 0, "NOTES.TXT"},
        {{"get", "DEEPER/./../NOTES.TXT", dir.path("notes2")}, 0, "NOTES.TXT"},
        {{"cd", "./DEEPER/."}, 0, "LEAF.TXT"},
        {{"put", dir.path("x"), "../X.TXT"}, 2, "LEAF.TXT"},
        {{"get", "../NOTES.TXT", dir.path("n")}, 2, "LEAF.TXT"},
        {{"get", "../../DATA.BIN", dir.path("n")}, 2, "LEAF.TXT"},
        {{"rm", "../NOTES.TXT"}, 2, "LEAF.TXT"},
        {{"cd", "../.."}, 0, "README.TXT"},
        {{"cd", "SUB/DEEPER/../.."}, 0, "README.TXT"},
        {{"get", "/DATA.BIN", dir.path("n")}, 2, "README.TXT"},
        {{"get", "SUB//NOTES.TXT", dir.path("n")}, 2, "README.TXT"},
        {{"get", "SUB/", dir.path("n")}, 2, "README.TXT"},
        {{"get", "SUB/..", dir.path("n")}, 2, "README.TXT"},
        {{"get", ".", dir.path("n")}, 2, "README.TXT"},
        {{"mkdir", "SUB/./NEWDIR"}, 0, "README.TXT"},
        {{"rm", "SUB/DEEPER/../NEWDIR"}, 0, "README.TXT"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(Words(step.args));
        const std::size_t before = step.status == 2 ? sim.settledLog().size() : 0;
        const ProgramResult r = run(step.args);
        EXPECT_EQ(r.status, step.status) << r.err;
        if (step.status == 2) {
            EXPECT_EQ(sim.settledLog().size(), before) << "sent to the device";
            EXPECT_TRUE(Contains(r.err, "bad card path")) << r.err;
        }
        EXPECT_TRUE(listsHere(step.here));
    }
    EXPECT_TRUE(ReadFile(dir.path("a")) == data);
    EXPECT_TRUE(ReadFile(dir.path("b")) == data);
    EXPECT_EQ(ReadFile(dir.path("notes")).size(), 34u);
    EXPECT_TRUE(ReadFile(dir.path("notes2")) == ReadFile(dir.path("notes")));
    EXPECT_FALSE(fs::exists(dir.path("n")));
    EXPECT_EQ(CountLines(sim.settledLog(), "CHANGE DIR \".\""), 0u) << "\".\" is never sent";
}

// A local file that get replaces keeps its permission bits; one this user
// could not write is left alone, and so is one with other hard links unless
// --force; a name of 255 bytes works.
TEST_F(TransferOnSim, GetOverAnExistingLocalFile) {
    const std::string data = run({"get", "DATA.BIN"}).out;
    ASSERT_EQ(data.size(), 2500u);
    const auto modeOf = [](const std::string& path) {
        struct stat info {};
        stat(path.c_str(), &info);
        return info.st_mode & 07777;
    };
    for (const mode_t mode : {0600, 0755, 0640}) {
        SCOPED_TRACE(mode);
        const std::string local = dir.path("kept" + std::to_string(mode));
        WriteFile(local, "old");
        chmod(local.c_str(), mode);
        const ProgramResult r = run({"get", "DATA.BIN", local});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(local) == data);
        EXPECT_EQ(modeOf(local), mode);
    }

    // Read-only: a user cannot write it, so get leaves it; root could, so
    // get replaces it and it stays read-only.
    const std::string readOnly = dir.path("read-only");
    WriteFile(readOnly, "old");
    chmod(readOnly.c_str(), 0444);
    const std::size_t opens = CountLines(sim.settledLog(), "OPEN");
    const ProgramResult r = run({"get", "DATA.BIN", readOnly});
    if (geteuid() == 0) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(readOnly) == data);
    } else {
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(Contains(r.err, "Permission denied; it is left as it was")) << r.err;
        EXPECT_EQ(ReadFile(readOnly), "old");
        EXPECT_EQ(CountLines(sim.settledLog(), "OPEN"), opens) << "nothing opened on the card";
    }
    EXPECT_EQ(modeOf(readOnly), 0444u);

    // Other hard links: refused, then replaced with --force (the other name
    // keeps the old content).
    const std::string linked = dir.path("linked");
    const std::string other = dir.path("other-name");
    WriteFile(linked, "old");
    ASSERT_EQ(link(linked.c_str(), other.c_str()), 0);
    const ProgramResult refused = run({"get", "DATA.BIN", linked});
    EXPECT_EQ(refused.status, 4);
    EXPECT_TRUE(Contains(refused.err, "has 1 other hard link(s)")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "--force")) << refused.err;
    EXPECT_TRUE(ReadFile(linked) == "old");
    const ProgramResult forced = run({"get", "DATA.BIN", linked, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(ReadFile(linked) == data);
    EXPECT_EQ(ReadFile(other), "old");

    // Through a symbolic link the file it names is replaced; the link stays.
    WriteFile(dir.path("target"), "old");
    ASSERT_EQ(symlink(dir.path("target").c_str(), dir.path("link").c_str()), 0);
    EXPECT_EQ(run({"get", "DATA.BIN", dir.path("link")}).status, 0);
    EXPECT_TRUE(ReadFile(dir.path("target")) == data);
    EXPECT_TRUE(fs::is_symlink(dir.path("link")));

    // The longest name a folder takes.
    const std::string longest = dir.path(std::string(255, 'n'));
    const ProgramResult named = run({"get", "DATA.BIN", longest});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(ReadFile(longest) == data);
    EXPECT_TRUE(Leftovers(dir.path("")).empty());
}

// The simulator's faults on the line: whatever they do to the answers, get
// exits 0 only with exactly DATA.BIN's bytes; otherwise it fails, with the
// local file as it was. Every run of a row has a seed of its own.
TEST(TransferSim, GetUnderLineFaultsIsExactOrFails) {
    std::string data;
    {
        Sim clean;
        ASSERT_EQ(Tolvane({"--port", clean.port(), "mount"}).status, 0);
        data = Tolvane({"--port", clean.port(), "get", "DATA.BIN"}).out;
        ASSERT_EQ(data.size(), 2500u);
    }
    struct Row {
        std::vector<std::string> faults;
        std::vector<int> seeds;
    } rows[] = {
        {{"--cut", "0.5"}, {144, 1, 2, 3, 4, 5}}, {{"--noise", "0.3"}, {1, 2, 3, 4, 5, 6}},
        {{"--pause", "0.5:700"}, {1, 2, 3, 4}},   {{"--delay", "0.3:700"}, {1, 2, 3}},
        {{"--corrupt", "0.2"}, {1, 2, 3}},
    };
    struct Outcome {
        int status;
        std::string bytes;
        std::string err;
        bool leftovers;
    };
    for (const Row& row : rows) {
        std::vector<std::future<Outcome>> runs;
        for (const int seed : row.seeds) {
            runs.push_back(std::async(std::launch::async, [&row, seed] {
                std::vector<std::string> options = row.faults;
                options.insert(options.end(), {"--seed", std::to_string(seed)});
                Sim sim(options);
                TempDir dir;
                // MOUNT may meet a fault too; it can be sent again.
                // The device's rate is known: the faults meet the commands alone.
                for (int i = 0;
                     i < 5 &&
                     Tolvane({"--port", sim.port(), "--baud", "9600", "mount"}).status != 0;
                     ++i) {
                }
                const std::string local = dir.path("local.bin");
                WriteFile(local, "old");
                const ProgramResult r =
                    Tolvane({"--port", sim.port(), "--baud", "9600", "get", "DATA.BIN", local});
                return Outcome{r.status, ReadFile(local), r.err, !Leftovers(dir.path("")).empty()};
            }));
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(row.faults[0] + " " + row.faults[1] + " --seed " +
                         std::to_string(row.seeds[i]));
            const Outcome o = runs[i].get();
            if (o.status == 0) {
                EXPECT_TRUE(o.bytes == data) << o.bytes.size() << " bytes, not the card file's";
            } else {
                EXPECT_TRUE(o.status == 1 || o.status == 5) << o.status << " " << o.err;
                EXPECT_EQ(o.bytes, "old");
            }
            EXPECT_FALSE(o.leftovers);
        }
    }
}

// After a pulled cable mid-get handle 0 stays open on the device: the next
// get closes it and succeeds; `close` closes it by hand and tells which
// handles were open.
TEST(TransferSim, AHandleLeftOpenByAPulledCable) {
    std::string data;
    {
        Sim clean;
        ASSERT_EQ(Tolvane({"--port", clean.port(), "mount"}).status, 0);
        data = Tolvane({"--port", clean.port(), "get", "DATA.BIN"}).out;
    }
    // MOUNT, then a transfer's DIR, OPEN and first READ: then the cable goes.
    // The link is made anew when the device comes back; its pseudo-terminal
    // may well have the old one's number, now that nothing holds that.
    const auto linkMade = [](const std::string& link) {
        struct stat info {};
        lstat(link.c_str(), &info);
        return std::pair{info.st_ino, info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
    };
    const auto pulled = [&](Sim& sim, const std::vector<std::string>& transfer) {
        const auto before = linkMade(sim.port());
        // At 9600 without finding the rate: the requests counted are the commands'.
        ASSERT_EQ(Tolvane({"--port", sim.port(), "--baud", "9600", "mount"}).status, 0);
        std::vector<std::string> args{"--port", sim.port(), "--baud", "9600"};
        args.insert(args.end(), transfer.begin(), transfer.end());
        const ProgramResult cut = Tolvane(args);
        EXPECT_EQ(cut.status, 3) << cut.err; // the device went away
        for (int i = 0; i < 200 && linkMade(sim.port()) == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_NE(linkMade(sim.port()), before) << "the device did not come back";
    };
    TempDir dir;
    {
        SCOPED_TRACE("get tries again");
        Sim sim({"--hang-up-after", "4", "--come-back-after", "100"});
        pulled(sim, {"get", "DATA.BIN", dir.path("first")});
        EXPECT_FALSE(fs::exists(dir.path("first")));
        const ProgramResult again =
            Tolvane({"--port", sim.port(), "get", "DATA.BIN", dir.path("a")});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(ReadFile(dir.path("a")) == data);
    }
    {
        SCOPED_TRACE("close by hand");
        Sim sim({"--hang-up-after", "4", "--come-back-after", "100"});
        WriteFile(dir.path("up.bin"), Pattern(3000));
        pulled(sim, {"put", dir.path("up.bin"), "UP.BIN"}); // MOUNT, DIR, OPEN, a WRITE
        const ProgramResult all = Tolvane({"--port", sim.port(), "close"});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(all.out, "handle 0: closed\nhandle 1: refused (not open)\n"
                           "handle 2: refused (not open)\nhandle 3: refused (not open)\n");
        const ProgramResult one = Tolvane({"--port", sim.port(), "close", "0"});
        EXPECT_EQ(one.status, 1);
        EXPECT_EQ(one.err, "tolvane: CLOSE handle 0: Command ERROR\n");
        const ProgramResult put =
            Tolvane({"--port", sim.port(), "put", dir.path("up.bin"), "UP.BIN"});
        EXPECT_EQ(put.status, 0) << put.err;
        const ProgramResult back = Tolvane({"--port", sim.port(), "get", "UP.BIN"});
        EXPECT_TRUE(back.out == Pattern(3000));
        for (const char* bad : {"4", "-1", "x"}) {
            EXPECT_EQ(Tolvane({"--port", sim.port(), "close", bad}).status, 2) << bad;
        }
    }
}

} // namespace
