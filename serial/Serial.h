// The one serial port through which the console talks to the device.
//
// Plain functions over module-level state: there is one port, and only one
// thread (the window's) calls into this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Why the last SerialOpen failed.
enum class SerialOpenFailure {
    None,             // the last open succeeded (or none was tried)
    NoSuchDevice,     // the device does not exist
    PermissionDenied, // no access rights to the device
    Busy,             // another program holds the port
    Other,            // anything else; see SerialLastOpenError().detail
};

struct SerialOpenError {
    SerialOpenFailure failure = SerialOpenFailure::None;
    int code = 0;       // the platform's error number (errno, GetLastError)
    std::string device; // the device the port name resolved to
    std::string detail; // the platform's text for the error
};

// Opens the named port exclusively with the given line settings
// ("BAUD,PARITY,DATA,STOP", such as "9600,N,8,1"). A port already open is
// closed first. Returns 1 when the port was opened, 0 when not.
int SerialOpen(std::string_view portName, std::string_view settings);

// Hands the port back with its previous settings and closes it.
// Returns 1 when a port was closed, 0 when none was open.
int SerialClose();

bool SerialIsOpen();

// The line speed in baud that the open port's settings text asked for; 0 when
// no port is open or the text did not parse.
std::uint32_t SerialLineSpeed();

// Bytes waiting in the receive queue; 0 when no port is open or the line is dead.
std::uint32_t SerialPending();

// Reads up to buffer.size() bytes (at most 65535). Returns as soon as that
// many have arrived or 100 ms after the call began, whichever comes first,
// with the number of bytes read. 0 when no port is open.
std::uint16_t SerialRead(std::span<std::uint8_t> buffer);

// Writes every byte of data (at most 65535) and returns the number written;
// 0 when no port is open.
std::uint16_t SerialWrite(std::span<const std::uint8_t> data);

// Reads and discards the bytes that wait when it starts, in pieces of 256.
void SerialPurgeInput();

// Waits until at least `count` bytes wait in the receive queue or the deadline
// passes; true when they are there. Waits on the port itself (no spinning),
// and on a dead line (the other side hung up) or a closed port simply sleeps
// until the deadline.
bool SerialWaitPending(std::uint32_t count, std::chrono::steady_clock::time_point deadline);

// Waits until the deadline. Bytes that arrive meanwhile are taken into the
// receive queue, as a driver's queue takes them, so that a long answer is not
// held up while its reader waits.
void SerialIdleUntil(std::chrono::steady_clock::time_point deadline);

// Why the last SerialOpen failed.
const SerialOpenError& SerialLastOpenError();

// Port table: "COM1" to "COM9" resolve to devices. SerialSetPortDevice sets
// entry n (1 to 9); false when n is out of range. SerialResolvePort gives the
// device a port name stands for; a name that is a device path already is
// returned as it stands.
bool SerialSetPortDevice(int n, std::string device);
std::string SerialResolvePort(std::string_view portName);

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
