// A serial link without a port, for the fuzz targets that drive the device
// layer and the command line: ScriptedSerial.cpp implements every function
// of Serial.h over a receive queue that the target fills with the device's
// answers, and is linked in place of the serial library (tolvane_serial) into
// those targets alone.
//
// Time is the link's own: the steady clock the protocol reads is this
// module's clock (the fuzz targets link with --wrap of steady_clock::now),
// and it moves only when the console waits. A wait for bytes that come
// later jumps to their arrival, one for bytes that never come jumps to its
// deadline, so that a silent device costs no real time at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace scripted {

using Clock = std::chrono::steady_clock;

// The device: told every frame the console writes, at the moment it goes
// out; returns how many of its bytes the line took (the frame's size for a
// whole write), and may queue its answer with Arrive meanwhile.
using Device = std::function<std::size_t(std::span<const std::uint8_t> frame)>;

// A fresh link: no port open, nothing queued, the port table as at start.
// With `openRefused` every SerialOpen fails as a device that does not exist.
void Reset(Device device, bool openRefused);

// Queues `bytes` to arrive one after the other, the first `after` from now
// and each next one `pace` after the one before, in time order among what is
// queued already; they answer the frame written last.
void Arrive(std::span<const std::uint8_t> bytes, std::chrono::microseconds after,
            std::chrono::microseconds pace = {});

// The device goes away (a pulled cable): what has not arrived yet never
// will, the line reads as dead.
void HangUp();

// Lets `span` pass (a write that stalls).
void Pass(Clock::duration span);

// How often the link was opened (with success or not) and written to, and
// how many bytes the console read (not purged) while it waited for the
// answer to a later frame than the one they answered: bytes it could not
// tell from that answer's, for nothing in them says which frame they answer.
struct Calls {
    unsigned opens = 0;
    unsigned writes = 0;
    unsigned strayReads = 0;
};
Calls Counted();

// False when this build reads the real clock instead of the link's (the
// wrap of steady_clock::now did not take): the targets refuse to run then.
bool ClockIsScripted();

} // namespace scripted
