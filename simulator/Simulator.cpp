#include "Simulator.h"

#include "FrameAssembler.h"
#include "Request.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <random>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tolvane::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Silence after which a partial frame is given up.
constexpr auto kQuietGap = std::chrono::milliseconds(50);
// How long an answer may wait for the console to make room before it is dropped.
constexpr auto kWriteGiveUp = std::chrono::seconds(2);
// On a paced line an answer is written in pieces of this size, each when its
// last byte is due.
constexpr std::size_t kPaceChunk = 16;
// How long a hang-up waits for the console to take the last answer.
constexpr auto kDrainLimit = std::chrono::milliseconds(200);
// How long after a descriptor of the slave closed exclusive use is looked
// at while a program still holds the port's lock; the step between two
// looks for the first part of that time, and the longest step after it
// (each twice the one before).
constexpr auto kExclusiveLookFor = std::chrono::milliseconds(300);
constexpr auto kExclusiveQuickFor = std::chrono::milliseconds(20);
constexpr auto kExclusiveFirstStep = std::chrono::microseconds(100);
constexpr auto kExclusiveLookStep = std::chrono::milliseconds(10);

struct Rate {
    unsigned baud;
    speed_t speed;
};
constexpr Rate kRates[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
                           {9600, B9600},   {19200, B19200},   {38400, B38400},
                           {57600, B57600}, {115200, B115200}, {230400, B230400}};

speed_t SpeedOf(unsigned baud) {
    for (const auto& r : kRates) {
        if (r.baud == baud) {
            return r.speed;
        }
    }
    return B0;
}

unsigned BaudOf(speed_t speed) {
    for (const auto& r : kRates) {
        if (r.speed == speed) {
            return r.baud;
        }
    }
    return 0;
}

// The time `bytes` take on the line at `baud`: 10 bit times each.
Clock::duration WireTime(std::uint64_t bytes, unsigned baud) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(bytes * 10'000'000'000ull / baud));
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Whether another open file of the port holds a flock on it, asked by
// taking a shared lock on `fd` for a moment (without waiting). Other
// programs' exclusive locks refuse it; one that is taken is let go at once.
// Unknown counts as held.
bool LockHeldElsewhere(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        return true;
    }
    ::flock(fd, LOCK_UN);
    return false;
}

bool IsPtyPath(std::string_view path) {
    constexpr std::string_view dir = "/dev/pts/";
    return path.size() > dir.size() && path.starts_with(dir) &&
           std::all_of(path.begin() + static_cast<std::ptrdiff_t>(dir.size()), path.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Puts a symlink to `target` at `link` in one step: made under a fresh name
// beside it (never one that exists), then renamed over `link`, so an opener
// never finds the path missing and no other file is touched.
bool PlaceLink(const std::string& target, const std::string& link) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device entropy;
    for (int tries = 0; tries < 100; ++tries) {
        std::string fresh = link + ".";
        for (int i = 0; i < 6; ++i) {
            fresh += kLetters[entropy() % (sizeof kLetters - 1)];
        }
        if (::symlink(target.c_str(), fresh.c_str()) == 0) {
            if (::rename(fresh.c_str(), link.c_str()) == 0) {
                return true;
            }
            ::unlink(fresh.c_str());
            return false;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool AnyFaults(const Faults& f) {
    return f.dropReply > 0 || f.corruptCheck > 0 || f.noise > 0 || f.delay > 0 || f.cutShort > 0 ||
           f.pauseMidway > 0 || f.deaf > 0;
}

// What the line does to one answer.
struct FaultPlan {
    bool drop = false;
    bool corrupt = false;
    bool delay = false;
    bool cut = false;
    bool pause = false;
    bool deaf = false;
    std::size_t cutAt = 0; // bytes of the answer sent when cut short
    std::vector<std::uint8_t> noise;
    std::string notes; // for the log line
};

} // namespace

struct Simulator::Impl {
    explicit Impl(Options o)
        : options(std::move(o)), device(options), baud(options.initialBaud),
          rng(options.faults.seed), faulty(AnyFaults(options.faults)) {}

    Options options;
    mutable std::mutex mutex; // guards device
    Device device;
    std::atomic<unsigned> baud;
    std::atomic<std::size_t> handled{0};
    std::atomic<bool> stopping{false};
    bool running = false;

    mutable std::mutex wireMutex; // guards path, counts and answers
    std::string path;
    FaultCounts counts;
    std::deque<AnswerRecord> answers; // the last kKeptAnswers

    std::string linkMade;
    int master = -1;
    int slave = -1; // held open so the master never reads EIO while the console reopens
    // Exclusive use (TIOCEXCL) is a flag of the slave, and the slave outlives
    // each console because the simulator holds the pair: a console that was
    // killed would leave the device busy until the simulator ends. A real
    // port drops the flag with its last descriptor. Here, whenever a
    // descriptor of the slave closes (inotify), the flag is dropped once no
    // program holds the port's lock (flock), which the console and tolvane
    // keep for as long as they have the port.
    //
    // The lock is asked of the kernel with a lock attempt of a moment, at
    // once: not through /proc/locks, whose reading holds up every flock of
    // the machine for milliseconds, a dying holder's release among them, and
    // lists that lock still. A closing file reports its close a moment
    // before it lets go of its lock, and a dying program may wait a while
    // for a processor in between, so a lock still held is asked again every
    // 0.1 ms for 20 ms, then at steps twice as long each, for a while: a
    // program that was killed has freed the port before a next one starts.
    int watch = -1;
    Clock::time_point lookUntil{};
    Clock::time_point nextLook{};
    Clock::duration lookStep{};
    void watchSlave(const char* name);
    void onSlaveClosed();
    void lookAtExclusiveUse();
    // `deadline` brought forward to the next look at exclusive use.
    Clock::time_point nextWake(Clock::time_point deadline) const;
    int wake[2] = {-1, -1};
    std::thread thread;
    FrameAssembler framer;
    std::mt19937_64 rng;
    bool faulty;
    bool hungUp = false;
    bool deafAfterAnswer = false; // the answer being sent turns the device deaf

    // Pacing of what comes in: the bytes waiting in the framer in runs, each
    // run read at once; byte i of a run arrives 10 bit times after byte i-1.
    struct Run {
        std::uint64_t first; // index of its first byte among all bytes received
        std::uint64_t count;
        Clock::time_point base; // its bytes arrive at base + (i + 1) byte times
        unsigned baud;
    };
    std::deque<Run> runs;
    std::uint64_t received = 0; // bytes pushed into the framer so far
    std::uint64_t consumed = 0; // bytes the framer has given out as events
    Clock::time_point lastArrival{};

    bool openLine(speed_t speed);
    void pointLink();
    void serve();
    void onBytes(std::span<const std::uint8_t> bytes, Clock::time_point readAt);
    void onEvent(const FrameEvent& event, Clock::time_point actAt);
    Clock::time_point arrivalOf(std::uint64_t index);
    FaultPlan planFaults(std::uint8_t code, std::size_t size);
    void transmit(std::span<const std::uint8_t> answer, const FaultPlan& plan, unsigned rate,
                  Clock::time_point start);
    bool writeLast(std::span<const std::uint8_t> bytes);
    void turnDeaf();
    bool writeAll(std::span<const std::uint8_t> bytes);
    bool waitUntil(Clock::time_point when);
    bool paceUntil(Clock::time_point when);
    Clock::duration wakeEarly{}; // how much sooner paced writes aim, learnt from their lateness
    void hangUp();
    void log(const std::string& line);
    unsigned consoleBaud() const;
    template <typename F> void count(F field) {
        std::lock_guard lock(wireMutex);
        ++(counts.*field);
    }
};

void Simulator::Impl::log(const std::string& line) {
    if (options.log != nullptr) {
        *options.log << line << '\n';
        options.log->flush();
    }
}

unsigned Simulator::Impl::consoleBaud() const {
    termios t{};
    if (::tcgetattr(master, &t) != 0) {
        return 0;
    }
    return BaudOf(::cfgetospeed(&t));
}

// A ppoll time limit for `deadline`: nullptr for none (the time point's zero).
const timespec* TimeLimit(Clock::time_point deadline, timespec& ts) {
    if (deadline == Clock::time_point{}) {
        return nullptr;
    }
    const auto left = std::max<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()), {});
    ts = {static_cast<time_t>(left.count() / 1'000'000'000),
          static_cast<long>(left.count() % 1'000'000'000)};
    return &ts;
}

// Sleeps until `when` (to the microsecond); false when the simulator stops
// first. The port's exclusive use is tended meanwhile, as at any other time.
bool Simulator::Impl::waitUntil(Clock::time_point when) {
    for (;;) {
        if (stopping) {
            return false;
        }
        if (Clock::now() >= when) {
            return true;
        }
        timespec ts{};
        pollfd p[2] = {{wake[0], POLLIN, 0}, {watch, POLLIN, 0}};
        if (::ppoll(p, 2, TimeLimit(nextWake(when), ts), nullptr) > 0 &&
            (p[0].revents & POLLIN) != 0) {
            return false;
        }
        if ((p[1].revents & POLLIN) != 0) {
            onSlaveClosed();
        } else {
            lookAtExclusiveUse();
        }
    }
}

// A wait for the next paced write. Wake-ups come late by a fairly steady amount
// (tens of microseconds); aiming that much sooner keeps the bytes on time on
// average instead of adding the lateness to every exchange.
bool Simulator::Impl::paceUntil(Clock::time_point when) {
    if (!waitUntil(when - wakeEarly)) {
        return false;
    }
    const auto late = Clock::now() - when;
    wakeEarly = std::clamp(wakeEarly + late / 8, Clock::duration{},
                           Clock::duration(std::chrono::microseconds(200)));
    return true;
}

// The choices for one answer come from a generator seeded by the main one, one
// draw per answer, so they depend only on the seed and the answer's number.
FaultPlan Simulator::Impl::planFaults(std::uint8_t code, std::size_t size) {
    FaultPlan plan;
    if (!faulty) {
        return plan;
    }
    const Faults& f = options.faults;
    std::mt19937_64 g(rng());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double uDrop = unit(g), uCut = unit(g), uCorrupt = unit(g), uNoise = unit(g),
                 uDelay = unit(g), uPause = unit(g);
    const bool data = code == CodeByte(Code::ReadFile) || code == CodeByte(Code::ReadDir);
    // Drawn after every other choice, so that adding it changed no seed's faults.
    const auto deafen = [&] {
        if (unit(g) < f.deaf) {
            plan.deaf = true;
            plan.notes += " [fault: deaf " + std::to_string(f.deafFor.count()) + " ms]";
        }
        return plan;
    };
    if (uDrop < f.dropReply) {
        plan.drop = true;
        plan.notes += " [fault: reply dropped]";
        return deafen();
    }
    if (data && uCut < f.cutShort) {
        plan.cut = true;
        plan.cutAt = size == 0 ? 0 : static_cast<std::size_t>(g() % size);
        plan.notes += " [fault: cut short after " + std::to_string(plan.cutAt) + " of " +
                      std::to_string(size) + " bytes]";
    }
    if (!plan.cut && uCorrupt < f.corruptCheck) {
        plan.corrupt = true;
        plan.notes += " [fault: check byte corrupted]";
    }
    if (uNoise < f.noise) {
        plan.noise.resize(1 + g() % 8);
        for (auto& b : plan.noise) {
            b = static_cast<std::uint8_t>(g());
        }
        plan.notes += " [fault: " + std::to_string(plan.noise.size()) + " noise bytes ahead]";
    }
    if (uDelay < f.delay) {
        plan.delay = true;
        plan.notes += " [fault: delayed " + std::to_string(f.delayBy.count()) + " ms]";
    }
    if (data && !plan.cut && uPause < f.pauseMidway) {
        plan.pause = true;
        plan.notes += " [fault: paused " + std::to_string(f.pauseBy.count()) + " ms midway]";
    }
    return deafen();
}

bool Simulator::Impl::writeAll(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    auto lastProgress = Clock::now();
    while (done < bytes.size() && !stopping) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (Clock::now() - lastProgress > kWriteGiveUp) {
            log("answer cut off: the console does not read (" + std::to_string(done) + " of " +
                std::to_string(bytes.size()) + " bytes of a piece sent)");
            return false;
        }
        pollfd p{master, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return done == bytes.size();
}

// Every byte the device sends goes through here, faults applied. Unpaced, the
// answer is written at once; paced, it leaves at `rate` from `start` on an
// absolute schedule, each piece written when its last byte is due.
void Simulator::Impl::transmit(std::span<const std::uint8_t> answer, const FaultPlan& plan,
                               unsigned rate, Clock::time_point start) {
    if (plan.drop) {
        return;
    }
    std::vector<std::uint8_t> stream;
    const bool plain = plan.noise.empty() && !plan.corrupt && !plan.cut;
    if (!plain) {
        stream = plan.noise;
        const auto body = plan.cut ? answer.first(plan.cutAt) : answer;
        stream.insert(stream.end(), body.begin(), body.end());
        if (plan.corrupt && !stream.empty()) {
            stream.back() ^= static_cast<std::uint8_t>(0x5A);
        }
        answer = stream;
    }
    if (plan.delay) {
        start += options.faults.delayBy;
        if (!waitUntil(start)) {
            return;
        }
    }
    const std::size_t split =
        plan.pause ? plan.noise.size() + (answer.size() - plan.noise.size()) / 2 : answer.size();
    const auto pauseBy = plan.pause ? Clock::duration(options.faults.pauseBy) : Clock::duration{};
    if (!options.pace) {
        if (split == answer.size()) {
            writeLast(answer);
        } else if (writeAll(answer.first(split)) && waitUntil(Clock::now() + pauseBy)) {
            writeLast(answer.subspan(split));
        }
        return;
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
        const std::size_t limit = sent < split ? split : answer.size();
        const std::size_t end = std::min(sent + kPaceChunk, limit);
        const auto due = start + WireTime(end, rate) + (end > split ? pauseBy : Clock::duration{});
        const auto piece = answer.subspan(sent, end - sent);
        if (!paceUntil(due) || !(end == answer.size() ? writeLast(piece) : writeAll(piece))) {
            return;
        }
        sent = end;
    }
}

// The answer's last piece: the time its write begins goes into the request's
// record, so that a reader of those bytes finds it there. A device turning
// deaf holds the line before that write, so that whoever has the whole answer
// finds the line held.
bool Simulator::Impl::writeLast(std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(wireMutex);
        if (!answers.empty()) {
            answers.back().lastBytesAt = Clock::now();
        }
    }
    if (deafAfterAnswer) {
        ::tcflow(slave, TCOOFF);
    }
    return writeAll(bytes);
}

// Stops reading and holds the line (if the answer's last write has not held
// it already): the console's end accepts no more bytes, so its writes stall,
// until the time is up.
void Simulator::Impl::turnDeaf() {
    ::tcflow(slave, TCOOFF);
    waitUntil(Clock::now() + options.faults.deafFor);
    ::tcflow(slave, TCOON);
}

Clock::time_point Simulator::Impl::arrivalOf(std::uint64_t index) {
    while (!runs.empty() && runs.front().first + runs.front().count <= index) {
        runs.pop_front();
    }
    if (runs.empty()) {
        return Clock::now();
    }
    const Run& r = runs.front();
    return r.base + WireTime(index - r.first + 1, r.baud);
}

void Simulator::Impl::onEvent(const FrameEvent& event, Clock::time_point actAt) {
    if (options.pace && !waitUntil(actAt)) {
        return;
    }
    const auto handledAt = Clock::now();
    const std::uint8_t lead = event.bytes.empty() ? 0 : event.bytes[0];
    const auto& refuse = options.faults.refuse;
    const bool refused =
        event.complete && std::find(refuse.begin(), refuse.end(), lead) != refuse.end();
    Response response;
    if (refused) {
        std::lock_guard lock(mutex);
        response = device.reject(lead, "refused, not carried out [fault: refused]");
    } else if (!event.complete) {
        std::lock_guard lock(mutex);
        response = device.reject(lead, event.why);
    } else {
        ParseError error{};
        const auto request = ParseRequest(event.bytes, &error);
        std::lock_guard lock(mutex);
        if (request) {
            response = device.handle(*request);
        } else {
            response = device.reject(lead, ParseErrorText(error));
        }
    }
    const FaultPlan plan = planFaults(lead, response.bytes.size());
    {
        std::lock_guard lock(wireMutex);
        const auto& reply = response.bytes;
        answers.push_back(
            {handled, event.bytes, handledAt, reply.size() >= 3 && reply.end()[-2] != 0,
             plan.drop || plan.corrupt || plan.cut, !plan.noise.empty(), plan.delay, std::nullopt});
        if (answers.size() > kKeptAnswers) {
            answers.pop_front();
        }
        counts.refused += refused ? 1 : 0;
        counts.dropped += plan.drop ? 1 : 0;
        counts.corrupted += plan.corrupt ? 1 : 0;
        counts.noisy += plan.noise.empty() ? 0 : 1;
        counts.delayed += plan.delay ? 1 : 0;
        counts.cutShort += plan.cut ? 1 : 0;
        counts.paused += plan.pause ? 1 : 0;
        counts.deaf += plan.deaf ? 1 : 0;
    }
    // The answer goes out at the old rate. The next bytes are read only after it
    // is written, so the rate may change first; inspection then never sees an
    // answered SET BAUD RATE with the old rate.
    const unsigned rate = baud;
    if (response.nextBaud) {
        baud = *response.nextBaud;
    }
    ++handled;
    log(response.log + plan.notes);
    deafAfterAnswer = plan.deaf;
    transmit(response.bytes, plan, rate, options.pace ? actAt : Clock::now());
    deafAfterAnswer = false;
    if (plan.deaf) {
        turnDeaf();
    }
    if (options.faults.hangUpAfter && !hungUp && handled >= *options.faults.hangUpAfter) {
        hangUp();
    }
}

void Simulator::Impl::onBytes(std::span<const std::uint8_t> bytes, Clock::time_point readAt) {
    const unsigned line = consoleBaud();
    if (line != baud) {
        // What arrives at another line speed is noise to the device.
        framer.reset();
        runs.clear();
        consumed = received;
        log("noise: " + std::to_string(bytes.size()) + " bytes at " + std::to_string(line) +
            " baud ignored (device at " + std::to_string(baud.load()) + ")");
        return;
    }
    if (options.pace) {
        const auto base = std::max(lastArrival, readAt);
        runs.push_back({received, bytes.size(), base, line});
        lastArrival = base + WireTime(bytes.size(), line);
    }
    received += bytes.size();
    framer.push(bytes);
    for (;;) {
        const std::size_t before = framer.buffered();
        auto event = framer.next();
        if (!event) {
            break;
        }
        consumed += before - framer.buffered();
        onEvent(*event, options.pace ? arrivalOf(consumed - 1) : Clock::now());
    }
}

// A pulled adapter: both ends of the pty closed, so the console's descriptor is
// dead (POLLHUP, EIO). With a come-back, a new pty after the pause, the link
// re-pointed to its slave.
void Simulator::Impl::hangUp() {
    hungUp = true;
    // The last answer is let through first (as long as the console reads it
    // soon): the Nth request is answered, the next one finds the line dead.
    // Bytes written to the master reach the slave's queue a little later, so
    // the queue must stay empty for a few checks in a row.
    const auto drainBy = Clock::now() + kDrainLimit;
    int emptyChecks = 0;
    while (emptyChecks < 5 && Clock::now() < drainBy &&
           waitUntil(Clock::now() + std::chrono::milliseconds(1))) {
        int waiting = 0;
        if (::ioctl(slave, FIONREAD, &waiting) != 0) {
            break;
        }
        emptyChecks = waiting == 0 ? emptyChecks + 1 : 0;
    }
    // Counted before the line goes dead, so that whoever sees it dead sees it counted.
    count(&FaultCounts::hangUps);
    CloseFd(master);
    CloseFd(slave);
    CloseFd(watch);
    framer.reset();
    runs.clear();
    consumed = received;
    log("hang-up after " + std::to_string(handled.load()) + " requests [fault: hang-up]");
    const auto& back = options.faults.comeBackAfter;
    if (!back || !waitUntil(Clock::now() + *back)) {
        return;
    }
    if (!openLine(SpeedOf(baud))) {
        log("come-back failed: no new pseudo-terminal");
        return;
    }
    pointLink();
    count(&FaultCounts::comeBacks);
    log("back on " + path + " [fault: come-back]");
}

void Simulator::Impl::serve() {
#ifdef PR_SET_TIMERSLACK
    // Paced schedules need wake-ups to the microsecond, not the default 50 us slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    std::uint8_t buffer[4096];
    while (!stopping) {
        if (master < 0) {
            pollfd p{wake[0], POLLIN, 0};
            if (::poll(&p, 1, -1) > 0 || (errno != EINTR)) {
                break;
            }
            continue;
        }
        Clock::time_point quietAt{};
        if (framer.pending()) {
            quietAt =
                (options.pace ? std::max(lastArrival, Clock::now()) : Clock::now()) + kQuietGap;
        }
        lookAtExclusiveUse();
        timespec ts{};
        pollfd fds[3] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}, {watch, POLLIN, 0}};
        const int ready = ::ppoll(fds, 3, TimeLimit(nextWake(quietAt), ts), nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            onSlaveClosed();
            if (ready == 1) {
                continue;
            }
        }
        if (ready == 0) {
            if (!framer.pending() || Clock::now() < quietAt) {
                continue; // woken to look at exclusive use
            }
            if (options.pace && Clock::now() < lastArrival + kQuietGap) {
                continue;
            }
            const std::size_t before = framer.buffered();
            if (auto event = framer.quiet()) {
                consumed += before;
                onEvent(*event, Clock::now());
            }
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                onBytes({buffer, static_cast<std::size_t>(n)}, Clock::now());
                continue;
            }
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLIN)) != 0) {
            // Nothing readable after all: do not spin on a line in a bad state.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// A new pty pair at `speed`; the path published. False with nothing left open.
bool Simulator::Impl::openLine(speed_t speed) {
    int m = -1, sl = -1;
    if (speed == B0 || ::openpty(&m, &sl, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    termios t{};
    bool ok = ::tcgetattr(sl, &t) == 0;
    if (ok) {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ok = ::tcsetattr(sl, TCSANOW, &t) == 0;
    }
    ok = ok && ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK) == 0 &&
         ::fcntl(m, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(sl, F_SETFD, FD_CLOEXEC) == 0;
    const char* name = ok ? ::ttyname(sl) : nullptr;
    if (name == nullptr) {
        CloseFd(m);
        CloseFd(sl);
        return false;
    }
    {
        std::lock_guard lock(wireMutex);
        path = name;
    }
    master = m;
    slave = sl;
    watchSlave(name);
    return true;
}

void Simulator::Impl::watchSlave(const char* name) {
    lookUntil = {};
    CloseFd(watch);
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, name, IN_CLOSE) < 0) {
        CloseFd(watch);
    }
}

void Simulator::Impl::onSlaveClosed() {
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    const auto now = Clock::now();
    lookUntil = now + kExclusiveLookFor;
    nextLook = now;
    lookStep = kExclusiveFirstStep;
    lookAtExclusiveUse();
}

Clock::time_point Simulator::Impl::nextWake(Clock::time_point deadline) const {
    if (lookUntil == Clock::time_point{}) {
        return deadline;
    }
    return deadline == Clock::time_point{} ? nextLook : std::min(deadline, nextLook);
}

void Simulator::Impl::lookAtExclusiveUse() {
    if (lookUntil == Clock::time_point{}) {
        return; // no descriptor closed lately
    }
    const auto now = Clock::now();
    if (now < nextLook) {
        return;
    }
    int exclusive = 0;
    if (now > lookUntil || ::ioctl(slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
        lookUntil = {};
        return;
    }
    if (!LockHeldElsewhere(slave)) {
        ::ioctl(slave, TIOCNXCL);
        lookUntil = {};
        return;
    }
    nextLook = now + lookStep;
    if (now > lookUntil - kExclusiveLookFor + kExclusiveQuickFor) {
        lookStep = std::min<Clock::duration>(lookStep * 2, kExclusiveLookStep);
    }
}

// Re-points the link to the current slave in one step, unless something else
// has taken its place meanwhile.
void Simulator::Impl::pointLink() {
    if (linkMade.empty()) {
        return;
    }
    if (const std::string why = LinkRefusal(linkMade); !why.empty()) {
        log("cannot re-point the link: " + why);
    } else if (!PlaceLink(path, linkMade)) {
        log("cannot re-point " + linkMade);
    }
}

std::string LinkRefusal(const std::string& link) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : link + ": " + std::strerror(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
        return link + " exists and is not a symlink";
    }
    char target[4096];
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    const std::string_view to(target, len > 0 ? static_cast<std::size_t>(len) : 0);
    if (!IsPtyPath(to)) {
        return link + " is a symlink to " + std::string(to) + ", not to a pseudo-terminal";
    }
    return "";
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start() {
    Impl& s = *impl_;
    if (s.running || !s.openLine(SpeedOf(s.options.initialBaud))) {
        return false;
    }
    bool ok = ::pipe2(s.wake, O_CLOEXEC) == 0;
    if (ok && !s.options.link.empty()) {
        // A link to a pseudo-terminal may be a stale one from an earlier run.
        ok = LinkRefusal(s.options.link).empty() && PlaceLink(s.path, s.options.link);
        if (ok) {
            s.linkMade = s.options.link;
        }
    }
    if (!ok) {
        CloseFd(s.master);
        CloseFd(s.slave);
        CloseFd(s.watch);
        CloseFd(s.wake[0]);
        CloseFd(s.wake[1]);
        s.path.clear();
        return false;
    }
    s.stopping = false;
    s.running = true;
    s.thread = std::thread([&s] { s.serve(); });
    return true;
}

void Simulator::stop() {
    Impl& s = *impl_;
    if (!s.running) {
        return;
    }
    s.stopping = true;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(s.wake[1], &byte, 1);
    if (s.thread.joinable()) {
        s.thread.join();
    }
    if (!s.linkMade.empty()) {
        char target[4096];
        const ssize_t len = ::readlink(s.linkMade.c_str(), target, sizeof target);
        if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)) == s.path) {
            ::unlink(s.linkMade.c_str());
        }
        s.linkMade.clear();
    }
    CloseFd(s.master);
    CloseFd(s.slave);
    CloseFd(s.watch);
    CloseFd(s.wake[0]);
    CloseFd(s.wake[1]);
    s.running = false;
}

std::vector<AnswerRecord> Simulator::answersSince(std::size_t index) const {
    std::lock_guard lock(impl_->wireMutex);
    std::vector<AnswerRecord> out;
    for (const auto& a : impl_->answers) {
        if (a.index >= index) {
            out.push_back(a);
        }
    }
    return out;
}

std::string Simulator::path() const {
    std::lock_guard lock(impl_->wireMutex);
    return impl_->path;
}

std::string Simulator::linkPath() const {
    return impl_->options.link;
}

FaultCounts Simulator::faultCounts() const {
    std::lock_guard lock(impl_->wireMutex);
    return impl_->counts;
}

unsigned Simulator::baud() const {
    return impl_->baud;
}

std::optional<std::vector<std::uint8_t>> Simulator::fileContents(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    const Node* node = impl_->device.volume().resolve(path);
    if (node == nullptr || node->isDirectory()) {
        return std::nullopt;
    }
    return node->data;
}

std::optional<EntryInfo> Simulator::entry(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    const Node* node = impl_->device.volume().resolve(path);
    if (node == nullptr || node == &impl_->device.volume().root()) {
        return std::nullopt;
    }
    return EntryInfo{node->attr, node->created, node->written, node->accessDate,
                     static_cast<std::uint32_t>(node->data.size())};
}

bool Simulator::mounted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.mounted();
}

std::string Simulator::currentDirectory() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.currentDirectory();
}

std::array<std::string, 2> Simulator::displayLines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.displayLines();
}

bool Simulator::displayOn() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.displayOn();
}

std::uint16_t Simulator::portInputs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.portInputs();
}

UsbState Simulator::usb() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.usb();
}

std::size_t Simulator::requestsHandled() const {
    return impl_->handled;
}

bool isDeviceRate(unsigned baud) {
    return SpeedOf(baud) != B0;
}

std::string deviceRatesText() {
    std::string text;
    for (const auto& r : kRates) {
        if (!text.empty()) {
            text += &r == &kRates[std::size(kRates) - 1] ? " or " : ", ";
        }
        text += std::to_string(r.baud);
    }
    return text;
}

} // namespace tolvane::sim
