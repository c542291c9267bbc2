// The link to the device: opening the port with the reason it failed, the
// console's BAUD 115200 sequence, and a whole session (the port table, the
// simulated device, the trace) for a program that talks to one device.
#pragma once

#include "Failure.h"
#include "Serial.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "COM1" to "COM9", the console's own port names.
bool IsComName(std::string_view port);

// The line shown when `port` cannot be opened, with what to do about it:
// "COM3: no such device /dev/ttyS2; use --com 3=DEVICE".
std::string OpenFailureLine(const std::string& port, const SerialOpenError& error);

// Opens `port` with `settings` and empties its receive queue; a Port failure
// with OpenFailureLine when it cannot be opened.
Failure OpenPort(const std::string& port, const char* settings);

// The console's switch to 115200 baud on a port open at 9600: PING at 9600;
// answered, SET BAUD RATE 115200 and reopen at 115200; unanswered (the
// device may be at 115200 already), reopen at 115200 and PING there.
// `reopen` opens the port again with the settings given, as the front-end
// does it.
Failure SwitchTo115200(const std::function<Failure(const char* settings)>& reopen);

// The rate a session runs at: BaudAuto finds the device's rate with
// FindRate and keeps it; 115200 finds it too and switches a device found at
// 9600; 9600 opens at 9600 and sends nothing of its own (the console's way).
inline constexpr unsigned BaudAuto = 0;
// How long each PING of FindRate waits for its reply by default, and how
// many times it asks at each rate before it gives up.
inline constexpr unsigned ProbeWaitMs = 100;
inline constexpr unsigned ProbeRounds = 3;

// Finds the rate the device answers at: a PING at `first` (9600 or 115200)
// and, unanswered, one at the other rate, each waiting `waitMs` for a good
// reply (the device takes what comes at another rate as line noise); up to
// ProbeRounds such pairs, so that one reply lost to noise is no missing device. The port
// is open at 9600 when it is called and is left open at the rate found, in
// `found`. Nothing else is sent. Neither answered: a NoAnswer failure naming
// both rates and the wait, the port left at 9600, `found` 0.
Failure FindRate(const std::function<Failure(const char* settings)>& reopen, unsigned first,
                 unsigned waitMs, unsigned& found);

// "COM1: /dev/ttyUSB0 went away" (the device alone when it is its own name).
std::string WentAwayLine(const std::string& port);

// Thrown out of a wait when the device has gone; caught where a command was
// started. Whoever holds something open keeps it in an object that cleans up.
struct LineGone {};

// What a session connects to.
struct LinkSettings {
    std::string port = "COM1";                     // a port name or a device
    std::vector<std::pair<int, std::string>> coms; // port table entries N=DEVICE
    bool simulate = false;                         // the simulated device, on COM1
    unsigned baud = 9600;                          // 9600, 115200 or BaudAuto
    unsigned probeWaitMs = ProbeWaitMs;            // each PING of FindRate
    unsigned* foundBaud = nullptr;                 // receives the rate the device was found at
    std::string trace;                             // the traffic trace's file ("" for none)
    std::string program;                           // the trace header's program name and version
    std::string version;
};

// Opens the session's port (after the port table and the simulated device)
// at 9600; for BaudAuto finds the device's rate (FindRate, 9600 first) and
// stays at it; for 115200 finds it (115200 first) and, found at 9600,
// switches it with SET BAUD RATE 115200 as the console does. From then on a wait on a
// line whose device has gone throws LineGone instead of sleeping out its
// time limit. `name` receives the port's name for reports.
Failure Connect(const LinkSettings& link, std::string& name);

// Lets a late answer of the last exchange arrive and be dropped (so that the
// next program to open the port does not read it), closes the port, stops
// the simulated device and the trace. A LocalFile failure when the trace
// could not be written in full.
Failure Disconnect();
