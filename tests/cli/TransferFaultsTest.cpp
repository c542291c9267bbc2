// get and put as processes under the simulator's damaged answers (noise
// ahead of an answer, answers cut short, answers that pause halfway; unpaced,
// many small transfers at once), judged strictly: every get that exits 0 has
// exactly the card file's bytes and every failed one leaves the local file as
// it was; every put that exits 0 leaves exactly the new content under the
// card name, every failed one the old content (or, when the message says so,
// the new content under the temporary name it gives). Then what put, get and
// compare promise on a clean line: the temporary file, the local file's
// stamp, retries said on stderr and in the JSON, resume and compare.
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The result lines of a `run` (one per script line): "ok" or "FAIL", the
// command's text and, for a failure, its message.
struct LineOutcome {
    bool ok = false;
    std::string command;
    std::string message;
};

std::vector<LineOutcome> Outcomes(const std::string& out) {
    std::vector<LineOutcome> outcomes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const bool ok = line.starts_with("ok ");
        if (!ok && !line.starts_with("FAIL")) {
            continue;
        }
        const std::size_t text = line.find(" s  ") + 4;
        const std::size_t dash = line.find("  -- ", text);
        outcomes.push_back({ok, line.substr(text, dash == std::string::npos ? dash : dash - text),
                            dash == std::string::npos ? "" : line.substr(dash + 5)});
    }
    return outcomes;
}

// The card's files as a clean simulator gives them.
std::map<std::string, std::string> CleanFiles(const std::vector<std::string>& names) {
    Sim clean;
    EXPECT_EQ(Tolvane({"--port", clean.port(), "mount"}).status, 0);
    std::map<std::string, std::string> files;
    for (const std::string& name : names) {
        files[name] = Tolvane({"--port", clean.port(), "get", name}).out;
    }
    return files;
}

bool NoPartFiles(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".part") != std::string::npos) {
            return false;
        }
    }
    return true;
}

// Many gets of a one-block file and a five-block one on each of several
// simulators with one fault kind, one `run` per simulator.
TEST(TransferFaults, GetUnderNoiseCutsAndPausesIsExactOrLeavesTheFileAsItWas) {
    const auto card = CleanFiles({"README.TXT", "DATA.BIN"});
    ASSERT_EQ(card.at("README.TXT").size(), 204u);
    ASSERT_EQ(card.at("DATA.BIN").size(), 2500u);
    const std::vector<std::vector<std::string>> faults = {
        {"--noise", "0.25"}, {"--cut", "0.2"}, {"--pause", "0.3:300"}, {"--pause", "0.2:700"}};
    constexpr int Sims = 6;
    constexpr int Gets = 12;
    struct Judged {
        int ok = 0, failed = 0;
    };
    std::vector<std::future<Judged>> runs;
    for (const auto& fault : faults) {
        for (int seed = 1; seed <= Sims; ++seed) {
            runs.push_back(std::async(std::launch::async, [&card, fault, seed] {
                SCOPED_TRACE(fault[0] + " " + fault[1] + " --seed " + std::to_string(seed));
                std::vector<std::string> options = fault;
                options.insert(options.end(), {"--seed", std::to_string(seed)});
                Sim sim(options);
                TempDir dir;
                std::string script = "mount\nmount\nmount\n";
                std::vector<std::string> names;
                for (int i = 0; i < Gets; ++i) {
                    const std::string name = i % 2 == 0 ? "README.TXT" : "DATA.BIN";
                    const std::string local = dir.path("local" + std::to_string(i));
                    WriteFile(local, "old " + std::to_string(i));
                    script += "get " + name + " " + local + "\n";
                    names.push_back(name);
                }
                const ProgramResult r = Tolvane(
                    {"--port", sim.port(), "--baud", "9600", "run", "-", "--keep-going"}, script);
                const std::vector<LineOutcome> outcomes = Outcomes(r.out);
                EXPECT_EQ(outcomes.size(), 3u + Gets) << r.out << r.err;
                Judged judged;
                for (std::size_t i = 3; i < outcomes.size(); ++i) {
                    const int n = static_cast<int>(i) - 3;
                    const std::string got = ReadFile(dir.path("local" + std::to_string(n)));
                    if (outcomes[i].ok) {
                        ++judged.ok;
                        EXPECT_TRUE(got == card.at(names[n]))
                            << outcomes[i].command << ": " << got.size() << " bytes";
                    } else {
                        ++judged.failed;
                        EXPECT_EQ(got, "old " + std::to_string(n))
                            << outcomes[i].command << " -- " << outcomes[i].message;
                    }
                }
                EXPECT_TRUE(NoPartFiles(dir.path("")));
                return judged;
            }));
        }
    }
    Judged all;
    for (auto& run : runs) {
        const Judged j = run.get();
        all.ok += j.ok;
        all.failed += j.failed;
    }
    // The faults must have done something, and not everything.
    EXPECT_GT(all.ok, 0);
    EXPECT_GT(all.failed, 0);
}

// Puts to files on a FAT image card under faults, each card name holding an
// old content first; afterwards a clean simulator on the same image shows
// what each put left.
TEST(TransferFaults, PutUnderFaultsIsWholeOrNothing) {
    constexpr int Sims = 6;
    constexpr int Names = 8;
    std::vector<std::future<void>> runs;
    for (int seed = 1; seed <= Sims; ++seed) {
        runs.push_back(std::async(std::launch::async, [seed] {
            SCOPED_TRACE("--seed " + std::to_string(seed));
            TempDir dir;
            const std::string image = dir.path("card.img");
            const auto name = [](int i) { return "F" + std::to_string(i) + ".BIN"; };
            const auto oldContent = [](int i) { return Pattern(300 + 97 * i); };
            const auto newContent = [](int i) {
                std::string bytes = Pattern(900 + 131 * i);
                std::reverse(bytes.begin(), bytes.end());
                return bytes;
            };
            std::string setUp = "mount\n";
            std::string faulty = "mount\nmount\nmount\n";
            for (int i = 0; i < Names; ++i) {
                WriteFile(dir.path("old" + std::to_string(i)), oldContent(i));
                WriteFile(dir.path("new" + std::to_string(i)), newContent(i));
                setUp += "put " + dir.path("old" + std::to_string(i)) + " " + name(i) + "\n";
                faulty += "put " + dir.path("new" + std::to_string(i)) + " " + name(i) + "\n";
            }
            {
                Sim clean({"--image", image, "--image-size", "4M"});
                const ProgramResult r = Tolvane({"--port", clean.port(), "run", "-"}, setUp);
                ASSERT_EQ(r.status, 0) << r.out << r.err;
            }
            std::vector<LineOutcome> outcomes;
            {
                Sim sim({"--image", image, "--noise", "0.08", "--corrupt", "0.05", "--cut", "0.2",
                         "--seed", std::to_string(seed)});
                const ProgramResult r = Tolvane(
                    {"--port", sim.port(), "--baud", "9600", "run", "-", "--keep-going"}, faulty);
                outcomes = Outcomes(r.out);
                ASSERT_EQ(outcomes.size(), 3u + Names) << r.out << r.err;
            }
            Sim after({"--image", image});
            ASSERT_EQ(Tolvane({"--port", after.port(), "mount"}).status, 0);
            const std::string listing = Tolvane({"--port", after.port(), "ls"}).out;
            for (int i = 0; i < Names; ++i) {
                const LineOutcome& o = outcomes[3 + i];
                SCOPED_TRACE(o.command + " -- " + o.message);
                const ProgramResult got = Tolvane({"--port", after.port(), "get", name(i)});
                if (o.ok) {
                    EXPECT_TRUE(got.out == newContent(i)) << got.out.size() << " bytes";
                } else if (Contains(o.message, "its new content is whole under ")) {
                    // Cut between REMOVE and RENAME: the message names where it is.
                    const std::size_t at = o.message.find("whole under ") + 12;
                    const std::string temporary = o.message.substr(at, 12);
                    const ProgramResult kept = Tolvane({"--port", after.port(), "get", temporary});
                    EXPECT_TRUE(kept.out == newContent(i) || got.out == newContent(i));
                } else {
                    EXPECT_TRUE(got.out == oldContent(i)) << got.out.size() << " bytes";
                }
            }
            // A temporary file is left only where a message names it.
            std::istringstream lines(listing);
            for (std::string line; std::getline(lines, line);) {
                if (const std::size_t at = line.find("~"); at != std::string::npos) {
                    const std::string temporary = line.substr(at);
                    bool named = false;
                    for (const LineOutcome& o : outcomes) {
                        named = named || Contains(o.message, temporary);
                    }
                    EXPECT_TRUE(named) << temporary << " left without a word";
                }
            }
        }));
    }
    for (auto& run : runs) {
        run.get();
    }
}

struct TransferChoicesOnSim : ::testing::Test {
    TempDir dir;
    static ProgramResult On(const Sim& sim, std::vector<std::string> args,
                            const std::string& input = "") {
        // At 9600 without finding the rate, so that a fault meant for the
        // transfer never falls on the PING that finds it.
        args.insert(args.begin(), {"--port", sim.port(), "--baud", "9600"});
        return Tolvane(args, input);
    }
};

// put writes a temporary file that takes the name only at the end, with the
// local file's modification time; a put cut after the REMOVE leaves the new
// content whole under the ready name, and the next put to the name finishes it.
TEST_F(TransferChoicesOnSim, PutThroughATemporaryFileWithTheLocalStamp) {
    const std::string image = dir.path("card.img");
    const std::string local = dir.path("fw.bin");
    WriteFile(local, Pattern(3000));
    std::tm when{}; // 14 March 2006, 16:45 local time
    when.tm_year = 106;
    when.tm_mon = 2;
    when.tm_mday = 14;
    when.tm_hour = 16;
    when.tm_min = 45;
    when.tm_isdst = -1;
    fs::last_write_time(local, std::chrono::file_clock::from_sys(
                                   std::chrono::system_clock::from_time_t(std::mktime(&when))));
    {
        Sim sim({"--image", image, "--image-size", "4M"});
        ASSERT_EQ(On(sim, {"mount"}).status, 0);
        const ProgramResult r = On(sim, {"put", local, "FW.BIN"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string listing = On(sim, {"ls"}).out;
        EXPECT_TRUE(Contains(listing, "3000  2006-03-14 16:45  FW.BIN\n")) << listing;
        EXPECT_FALSE(Contains(listing, "~")) << listing;
        const std::vector<std::string> log = sim.settledLog();
        EXPECT_EQ(CountLines(log, "REMOVE"), 0u) << "a new file has no old one to remove";
    }
    const std::string newer = dir.path("newer.bin");
    WriteFile(newer, Pattern(700));
    // The ready name of FW.BIN: the checked new content stands under it
    // between the old file's REMOVE and the last RENAME.
    const std::string temporary = "~7TFJEPN.$TW";
    {
        // The line goes after the REMOVE: MOUNT, then the put's DIR, OPEN,
        // 2 WRITEs, CLOSE, DIR, RENAME to the ready name, REMOVE.
        Sim sim({"--image", image, "--hang-up-after", "9"});
        ASSERT_EQ(On(sim, {"mount"}).status, 0);
        EXPECT_NE(On(sim, {"put", newer, "FW.BIN"}).status, 0);
    }
    {
        Sim sim({"--image", image});
        ASSERT_EQ(On(sim, {"mount"}).status, 0);
        EXPECT_TRUE(On(sim, {"get", temporary}).out == Pattern(700));
        EXPECT_FALSE(Contains(On(sim, {"ls"}).out, "FW.BIN"));
    }
    Sim sim({"--image", image});
    ASSERT_EQ(On(sim, {"mount"}).status, 0);
    const ProgramResult r = On(sim, {"put", local, "FW.BIN"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        Contains(r.out, "finished an earlier put first: " + temporary + " renamed to FW.BIN"))
        << r.out;
    EXPECT_TRUE(On(sim, {"get", "FW.BIN"}).out == Pattern(3000));
    EXPECT_FALSE(Contains(On(sim, {"ls"}).out, "~"));
}

// What an earlier put left under the temporary name may be partial (it was
// killed during its upload): the next put removes it and never renames it
// into place, even when the name is missing and the put itself fails. A
// file under the ready name was checked whole: it is renamed into place
// when the name is missing, and the put goes on.
TEST_F(TransferChoicesOnSim, OnlyAReadyFileIsFinishedByTheNextPut) {
    const std::string image = dir.path("card.img");
    const std::string partial = dir.path("partial.bin");
    const std::string newer = dir.path("newer.bin");
    WriteFile(partial, "cut short");
    WriteFile(newer, Pattern(900));
    {
        Sim sim({"--image", image, "--image-size", "4M"});
        ASSERT_EQ(On(sim, {"mount"}).status, 0);
        ASSERT_EQ(On(sim, {"put", partial, "~7TFJEPN.$TV"}).status, 0); // FW.BIN's temporary
    }
    for (const char* cut : {"--refuse", "--hang-up-after"}) {
        SCOPED_TRACE(cut);
        {
            // OPEN refused, or the line gone after the first DIR and what follows it.
            Sim sim({"--image", image, cut, cut == std::string("--refuse") ? "0x02" : "2"});
            ASSERT_EQ(On(sim, {"mount"}).status, 0);
            EXPECT_NE(On(sim, {"put", newer, "FW.BIN"}).status, 0);
        }
        Sim sim({"--image", image});
        ASSERT_EQ(On(sim, {"mount"}).status, 0);
        const ProgramResult got = On(sim, {"get", "FW.BIN"});
        EXPECT_NE(got.status, 0) << "FW.BIN must not hold the partial file: " << got.out;
        EXPECT_FALSE(Contains(On(sim, {"ls"}).out, "FW.BIN"));
        ASSERT_EQ(On(sim, {"put", partial, "~7TFJEPN.$TV"}).status, 0);
    }
    Sim sim({"--image", image});
    ASSERT_EQ(On(sim, {"mount"}).status, 0);
    ASSERT_EQ(On(sim, {"rm", "~7TFJEPN.$TV"}).status, 0);
    ASSERT_EQ(On(sim, {"put", partial, "~7TFJEPN.$TW"}).status, 0); // FW.BIN's ready name
    const ProgramResult r = On(sim, {"put", newer, "FW.BIN"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "finished an earlier put first: ~7TFJEPN.$TW renamed to FW.BIN"))
        << r.out;
    EXPECT_TRUE(On(sim, {"get", "FW.BIN"}).out == Pattern(900));
    EXPECT_FALSE(Contains(On(sim, {"ls"}).out, "~"));
}

// --retries: each retry said on stderr and in the JSON, the copy exact;
// --verify, compare and --resume on a clean line.
TEST_F(TransferChoicesOnSim, RetriesVerifyResumeAndCompare) {
    const std::string data = CleanFiles({"DATA.BIN"}).at("DATA.BIN");
    ASSERT_EQ(data.size(), 2500u);
    {
        SCOPED_TRACE("get --retries under cut answers");
        Sim sim({"--cut", "0.3", "--seed", "3"});
        for (int i = 0; i < 5 && On(sim, {"mount"}).status != 0; ++i) {
        }
        const std::string local = dir.path("retried");
        const ProgramResult r = On(sim, {"--json", "get", "DATA.BIN", local, "--retries", "30"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(local) == data);
        EXPECT_TRUE(Contains(r.err, "tolvane: get DATA.BIN: retry 1 of 30: ")) << r.err;
        EXPECT_TRUE(Contains(r.out, "\"retries\": [\"retry 1 of 30: ")) << r.out;
    }
    {
        SCOPED_TRACE("put --retries under corrupted replies");
        Sim sim({"--corrupt", "0.15", "--seed", "2"});
        for (int i = 0; i < 5 && On(sim, {"mount"}).status != 0; ++i) {
        }
        const std::string local = dir.path("up.bin");
        WriteFile(local, Pattern(2000));
        const ProgramResult r = On(sim, {"--json", "put", local, "UP.BIN", "--retries", "30"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.err, "tolvane: put UP.BIN: retry 1 of 30: ")) << r.err;
        EXPECT_TRUE(Contains(r.out, "\"retries\": [\"retry 1 of 30: ")) << r.out;
    }
    Sim sim;
    ASSERT_EQ(On(sim, {"mount"}).status, 0);
    const std::string local = dir.path("local.bin");
    WriteFile(local, Pattern(1500));
    ProgramResult r = On(sim, {"put", local, "V.BIN", "--verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "put V.BIN: 1500 bytes in ")) << r.out;
    EXPECT_TRUE(Contains(r.out, ", verified")) << r.out;
    EXPECT_EQ(CountLines(sim.settledLog(), "READ"), 3u) << "the read-back";
    r = On(sim, {"--json", "get", "V.BIN", dir.path("back"), "--verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\"verified\": true")) << r.out;
    EXPECT_TRUE(ReadFile(dir.path("back")) == Pattern(1500));

    EXPECT_EQ(On(sim, {"compare", local, "V.BIN"}).status, 0);
    std::string changed = Pattern(1500);
    changed[1234] ^= 1;
    WriteFile(dir.path("changed"), changed);
    r = On(sim, {"compare", dir.path("changed"), "V.BIN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "differ at byte 1234")) << r.err;
    WriteFile(dir.path("short"), Pattern(1500).substr(0, 1000));
    r = On(sim, {"compare", dir.path("short"), "V.BIN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "differ in size: 1000 and 1500 bytes")) << r.err;
    EXPECT_EQ(On(sim, {"compare", dir.path("missing"), "V.BIN"}).status, 4);

    // Resume: a partial local file continued; one that differs, or is longer
    // than the card file, left as it was.
    WriteFile(dir.path("part"), Pattern(1500).substr(0, 700));
    r = On(sim, {"get", "V.BIN", dir.path("part"), "--resume"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir.path("part")) == Pattern(1500));
    EXPECT_TRUE(Contains(r.out, "resumed at byte 700")) << r.out;
    std::string wrong = Pattern(1500).substr(0, 700);
    wrong[600] ^= 1;
    WriteFile(dir.path("wrong"), wrong);
    r = On(sim, {"get", "V.BIN", dir.path("wrong"), "--resume"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "differs from the card file at byte 600")) << r.err;
    EXPECT_TRUE(ReadFile(dir.path("wrong")) == wrong);
    WriteFile(dir.path("long"), Pattern(1600));
    EXPECT_EQ(On(sim, {"get", "V.BIN", dir.path("long"), "--resume"}).status, 1);
    EXPECT_TRUE(ReadFile(dir.path("long")) == Pattern(1600));
    r = On(sim, {"get", "V.BIN", dir.path("new"), "--resume"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir.path("new")) == Pattern(1500));

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"get", "V.BIN", "x", "--retries", "many"},
          {"get", "V.BIN", "--resume"},
          {"put", local, "--resume"},
          {"put", local, "--retries", "-1"}}) {
        EXPECT_EQ(On(sim, bad).status, 2) << Words(bad);
    }
}

} // namespace
