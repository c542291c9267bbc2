// The serial link on the Windows communications API.
//
// The port is opened exclusively (no sharing) for synchronous I/O. Its time
// limits make every ReadFile return once all requested bytes have come or
// 100 ms after it began, and let WriteFile block until every byte is handed
// to the driver. The receive-queue count comes from ClearCommError, which
// also clears a pending line error (overrun, framing) so that reading goes on.
//
// A synchronous handle has no event wait with a time limit (WaitCommEvent
// would block without one), so waiting for bytes samples the queue count in
// steps of a millisecond, with the system timer set to a millisecond for the
// duration of the wait so that Sleep(1) is not a 15.6 ms tick.
//
// A port whose device went away (a USB adapter pulled out) fails
// ClearCommError at once, and WriteFile with it; Windows reports such errors
// as ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND, ERROR_GEN_FAILURE or
// ERROR_DEVICE_REMOVED, Wine on a hung-up pseudo-terminal as ERROR_NOT_READY
// (its ReadFile then returns at once with nothing). The line is marked dead
// when ClearCommError fails, which it does for nothing else; a failing
// ReadFile or WriteFile alone is not enough (a line error with fAbortOnError
// set fails them with ERROR_OPERATION_ABORTED until ClearCommError clears
// it), so it only makes the link ask ClearCommError. A dead line reads as
// silence: reads and waits then sleep until their limit instead of returning
// early, so no caller's loop can spin on it.
#include "SerialInternal.h"
#include "SerialTcp.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include <windows.h>

#include <timeapi.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto ReadLimit = std::chrono::milliseconds(100);
constexpr DWORD ReadLimitMs = 100;

static_assert(sizeof(DCB) == 28, "the line-settings record is 28 bytes");

// One session's port.
struct WinPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool lineDead = false; // the port stopped answering (its device went away)
    COMMTIMEOUTS savedTimeouts{};
    COMMTIMEOUTS workingTimeouts{}; // ReadIntervalTimeout is never written
};

WinPort& Port() {
    return SerialSessionPart<WinPort>();
}

} // namespace

std::string WindowsErrorText(unsigned long code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result;
    if (n != 0 && text != nullptr) {
        result.assign(text, n);
        while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                                   result.back() == ' ' || result.back() == '.')) {
            result.pop_back();
        }
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    if (result.empty()) {
        result = "Windows error " + std::to_string(code);
    }
    return result;
}

namespace {

std::string ErrorText(DWORD code) {
    return WindowsErrorText(code);
}

void RecordOpenError(DWORD code, const std::string& device) {
    SerialOpenError& e = OpenErrorRecord();
    e.code = static_cast<int>(code);
    e.device = device;
    e.detail = ErrorText(code);
    e.group.clear();
    e.what.clear();
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        e.failure = SerialOpenFailure::NoSuchDevice;
        break;
    case ERROR_ACCESS_DENIED: // how Windows refuses a COM port another program has open
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        e.failure = SerialOpenFailure::Busy;
        break;
    default:
        e.failure = SerialOpenFailure::Other;
        break;
    }
}

// Marks the line dead, noting it once per open for the trace.
void MarkDead() {
    if (!Port().lineDead) {
        Port().lineDead = true;
        SerialTrace(SerialTraceKind::Note, {}, "hung up");
    }
}

// Bytes in the receive queue, or nothing when the port does not answer
// (its device went away); the line is then dead.
std::optional<DWORD> QueueCount() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(Port().handle, &errors, &stat)) {
        MarkDead();
        return std::nullopt;
    }
    return stat.cbInQue;
}

// Keeps the system timer at one millisecond while a wait runs.
class FineTimer {
  public:
    FineTimer() : active_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~FineTimer() {
        if (active_) {
            timeEndPeriod(1);
        }
    }
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;

  private:
    bool active_;
};

// Gives the COM port back its time limits and closes it: 1 when one was
// open, else 0.
int CloseComPort() {
    if (Port().handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    SetCommTimeouts(Port().handle, &Port().savedTimeouts);
    CloseHandle(Port().handle);
    Port().handle = INVALID_HANDLE_VALUE;
    Port().lineDead = false;
    SerialTrace(SerialTraceKind::Note, {}, "closed");
    return 1;
}

} // namespace

std::string DefaultPortDevice(int n) {
    return SerialComName(n);
}

int SerialOpen(std::string_view portName, std::string_view settings) {
    const bool wasOpen = SerialIsOpen();
    std::string device = SerialResolvePort(portName);
    if (IsNetworkPort(device)) {
        CloseComPort();
        return TcpOpen(device, settings, wasOpen);
    }
    SerialClose();
    Port().handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (Port().handle == INVALID_HANDLE_VALUE) {
        RecordOpenError(GetLastError(), device);
        TraceOpenFailed(device);
        return 0;
    }
    // Only a communications device is a port: a disk file or NUL would take
    // the frames meant for the device. A file fails GetFileType's test, any
    // other device fails GetCommTimeouts; nothing is set or written before.
    COMMTIMEOUTS found{};
    DWORD refusal = ERROR_SUCCESS;
    if (GetFileType(Port().handle) != FILE_TYPE_CHAR) {
        refusal = ERROR_INVALID_FUNCTION;
    } else if (!GetCommTimeouts(Port().handle, &found)) {
        refusal = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_FUNCTION;
    }
    if (refusal != ERROR_SUCCESS) {
        CloseHandle(Port().handle);
        Port().handle = INVALID_HANDLE_VALUE;
        RecordOpenError(refusal, device);
        OpenErrorRecord().failure = SerialOpenFailure::NotASerialPort;
        TraceOpenFailed(device);
        return 0;
    }
    Port().savedTimeouts = found;
    Port().lineDead = false;
    OpenErrorRecord() = SerialOpenError{SerialOpenFailure::None, 0, device, {}, {}, {}};

    Port().workingTimeouts.ReadTotalTimeoutMultiplier = 0;
    Port().workingTimeouts.ReadTotalTimeoutConstant = ReadLimitMs;
    Port().workingTimeouts.WriteTotalTimeoutMultiplier = 0;
    Port().workingTimeouts.WriteTotalTimeoutConstant = 0;
    SetCommTimeouts(Port().handle, &Port().workingTimeouts);

    // The text is applied over the port's current settings; a text the
    // platform refuses leaves them as they are.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    GetCommState(Port().handle, &dcb);
    std::string mode(settings);
    BuildCommDCBA(mode.c_str(), &dcb);
    SetCommState(Port().handle, &dcb);

    NoteLineSettings(settings);
    TraceOpened(device, settings, wasOpen);
    SerialPurgeInput();
    return 1;
}

int SerialClose() {
    if (TcpIsOpen()) {
        return TcpClose();
    }
    return CloseComPort();
}

bool SerialIsOpen() {
    return Port().handle != INVALID_HANDLE_VALUE || TcpIsOpen();
}

bool SerialLineDead() {
    if (TcpIsOpen()) {
        return TcpLineDead();
    }
    return Port().handle != INVALID_HANDLE_VALUE && Port().lineDead;
}

std::uint32_t SerialPending() {
    if (TcpIsOpen()) {
        return TcpPending();
    }
    if (Port().handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    return QueueCount().value_or(0);
}

std::uint16_t SerialRead(std::span<std::uint8_t> buffer) {
    if (TcpIsOpen()) {
        return TcpRead(buffer);
    }
    if (Port().handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    auto deadline = Clock::now() + ReadLimit;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0xFFFF));
    DWORD got = 0;
    BOOL ok = ReadFile(Port().handle, buffer.data(), want, &got, nullptr);
    if (got < want) {
        // A read that fails, or ends short on a line that is gone, may have
        // returned at once: the line reads as silence until the read's limit.
        bool gone = Port().lineDead || !QueueCount();
        if ((!ok && got == 0) || gone) {
            std::this_thread::sleep_until(deadline);
        }
    }
    if (got != 0) {
        SerialTrace(SerialTraceKind::Rx, buffer.first(got));
    }
    return static_cast<std::uint16_t>(got & 0xFFFF);
}

std::uint16_t SerialWrite(std::span<const std::uint8_t> data) {
    if (TcpIsOpen()) {
        return TcpWrite(data);
    }
    if (Port().handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 0xFFFF));
    DWORD done = 0;
    if (!WriteFile(Port().handle, data.data(), want, &done, nullptr)) {
        QueueCount(); // marks the line dead when its device is gone
    }
    SerialTrace(SerialTraceKind::Tx, data.first(done));
    return static_cast<std::uint16_t>(done & 0xFFFF);
}

void SerialIdleUntil(Clock::time_point deadline) {
    if (TcpIsOpen()) {
        TcpIdleUntil(deadline);
        return;
    }
    // The driver keeps receiving into its own queue meanwhile.
    std::this_thread::sleep_until(deadline);
}

bool SerialWaitPending(std::uint32_t count, Clock::time_point deadline) {
    if (TcpIsOpen()) {
        return TcpWaitPending(count, deadline);
    }
    if (Port().handle == INVALID_HANDLE_VALUE) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    FineTimer timer;
    while (true) {
        std::optional<DWORD> pending = QueueCount();
        if (!pending) {
            std::this_thread::sleep_until(deadline); // a dead line is silence
            return false;
        }
        if (*pending >= count) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        Sleep(1);
    }
}
