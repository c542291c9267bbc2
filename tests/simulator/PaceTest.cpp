// The paced line: the simulated Tolvane acts on a request when its last byte
// would have arrived at the line's rate and sends its answer at that rate.
#include "Simulator.h"
#include "Wire.h"

#include <gtest/gtest.h>
#include <iostream>

using tolvane::sim::Options;
using tolvane::sim::Simulator;

namespace {

constexpr std::uint8_t kOpen = 0x02, kRead = 0x06, kWrite = 0x07, kMount = 0x41;

const Bytes kEpoch = StampField(0, 0, 0, 1, 1, 1980);

double WireMs(std::size_t bytes, unsigned baud) {
    return bytes * 10'000.0 / baud;
}

// The simulator aims each paced write early by its measured wake-up
// lateness (at most 0.2 ms), so an answer may come that much before its
// exact wire time.
constexpr double kAimEarlyMs = 0.2;

// The most an exchange of `wireMs` may take here: its wire time with room for
// a loaded machine running sanitizer builds in parallel (a line paced at the
// wrong rate, or not at all, is still far outside). The benchmark measures
// how close to the wire the simulator really is.
double SlowestMs(double wireMs) {
    return wireMs * 1.25 + 10;
}

struct PacedRig {
    explicit PacedRig(unsigned baud, speed_t speed) : sim(Paced(baud)) {
        started = sim.start();
        if (started) {
            wire = std::make_unique<Wire>(sim.path(), speed);
        }
    }
    static Options Paced(unsigned baud) {
        Options o;
        o.initialBaud = baud;
        o.pace = true;
        return o;
    }
    // Sends `frame`, reads `count` bytes; the time from the write to the last byte.
    double timed(const Bytes& frame, std::size_t count, Bytes* got = nullptr) {
        const auto t0 = Clock::now();
        wire->send(frame);
        const Bytes answer = wire->receiveCount(count, 2000ms);
        const double took = MsSince(t0);
        EXPECT_EQ(answer.size(), count);
        if (got != nullptr) {
            *got = answer;
        }
        return took;
    }
    Simulator sim;
    bool started = false;
    std::unique_ptr<Wire> wire;
};

Bytes Write512(std::uint8_t fill) {
    return Frame(kWrite, {Bytes{0}, Le16(512), Le16(1), Bytes(512, fill)});
}

TEST(SimulatorPace, AnExchangeTakesItsWireTime) {
    PacedRig rig(115200, B115200);
    ASSERT_TRUE(rig.started);
    EXPECT_EQ(Hex(rig.wire->exchange(Frame(kMount))), Hex(Ok(kMount)));
    EXPECT_EQ(
        Hex(rig.wire->exchange(Frame(kOpen, {Bytes{0}, Name("UP      BIN"), Bytes{2}, kEpoch}))),
        Hex(Ok(kOpen)));
    EXPECT_EQ(
        Hex(rig.wire->exchange(Frame(kOpen, {Bytes{1}, Name("DATA    BIN"), Bytes{1}, kEpoch}))),
        Hex(Ok(kOpen)));

    const Bytes write = Write512(0x5A);
    ASSERT_EQ(write.size(), 529u);
    Bytes reply;
    const double writeTook = rig.timed(write, 3, &reply);
    EXPECT_EQ(Hex(reply), Hex(Ok(kWrite)));
    EXPECT_GE(writeTook, WireMs(529, 115200) - kAimEarlyMs)
        << "acted on before the request arrived";
    EXPECT_LE(writeTook, SlowestMs(WireMs(532, 115200)));

    // A long answer leaves at the line's rate, not in one burst.
    const Bytes read = Frame(kRead, {Bytes{1}, Le16(512), Le16(1)});
    const auto t0 = Clock::now();
    rig.wire->send(read);
    ASSERT_EQ(rig.wire->receiveCount(1, 1000ms).size(), 1u);
    const double firstByte = MsSince(t0);
    ASSERT_EQ(rig.wire->receiveCount(514, 1000ms).size(), 514u);
    const double lastByte = MsSince(t0);
    const double answerMs = WireMs(515, 115200);
    EXPECT_GE(lastByte, WireMs(read.size(), 115200) + answerMs - kAimEarlyMs);
    EXPECT_LE(lastByte, SlowestMs(WireMs(read.size(), 115200) + answerMs));
    // A burst would put first and last byte together; the reader may wake late
    // for the first on a loaded machine, so half the answer's time is enough.
    EXPECT_GE(lastByte - firstByte, answerMs / 2);
    std::cout << "paced WRITE 529+3 bytes: " << writeTook << " ms (wire " << WireMs(532, 115200)
              << "), READ 512: " << lastByte << " ms (wire " << WireMs(read.size() + 515, 115200)
              << ")\n";
}

TEST(SimulatorPace, FollowsTheDeviceRate) {
    PacedRig rig(9600, B9600);
    ASSERT_TRUE(rig.started);
    // 100 bytes of a command the device does not know, and its failure reply.
    const Bytes frame = Frame(0x30, {Bytes(94, 0x55)});
    ASSERT_EQ(frame.size(), 100u);
    Bytes reply;
    const double took = rig.timed(frame, 3, &reply);
    EXPECT_EQ(Hex(reply), Hex(Fail(0x30)));
    EXPECT_GE(took, WireMs(103, 9600) - kAimEarlyMs);
    EXPECT_LE(took, SlowestMs(WireMs(103, 9600)));
}

// Back-to-back uploads of 512-byte chunks run at the wire's rate: never faster,
// and not noticeably slower (the bound leaves room for a loaded machine and a
// sanitizer build; the benchmark measures the margin itself).
TEST(SimulatorPace, UploadRunsAtTheWireLimit) {
    PacedRig rig(115200, B115200);
    ASSERT_TRUE(rig.started);
    EXPECT_EQ(Hex(rig.wire->exchange(Frame(kMount))), Hex(Ok(kMount)));
    EXPECT_EQ(
        Hex(rig.wire->exchange(Frame(kOpen, {Bytes{0}, Name("UP      BIN"), Bytes{2}, kEpoch}))),
        Hex(Ok(kOpen)));
    constexpr int kChunks = 24;
    const auto t0 = Clock::now();
    for (int i = 0; i < kChunks; ++i) {
        Bytes reply;
        rig.timed(Write512(static_cast<std::uint8_t>(i)), 3, &reply);
        ASSERT_EQ(Hex(reply), Hex(Ok(kWrite)));
    }
    const double took = MsSince(t0);
    const double ratio = took / (kChunks * WireMs(532, 115200));
    std::cout << "paced upload: " << kChunks << " chunks in " << took << " ms, ratio to wire time "
              << ratio << "\n";
    EXPECT_GE(ratio, 0.995);
    EXPECT_LE(ratio, 1.25);
    EXPECT_EQ(rig.sim.requestsHandled(), 2u + kChunks);
}

// Faults apply on top of pacing: a paused answer takes its wire time plus the pause.
TEST(SimulatorPace, PauseAddsToTheWireTime) {
    Options o = PacedRig::Paced(115200);
    o.faults.pauseMidway = 1;
    o.faults.pauseBy = 50ms;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    Wire wire(sim.path(), B115200);
    EXPECT_EQ(Hex(wire.exchange(Frame(kMount))), Hex(Ok(kMount)));
    EXPECT_EQ(Hex(wire.exchange(Frame(kOpen, {Bytes{1}, Name("DATA    BIN"), Bytes{1}, kEpoch}))),
              Hex(Ok(kOpen)));
    const Bytes read = Frame(kRead, {Bytes{1}, Le16(512), Le16(1)});
    const auto t0 = Clock::now();
    wire.send(read);
    ASSERT_EQ(wire.receiveCount(515, 1000ms).size(), 515u);
    const double took = MsSince(t0);
    const double expected = WireMs(read.size() + 515, 115200) + 50;
    EXPECT_GE(took, expected - kAimEarlyMs);
    EXPECT_LE(took, SlowestMs(expected));
    EXPECT_EQ(sim.faultCounts().paused, 1u);
}

} // namespace
