// The serial link on POSIX termios.
//
// The port is opened non-blocking; every wait is a ppoll() against a
// steady-clock deadline. Waiting for a number of bytes uses the line
// discipline's VMIN: with VTIME 0, poll() reports the port readable only once
// VMIN bytes wait, so a wait for a three-byte reply wakes once, when the reply
// is complete. A line whose other side hung up (poll reports POLLHUP or
// POLLERR at once and for ever, read returns 0, ioctl fails with EIO) is
// marked dead and reads as silence: waits on it sleep until their deadline.
//
// A short wait (a reply and a few data bytes) with at least 150 ms to go is
// a single blocking read instead of a poll and a read: a
// second descriptor of the same port, opened without O_NONBLOCK, reads with
// VMIN 0 and VTIME 1, so the read returns as soon as any byte has come, or
// empty after 100 ms, when the wait goes on with ppoll. The bytes, and when
// they are seen, are the same either way; a PING costs three calls (the
// purge's look, the write and this read) where it would cost four.
//
// The kernel's tty input buffer holds 4095 bytes and FIONREAD never counts
// more, while a directory answer can be 64 KiB; so the link keeps a receive
// queue of its own, as a Windows serial driver does, and takes whatever the
// kernel holds into it whenever it looks at the port. The receive count is
// that queue's length.
#include "SerialInternal.h"
#include "SerialTcp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int InvalidHandle = -1;
constexpr auto ReadLimit = std::chrono::milliseconds(100);
// A write that makes no progress for this long gives up (a stuck line).
constexpr auto WriteStallLimit = std::chrono::milliseconds(2000);
// How often a waiting write runs the wait hook.
constexpr auto WaitHookSlice = std::chrono::milliseconds(50);

constexpr int TimedReadMode = 0;
// Waits for at most this many more bytes use the timed read: they come as
// one piece, where a longer answer would wake it for every piece.
constexpr std::uint32_t TimedReadMost = 16;
// VTIME 1 is 100 ms, counted in the kernel's ticks: the read is used only
// where it ends well before the deadline.
constexpr auto TimedReadSpan = std::chrono::milliseconds(150);

constexpr std::size_t QueueCapacity = 1 << 17;

// One session's port.
struct PosixPort {
    int handle = InvalidHandle;
    termios savedSettings{};
    bool haveSavedSettings = false;
    bool lineDead = false;
    int currentMin = -1;             // the VMIN the port has now; TimedReadMode for VMIN 0, VTIME 1
    int timedHandle = InvalidHandle; // the port again, blocking, for the timed read
    // The receive queue: a ring of bytes taken from the kernel, not yet read.
    std::array<std::uint8_t, QueueCapacity> queue;
    std::size_t queueHead = 0; // index of the oldest byte
    std::size_t queueSize = 0;
};

PosixPort& Port() {
    return SerialSessionPart<PosixPort>();
}

// The other side hung up: from now on the line reads as silence.
void MarkDead() {
    if (!Port().lineDead) {
        Port().lineDead = true;
        SerialTrace(SerialTraceKind::Note, {}, "hung up");
    }
}

void QueueClear() {
    Port().queueHead = 0;
    Port().queueSize = 0;
}

// Moves what the kernel holds into the queue, without waiting. A read that
// returns less than it had room for, and less than KernelPiece, has emptied
// the kernel's buffer: the next read would only report EAGAIN, so it is not
// made. While VMIN is above 64, Linux hands a read at most 64 bytes however
// many wait, so a read of that size or more is followed by another.
constexpr std::size_t KernelPiece = 64;

// One read of `fd` into the free run at the queue's tail; what came is
// traced and queued. The read's result, and the room it had.
std::pair<ssize_t, std::size_t> ReadIntoQueue(int fd) {
    const std::size_t tail = (Port().queueHead + Port().queueSize) % QueueCapacity;
    const std::size_t room = std::min(QueueCapacity - Port().queueSize, QueueCapacity - tail);
    const ssize_t n = read(fd, Port().queue.data() + tail, room);
    if (n > 0) {
        SerialTrace(SerialTraceKind::Rx,
                    std::span(Port().queue.data() + tail, static_cast<std::size_t>(n)));
        Port().queueSize += static_cast<std::size_t>(n);
    }
    return {n, room};
}

void Pull() {
    while (Port().handle != InvalidHandle && !Port().lineDead && Port().queueSize < QueueCapacity) {
        const auto [n, room] = ReadIntoQueue(Port().handle);
        if (n > 0) {
            if (static_cast<std::size_t>(n) < std::min(room, KernelPiece)) {
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || errno != EAGAIN) {
            MarkDead(); // hang-up: read gives 0 or EIO
        }
        return;
    }
}

std::size_t Take(std::span<std::uint8_t> out) {
    return TakeFromRing(Port().queue, Port().queueHead, Port().queueSize, out);
}

// The termios speeds a settings text may name.
constexpr std::pair<unsigned, speed_t> Speeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// B0 for a rate termios has no speed for.
speed_t SpeedFor(unsigned baud) {
    for (const auto& [rate, speed] : Speeds) {
        if (rate == baud) {
            return speed;
        }
    }
    return B0;
}

void ApplyLineSettings(termios& t, const std::optional<LineSettingsSpec>& parsed) {
    // Raw bytes both ways: no echo, no canonical input, no signals, no CR/LF
    // translation, no flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (!parsed) {
        return; // a text that does not parse changes nothing else
    }
    if (speed_t speed = SpeedFor(parsed->baud); speed != B0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    switch (parsed->dataBits) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    if (parsed->stopBits == 2) {
        t.c_cflag |= CSTOPB;
    }
    switch (parsed->parity) {
    case 'E':
        t.c_cflag |= PARENB;
        break;
    case 'O':
        t.c_cflag |= PARENB | PARODD;
        break;
    case 'M':
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 'S':
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
}

// A positive time span as ppoll() takes it.
timespec Timespec(Clock::duration span) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Gives the port VMIN `min` and VTIME `time`, noted in currentMin as `mode`
// (the VMIN, or TimedReadMode); nothing when it has them already. false when
// the port refused them.
bool SetReadChars(int min, int time, int mode) {
    if (mode == Port().currentMin) {
        return true;
    }
    termios t{};
    if (tcgetattr(Port().handle, &t) != 0) {
        return false;
    }
    t.c_cc[VMIN] = static_cast<cc_t>(min);
    t.c_cc[VTIME] = static_cast<cc_t>(time);
    if (tcsetattr(Port().handle, TCSANOW, &t) != 0) {
        return false;
    }
    Port().currentMin = mode;
    return true;
}

// Makes poll() report the port readable only once n bytes wait.
void SetMinChars(int n) {
    n = std::clamp(n, 1, 255);
    if (!Port().lineDead) {
        SetReadChars(n, 0, n);
    }
}

// Waits for the port to become readable (VMIN bytes) until the deadline.
// false on timeout or a dead line; a dead line sleeps until the deadline.
bool WaitReadable(Clock::time_point deadline) {
    while (!Port().lineDead) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        timespec ts = Timespec(left);
        pollfd p{Port().handle, POLLIN, 0};
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            MarkDead();
        } else if (r > 0) {
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                MarkDead();
            } else {
                return true;
            }
        }
    }
    std::this_thread::sleep_until(deadline);
    return false;
}

// Reads what comes within 100 ms on the blocking descriptor into the queue,
// returning as soon as any byte has come. false when nothing came (silence,
// or a line that hung up: the caller's ppoll then tells which).
bool TimedPull() {
    if (!SetReadChars(0, 1, TimedReadMode)) {
        return false;
    }
    while (true) {
        const ssize_t n = ReadIntoQueue(Port().timedHandle).first;
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// The name of the group that owns the device node (dialout, uucp), or empty.
std::string DeviceGroup(const std::string& device) {
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) {
        return {};
    }
    const group* g = getgrgid(st.st_gid);
    return g != nullptr && g->gr_name != nullptr ? g->gr_name : std::string();
}

// Whether `device` names a socket, which open() refuses with ENXIO as it
// does a device node with no device behind it.
bool IsSocket(const std::string& device) {
    struct stat st {};
    return stat(device.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void RecordOpenError(int err, const std::string& device, std::string what = {}) {
    SerialOpenError& e = OpenErrorRecord();
    e.code = err;
    e.device = device;
    e.detail = std::strerror(err);
    e.group.clear();
    e.what = std::move(what);
    switch (err) {
    case ENXIO:
        if (IsSocket(device)) {
            e.failure = SerialOpenFailure::NotASerialPort;
            e.what = "a socket";
            break;
        }
        e.failure = SerialOpenFailure::NoSuchDevice;
        break;
    case ENOENT:
    case ENODEV:
    case ENOTDIR:
        e.failure = SerialOpenFailure::NoSuchDevice;
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        e.failure = SerialOpenFailure::PermissionDenied;
        e.group = DeviceGroup(device);
        break;
    case EBUSY:
    case EWOULDBLOCK:
        e.failure = SerialOpenFailure::Busy;
        break;
    case ENOTTY:
    case EISDIR:
        e.failure = SerialOpenFailure::NotASerialPort;
        break;
    default:
        e.failure = SerialOpenFailure::Other;
        break;
    }
}

// Gives up an open whose device was opened but is refused: records why,
// closes it untouched. Returns SerialOpen's 0.
int RefuseOpen(int fd, int err, const std::string& device, std::string what = {}) {
    RecordOpenError(err, device, std::move(what));
    close(fd);
    TraceOpenFailed(device);
    return 0;
}

// The blocking descriptor for the timed read: the port opened again through
// /proc (before TIOCEXCL would refuse it), since O_NONBLOCK belongs to the
// open file and a dup would share it. Kept only when it is the same device
// node as `fd`: a read on anything else would wait on another line and never
// see the device's bytes. InvalidHandle when there is none; every wait then
// polls.
int OpenTimedHandle(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int timed = open(self.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (timed < 0) {
        return InvalidHandle;
    }
    struct stat port {};
    struct stat again {};
    const bool same = fstat(fd, &port) == 0 && fstat(timed, &again) == 0 &&
                      port.st_dev == again.st_dev && port.st_ino == again.st_ino &&
                      port.st_rdev == again.st_rdev;
    if (!same || fcntl(timed, F_SETFL, 0) != 0) {
        close(timed);
        return InvalidHandle;
    }
    return timed;
}

// Closes the port for every other program: its settings as they were, its
// exclusive use and its lock dropped, the timed-read descriptor closed. The
// port's own descriptor is returned still open, for the caller to close
// (InvalidHandle when no port was open).
int LetGoOfPort() {
    const int fd = Port().handle;
    if (fd == InvalidHandle) {
        return InvalidHandle;
    }
    if (Port().haveSavedSettings && !Port().lineDead) {
        tcsetattr(fd, TCSANOW, &Port().savedSettings);
    }
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    if (Port().timedHandle != InvalidHandle) {
        close(Port().timedHandle);
        Port().timedHandle = InvalidHandle;
    }
    Port().handle = InvalidHandle;
    Port().haveSavedSettings = false;
    Port().lineDead = false;
    Port().currentMin = -1;
    QueueClear();
    SerialTrace(SerialTraceKind::Note, {}, "closed");
    return fd;
}

} // namespace

std::string DefaultPortDevice(int n) {
    return "/dev/ttyS" + std::to_string(n - 1);
}

int SerialOpen(std::string_view portName, std::string_view settings) {
    const bool wasOpen = SerialIsOpen();
    if (std::string name = SerialResolvePort(portName); IsNetworkPort(name)) {
        if (const int fd = LetGoOfPort(); fd != InvalidHandle) {
            close(fd);
        }
        return TcpOpen(name, settings, wasOpen);
    }
    TcpClose();
    // The port that was open is let go, but its descriptor is closed only
    // once the new open has been made: a device that went away keeps its
    // name taken until then. Closed first, a pseudo-terminal's number (or a
    // pulled adapter's ttyUSB number) could go to another device in the
    // moment before the open, which would then take that device from the
    // program it belongs to.
    const int previous = LetGoOfPort();
    std::string device = SerialResolvePort(portName);
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int openErrno = errno;
    if (previous != InvalidHandle) {
        close(previous);
    }
    if (fd < 0) {
        RecordOpenError(openErrno, device);
        TraceOpenFailed(device);
        return 0;
    }
    // Only a terminal is a port: a regular file, a pipe or /dev/zero would
    // take the frames meant for the device. Nothing is set, locked or written
    // before this check, so such a file stays as it was.
    if (isatty(fd) == 0) {
        return RefuseOpen(fd, ENOTTY, device);
    }
    // A pseudo-terminal's master is a terminal too, but not a line to a
    // device: /dev/ptmx opens a new pair with nobody on the other side, so
    // nothing would ever answer, and a second open of it would be yet
    // another pair. Only a master answers TIOCGPTN.
    if (unsigned number = 0; ioctl(fd, TIOCGPTN, &number) == 0) {
        return RefuseOpen(fd, ENOTTY, device, "a pseudo-terminal master");
    }
    // Exclusive use. A program that holds the port with TIOCEXCL alone makes
    // a normal user's open() fail with EBUSY, but root passes it: ask the
    // flag, so that root is refused as well. flock refuses a second opener
    // even for root; our own TIOCEXCL then refuses other users' opens.
    int heldExclusively = 0;
    if (ioctl(fd, TIOCGEXCL, &heldExclusively) == 0 && heldExclusively != 0) {
        return RefuseOpen(fd, EBUSY, device);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return RefuseOpen(fd, errno == EWOULDBLOCK ? EBUSY : errno, device);
    }
    Port().timedHandle = OpenTimedHandle(fd);
    ioctl(fd, TIOCEXCL);
    Port().handle = fd;
    Port().lineDead = false;
    Port().currentMin = -1;
    QueueClear();
    OpenErrorRecord() = SerialOpenError{SerialOpenFailure::None, 0, device, {}, {}, {}};

    Port().haveSavedSettings = tcgetattr(fd, &Port().savedSettings) == 0;
    if (Port().haveSavedSettings) {
        termios t = Port().savedSettings;
        ApplyLineSettings(t, ParseLineSettings(settings));
        if (tcsetattr(fd, TCSANOW, &t) == 0) {
            Port().currentMin = 1;
        }
    }
    NoteLineSettings(settings);
    TraceOpened(device, settings, wasOpen);
    SerialPurgeInput();
    return 1;
}

int SerialClose() {
    if (TcpIsOpen()) {
        return TcpClose();
    }
    const int fd = LetGoOfPort();
    if (fd == InvalidHandle) {
        return 0;
    }
    close(fd);
    return 1;
}

bool SerialIsOpen() {
    return Port().handle != InvalidHandle || TcpIsOpen();
}

bool SerialLineDead() {
    if (TcpIsOpen()) {
        return TcpLineDead();
    }
    return Port().handle != InvalidHandle && Port().lineDead;
}

std::uint32_t SerialPending() {
    if (TcpIsOpen()) {
        return TcpPending();
    }
    if (Port().handle == InvalidHandle) {
        return 0;
    }
    // Ask the kernel's count first, as a Windows driver's queue count is
    // asked: on an empty line that is the whole look, cheaper than a read
    // that reports EAGAIN. A failing ask (a hung-up line) is left to Pull.
    int waiting = 0;
    if (ioctl(Port().handle, FIONREAD, &waiting) != 0 || waiting > 0) {
        Pull();
    }
    return static_cast<std::uint32_t>(Port().queueSize);
}

std::uint16_t SerialRead(std::span<std::uint8_t> buffer) {
    if (TcpIsOpen()) {
        return TcpRead(buffer);
    }
    if (Port().handle == InvalidHandle) {
        return 0;
    }
    std::size_t want = std::min<std::size_t>(buffer.size(), 0xFFFF);
    std::size_t got = Take(buffer.first(want));
    if (got == want) {
        return static_cast<std::uint16_t>(got); // all of it was queued already
    }
    auto deadline = Clock::now() + ReadLimit;
    while (got < want) {
        Pull();
        got += Take(buffer.subspan(got, want - got));
        if (got == want) {
            break;
        }
        if (Port().lineDead) {
            std::this_thread::sleep_until(deadline);
            break;
        }
        SetMinChars(static_cast<int>(want - got));
        if (!WaitReadable(deadline)) {
            Pull();
            got += Take(buffer.subspan(got, want - got));
            break;
        }
    }
    return static_cast<std::uint16_t>(got);
}

std::uint16_t SerialWrite(std::span<const std::uint8_t> data) {
    if (TcpIsOpen()) {
        return TcpWrite(data);
    }
    if (Port().handle == InvalidHandle) {
        return 0;
    }
    std::size_t want = std::min<std::size_t>(data.size(), 0xFFFF);
    std::size_t done = 0;
    // The clock is read only once the line refuses bytes: a write that goes
    // through at once, as nearly every frame does, costs just the call.
    bool waited = false;
    bool progressed = false;
    Clock::time_point stallDeadline;
    Clock::time_point nextHook;
    while (done < want && !Port().lineDead) {
        ssize_t n = write(Port().handle, data.data() + done, want - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The kernel's output buffer is full: wait until it takes more,
            // running the hook on the way, and give up after the stall limit.
            auto now = Clock::now();
            if (!waited) {
                waited = true;
                nextHook = now + WaitHookSlice;
                stallDeadline = now + WriteStallLimit;
            } else if (progressed) {
                stallDeadline = now + WriteStallLimit;
            }
            progressed = false;
            if (now >= stallDeadline) {
                break;
            }
            if (now >= nextHook) {
                RunSerialWaitHook();
                now = Clock::now();
                nextHook = now + WaitHookSlice;
            }
            timespec ts = Timespec(std::min(stallDeadline, nextHook) - now);
            pollfd p{Port().handle, POLLOUT, 0};
            if (ppoll(&p, 1, &ts, nullptr) > 0 &&
                (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                MarkDead();
            }
            continue;
        }
        MarkDead(); // EIO after a hang-up
    }
    SerialTrace(SerialTraceKind::Tx, data.first(done));
    return static_cast<std::uint16_t>(done);
}

bool SerialWaitPending(std::uint32_t count, Clock::time_point deadline) {
    if (TcpIsOpen()) {
        return TcpWaitPending(count, deadline);
    }
    if (Port().handle == InvalidHandle) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    while (true) {
        if (Port().queueSize >= count) {
            return true;
        }
        if (Port().lineDead) {
            std::this_thread::sleep_until(deadline);
            return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return SerialPending() >= count;
        }
        if (Port().timedHandle != InvalidHandle && count - Port().queueSize <= TimedReadMost &&
            deadline - now >= TimedReadSpan) {
            if (TimedPull()) {
                continue;
            }
            // Nothing within 100 ms: wait the rest out with ppoll, which also
            // tells a hung-up line from a silent one.
        }
        // Wake when the kernel holds the rest. poll() reports the port
        // readable once VMIN bytes wait there, at once when they already do,
        // so the kernel is not read first: what it holds counts towards VMIN
        // either way. VMIN cannot ask for more than 255; a longer wait wakes
        // for every 255 bytes.
        SetMinChars(static_cast<int>(count - Port().queueSize));
        if (!WaitReadable(deadline)) {
            return SerialPending() >= count;
        }
        Pull();
    }
}

void SerialIdleUntil(Clock::time_point deadline) {
    if (TcpIsOpen()) {
        TcpIdleUntil(deadline);
        return;
    }
    while (Port().handle != InvalidHandle && !Port().lineDead && Port().queueSize < QueueCapacity) {
        Pull();
        SetMinChars(1);
        if (!WaitReadable(deadline)) {
            return;
        }
    }
    std::this_thread::sleep_until(deadline);
}
