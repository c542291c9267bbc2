// The serial port through which the console talks to the device.
//
// Plain functions over the state of one session (SerialSession below): the
// port, its queue and its hooks. A program that talks to one device never
// names a session and uses the process-wide one; a thread that talks to a
// port of its own selects a session of its own first, and then any number
// of threads run exchanges on their ports at the same time, each inside its
// session. Two backends: POSIX termios
// (Serial_posix.cpp) and the Win32 communications API (Serial_win32.cpp);
// where they differ, the comments below say so. A port on another machine
// (SerialTcp.cpp, over either platform's sockets) stands behind the same
// functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Why the last SerialOpen failed.
enum class SerialOpenFailure {
    None,             // the last open succeeded (or none was tried)
    NoSuchDevice,     // the device does not exist
    PermissionDenied, // no access rights to the device (POSIX only)
    Busy,             // another program holds the port (Win32: also ERROR_ACCESS_DENIED,
                      // Windows' answer for a COM port in use)
    NotASerialPort,   // the name is a file, a pipe, a socket, a pseudo-terminal's master or
                      // another device, not a serial port (see SerialOpenError::what)
    Other,            // anything else; see SerialLastOpenError().detail
};

struct SerialOpenError {
    SerialOpenFailure failure = SerialOpenFailure::None;
    int code = 0;       // the platform's error number (errno, GetLastError)
    std::string device; // the device the port name resolved to
    std::string detail; // the platform's text for the error
    std::string group;  // PermissionDenied on POSIX: the group that owns the device
                        // node, which the user could join; empty when unknown
    std::string what;   // NotASerialPort: what the name is instead, where that is
                        // worth saying ("a socket", "a pseudo-terminal master");
                        // empty otherwise
};

// Opens the named port exclusively with the given line settings
// ("BAUD,PARITY,DATA,STOP", such as "9600,N,8,1"), gives its reads a limit of
// 100 ms (see SerialRead), and discards the input waiting there. A port
// already open is closed first. Returns 1 when the port was opened, 0 when
// not (SerialLastOpenError says why); settings the platform refuses, or a
// text that does not parse, still return 1.
// Refused before anything is set or written: a name that is not a serial
// port (NotASerialPort: POSIX anything but a terminal, and the master side
// of a pseudo-terminal, such as /dev/ptmx, which would be a new terminal
// with nobody at the other end; Win32 anything but a character device that
// answers GetCommTimeouts), and a port another program holds (Busy).
// POSIX: exclusive through flock and TIOCEXCL; a port another program holds
// with TIOCEXCL alone is refused for root as well. The line is made raw (no
// echo, no canonical input, no CR/LF translation, no flow control) and the
// text's rate, parity, data and stop bits applied; a text that does not
// parse leaves all four as they were, a rate termios has no constant for
// leaves the rate.
// Win32: exclusive through CreateFileA without sharing (Wine does not
// enforce that); the text is applied with BuildCommDCBA over the port's
// current settings.
// A port on another machine, on both platforms: "rfc2217://HOST:PORT" (a
// telnet connection with RFC 2217's COM-PORT-OPTION: the settings are sent
// to the server and confirmed before the open returns) or
// "socket://HOST:PORT" (raw bytes; settings are not sent, a note in the
// trace says so). A refused, unreachable or unknown server fails the open
// with Other and the reason in detail ("connection refused", "no such
// host", "timed out after 3 s"); a server that lets another client in first
// and says so fails it with Busy; a name that is no HOST:PORT with
// NoSuchDevice. Opening the same network port again while its connection
// is up keeps the connection and sends the new settings. The connection
// going down (the server closes it, or keepalive finds it lost) makes the
// line dead; SerialPurgeInput also asks an RFC 2217 server to drop what it
// holds from the device, ahead of the next write.
int SerialOpen(std::string_view portName, std::string_view settings);

// Hands the port back and closes it. Returns 1 when a port was closed, 0
// when none was open. POSIX gives back the whole termios the port had at
// open (unless the line is dead) and lifts TIOCEXCL; Win32 gives back only
// the time limits, the line settings stay as the console set them.
int SerialClose();

bool SerialIsOpen();

// The line speed in baud that the open port's settings text asked for; 0 when
// no port is open or the text did not parse.
std::uint32_t SerialLineSpeed();

// True while a port is open whose device has gone: the other side hung up
// or the adapter was pulled out. A line that is merely silent is not dead.
// It becomes true when an operation meets the line gone and stays true until
// the port is closed (a gone device comes back only through a new open).
// POSIX: a hang-up (poll reports POLLHUP or POLLERR, read gives 0, EIO or
// ENXIO), met by any call that reads, writes or waits on the port. Win32: ClearCommError failing,
// which SerialPending, SerialWaitPending, a short SerialRead and a failed
// SerialWrite ask; SerialIdleUntil makes no call and meets nothing.
bool SerialLineDead();

// Bytes waiting in the receive queue; 0 when no port is open. On a dead line
// POSIX still counts the bytes its own queue took before the hang-up (they
// can be read); Win32 gives 0.
std::uint32_t SerialPending();

// Reads up to buffer.size() bytes (at most 65535). Returns as soon as that
// many have arrived or 100 ms after the call began, whichever comes first,
// with the number of bytes read; a dead line reads as silence (the read
// takes its 100 ms). 0 when no port is open.
std::uint16_t SerialRead(std::span<std::uint8_t> buffer);

// Writes the bytes of data (at most 65535) and returns the number written;
// 0 when no port is open.
// POSIX: returns once every byte is in the kernel's buffer; fewer when the
// line took nothing for 2 s (a device that never reads) or hung up (what was
// written before it). Win32: WriteFile blocks until every byte is handed to
// the driver, without a time limit; fewer only when it fails (0 on a dead
// line).
std::uint16_t SerialWrite(std::span<const std::uint8_t> data);

// Called about every 50 ms while a write waits for the line to take more
// bytes, so that the caller can keep its window painted; it must not call
// into this module. nullptr for none. POSIX only: a Win32 write waits inside
// WriteFile, where no hook can run.
using SerialWaitHook = void (*)();
void SerialSetWaitHook(SerialWaitHook hook);

// Reads and discards the bytes that wait when it starts, in pieces of 256;
// bytes that arrive meanwhile stay.
void SerialPurgeInput();

// Waits until at least `count` bytes wait in the receive queue or the deadline
// passes; true when they are there. On a closed port, or a dead line that
// does not hold them already, sleeps until the deadline and gives false.
// POSIX waits on the port itself, without spinning: for a few bytes with at
// least 150 ms to go, first with one blocking read that ends at the first
// byte or after 100 ms, then (or for more bytes) with ppoll, woken by the
// line discipline once enough bytes came. Win32 has no event wait with a time
// limit on a synchronous handle: it samples the queue count every
// millisecond (Sleep(1), the system timer set to 1 ms meanwhile).
bool SerialWaitPending(std::uint32_t count, std::chrono::steady_clock::time_point deadline);

// Waits until the deadline. Bytes that arrive meanwhile are kept for later
// reads, so that a long answer is not held up while its reader waits: POSIX
// takes them into the link's own queue (the kernel's holds only 4095 bytes),
// Win32 simply sleeps while the driver's queue takes them.
void SerialIdleUntil(std::chrono::steady_clock::time_point deadline);

// Why the last SerialOpen failed.
const SerialOpenError& SerialLastOpenError();

// Port table: "COM1" to "COM9" resolve to devices. SerialSetPortDevice sets
// entry n (1 to 9; an empty device restores the default); false when n is
// out of range. SerialResolvePort gives the device a port name stands for; a
// name that is a device path already is returned as it stands. By default
// COMn stands for /dev/ttyS(n-1) on POSIX and for COMn itself on Win32.
bool SerialSetPortDevice(int n, std::string device);
std::string SerialResolvePort(std::string_view portName);
// The port number of a console port name "COM1" to "COM9", 0 for any other
// name; and the name of port number n.
int SerialComNumber(std::string_view portName);
std::string SerialComName(int n);
// Reads a port-table entry as given on a command line: "N=DEVICE" with N from
// 1 to 9 and a device that is not empty. false for anything else.
bool SerialParsePortMapping(std::string_view text, int& number, std::string& device);

// A serial port found on this machine, for a choice of ports.
struct SerialPortInfo {
    std::string name;        // what the user types: /dev/serial/by-id/usb-..., /dev/ttyUSB0, COM3
    std::string device;      // what it points at: /dev/ttyUSB0 (same as name when not a link)
    std::string description; // a short human text: "USB serial (by-id)", driver name, or ""
};

// The serial ports of this machine. POSIX: the /dev/serial/by-id links first
// (each with the device it resolves to), then the ttyUSB and ttyACM devices
// not already listed through a link, then the ttyS ports that have a UART
// behind them; each group in natural order (ttyUSB2 before ttyUSB10).
// Win32: the COM ports the registry lists under HARDWARE\DEVICEMAP\SERIALCOMM,
// by number, described by the driver's device name (\Device\Serial0).
// Empty when none are found; never fails.
std::vector<SerialPortInfo> SerialListPorts();

#ifndef _WIN32
// SerialListPorts over another device folder and sysfs ("/dev" and "/sys"
// for the machine's own).
std::vector<SerialPortInfo> SerialListPortsUnder(const std::string& devRoot,
                                                 const std::string& sysRoot);
#endif

// Traffic trace: one hook that sees everything the link does, each with the
// moment it happened.
//   Tx    the bytes one SerialWrite handed to the OS
//   Rx    the bytes one read from the OS returned, as they came
//   Drop  the bytes SerialPurgeInput discarded (already reported as Rx)
//   Note  the link's own events: "opened DEVICE at SETTINGS", "settings
//         changed to SETTINGS" (the same device reopened at other settings),
//         "cannot open DEVICE: DETAIL", "hung up", "closed"
// The hook runs on the caller's thread, inside the link's call; it must not
// call back into the link. nullptr (the default) traces nothing.
enum class SerialTraceKind { Tx, Rx, Drop, Note };
using SerialTraceHook = void (*)(SerialTraceKind kind, std::chrono::steady_clock::time_point when,
                                 std::span<const std::uint8_t> bytes, std::string_view note);
void SerialSetTraceHook(SerialTraceHook hook);

// ---------------------------------------------------------------------------
// Sessions

// Everything the link keeps for one port (and, through SerialSessionPart,
// what the modules above it keep for the same port: the protocol's line
// state, the trace). A session is used by one thread at a time. Destroying
// it closes its port; it must not be the one any thread has selected then.
class SerialSession {
  public:
    SerialSession();
    ~SerialSession();
    SerialSession(const SerialSession&) = delete;
    SerialSession& operator=(const SerialSession&) = delete;

    // A module's state within the session (below).
    struct Part {
        virtual ~Part() = default;
    };
    std::unique_ptr<Part>& Slot(std::size_t id);

  private:
    struct Slots;
    std::unique_ptr<Slots> slots_;
};

// Makes `session` the calling thread's (nullptr: the process-wide one, every
// thread's until it selects another); returns the one selected before.
SerialSession* SerialSelectSession(SerialSession* session);

// The calling thread's session (the process-wide one unless it selected
// another).
SerialSession& SerialCurrentSession();

// Selects a session for the life of the object, then the one before again.
class SerialSessionScope {
  public:
    explicit SerialSessionScope(SerialSession& session) : before_(SerialSelectSession(&session)) {}
    ~SerialSessionScope() { SerialSelectSession(before_); }
    SerialSessionScope(const SerialSessionScope&) = delete;
    SerialSessionScope& operator=(const SerialSessionScope&) = delete;

  private:
    SerialSession* before_;
};

// A slot number for one kind of part; each kind takes one once.
std::size_t SerialNewPartId();

// The calling thread's session's part of type T (default-constructed in a
// session on its first use there): how a module keeps its state per port.
template <class T> T& SerialSessionPart() {
    struct Holder final : SerialSession::Part {
        T value;
    };
    static const std::size_t id = SerialNewPartId();
    std::unique_ptr<SerialSession::Part>& slot = SerialCurrentSession().Slot(id);
    if (!slot) {
        slot = std::make_unique<Holder>();
    }
    return static_cast<Holder&>(*slot).value;
}
