// The traffic trace: everything that goes over the serial line, and when,
// decoded in the protocol's own terms. Off by default; while off the link
// costs one test of a null pointer per call.
//
// Wiring (one call each in a program's start-up, after its options are read):
//
//     if (!tracePath.empty()) {
//         std::string error;
//         if (!TraceStart(tracePath, {"tolvane", VERSION, port, device, "9600,N,8,1"}, error)) {
//             std::fprintf(stderr, "%s\n", error.c_str());
//             return 2;
//         }
//     }
//
// Each serial session (Serial.h) has a trace of its own: these functions act
// on the calling thread's session, and a session destroyed while its trace
// runs ends it. TraceStop() is registered with std::atexit by the first TraceStart, so a
// program that returns from main or calls exit() needs no second call; call
// it yourself to end the trace earlier.
//
// Text (any path but *.pcapng; "-" is stderr): a header line, then one line
// per event of the link, flushed as it is written:
//
//     # tolvane-console 1.1.5, port COM1 (/dev/pts/3), 9600,N,8,1, started 2026-12-22
//     11:20:03.123456 UTC 0.000412 NOTE | opened /dev/pts/3 at 9600,N,8,1 1.204518 TX   41 04 00 45
//     | MOUNT, check ok 1.205630 RX   41 01 40 | MOUNT: reply ok after 1.112 ms
//
// seconds since the start with microseconds, the direction (TX written, RX
// read from the OS, DROP discarded by the purge before a request, NOTE the
// link's own events and the decoder's judgements written when an exchange
// ends: "no reply after N ms"), the bytes in hex as they went, and after
// " | " the decoding. An answer split over reads is decoded on the line that
// completes it.
//
// pcapng (the path ends in .pcapng): one Section Header Block (program and
// version, port and line settings), one Interface Description Block of link
// type USER0 (147), and one Enhanced Packet Block per request, data block,
// reply or run of unexpected bytes, with its direction in the flags option,
// microsecond timestamps, and comments: on an inbound packet the first says
// what it is ("data of READ FILE", "reply to MOUNT", "unexpected bytes"); the
// others carry the link's notes and the decoder's judgements. The answer
// of an exchange is written when the exchange ends (the next request, the
// port closed, the trace stopped). tools/wireshark/tolvane.lua dissects it.
#pragma once

#include "Serial.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct TraceHeader {
    std::string program;  // "tolvane-console"
    std::string version;  // "1.1.5"
    std::string port;     // the port name as the operator gave it ("COM1"); may be empty
    std::string device;   // what it stands for ("/dev/pts/3"); may be empty
    std::string settings; // the line settings at start ("9600,N,8,1"); may be empty
};

// Starts tracing into `path` (text, pcapng by the extension, "-" for text on
// stderr). A trace already running is stopped first. false with a message in
// `error` when the file cannot be written.
bool TraceStart(const std::string& path, const TraceHeader& header, std::string& error);

// Judges the exchange still open, writes the rest and closes the file. Does
// nothing when no trace runs.
void TraceStop();

bool TraceRunning();

// Why the trace could not be written in full ("" when it could, or none
// ran): a write that failed (a full disk, a file size limit) stops the trace
// there, at the end of its last whole line or pcapng block, and the reason
// stays here until the next TraceStart. Ask after TraceStop.
std::string TraceWriteError();

// One line of the text trace, without its newline.
std::string TraceTextLine(std::int64_t micros, SerialTraceKind kind,
                          std::span<const std::uint8_t> bytes, std::string_view decoding);
