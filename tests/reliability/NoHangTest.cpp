// No hang: every command of the window ends within its time limit, whatever
// the line does. One test per command and line behaviour, so that the cells
// (each of them seconds of waiting) run side by side.
#include "Measure.h"
#include "Simulator.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

enum class Line {
    Silent, // the device takes the request and never answers
    Noisy,  // random bytes ahead of every answer
    Late,   // every answer comes after the reply limit
    HungUp, // the adapter was pulled after the first exchange
    Babble, // an endless stream of random bytes at 9600 baud, no answers
};

const char* LineName(Line line) {
    switch (line) {
    case Line::Silent:
        return "silent";
    case Line::Noisy:
        return "noisy";
    case Line::Late:
        return "late";
    case Line::HungUp:
        return "hung-up";
    case Line::Babble:
        return "babble";
    }
    return "?";
}

struct Kind {
    const char* name;
    const char* button;
    int limitMs; // the longest the command may take by its own time limits
};

// Limits: 4000 ms for a reply; CARD STATUS waits up to 4000 for its byte and
// 4000 for the reply; READ 500 plus a 100 ms read; PORT READ and FIRMWARE 500
// + 100 + 4000; DIR and TELL two 200 ms polling steps and a read; DISPLAY
// WRITE and BAUD RATE two exchanges and the wait for a quiet line between.
const Kind Kinds[] = {
    {"PING", "PingButton", 4000},
    {"MOUNT", "MOUNTButton", 4000},
    {"OPEN", "OPENButton", 4000},
    {"WRITE", "WRITEButton", 4000},
    {"DISPLAYWRITE", "DISPLAYWRITEButton", 2 * ReplyLimitMs + SettleLimitMs},
    {"CARDSTATUS", "CARDSTATUSButton", 8000},
    {"READ", "READButton", 600},
    {"DIR", "DIRButton", 500},
    {"TELL", "TELLButton", 500},
    {"READINPUT", "READINPUTButton", 4600},
    {"FIRMWARE", "FIRMWAREButton", 4600},
    {"BAUDRATE", "BAUDRATEButton", 2 * ReplyLimitMs + SettleLimitMs},
};

struct Cell {
    Kind kind;
    Line line;
    friend void PrintTo(const Cell& cell, std::ostream* out) {
        *out << cell.kind.name << " on a " << LineName(cell.line) << " line";
    }
};

std::vector<Cell> Cells() {
    std::vector<Cell> cells;
    for (const Kind& kind : Kinds) {
        for (Line line : {Line::Silent, Line::Noisy, Line::Late, Line::HungUp, Line::Babble}) {
            // A babbling line looks like a directory answer that goes on: DIR
            // takes it until its 64 KiB buffer is full (68 s at 9600 baud),
            // as long as the longest real answer takes.
            if (line == Line::Babble && std::string_view(kind.name) == "DIR") {
                continue;
            }
            cells.push_back({kind, line});
        }
    }
    return cells;
}

// Random bytes at about 9600 baud (960 bytes a second) for as long as it lives.
class Babbler {
  public:
    explicit Babbler(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Babbler() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run() {
        std::mt19937 random(7);
        auto next = Clock::now();
        while (!stop_) {
            std::uint8_t bytes[8];
            for (auto& b : bytes) {
                b = static_cast<std::uint8_t>(random());
            }
            if (::write(fd_, bytes, sizeof bytes) < 0) {
                // The console's side is not open this moment; go on.
            }
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

class NoHang : public WindowTest, public ::testing::WithParamInterface<Cell> {
  protected:
    void SetUp() override {
        const Line line = GetParam().line;
        if (line == Line::Babble) {
            peer = std::make_unique<PtyPeer>();
            createWindow(peer->path());
            openPort();
            babbler = std::make_unique<Babbler>(peer->masterFd());
        } else {
            tolvane::sim::Options options;
            options.faults.seed = 11;
            switch (line) {
            case Line::Silent:
                options.faults.dropReply = 1;
                break;
            case Line::Noisy:
                options.faults.noise = 1;
                break;
            case Line::Late:
                options.faults.delay = 1;
                options.faults.delayBy = 4500ms;
                break;
            case Line::HungUp:
                options.faults.hangUpAfter = 1;
                break;
            case Line::Babble:
                break;
            }
            device = std::make_unique<tolvane::sim::Simulator>(options);
            ASSERT_TRUE(device->start());
            createWindow(device->path());
            openPort();
            if (line == Line::HungUp) {
                click("PingButton");
                ASSERT_EQ(status(), "Status: Command OK");
                const auto until = Clock::now() + 3s;
                while (device->faultCounts().hangUps == 0 && Clock::now() < until) {
                    std::this_thread::sleep_for(5ms);
                }
                ASSERT_EQ(device->faultCounts().hangUps, 1u);
            }
        }
        ASSERT_TRUE(dir.isValid());
        const QString file = dir.filePath("up.bin");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(700, 'x'));
        out.close();
        form->OpenDialog1 = [file] { return file; };
    }
    void TearDown() override {
        WindowTest::TearDown();
        babbler.reset();
        device.reset();
        peer.reset();
    }

    std::unique_ptr<tolvane::sim::Simulator> device;
    std::unique_ptr<PtyPeer> peer;
    std::unique_ptr<Babbler> babbler;
    QTemporaryDir dir;
};

TEST_P(NoHang, CommandEndsWithinItsLimit) {
    const Cell cell = GetParam();
    const auto start = Clock::now();
    const double cpuStart = ProcessCpuMs();
    click(cell.kind.button);
    const double ms = MsSince(start);
    const double cpu = ProcessCpuMs() - cpuStart;
    std::printf("no-hang: %-12s %-8s %6.0f ms (limit %4d) cpu %5.1f ms  %s\n", cell.kind.name,
                LineName(cell.line), ms, cell.kind.limitMs, cpu, qPrintable(status()));
    EXPECT_LE(ms, cell.kind.limitMs + reliability::MarginMs);
    EXPECT_NE(status(), "Status: Wait");
    // Nothing answered on these lines in time, so nothing may look answered:
    // an answer half a second late is gone before the next frame. (A noisy
    // or babbling line can, rarely, hold three bytes that pass.)
    if (cell.line == Line::Silent || cell.line == Line::HungUp || cell.line == Line::Late) {
        EXPECT_EQ(status(), "Status: Command ERROR");
    }
    // Waiting sleeps: a command's CPU time is a small part of its wall time.
    EXPECT_LT(cpu, 0.1 * ms + 50);
}

INSTANTIATE_TEST_SUITE_P(Lines, NoHang, ::testing::ValuesIn(Cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             std::string line = LineName(info.param.line);
                             std::erase(line, '-');
                             return std::string(info.param.kind.name) + "_" + line;
                         });
