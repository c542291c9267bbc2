/*
 * Tests the serial link against a pseudo-terminal whose other end the test holds through PtyPeer.
 * The link's functions take no handle: they share one current port, so a test must leave it closed
 * for the next one. Most tests open the peer's path, move bytes or hang up from the far side, and
 * check return values, elapsed time and CPU use. The time limits have slack on both sides, so that
 * a loaded machine does not fail them.
 */
#include "Serial.h"
#include "PtyPeer.h"
#include "SerialInternal.h"
#include "Timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// TearDown runs even after a failed ASSERT and before `peer` is destroyed, so the port is closed
// while its other end still exists. After a test that closed the port itself, the extra close just
// returns 0.
struct SerialTest : ::testing::Test {
    PtyPeer peer;
    void TearDown() override { SerialClose(); }
};

} // namespace

// With no port open each call returns its zero value, so callers need no check of their own. The
// sevens in the buffer would show a read that wrote to it.
TEST(SerialClosed, EveryOperationIsHarmlessBeforeOpen) {
    ASSERT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialPending(), 0u);
    std::uint8_t buf[4] = {7, 7, 7, 7};
    EXPECT_EQ(SerialRead(buf), 0);
    EXPECT_EQ(buf[0], 7) << "a read while closed must not touch the buffer";
    EXPECT_EQ(SerialWrite(buf), 0);
    SerialPurgeInput();
    EXPECT_EQ(SerialClose(), 0);
}

TEST(SerialClosed, MissingDeviceFailsWithTheReason) {
    EXPECT_EQ(SerialOpen("/dev/does-not-exist-tolvane", "9600,N,8,1"), 0);
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialPending(), 0u);
    EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::NoSuchDevice);
    EXPECT_EQ(SerialLastOpenError().device, "/dev/does-not-exist-tolvane");
}

// COMn stands for /dev/ttyS(n-1) until a device is set for it: COM9 gives ttyS8. Numbers run from
// 1 to 9, hence the refusals of 0 and 10, and a name that is a path comes back unchanged.
TEST(SerialPorts, ComNamesResolveThroughThePortTable) {
    EXPECT_EQ(SerialResolvePort("COM1"), "/dev/ttyS0");
    EXPECT_EQ(SerialResolvePort("COM9"), "/dev/ttyS8");
    EXPECT_TRUE(SerialSetPortDevice(3, "/dev/ttyUSB0"));
    EXPECT_EQ(SerialResolvePort("COM3"), "/dev/ttyUSB0");
    EXPECT_FALSE(SerialSetPortDevice(0, "/dev/x"));
    EXPECT_FALSE(SerialSetPortDevice(10, "/dev/x"));
    EXPECT_EQ(SerialResolvePort("/dev/pts/7"), "/dev/pts/7");
    // An empty device brings back the default. The table outlives this test, so the entry must not
    // stay changed.
    EXPECT_TRUE(SerialSetPortDevice(3, ""));
    EXPECT_EQ(SerialResolvePort("COM3"), "/dev/ttyS2");
}

// All four fields must be there, with no fifth. Spaces around a field are dropped and the parity
// letter comes back in upper case. A zero rate, an unknown parity, 9 data bits or 3 stop bits
// gives no value at all rather than a partly filled one.
TEST(SerialSettings, ParserTable) {
    struct Row {
        const char* text;
        std::optional<LineSettingsSpec> want;
    } rows[] = {
        {"9600,N,8,1", LineSettingsSpec{9600, 'N', 8, 1}},
        {"115200,N,8,1", LineSettingsSpec{115200, 'N', 8, 1}},
        {"19200,e,7,2", LineSettingsSpec{19200, 'E', 7, 2}},
        {" 4800 , O , 8 , 1 ", LineSettingsSpec{4800, 'O', 8, 1}},
        {"", std::nullopt},
        {"9600", std::nullopt},
        {"9600,N,8", std::nullopt},
        {"9600,N,8,1,1", std::nullopt},
        {"9600,X,8,1", std::nullopt},
        {"9600,N,9,1", std::nullopt},
        {"9600,N,8,3", std::nullopt},
        {"0,N,8,1", std::nullopt},
        {"fast,N,8,1", std::nullopt},
        {"9600,NN,8,1", std::nullopt},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ParseLineSettings(r.text), r.want) << r.text;
    }
}

TEST_F(SerialTest, OpenCloseAndDoubleClose) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    EXPECT_TRUE(SerialIsOpen());
    EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::None);
    EXPECT_EQ(SerialClose(), 1);
    EXPECT_EQ(SerialClose(), 0);
}

TEST_F(SerialTest, AppliesRawLineSettingsAndRestoresThemAtClose) {
    // Taken before the open, as the state that the close must bring back.
    termios before = peer.consoleTermios();
    ASSERT_EQ(SerialOpen(peer.path(), "115200,N,8,1"), 1);
    termios open = peer.consoleTermios();
    EXPECT_EQ(cfgetospeed(&open), B115200);
    EXPECT_EQ(open.c_lflag & (ECHO | ICANON | ISIG), 0u);
    // These flags would damage binary frames: ICRNL turns 0D into 0A, and IXON takes 11 and 13 hex
    // as flow control. The reply 12 01 13 used further down would lose its last byte.
    EXPECT_EQ(open.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(open.c_oflag & OPOST, 0u);
    EXPECT_EQ(open.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(open.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // CLOCAL makes the line ignore the modem's carrier signal, so a cable without that wire still
    // works.
    EXPECT_NE(open.c_cflag & CLOCAL, 0u);
    ASSERT_EQ(SerialClose(), 1);
    termios after = peer.consoleTermios();
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// Settings that the parser refuses do not make the open fail; it still returns 1.
TEST_F(SerialTest, MalformedSettingsStillOpen) {
    EXPECT_EQ(SerialOpen(peer.path(), "fast please"), 1);
    EXPECT_TRUE(SerialIsOpen());
}

TEST_F(SerialTest, SecondOpenerIsRefused) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    // Another program (a terminal program, a second console) on the same device.
    int other = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) { // root passes TIOCEXCL; flock still refuses
        // A flock belongs to the open file and not to the process, so a second open() here
        // conflicts just as another program's would.
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
        close(other);
    }
}

// The lock is taken before the link opens the port, and the failure must name both the reason and
// the device. Closing `other` drops the lock, and the same open then succeeds, so the refusal
// leaves nothing behind.
TEST_F(SerialTest, DeviceHeldByAnotherProgramIsBusy) {
    int other = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 0);
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::Busy);
    EXPECT_EQ(SerialLastOpenError().device, peer.path());
    close(other);
    EXPECT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
}

TEST_F(SerialTest, OpenDiscardsStaleInput) {
    peer.send({1, 2, 3, 4, 5});
    // Gives the bytes time to reach the line. Any that came after the open would rightly count as
    // new input and fail the test.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    EXPECT_EQ(SerialPending(), 0u);
}

TEST_F(SerialTest, ReopenOnAnotherPortClosesTheFirstAndAFailedOneLeavesNoneOpen) {
    PtyPeer second;
    termios before = peer.consoleTermios();
    ASSERT_EQ(SerialOpen(peer.path(), "115200,N,8,1"), 1);
    // No close in between: the open itself must give the first port back, with its old speed and
    // without its lock.
    ASSERT_EQ(SerialOpen(second.path(), "9600,N,8,1"), 1);
    termios first = peer.consoleTermios();
    EXPECT_EQ(cfgetospeed(&first), cfgetospeed(&before)) << "first port handed back";
    // The first port is free again: another program may lock it.
    int other = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    // The second port is open at this point. A failed open closes it all the same, so the close
    // below finds nothing and returns 0.
    EXPECT_EQ(SerialOpen("/dev/does-not-exist-tolvane", "9600,N,8,1"), 0);
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialClose(), 0);
}

TEST_F(SerialTest, PendingWriteAndReadMoveBytes) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    const Bytes frame = FromHex("A2 04 00 A6");
    EXPECT_EQ(SerialWrite(frame), 4);
    EXPECT_EQ(peer.receive(4), frame);
    peer.send({0x12, 0x01, 0x13, 0x55});
    // The peer's bytes may take a moment to arrive, so the count is checked only after this wait.
    // The read then takes three of the four, and 55 stays queued.
    ASSERT_TRUE(SerialWaitPending(4, Clock::now() + 1s));
    EXPECT_EQ(SerialPending(), 4u);
    std::uint8_t buf[3] = {};
    EXPECT_EQ(SerialRead(buf), 3);
    EXPECT_EQ(Hex(buf), "12 01 13");
    EXPECT_EQ(SerialPending(), 1u);
}

// Three bytes are asked for and one comes, so the read uses its full 100 ms and returns 1. The
// range of 95 to 160 allows for timer rounding and a late wake-up.
TEST_F(SerialTest, ReadReturnsWhatCameAfterItsHundredMilliseconds) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    peer.send({0x42});
    std::uint8_t buf[3] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(SerialRead(buf), 1);
    auto ms = MsSince(t0);
    EXPECT_GE(ms, 95);
    EXPECT_LE(ms, 160);
    EXPECT_EQ(buf[0], 0x42);
}

TEST_F(SerialTest, ReadReturnsAsSoonAsAllBytesCame) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    auto sender = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        peer.send({1, 2});
        std::this_thread::sleep_for(20ms);
        peer.send({3});
    });
    std::uint8_t buf[3] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(SerialRead(buf), 3);
    // The last byte comes after about 40 ms. Less than 80 shows that the read did not sit out its
    // 100 ms.
    EXPECT_LT(MsSince(t0), 80);
    sender.get();
}

// From the first byte on the descriptor is readable, so a plain poll would return at once, again
// and again, until the third byte comes at about 300 ms. The CPU limit catches such a loop, and
// the lower time limit a wait that ends too early.
TEST_F(SerialTest, WaitingForBytesWakesOnTheLastOneWithoutSpinning) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    auto sender = std::async(std::launch::async, [&] {
        peer.send({1});
        std::this_thread::sleep_for(150ms);
        peer.send({2});
        std::this_thread::sleep_for(150ms);
        peer.send({3});
    });
    CpuMeter cpu;
    auto t0 = Clock::now();
    EXPECT_TRUE(SerialWaitPending(3, Clock::now() + 2s));
    auto ms = MsSince(t0);
    const double cpuMs = cpu.ms();
    sender.get();
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 400);
    EXPECT_LT(cpuMs, 50) << "waiting must not spin while fewer bytes wait";
}

// A short wait reads on a second, blocking descriptor of the port, which
// must be the same line by whatever name the port was opened (its /dev/pts
// path, or a link to it as the simulator's --link makes): a reply is seen as
// it comes, and silence ends the wait at its limit.
TEST_F(SerialTest, ReplyWaitSeesTheLineAndEndsAtItsLimitByEitherName) {
    char folder[] = "/tmp/tolvane-serial-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/port";
    ASSERT_EQ(symlink(peer.path().c_str(), link.c_str()), 0);
    // The second round opens the same line through the symbolic link and must behave just like the
    // first.
    for (const std::string& name : {peer.path(), link}) {
        ASSERT_EQ(SerialOpen(name, "9600,N,8,1"), 1) << name;
        auto t0 = Clock::now();
        EXPECT_FALSE(SerialWaitPending(3, t0 + 400ms)) << name;
        const double silent = MsSince(t0);
        EXPECT_GE(silent, 399) << name;
        EXPECT_LT(silent, 1400) << name;

        auto sender = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(50ms);
            peer.send({0xA2, 0x01, 0xA3});
        });
        t0 = Clock::now();
        EXPECT_TRUE(SerialWaitPending(3, t0 + 3s)) << name;
        EXPECT_LT(MsSince(t0), 1500) << name;
        sender.get();
        std::uint8_t reply[3] = {};
        EXPECT_EQ(SerialRead(reply), 3);
        EXPECT_EQ(Hex(reply), "A2 01 A3") << name;
        SerialClose();
    }
    // The link goes first, because rmdir removes only an empty folder.
    unlink(link.c_str());
    rmdir(folder);
}

TEST_F(SerialTest, HungUpLineReadsAsSilenceWithoutSpinning) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    peer.hangUp();
    CpuMeter cpu;
    auto t0 = Clock::now();
    EXPECT_EQ(SerialPending(), 0u);
    std::uint8_t buf[3] = {};
    EXPECT_EQ(SerialRead(buf), 0);
    EXPECT_FALSE(SerialWaitPending(3, Clock::now() + 300ms));
    // The read still takes its 100 ms and the wait its 300 ms on a dead line, about 400 together.
    // A caller that retries is thus slowed down and does not loop at full speed.
    auto ms = MsSince(t0);
    EXPECT_GE(ms, 390);
    EXPECT_LT(ms, 550);
    EXPECT_LT(SerialWrite(FromHex("A2 04 00 A6")), 4);
    SerialPurgeInput();
    EXPECT_LT(cpu.ms(), 50);
    // A hang-up does not close the port by itself, so this close still finds one open and returns
    // 1.
    EXPECT_EQ(SerialClose(), 1);
}

namespace {
// When the wait hook ran, in order; the test below empties it before it sets the hook.
std::vector<Clock::time_point> hookCalls;
void RecordHookCall() {
    hookCalls.push_back(Clock::now());
}
} // namespace

// A device that never reads: the kernel's buffer fills and the write stalls.
// It gives up after its two-second limit with what the line took, and keeps
// running the wait hook meanwhile so that a window stays painted.
TEST_F(SerialTest, StalledWriteGivesUpAtItsLimitAndRunsTheHookMeanwhile) {
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    hookCalls.clear();
    SerialSetWaitHook(RecordHookCall);
    // 65535 is the largest count that the 16-bit return value can hold, and far more than the line
    // takes with nobody reading.
    const Bytes data(65535, 0x55);
    auto t0 = Clock::now();
    std::uint16_t written = SerialWrite(data);
    auto end = Clock::now();
    // The hook is taken out before the checks, so that later waits add no calls to the list.
    SerialSetWaitHook(nullptr);

    EXPECT_GT(written, 0);
    EXPECT_LT(written, data.size());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - t0).count();
    EXPECT_GE(ms, 1950);
    EXPECT_LT(ms, 2600);
    ASSERT_FALSE(hookCalls.empty());
    // From the start to the first call, between calls, and from the last
    // call to the end: never much more than the 50 ms slice.
    Clock::time_point last = t0;
    // The longest gap without a hook call. Slices of 50 ms make about 40 calls in two seconds; the
    // limit of 150 lets a call come up to two slices late.
    long long widest = 0;
    for (Clock::time_point t : hookCalls) {
        widest = std::max<long long>(
            widest, std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count());
        last = t;
    }
    // Without this last gap, a hook that stopped early in the stall would go unnoticed.
    widest = std::max<long long>(
        widest, std::chrono::duration_cast<std::chrono::milliseconds>(end - last).count());
    EXPECT_LE(widest, 150) << hookCalls.size() << " calls";
    // Reading starts only now, after the write has given up, so what arrives is what the kernel
    // had buffered.
    EXPECT_EQ(peer.receiveUntilQuiet(), Bytes(written, 0x55))
        << "the peer receives exactly what the write reported";
}

// Whichever call meets the hang-up first, the line shows as dead from then
// on, until the port is closed; a silent line is alive.
TEST(SerialLine, DeadOnceAnyCallMeetsTheHangUpAndASilentLineIsAlive) {
    // Each row is one call that may be the first to meet the hang-up. The lambdas capture nothing,
    // as they must to convert to plain function pointers.
    struct Row {
        const char* call;
        void (*meet)();
    } rows[] = {
        {"SerialWaitPending", [] { SerialWaitPending(1, Clock::now() + 50ms); }},
        {"SerialWaitPending, long enough for a blocking read",
         [] {
             // At 400 ms this wait is long enough to take the blocking path, where a hung-up
             // descriptor returns at once instead of sleeping.
             CpuMeter cpu;
             EXPECT_FALSE(SerialWaitPending(3, Clock::now() + 400ms));
             EXPECT_LT(cpu.ms(), 50) << "a hung-up line must not spin the wait";
         }},
        {"SerialPending", [] { SerialPending(); }},
        {"SerialRead",
         [] {
             std::uint8_t buf[3];
             SerialRead(buf);
         }},
        {"SerialWrite", [] { SerialWrite(FromHex("A2 04 00 A6")); }},
        {"SerialIdleUntil", [] { SerialIdleUntil(Clock::now() + 50ms); }},
    };
    EXPECT_FALSE(SerialLineDead()) << "no port open";
    for (const Row& r : rows) {
        // A new peer for each row, as the hang-up uses up the old one. It outlives the close at
        // the end of the round.
        PtyPeer peer;
        ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
        // A wait that ends with no bytes must not mark the line as dead; only the hang-up below
        // may.
        EXPECT_FALSE(SerialWaitPending(1, Clock::now() + 100ms));
        EXPECT_FALSE(SerialLineDead()) << r.call << ": a silent line is alive";
        peer.hangUp();
        r.meet();
        EXPECT_TRUE(SerialLineDead()) << r.call;
        // One more call after the discovery must not bring the line back to life.
        EXPECT_EQ(SerialPending(), 0u);
        EXPECT_TRUE(SerialLineDead()) << r.call << ": stays dead";
        EXPECT_EQ(SerialClose(), 1);
        // The dead state belongs to the open port, so closing clears it and the next row starts
        // with a live line.
        EXPECT_FALSE(SerialLineDead()) << r.call << ": closed";
    }
}
