// Nothing lost, nothing false: uploads of random PC files through the window
// while the line drops, spoils, prefixes and delays the device's answers.
// Every run that ends "Status: Command OK" must have left the card file equal
// to the PC file byte for byte; every other run must end "Status: Command
// ERROR". The runs are cut into shards (separate processes, each its own
// simulator and seed) because every lost answer costs the full reply limit.
#include "Measure.h"
#include "Simulator.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <random>

using namespace std::chrono_literals;

namespace {

constexpr int Shards = 10;
constexpr int RunsPerShard = 21; // 210 uploads in all
constexpr std::size_t MaxSize = 20 * 1024;

std::size_t RandomSize(std::mt19937& random) {
    switch (random() % 8) {
    case 0:
        return 0;
    case 1:
        return 512 * (random() % 41); // whole sectors, up to 20 KiB
    default:
        return random() % (MaxSize + 1);
    }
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
        options.faults.delay = 0.003;
        options.faults.delayBy = 4300ms; // after the console's 4000 ms
        device = std::make_unique<tolvane::sim::Simulator>(options);
        ASSERT_TRUE(device->start());
        createWindow(device->path());
        openPort();
        ASSERT_TRUE(dir.isValid());
        // MOUNT until the device is mounted, whatever its answers said.
        for (int tries = 0; !device->mounted() && tries < 10; ++tries) {
            click("MOUNTButton");
        }
        ASSERT_TRUE(device->mounted());
    }
    void TearDown() override {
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
        const std::size_t size = RandomSize(random);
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
        click("WRITEButton");

        if (status() == "Status: Command OK") {
            const auto card = device->fileContents(std::string(1, '/').append(name));
            const bool exact =
                card && card->size() == size &&
                std::equal(card->begin(), card->end(), data.begin(), [](std::uint8_t a, char b) {
                    return a == static_cast<std::uint8_t>(b);
                });
            if (exact) {
                ++okExact;
                bytesOk += size;
            } else {
                ++falseOk;
                ADD_FAILURE() << "run " << run << ": OK but " << name << " on the card has "
                              << (card ? card->size() : 0) << " bytes, the PC file " << size;
            }
        } else {
            ASSERT_EQ(status(), "Status: Command ERROR") << "run " << run;
            ++errors;
            // The open failed (no sector went): the card file may be open on
            // the device, as far as its answer went missing; the operator
            // closes the handle before the next try.
            if (form->SectorLabel->text() == "-") {
                click("CLOSEButton");
            }
        }
    }
    const auto f = device->faultCounts();
    std::printf("uploads shard %d: %d runs, OK byte-exact %d (%zu bytes), ERROR %d, false OK %d;"
                " faults: dropped %zu corrupted %zu noisy %zu delayed %zu; %.1f s\n",
                GetParam(), RunsPerShard, okExact, bytesOk, errors, falseOk, f.dropped, f.corrupted,
                f.noisy, f.delayed, reliability::MsSince(start) / 1000);
    EXPECT_EQ(falseOk, 0);
    EXPECT_EQ(okExact + errors, RunsPerShard);
    // The fault rates leave room for both outcomes; a shard of nothing but
    // errors would show nothing about OK.
    EXPECT_GT(okExact, 0);
    EXPECT_GT(errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, Upload, ::testing::Range(0, Shards));
