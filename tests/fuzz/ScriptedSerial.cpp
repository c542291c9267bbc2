// The serial link's backend over a scripted receive queue and the link's own
// clock (see ScriptedSerial.h); the parts every platform shares (the port
// table, the purge, the open-error record) are serial/SerialCommon.cpp's,
// linked as they are. Each waiting call keeps its documented contract in
// the link's time: SerialRead returns when its bytes are there or 100 ms
// after it began, SerialWaitPending at the arrival of the last byte it
// waits for or at its deadline, SerialIdleUntil at its deadline.
#include "ScriptedSerial.h"

#include "SerialInternal.h"
#include "SerialTcp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The steady clock as the protocol reads it: every object of a fuzz target
// that calls steady_clock::now() reaches this one instead (the link option
// --wrap in tests/fuzz/CMakeLists.txt); __real_ is the system's clock.
std::chrono::steady_clock::time_point SystemSteadyNow() noexcept
    __asm__("__real__ZNSt6chrono3_V212steady_clock3nowEv");
std::chrono::steady_clock::time_point ScriptedSteadyNow() noexcept
    __asm__("__wrap__ZNSt6chrono3_V212steady_clock3nowEv");

namespace {

using scripted::Clock;

struct Arrival {
    Clock::time_point at;
    std::uint8_t byte;
    unsigned frame; // the number of the frame it answers
};

// The bytes not read yet, in order of arrival: a vector read from its head.
class Queue {
  public:
    std::size_t size() const { return bytes_.size() - head_; }
    const Arrival& operator[](std::size_t i) const { return bytes_[head_ + i]; }
    std::vector<Arrival>::iterator begin() {
        return bytes_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    std::vector<Arrival>::iterator end() { return bytes_.end(); }
    void push_back(const Arrival& arrival) { bytes_.push_back(arrival); }
    void resize(std::size_t count) { bytes_.resize(head_ + count); }
    void clear() {
        bytes_.clear();
        head_ = 0;
    }
    // Takes the first `count` away.
    void drop(std::size_t count) {
        head_ += count;
        if (head_ == bytes_.size()) {
            clear();
        } else if (head_ > 4096 && 2 * head_ > bytes_.size()) {
            bytes_.erase(bytes_.begin(), begin());
            head_ = 0;
        }
    }

  private:
    std::vector<Arrival> bytes_;
    std::size_t head_ = 0;
};

struct Link {
    scripted::Device device;
    bool openRefused = false;
    bool open = false;
    bool dead = false;
    Queue queue;
    bool draining = false; // the next read is SerialPurgeInput's
    scripted::Calls calls;
};

Link& TheLink() {
    static Link link;
    return link;
}

// The link's clock: it starts at the system's reading and moves only when a
// wait lets time pass.
Clock::time_point& Now() {
    static Clock::time_point now = SystemSteadyNow();
    return now;
}

// Reads of the clock since the last call into the link. A loop that reads
// the clock a million times without waiting on the link spins (it would
// burn a core on a real port); that is a finding of its own.
unsigned long readsWithoutWait = 0;

void Called() {
    readsWithoutWait = 0;
}

void LetPass(Clock::time_point until);

// A call that asks the port (the queue's count, a read, a write) takes a
// little time, as a system call does: bytes on their way may come meanwhile.
void Asked() {
    Called();
    LetPass(Now() + std::chrono::microseconds(20));
}

void LetPass(Clock::time_point until) {
    Now() = std::max(Now(), until);
}

// How many queued bytes have arrived by now.
std::size_t Arrived() {
    Link& link = TheLink();
    const auto end = std::upper_bound(
        link.queue.begin(), link.queue.end(), Now(),
        [](Clock::time_point when, const Arrival& arrival) { return when < arrival.at; });
    return static_cast<std::size_t>(end - link.queue.begin());
}

// Waits until `count` bytes have arrived, at most until `deadline`.
bool WaitFor(std::size_t count, Clock::time_point deadline) {
    Link& link = TheLink();
    if (count == 0) {
        return true;
    }
    if (link.open && link.queue.size() >= count && link.queue[count - 1].at <= deadline) {
        LetPass(link.queue[count - 1].at);
        return true;
    }
    LetPass(deadline);
    return false;
}

} // namespace

Clock::time_point ScriptedSteadyNow() noexcept {
    if (++readsWithoutWait > 1'000'000) {
        std::fputs("scripted link: the clock was read a million times without a wait on the "
                   "link: a busy loop\n",
                   stderr);
        std::abort();
    }
    return Now();
}

namespace scripted {

void Reset(Device device, bool openRefused) {
    Link& link = TheLink();
    link.device = std::move(device);
    link.openRefused = openRefused;
    link.open = false;
    link.dead = false;
    link.queue.clear();
    link.calls = {};
    SetDrainObserver([](std::size_t) { TheLink().draining = true; });
    for (int n = 1; n <= 9; ++n) {
        SerialSetPortDevice(n, "");
    }
    Called();
}

void Arrive(std::span<const std::uint8_t> bytes, std::chrono::microseconds after,
            std::chrono::microseconds pace) {
    Link& link = TheLink();
    if (link.dead) {
        return;
    }
    const auto old = static_cast<std::ptrdiff_t>(link.queue.size());
    Clock::time_point at = Now() + after;
    for (const std::uint8_t byte : bytes) {
        link.queue.push_back(Arrival{at, byte, link.calls.writes});
        at += pace;
    }
    // Among what was queued already, in time order (the earlier queued
    // first at the same moment).
    std::inplace_merge(link.queue.begin(), link.queue.begin() + old, link.queue.end(),
                       [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
}

void HangUp() {
    Link& link = TheLink();
    link.queue.resize(Arrived());
    link.dead = true;
}

void Pass(Clock::duration span) {
    LetPass(Now() + span);
}

Calls Counted() {
    return TheLink().calls;
}

bool ClockIsScripted() {
    const auto before = Clock::now();
    Pass(std::chrono::hours(1));
    return Clock::now() - before >= std::chrono::hours(1);
}

} // namespace scripted

std::string DefaultPortDevice(int n) {
    return "/dev/ttyS" + std::to_string(n - 1); // as on POSIX
}

void TcpPurgeServer() {} // no server stands in front of the scripted link

int SerialOpen(std::string_view portName, std::string_view settings) {
    Called();
    Link& link = TheLink();
    ++link.calls.opens;
    const std::string device = SerialResolvePort(portName);
    link.open = false;
    link.dead = false;
    link.queue.clear();
    if (link.openRefused) {
        OpenErrorRecord() = {SerialOpenFailure::NoSuchDevice, ENOENT, device,
                             "No such file or directory",     "",     ""};
        return 0;
    }
    OpenErrorRecord() = {SerialOpenFailure::None, 0, device, {}, {}, {}};
    link.open = true;
    NoteLineSettings(settings);
    return 1;
}

int SerialClose() {
    Called();
    Link& link = TheLink();
    const bool wasOpen = link.open;
    link.open = false;
    link.dead = false;
    link.queue.clear();
    return wasOpen ? 1 : 0;
}

bool SerialIsOpen() {
    Called();
    return TheLink().open;
}

bool SerialLineDead() {
    Called();
    return TheLink().open && TheLink().dead;
}

std::uint32_t SerialPending() {
    Asked();
    return TheLink().open ? static_cast<std::uint32_t>(Arrived()) : 0;
}

std::uint16_t SerialRead(std::span<std::uint8_t> buffer) {
    Asked();
    Link& link = TheLink();
    if (!link.open) {
        return 0;
    }
    const std::size_t want = std::min<std::size_t>(buffer.size(), 65535);
    WaitFor(want, Now() + std::chrono::milliseconds(100));
    const std::size_t got = std::min(want, Arrived());
    for (std::size_t i = 0; i < got; ++i) {
        buffer[i] = link.queue[i].byte;
        if (!link.draining && link.queue[i].frame < link.calls.writes) {
            ++link.calls.strayReads;
        }
    }
    link.queue.drop(got);
    link.draining = false;
    SerialTrace(SerialTraceKind::Rx, buffer.first(got));
    return static_cast<std::uint16_t>(got);
}

std::uint16_t SerialWrite(std::span<const std::uint8_t> data) {
    Asked();
    Link& link = TheLink();
    if (!link.open) {
        return 0;
    }
    ++link.calls.writes;
    if (link.dead || !link.device) {
        return 0;
    }
    const auto frame = data.first(std::min<std::size_t>(data.size(), 65535));
    const std::size_t took = std::min(link.device(frame), frame.size());
    Called();
    SerialTrace(SerialTraceKind::Tx, frame.first(took));
    return static_cast<std::uint16_t>(took);
}

bool SerialWaitPending(std::uint32_t count, std::chrono::steady_clock::time_point deadline) {
    Called();
    return WaitFor(count, deadline);
}

void SerialIdleUntil(std::chrono::steady_clock::time_point deadline) {
    Called();
    LetPass(deadline);
}

std::vector<SerialPortInfo> SerialListPorts() {
    return {};
}

std::vector<SerialPortInfo> SerialListPortsUnder(const std::string&, const std::string&) {
    return {};
}
