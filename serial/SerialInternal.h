// Pieces shared by the platform backends of the serial link.
#pragma once

#include "Serial.h"

#include <optional>
#include <string>
#include <string_view>

// A line-settings text "BAUD,PARITY,DATA,STOP" taken apart.
struct LineSettingsSpec {
    unsigned baud = 0;
    char parity = 'N'; // N, E, O, M or S
    unsigned dataBits = 8;
    unsigned stopBits = 1;
    friend bool operator==(const LineSettingsSpec&, const LineSettingsSpec&) = default;
};

// Parses "9600,N,8,1": a decimal rate, a parity letter (either case), 5 to 8
// data bits and 1 or 2 stop bits, comma separated, blanks around the parts
// allowed. nullopt for anything else.
std::optional<LineSettingsSpec> ParseLineSettings(std::string_view text);

// Remembers the line speed of the port just opened, for SerialLineSpeed().
void NoteLineSettings(std::string_view settings);

// The device COMn stands for when no --com entry was given (backend).
std::string DefaultPortDevice(int n);

// The record SerialLastOpenError() hands out; the backends fill it.
SerialOpenError& OpenErrorRecord();

// Called by SerialPurgeInput for each piece it reads, before the read; tests
// use it to watch the drain. nullptr for none.
using DrainObserver = void (*)(std::size_t piece);
void SetDrainObserver(DrainObserver observer);
void NotifyDrainPiece(std::size_t piece);

// Moves up to out.size() bytes from the front of a ring buffer (`size`
// bytes held from index `head`) to `out`; the count moved.
std::size_t TakeFromRing(std::span<const std::uint8_t> ring, std::size_t& head, std::size_t& size,
                         std::span<std::uint8_t> out);

// Runs the hook SerialSetWaitHook installed, if any.
void RunSerialWaitHook();

// Natural order of names: runs of digits compare by their value, so that
// ttyUSB2 comes before ttyUSB10 and COM9 before COM10.
bool NaturalLess(std::string_view a, std::string_view b);

#ifdef _WIN32
// The system's text for a Windows error code, without the closing period;
// "Windows error N" when it has none.
std::string WindowsErrorText(unsigned long code);
#endif

// What every backend's session shares: the hooks, the open's record and the
// line speed.
struct CommonLinkState {
    SerialTraceHook traceHook = nullptr;
    SerialWaitHook waitHook = nullptr;
    unsigned lineSpeed = 0;   // of the open port, from its settings text
    std::string openedDevice; // the device of the last open, for the trace
    SerialOpenError openError;
};
CommonLinkState& CommonLink();

// The trace hook; SerialTrace reports one event to it when one is set (a
// single test of the pointer when none is).
inline void SerialTrace(SerialTraceKind kind, std::span<const std::uint8_t> bytes,
                        std::string_view note = {}) {
    if (SerialTraceHook hook = CommonLink().traceHook; hook != nullptr) {
        hook(kind, std::chrono::steady_clock::now(), bytes, note);
    }
}

// The link's own events, for the trace: a port opened (a reopen of the same
// device is a change of settings), an open that failed.
void TraceOpened(const std::string& device, std::string_view settings, bool wasOpen);
void TraceOpenFailed(const std::string& device);
