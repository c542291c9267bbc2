// The serial link on the Windows API, on COM ports of a Wine prefix (or of a
// Windows PC): COM1 is the console's port, the test plays the device on COM2,
// the two are joined by a null-modem link.
#include "ComPeer.h"
#include "Serial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Writes the five limits in the order of the structure's fields, so that a test compares them as
// one string: {7, 3, 55, 2, 11} becomes "7 3 55 2 11".
std::string Limits(const COMMTIMEOUTS& t) {
    return std::to_string(t.ReadIntervalTimeout) + " " +
           std::to_string(t.ReadTotalTimeoutMultiplier) + " " +
           std::to_string(t.ReadTotalTimeoutConstant) + " " +
           std::to_string(t.WriteTotalTimeoutMultiplier) + " " +
           std::to_string(t.WriteTotalTimeoutConstant);
}

// What the serial code asks of the COM ports it opened, in order.
struct ApiLog {
    // Holds the handles opened through the hook and not yet closed. A handle that is not here is
    // passed on without being logged.
    std::map<HANDLE, std::string> ports;
    std::vector<std::string> calls;
    // The sizes asked for in each read, not the bytes received. They are kept apart from calls, so
    // reads do not show up in that list.
    std::vector<DWORD> readCounts;
    // Runs once, just before the next logged read reaches the real ReadFile.
    std::function<void()> onFirstRead;

    const std::string* Port(HANDLE h) const {
        auto it = ports.find(h);
        return it == ports.end() ? nullptr : &it->second;
    }
    // The handle must already be in ports, because the result of Port is dereferenced unchecked.
    // The hooks therefore insert it or look it up first.
    void Add(HANDLE h, const std::string& what) { calls.push_back(*Port(h) + " " + what); }
};
// Global because the replacement functions have fixed Windows signatures and cannot be handed a
// context.
ApiLog apiLog;

// Declared ahead of HookedApi because its member initialisers name these functions, while their
// bodies need the complete HookedApi to reach original().
HANDLE WINAPI LogCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE tmpl);
BOOL WINAPI LogCloseHandle(HANDLE h);
BOOL WINAPI LogReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED ov);
BOOL WINAPI LogGetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t);
BOOL WINAPI LogSetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t);
BOOL WINAPI LogGetCommState(HANDLE h, LPDCB dcb);

// Hooks the serial API for the test's duration and logs the calls made on
// the COM ports opened meanwhile.
struct HookedApi {
    ImportHook<decltype(&CreateFileA)> create{__imp_CreateFileA, LogCreateFileA};
    ImportHook<decltype(&CloseHandle)> close{__imp_CloseHandle, LogCloseHandle};
    ImportHook<decltype(&ReadFile)> read{__imp_ReadFile, LogReadFile};
    ImportHook<decltype(&GetCommTimeouts)> getLimits{__imp_GetCommTimeouts, LogGetCommTimeouts};
    ImportHook<decltype(&SetCommTimeouts)> setLimits{__imp_SetCommTimeouts, LogSetCommTimeouts};
    ImportHook<decltype(&GetCommState)> getState{__imp_GetCommState, LogGetCommState};
    HookedApi();
    ~HookedApi();
};
// The way from the plain hook functions to the real API. They use it unchecked, so a hooked call
// is valid only while a HookedApi object exists.
HookedApi* hooks = nullptr;
HookedApi::HookedApi() {
    // The log is global and outlives each fixture, so every hooked test starts by emptying it.
    apiLog = ApiLog{};
    hooks = this;
}
HookedApi::~HookedApi() {
    hooks = nullptr;
}

// Makes the real call first, because the log entry depends on its outcome. Pointers are noted only
// as set or none, which keeps the expected strings the same from run to run.
HANDLE WINAPI LogCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE tmpl) {
    HANDLE h = hooks->create.original()(name, access, share, sa, disposition, flags, tmpl);
    std::string n = name;
    std::string what =
        "CreateFileA access=" + std::string(access == (GENERIC_READ | GENERIC_WRITE) ? "rw" : "?") +
        " share=" + std::to_string(share) + " sa=" + (sa ? "set" : "none") +
        " existing=" + (disposition == OPEN_EXISTING ? "yes" : "no") +
        " flags=" + std::to_string(flags) + " template=" + (tmpl ? "set" : "none");
    // A failed open gives no handle to look up, so the name is put in front by hand instead of
    // through Add.
    if (h == INVALID_HANDLE_VALUE) {
        apiLog.calls.push_back(n + " " + what + " failed");
    } else {
        // The handle has to be registered before Add, which looks its name up.
        apiLog.ports[h] = n;
        apiLog.Add(h, what);
    }
    return h;
}

// Logs and forgets the handle before really closing it. Once closed, Windows may give the same
// value to something else, which would then be logged under the old port name.
BOOL WINAPI LogCloseHandle(HANDLE h) {
    if (apiLog.Port(h)) {
        apiLog.Add(h, "CloseHandle");
        apiLog.ports.erase(h);
    }
    return hooks->close.original()(h);
}

BOOL WINAPI LogReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED ov) {
    if (apiLog.Port(h)) {
        apiLog.readCounts.push_back(n);
        if (apiLog.onFirstRead) {
            // The action is moved out and the member cleared before it runs, so a read made from
            // inside the action cannot start it again.
            auto action = std::move(apiLog.onFirstRead);
            apiLog.onFirstRead = nullptr;
            action();
        }
    }
    return hooks->read.original()(h, buf, n, got, ov);
}

// The limits are an output here, so the real call has to fill them in before they can be logged.
// The setter below logs first, since there they are an input.
BOOL WINAPI LogGetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    BOOL ok = hooks->getLimits.original()(h, t);
    if (apiLog.Port(h)) {
        apiLog.Add(h, "GetCommTimeouts -> " + Limits(*t));
    }
    return ok;
}

BOOL WINAPI LogSetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    if (apiLog.Port(h)) {
        apiLog.Add(h, "SetCommTimeouts " + Limits(*t));
    }
    return hooks->setLimits.original()(h, t);
}

// DCBlength is filled in by the caller, so it is logged as it stands before the real call.
BOOL WINAPI LogGetCommState(HANDLE h, LPDCB dcb) {
    if (apiLog.Port(h)) {
        apiLog.Add(h, "GetCommState DCBlength=" + std::to_string(dcb->DCBlength));
    }
    return hooks->getState.original()(h, dcb);
}

// The test's own view of a port's time limits and line settings.
struct PortView {
    HANDLE h;
    // Opens with share mode 0, so on Windows it cannot hold a port together with the console. A
    // failed open leaves INVALID_HANDLE_VALUE in h, which the tests check and the destructor
    // skips.
    explicit PortView(const char* name)
        : h(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr)) {}
    ~PortView() {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};

struct SerialWin : ::testing::Test {
    // Runs even when a failed ASSERT left the test early, so the next test does not inherit an
    // open port. A second close does no harm; it just returns 0.
    void TearDown() override { SerialClose(); }
};

struct SerialWinWithDevice : SerialWin {
    ComPeer peer{"COM2"};
};

struct SerialWinHooked : SerialWin {
    // GoogleTest calls TearDown before it destroys the fixture, so the closing SerialClose still
    // finds the hooks in place.
    HookedApi api;
};

// The device's side is opened before the hooks, so that only the console's
// own port is logged.
struct SerialWinHookedWithDevice : SerialWin {
    // Members are built in order and destroyed in reverse, so the peer must stay above api: it is
    // then also destroyed after the hooks have gone.
    ComPeer peer{"COM2"};
    HookedApi api;
};

} // namespace

// Uses no fixture and opens nothing. The first assertion guards the precondition that no earlier
// test left a port open.
TEST(SerialWinClosed, EveryOperationIsHarmlessBeforeOpen) {
    ASSERT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialPending(), 0u);
    std::uint8_t buf[4] = {7, 7, 7, 7};
    EXPECT_EQ(SerialRead(buf), 0);
    EXPECT_EQ(buf[0], 7) << "a read while closed must not touch the buffer";
    EXPECT_EQ(SerialWrite(buf), 0);
    SerialPurgeInput();
    EXPECT_EQ(SerialClose(), 0);
    // Waiting on a closed port still takes the time up to the deadline instead of failing at once.
    // The bound is 45 ms for a 50 ms wait, to allow for timer rounding.
    auto t0 = Clock::now();
    EXPECT_FALSE(SerialWaitPending(1, Clock::now() + 50ms));
    EXPECT_GE(MsSince(t0), 45);
}

// A failed open leaves the link closed and records the class of failure, the Windows error code
// and the device name for the caller to report.
TEST(SerialWinClosed, MissingPortFailsWithTheReason) {
    // COM8 is not mapped to any device.
    EXPECT_EQ(SerialOpen("COM8", "9600,N,8,1"), 0);
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialPending(), 0u);
    const SerialOpenError& e = SerialLastOpenError();
    EXPECT_EQ(e.failure, SerialOpenFailure::NoSuchDevice);
    EXPECT_EQ(e.code, static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.device, "COM8");
    EXPECT_FALSE(e.detail.empty());
    EXPECT_EQ(SerialClose(), 0);
}

// A COM name stands for itself until a device is assigned to its number. The assignment outlasts
// the call, so the test takes it back at the end; otherwise later users of COM3 would be sent to
// COM12.
TEST(SerialWinPorts, ComNamesAreThePortsOwnNames) {
    EXPECT_EQ(SerialResolvePort("COM1"), "COM1");
    EXPECT_EQ(SerialResolvePort("COM9"), "COM9");
    EXPECT_TRUE(SerialSetPortDevice(3, R"(\\.\COM12)"));
    EXPECT_EQ(SerialResolvePort("COM3"), R"(\\.\COM12)");
    EXPECT_TRUE(SerialSetPortDevice(3, ""));
    EXPECT_EQ(SerialResolvePort("COM3"), "COM3");
}

// SerialClose returns 1 only when it had a port to close. A successful open also updates the
// last-error record, with None as the failure and the device that was opened.
TEST_F(SerialWin, OpenCloseAndDoubleClose) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    EXPECT_TRUE(SerialIsOpen());
    EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::None);
    EXPECT_EQ(SerialLastOpenError().device, "COM1");
    EXPECT_EQ(SerialClose(), 1);
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialClose(), 0);
}

// A settings string that cannot be parsed does not make the open fail. Which line settings then
// apply is not checked here.
TEST_F(SerialWin, MalformedSettingsStillOpen) {
    EXPECT_EQ(SerialOpen("COM1", "fast please"), 1);
    EXPECT_TRUE(SerialIsOpen());
}

TEST_F(SerialWinHooked, OpenAndCloseMakeExactlyTheseCalls) {
    // Time limits a program used on the port before: on Windows the driver
    // keeps them between opens, so the console finds and restores them.
    {
        // The inner scope closes this handle before the console opens the port, which needs it
        // exclusively on Windows.
        PortView before("COM1");
        ASSERT_NE(before.h, INVALID_HANDLE_VALUE);
        // Five different values, so that limits restored in the wrong field would show.
        COMMTIMEOUTS earlier{7, 3, 55, 2, 11};
        ASSERT_TRUE(SetCommTimeouts(before.h, &earlier));
    }
    // The calls PortView just made went through the hooks as well; only the console's calls may be
    // left to compare.
    apiLog = ApiLog{};
    ASSERT_EQ(SerialOpen("COM1", "115200,N,8,1"), 1);
    ASSERT_GE(apiLog.calls.size(), 2u);
    // What the port had at open (Wine keeps time limits per handle, so there
    // a new handle starts from zeros; Windows gives 7 3 55 2 11).
    const std::string found = apiLog.calls[1].substr(apiLog.calls[1].find("-> ") + 3);
    if (!RunningUnderWine()) {
        EXPECT_EQ(found, "7 3 55 2 11");
    }
    // The order matters: the old limits must be read before the new ones replace them, or closing
    // would have nothing to restore. The list covers hooked functions only, so applying the line
    // settings does not appear in it. 28 is the size of a DCB, which the caller must fill in
    // before GetCommState.
    std::vector<std::string> opened = {
        "COM1 CreateFileA access=rw share=0 sa=none existing=yes flags=0 template=none",
        "COM1 GetCommTimeouts -> " + found,
        "COM1 SetCommTimeouts 0 0 100 0 0",
        "COM1 GetCommState DCBlength=28",
    };
    EXPECT_EQ(apiLog.calls, opened);

    // The working limits and line settings as the port has them now.
    HANDLE h = apiLog.ports.begin()->first;
    // Asks the driver itself, since the log shows only what was requested. The console's own
    // handle is used because the port cannot be opened a second time on Windows.
    COMMTIMEOUTS now{};
    ASSERT_TRUE(GetCommTimeouts(h, &now));
    EXPECT_EQ(Limits(now), "0 0 100 0 0");
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    EXPECT_NE(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));

    // Drops the two queries the test has just made on the console's handle, so that only what
    // closing does is compared.
    apiLog.calls.clear();
    ASSERT_EQ(SerialClose(), 1);
    // The limits must go back before CloseHandle, while the handle can still be used.
    EXPECT_EQ(apiLog.calls, (std::vector<std::string>{
                                "COM1 SetCommTimeouts " + found,
                                "COM1 CloseHandle",
                            }));

    // A fresh handle shows that the restored limits outlast the console's. Under Wine a new handle
    // starts from zeros, so there is nothing to see there.
    if (!RunningUnderWine()) {
        PortView after("COM1");
        COMMTIMEOUTS back{};
        ASSERT_TRUE(GetCommTimeouts(after.h, &back));
        EXPECT_EQ(Limits(back), "7 3 55 2 11");
    }
}

// Opens COM1, then COM2, then the missing COM8 with no close in between. Each open first hands the
// previous port back, restoring its limits and closing it, and only then tries the new one. A
// failed open therefore ends with no port at all, not with the old one.
TEST_F(SerialWinHooked, ReopenOnAnotherPortClosesTheFirstAndAFailedOneLeavesNoneOpen) {
    ASSERT_EQ(SerialOpen("COM1", "115200,N,8,1"), 1);
    ASSERT_GE(apiLog.calls.size(), 2u);
    const std::string found = apiLog.calls[1].substr(apiLog.calls[1].find("-> ") + 3);
    apiLog.calls.clear();
    ASSERT_EQ(SerialOpen("COM2", "9600,N,8,1"), 1);
    ASSERT_GE(apiLog.calls.size(), 3u);
    EXPECT_EQ(apiLog.calls[0], "COM1 SetCommTimeouts " + found) << "the first port handed back";
    EXPECT_EQ(apiLog.calls[1], "COM1 CloseHandle");
    // Only the start is compared, as the arguments are covered by the test above: "COM2
    // CreateFileA " is 17 characters long and "COM2 SetCommTimeouts " is 21.
    EXPECT_EQ(apiLog.calls[2].substr(0, 17), "COM2 CreateFileA ");
    apiLog.calls.clear();
    EXPECT_EQ(SerialOpen("COM8", "9600,N,8,1"), 0);
    EXPECT_FALSE(SerialIsOpen());
    ASSERT_EQ(apiLog.calls.size(), 3u);
    EXPECT_EQ(apiLog.calls[0].substr(0, 21), "COM2 SetCommTimeouts ");
    EXPECT_EQ(apiLog.calls[1], "COM2 CloseHandle");
    EXPECT_EQ(apiLog.calls[2].substr(0, 17), "COM8 CreateFileA ");
    EXPECT_EQ(SerialClose(), 0);
}

TEST_F(SerialWinWithDevice, OpenDiscardsStaleInput) {
    peer.send({1, 2, 3, 4, 5});
    // Gives the five bytes time to cross the link before the open. Bytes arriving after it would
    // not be stale and would rightly be counted as pending.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    EXPECT_EQ(SerialPending(), 0u);
}

TEST_F(SerialWinWithDevice, PendingWriteAndReadMoveExactBytes) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    const Bytes frame = FromHex("A2 04 00 A6");
    EXPECT_EQ(SerialWrite(frame), 4);
    EXPECT_EQ(Hex(peer.receive(4)), "A2 04 00 A6");
    // The fourth byte is one more than the read below asks for. It must stay queued, which the
    // last check shows as one byte pending.
    peer.send({0x12, 0x01, 0x13, 0x55});
    ASSERT_TRUE(SerialWaitPending(4, Clock::now() + 1s));
    EXPECT_EQ(SerialPending(), 4u);
    std::uint8_t buf[3] = {};
    EXPECT_EQ(SerialRead(buf), 3);
    EXPECT_EQ(Hex(buf), "12 01 13");
    EXPECT_EQ(SerialPending(), 1u);
}

// With a multiplier of 0 and a constant of 100, a read of 3 bytes may take 3 * 0 + 100 = 100 ms.
// One byte is there and no more come, so the read uses up that time and returns 1.
TEST_F(SerialWinWithDevice, ReadReturnsWhatCameAfterItsHundredMilliseconds) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    peer.send({0x42});
    // The byte has to be in the queue before the clock starts, so that the measured time is the
    // read's own limit and not the travel time.
    ASSERT_TRUE(SerialWaitPending(1, Clock::now() + 1s));
    std::uint8_t buf[3] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(SerialRead(buf), 1);
    auto ms = MsSince(t0);
    EXPECT_GE(ms, 90);
    EXPECT_LE(ms, 180);
    EXPECT_EQ(buf[0], 0x42);
}

TEST_F(SerialWinWithDevice, ReadReturnsAsSoonAsAllBytesCame) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    // The last byte leaves after about 20 + 20 = 40 ms. A read ending below 85 ms was therefore
    // ended by the full count and not by the 100 ms limit.
    auto sender = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        peer.send({1, 2});
        std::this_thread::sleep_for(20ms);
        peer.send({3});
    });
    std::uint8_t buf[3] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(SerialRead(buf), 3);
    EXPECT_LT(MsSince(t0), 85);
    EXPECT_EQ(Hex(buf), "01 02 03");
    // Waits for the sending thread and rethrows anything it threw.
    sender.get();
}

TEST_F(SerialWinWithDevice, WaitingForBytesWakesOnTheLastOneWithoutSpinning) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    // Bytes leave at about 0, 150 and 300 ms, so a wait for three should end near 300 ms. The
    // bounds of 290 and 400 reject both a wake on an earlier byte and a late one.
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
    // Taken before sender.get(), so the meter covers the wait only. A loop that spun for the whole
    // 300 ms would use about that much processor time, well over the limit of 100.
    const double cpuMs = cpu.ms();
    sender.get();
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 400);
    EXPECT_LT(cpuMs, 100) << "waiting must not spin while fewer bytes wait";
}

// Two of three bytes are not enough, so the wait runs to its deadline and returns false. It
// consumes nothing: both bytes are still pending afterwards.
TEST_F(SerialWinWithDevice, WaitGivesUpAtTheDeadline) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    peer.send({1, 2});
    auto t0 = Clock::now();
    EXPECT_FALSE(SerialWaitPending(3, Clock::now() + 200ms));
    auto ms = MsSince(t0);
    EXPECT_GE(ms, 195);
    EXPECT_LT(ms, 260);
    EXPECT_EQ(SerialPending(), 2u);
}

TEST_F(SerialWinHookedWithDevice, SixHundredBytesDrainAs256And256And88AndLaterBytesStay) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    peer.send(Bytes(600, 0x5A));
    ASSERT_TRUE(SerialWaitPending(600, Clock::now() + 2s));
    // Forgets any reads made so far, so that the list holds only those of the purge.
    apiLog.readCounts.clear();
    apiLog.onFirstRead = [&] {
        // Bytes that come while the drain runs must stay queued.
        peer.send({0xEE, 0xEE, 0xEE});
        // Lets the three bytes arrive before the first real read goes on. Only then does the test
        // tell a purge that fixed its count at the start (600 = 256 + 256 + 88) from one that
        // reads until the queue is empty.
        std::this_thread::sleep_for(50ms);
    };
    SerialPurgeInput();
    EXPECT_EQ(apiLog.readCounts, (std::vector<DWORD>{256, 256, 88}));
    ASSERT_TRUE(SerialWaitPending(3, Clock::now() + 1s));
    EXPECT_EQ(SerialPending(), 3u);
    std::uint8_t rest[3] = {};
    EXPECT_EQ(SerialRead(rest), 3);
    EXPECT_EQ(Hex(rest), "EE EE EE");
}

// Windows opens a COM port for one program at a time: a second CreateFileA
// fails with ERROR_ACCESS_DENIED. Wine does not enforce that for COM ports
// (a second open succeeds), so these two cases can only be shown on Windows.
TEST_F(SerialWin, SecondOpenerIsRefused) {
    if (RunningUnderWine()) {
        GTEST_SKIP() << "Wine does not refuse a second open of a COM port";
    }
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    PortView other("COM1");
    EXPECT_EQ(other.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(SerialWin, PortHeldByAnotherProgramIsBusy) {
    if (RunningUnderWine()) {
        GTEST_SKIP() << "Wine does not refuse a second open of a COM port";
    }
    // The reverse of the case above: the other program has the port first, and the console has to
    // report the refusal as Busy.
    PortView other("COM1");
    ASSERT_NE(other.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SerialOpen("COM1", "9600,N,8,1"), 0);
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::Busy);
    EXPECT_EQ(SerialLastOpenError().code, static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(SerialLastOpenError().device, "COM1");
}

// A name that is a disk file or a device other than a COM port is refused
// before anything is set or written, so a user's file keeps its bytes.
TEST(SerialWinRefusal, DiskFileAndNulAreNotSerialPorts) {
    char dir[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
    const std::string file = std::string(dir) + "tolvane-not-a-port.txt";
    const std::string content = "bench notes\r\n";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    CloseHandle(h);

    // Runs the same checks on a disk file and on the NUL device, both of which CreateFileA can
    // open, so the refusal has to come from finding out that they are no COM ports.
    for (const std::string& name : {file, std::string("NUL")}) {
        EXPECT_EQ(SerialOpen(name, "9600,N,8,1"), 0) << name;
        EXPECT_FALSE(SerialIsOpen()) << name;
        EXPECT_EQ(SerialLastOpenError().failure, SerialOpenFailure::NotASerialPort) << name;
        EXPECT_EQ(SerialLastOpenError().device, name);
        EXPECT_FALSE(SerialLastOpenError().detail.empty());
        // After the refused open there must be no handle left to write to, so the frame cannot end
        // up in the user's file.
        const std::uint8_t frame[] = {0xA2, 0x04, 0x00, 0xA6};
        EXPECT_EQ(SerialWrite(frame), 0) << name;
    }

    h = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Larger than the 13 bytes written, so that anything appended to the file would show up in the
    // comparison too.
    char back[64] = {};
    DWORD got = 0;
    ReadFile(h, back, sizeof back, &got, nullptr);
    CloseHandle(h);
    // Deleted before the comparison, so a mismatch does not leave the file behind.
    DeleteFileA(file.c_str());
    EXPECT_EQ(std::string(back, got), content);
}

namespace {

// A pulled USB adapter, played by the API calls themselves: every call on
// the port fails with the error Windows (or Wine) gives for a gone device.
struct PulledAdapter {
    // The replacements are static functions with Windows signatures, so the case being played is
    // passed to them through static members. Set both before using the object.
    static inline DWORD code = 0;
    static inline bool readSucceedsEmpty = false; // Wine's ReadFile on a hung-up line
    static BOOL WINAPI ClearCommError(HANDLE, LPDWORD, LPCOMSTAT) {
        SetLastError(code);
        return FALSE;
    }
    // Returns at once, unlike a real read on a silent line. Any delay a caller sees must therefore
    // come from the serial code itself.
    static BOOL WINAPI ReadFile(HANDLE, LPVOID, DWORD, LPDWORD got, LPOVERLAPPED) {
        *got = 0;
        SetLastError(readSucceedsEmpty ? ERROR_SUCCESS : code);
        return readSucceedsEmpty;
    }
    static BOOL WINAPI WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD done, LPOVERLAPPED) {
        *done = 0;
        SetLastError(code);
        return FALSE;
    }
    // The leading :: is needed because the static members of the same names hide the API functions
    // inside this struct.
    ImportHook<decltype(&::ClearCommError)> clear{__imp_ClearCommError, ClearCommError};
    ImportHook<decltype(&::ReadFile)> read{__imp_ReadFile, ReadFile};
    ImportHook<decltype(&::WriteFile)> write{__imp_WriteFile, WriteFile};
};

// Fails the read alone. ClearCommError stays the real one, so the port still answers when it is
// asked for its state.
BOOL WINAPI AbortedReadFile(HANDLE, LPVOID, DWORD, LPDWORD got, LPOVERLAPPED) {
    *got = 0;
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
}

} // namespace

TEST_F(SerialWin, GoneDeviceMakesTheLineDeadAndReadsAsSilence) {
    struct Row {
        DWORD code;
        bool readSucceedsEmpty;
    } rows[] = {
        {ERROR_NOT_READY, true}, // Wine, its pseudo-terminal hung up
        {ERROR_ACCESS_DENIED, false}, {ERROR_BAD_COMMAND, false},
        {ERROR_GEN_FAILURE, false},   {ERROR_DEVICE_REMOVED, false},
    };
    EXPECT_FALSE(SerialLineDead()) << "no port open";
    for (const Row& r : rows) {
        ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
        // A wait that ends without a byte comes first, to show that silence alone does not mark
        // the line dead.
        EXPECT_FALSE(SerialWaitPending(1, Clock::now() + 100ms));
        EXPECT_FALSE(SerialLineDead()) << r.code << ": a silent line is alive";
        {
            PulledAdapter::code = r.code;
            PulledAdapter::readSucceedsEmpty = r.readSucceedsEmpty;
            PulledAdapter pulled;
            EXPECT_EQ(SerialWrite(FromHex("A2 04 00 A6")), 0) << r.code;
            EXPECT_TRUE(SerialLineDead()) << r.code;
            std::uint8_t buf[3] = {};
            // The replaced read comes back immediately, yet SerialRead must still take about its
            // usual 100 ms, or a caller polling a dead line would spin.
            auto t0 = Clock::now();
            EXPECT_EQ(SerialRead(buf), 0);
            EXPECT_GE(MsSince(t0), 90) << r.code << ": a dead line must not return at once";
            EXPECT_EQ(SerialPending(), 0u);
        }
        // The real API is back by now and the port would answer again, but the dead mark is kept.
        // Only closing clears it, which lets the next row start from a live line.
        EXPECT_TRUE(SerialLineDead()) << r.code << ": stays dead until closed";
        EXPECT_EQ(SerialClose(), 1);
        EXPECT_FALSE(SerialLineDead()) << r.code;
    }
}

// A read that fails while the port itself still answers (a line error with
// fAbortOnError set) is not a gone device.
TEST_F(SerialWin, FailedReadOnALiveLineIsNotDead) {
    ASSERT_EQ(SerialOpen("COM1", "9600,N,8,1"), 1);
    {
        ImportHook<decltype(&ReadFile)> aborted{__imp_ReadFile, AbortedReadFile};
        std::uint8_t buf[3] = {};
        EXPECT_EQ(SerialRead(buf), 0);
    }
    EXPECT_FALSE(SerialLineDead());
    EXPECT_EQ(SerialPending(), 0u);
}

// The registry's COM ports, in number order (Wine lists the ports its prefix
// maps, if any).
TEST(SerialWinPorts, ListedPortsAreComNamesInNumberOrder) {
    std::vector<SerialPortInfo> ports = SerialListPorts();
    // Starting at 0 and demanding a strictly greater number each time also rules out duplicates.
    // An empty list passes.
    int previous = 0;
    for (const SerialPortInfo& p : ports) {
        ASSERT_EQ(p.name.rfind("COM", 0), 0u) << p.name;
        EXPECT_EQ(p.device, p.name);
        EXPECT_EQ(p.description.rfind("\\Device\\", 0), 0u) << p.description;
        // The order is by number, not by text: COM9 comes before COM10, although "COM10" sorts
        // first as a string.
        int number = std::atoi(p.name.c_str() + 3);
        EXPECT_GT(number, previous) << p.name;
        previous = number;
    }
}
