// Nothing lost, nothing false: uploads of random PC files through the window
// while the line drops, spoils, prefixes and delays the device's answers (past
// the console's limit, so that they come during the next command) and the
// device now and then stops reading the line. Every run that ends "Status:
// Command OK" must have left the card file equal to the PC file byte for byte,
// and every request of the upload (OPEN, each block's WRITE, CLOSE) must have
// been answered with success by the device, in time for the command that took
// the answer; every other run must end "Status: Command ERROR". The runs are cut into shards
// (separate processes, each its own simulator and seed) because every lost answer costs the full
// reply limit.
#include "Measure.h"
#include "Simulator.h"
#include "Verdict.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>

using namespace std::chrono_literals;

namespace {

constexpr int Shards = 10;
constexpr int RunsPerShard = 21; // 210 uploads in all
constexpr std::size_t MaxSize = 20 * 1024;
// Shards after those: files of at most two blocks and many late answers and
// deaf spells, so that they often hit the OPEN and the CLOSE, whose late
// answers meet the next click's first command.
constexpr int LateShards = 3;
constexpr std::size_t LateMaxSize = 1024;

bool Late(int shard) {
    return shard >= Shards;
}

std::size_t RandomSize(std::mt19937& random, std::size_t most) {
    switch (random() % 8) {
    case 0:
        return 0;
    case 1:
        return 512 * (random() % (most / 512 + 1)); // whole sectors
    default:
        return random() % (most + 1);
    }
}

// Why an upload that said OK was not one, or "" when every request of it was
// its own and answered with success: OPEN, a WRITE for each block of up to
// 512 bytes, CLOSE, handled since `began` in that order.
std::string WhyNotAllOwn(const tolvane::sim::Simulator& device, std::size_t from,
                         reliability::Clock::time_point began,
                         reliability::Clock::time_point returned, std::size_t size) {
    const auto since = device.answersSince(from);
    auto r = std::find_if(since.begin(), since.end(), [&](const auto& a) {
        return a.handledAt >= began && !a.request.empty() && a.request[0] == 0x02;
    });
    const std::size_t blocks = (size + 511) / 512;
    std::string why;
    for (std::size_t step = 0; step < blocks + 2 && why.empty(); ++step) {
        const std::uint8_t code = step == 0 ? 0x02 : step <= blocks ? 0x07 : 0x03;
        const char* name = code == 0x02 ? "OPEN" : code == 0x07 ? "WRITE" : "CLOSE";
        if (r == since.end() || r->request.empty() || r->request[0] != code) {
            return std::string(name) + " " + std::to_string(step) + " not handled in its place";
        }
        const auto j = reliability::JudgeYes(*r, since, began,
                                             reliability::FrameTimes::FirstSince(began), returned);
        // Noise read as a good reply is left to the comparison of the contents.
        if (j.verdict == reliability::Verdict::FalseOk) {
            why = std::string(name) + " " + std::to_string(step) + ": " + j.why;
        }
        ++r;
    }
    return why;
}

} // namespace

class Upload : public WindowTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        tolvane::sim::Options options;
        options.emptyCard = true;
        options.faults.seed = 5000 + static_cast<std::uint64_t>(GetParam());
        options.faults.dropReply = 0.003;
        options.faults.corruptCheck = 0.012;
        options.faults.noise = 0.012;
        options.faults.delay = Late(GetParam()) ? 0.08 : 0.003;
        options.faults.delayBy = 4100ms; // just after the console's 4000 ms
        options.faults.deaf = Late(GetParam()) ? 0.03 : 0.003;
        options.faults.deafFor = 2500ms; // longer than a write may stall
        device = std::make_unique<tolvane::sim::Simulator>(options);
        ASSERT_TRUE(device->start());
        createWindow(device->path());
        reliability::FrameTimes::Watch();
        openPort();
        ASSERT_TRUE(dir.isValid());
        // MOUNT until the device is mounted, whatever its answers said.
        for (int tries = 0; !device->mounted() && tries < 10; ++tries) {
            click("MOUNTButton");
        }
        ASSERT_TRUE(device->mounted());
    }
    void TearDown() override {
        reliability::FrameTimes::Stop();
        WindowTest::TearDown();
        device.reset();
    }
    std::unique_ptr<tolvane::sim::Simulator> device;
    QTemporaryDir dir;
};

TEST_P(Upload, OkMeansTheCardFileIsExactAndEverythingElseIsError) {
    std::mt19937 random(static_cast<unsigned>(GetParam()));
    const char* const names[] = {"A.BIN", "LOG.TXT", "DATA0001.DAT", "X", "SECTORS.IMG"};
    int okExact = 0;
    int falseOk = 0;
    int errors = 0;
    std::size_t bytesOk = 0;
    const auto start = reliability::Clock::now();
    for (int run = 0; run < RunsPerShard; ++run) {
        const std::size_t size = RandomSize(random, Late(GetParam()) ? LateMaxSize : MaxSize);
        QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
        for (char& c : data) {
            c = static_cast<char>(random());
        }
        const char* name = names[random() % std::size(names)];
        const QString path = dir.filePath(QString::fromLatin1(name));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(data), data.size());
        }
        form->OpenDialog1 = [path] { return path; };
        form->SectorLabel->setText(QStringLiteral("-"));
        const std::size_t from = device->requestsHandled();
        const auto began = reliability::Clock::now();
        click("WRITEButton");
        const auto returned = reliability::Clock::now();

        if (status() == "Status: Command OK") {
            const auto card = device->fileContents(std::string(1, '/').append(name));
            const bool exact =
                card && card->size() == size &&
                std::equal(card->begin(), card->end(), data.begin(), [](std::uint8_t a, char b) {
                    return a == static_cast<std::uint8_t>(b);
                });
            const std::string notOwn = WhyNotAllOwn(*device, from, began, returned, size);
            if (exact && notOwn.empty()) {
                ++okExact;
                bytesOk += size;
            } else {
                ++falseOk;
                ADD_FAILURE() << "run " << run << ": OK but " << name << " on the card has "
                              << (card ? card->size() : 0) << " bytes, the PC file " << size
                              << (exact ? " (equal)" : " (not equal)") << "; " << notOwn;
            }
        } else {
            ASSERT_EQ(status(), "Status: Command ERROR") << "run " << run;
            ++errors;
            // The open failed (no sector went): the card file may be open on
            // the device, as far as its answer went missing; the operator
            // closes the handle before the next try.
            if (form->SectorLabel->text() == "-") {
                const std::size_t closeFrom = device->requestsHandled();
                const auto closeBegan = reliability::Clock::now();
                click("CLOSEButton");
                const auto j = reliability::JudgeLastYes(*device, closeFrom, closeBegan,
                                                         reliability::Clock::now());
                if (status() == "Status: Command OK" &&
                    j.verdict == reliability::Verdict::FalseOk) {
                    ++falseOk;
                    ADD_FAILURE() << "run " << run
                                  << ": CLOSE after the failed upload said OK: " << j.why;
                }
            }
        }
    }
    const auto f = device->faultCounts();
    std::printf("uploads shard %d: %d runs, OK byte-exact %d (%zu bytes), ERROR %d, false OK %d;"
                " %zu requests; faults: dropped %zu corrupted %zu noisy %zu delayed %zu deaf %zu;"
                " %.1f s\n",
                GetParam(), RunsPerShard, okExact, bytesOk, errors, falseOk,
                device->requestsHandled(), f.dropped, f.corrupted, f.noisy, f.delayed, f.deaf,
                reliability::MsSince(start) / 1000);
    EXPECT_EQ(falseOk, 0);
    EXPECT_EQ(okExact + errors, RunsPerShard);
    // The fault rates leave room for both outcomes; a shard of nothing but
    // errors would show nothing about OK.
    EXPECT_GT(okExact, 0);
    EXPECT_GT(errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, Upload, ::testing::Range(0, Shards + LateShards));
