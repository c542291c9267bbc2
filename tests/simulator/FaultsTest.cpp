// Faults the simulated Tolvane's line injects, seen from the console's end.
#include "Simulator.h"
#include "Wire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using tolvane::sim::FaultCounts;
using tolvane::sim::Options;
using tolvane::sim::Simulator;

namespace {

// The codes are one byte wide, and the program test below refuses kMount by its decimal form, 65,
// to cover both ways of writing a code.
constexpr std::uint8_t kOpen = 0x02, kWrite = 0x07, kDir = 0x0B, kMount = 0x41, kCardStatus = 0x43,
                       kPing = 0xA2, kFirmware = 0xFF;

const Bytes kEpoch = StampField(0, 0, 0, 1, 1, 1980);

// `name` is the eleven-character card form, padded with spaces and without a dot: "NEW     TXT" is
// later looked up as /NEW.TXT.
Bytes OpenForWriting(std::uint8_t handle, std::string_view name) {
    return Frame(kOpen, {Bytes{handle}, Name(name), Bytes{2}, kEpoch});
}
// The length word is taken from `data` and holds 16 bits, so more than 65535 bytes would wrap it
// and the frame would no longer match its contents.
Bytes Write(std::uint8_t handle, const Bytes& data) {
    return Frame(kWrite,
                 {Bytes{handle}, Le16(static_cast<std::uint16_t>(data.size())), Le16(1), data});
}

// The size check must come first, because std::equal reads as many bytes of `whole` as `prefix`
// has. An empty prefix matches.
bool StartsWith(const Bytes& whole, const Bytes& prefix) {
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Compares backwards from the last byte, so whatever stands ahead of the tail, such as noise, does
// not matter.
bool EndsWith(const Bytes& whole, const Bytes& tail) {
    return tail.size() <= whole.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

// Searches on from one character past each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t Occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

// One fault kind: how to switch it on, which request it hits, and how a
// faulted answer looks next to the clean one.
struct FaultCase {
    const char* name;
    // Runs on the options before the Simulator is built from them.
    std::function<void(Options&)> enable;
    bool onDir; // DIR of the mounted demo card, else PING
    // A pointer to member, so that one test body can read the counter that belongs to the kind.
    std::size_t FaultCounts::*counted;
    // Text that must occur in the log once per faulted answer. It may be just a part of the
    // message.
    const char* logged;
    // The answer to one request, read from the wire; true when it is the faulted
    // form of `clean`, false when it is `clean`. Anything else fails the test.
    std::function<bool(Wire&, const Bytes& clean)> observe;
};

// Passes the verdict through, but an answer that is not in the fault's form must then equal the
// clean one. The check is non-fatal, so the remaining requests still run.
bool CleanOr(bool faulted, const Bytes& got, const Bytes& clean) {
    if (!faulted) {
        EXPECT_EQ(Hex(got), Hex(clean)) << "neither clean nor the fault's form";
    }
    return faulted;
}

// Built on the first call and kept for the life of the program. The kinds are enabled at 0.5 so
// that a run of requests can show both the faulted and the clean form.
const std::vector<FaultCase>& FaultCases() {
    static const std::vector<FaultCase> cases = {
        {"drop", [](Options& o) { o.faults.dropReply = 0.5; }, false, &FaultCounts::dropped,
         "[fault: reply dropped]",
         [](Wire& w, const Bytes& clean) {
             // Silence is the faulted form here, so each dropped reply costs the whole first wait,
             // which is why that wait is short.
             const Bytes got = w.receive(60ms, 20ms);
             return CleanOr(got.empty(), got, clean);
         }},
        {"corrupt", [](Options& o) { o.faults.corruptCheck = 0.5; }, false, &FaultCounts::corrupted,
         "[fault: check byte corrupted]",
         [](Wire& w, const Bytes& clean) {
             const Bytes got = w.receive(500ms, 20ms);
             // Only the last of the three bytes may differ. A change in the first two, or another
             // length, goes to the comparison with `clean` and fails there.
             return CleanOr(got.size() == 3 && got[0] == clean[0] && got[1] == clean[1] &&
                                got[2] != clean[2],
                            got, clean);
         }},
        {"noise", [](Options& o) { o.faults.noise = 0.5; }, false, &FaultCounts::noisy,
         "noise bytes ahead]",
         [](Wire& w, const Bytes& clean) {
             const Bytes got = w.receive(500ms, 20ms);
             // One to eight extra bytes are allowed, and the whole clean answer must close the
             // read: for a three-byte reply that makes 4 to 11 bytes.
             return CleanOr(got.size() >= clean.size() + 1 && got.size() <= clean.size() + 8 &&
                                EndsWith(got, clean),
                            got, clean);
         }},
        {"delay",
         [](Options& o) {
             o.faults.delay = 0.5;
             // Far from the 150 ms that tell a late answer from a prompt one
             // either way, so that a test thread that wakes late does not
             // move an answer across.
             o.faults.delayBy = 300ms;
         },
         false, &FaultCounts::delayed, "[fault: delayed 300 ms]",
         [](Wire& w, const Bytes& clean) {
             const auto t0 = Clock::now();
             // Reads by count rather than until the line falls quiet, so no trailing wait is added
             // to the measured time. The 800 ms limit leaves room above the 300 ms delay.
             const Bytes got = w.receiveCount(clean.size(), 800ms);
             const auto took = Clock::now() - t0;
             EXPECT_EQ(Hex(got), Hex(clean));
             return took >= 150ms;
         }},
        {"deaf",
         [](Options& o) {
             o.faults.deaf = 0.5;
             // Long beside the 100 ms that tell it apart from a listening
             // line, so that a test thread that wakes late still sees it.
             o.faults.deafFor = 500ms;
         },
         false, &FaultCounts::deaf, "[fault: deaf 500 ms]",
         [](Wire& w, const Bytes& clean) {
             EXPECT_EQ(Hex(w.receiveCount(clean.size(), 500ms)), Hex(clean)) << "answered first";
             // Then the line takes nothing until the device listens again.
             const auto t0 = Clock::now();
             pollfd p{w.fd(), POLLOUT, 0};
             // Waiting until the line can be written both measures the deaf time and keeps the
             // next request from being sent into it. The 2000 ms limit is well above the 500 ms of
             // deafness.
             EXPECT_EQ(::poll(&p, 1, 2000), 1);
             return Clock::now() - t0 >= 100ms;
         }},
        {"cut", [](Options& o) { o.faults.cutShort = 0.5; }, true, &FaultCounts::cutShort,
         "[fault: cut short after",
         [](Wire& w, const Bytes& clean) {
             const Bytes got = w.receive(100ms, 30ms);
             // The strict size comparison separates a cut answer from a whole one. An empty read
             // is a prefix too and would count as cut.
             return CleanOr(got.size() < clean.size() && StartsWith(clean, got), got, clean);
         }},
        {"pause",
         [](Options& o) {
             o.faults.pauseMidway = 0.5;
             o.faults.pauseBy = 120ms;
         },
         true, &FaultCounts::paused, "[fault: paused 120 ms midway]",
         [](Wire& w, const Bytes& clean) {
             // The 60 ms of quiet that end this read must stay shorter than the 120 ms pause, or
             // both halves would arrive as one and pass for a clean answer.
             const Bytes first = w.receive(500ms, 60ms);
             if (first == clean) {
                 return false;
             }
             EXPECT_EQ(first.size(), clean.size() / 2) << "the first half";
             const Bytes rest = w.receive(200ms, 30ms);
             // The halves joined must give the clean listing again: a pause may hold bytes back
             // but not lose or change them.
             return CleanOr(Concat({first, rest}) == clean, Concat({first, rest}), clean);
         }},
    };
    return cases;
}

TEST(SimulatorFaults, EachKindShowsOnTheWireAndIsCounted) {
    constexpr std::size_t kRequests = 12;
    for (const auto& c : FaultCases()) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the simulator, which holds a pointer to it, so that the stream is
        // destroyed after the simulator.
        std::ostringstream log;
        Options options;
        // A fixed seed makes the mix of faulted and clean answers repeatable, which the bounds on
        // `faulted` below rely on.
        options.faults.seed = 7;
        options.log = &log;
        c.enable(options);
        Simulator sim(options);
        ASSERT_TRUE(sim.start());
        Wire wire(sim.path());
        Bytes request = Frame(kPing);
        Bytes clean = Ok(kPing);
        if (c.onDir) {
            // This MOUNT also runs with the fault enabled. Its short answer has to come back whole
            // and uncounted, since the counter is later compared with the DIR answers alone.
            ASSERT_EQ(Hex(wire.exchange(Frame(kMount))), Hex(Ok(kMount)));
            request = Frame(kDir);
            // The clean listing: the same demo card, no faults.
            Simulator reference;
            ASSERT_TRUE(reference.start());
            Wire plain(reference.path());
            ASSERT_EQ(Hex(plain.exchange(Frame(kMount))), Hex(Ok(kMount)));
            clean = plain.exchange(Frame(kDir));
            // Guards the comparisons below: against an empty or very short listing, a cut or a
            // half would prove little.
            ASSERT_GT(clean.size(), 200u);
        }
        std::size_t faulted = 0;
        for (std::size_t i = 0; i < kRequests; ++i) {
            wire.send(request);
            faulted += c.observe(wire, clean) ? 1 : 0;
        }
        // Both forms must have shown up. With none or all twelve faulted, the run would not show
        // that the fault strikes by chance.
        EXPECT_GT(faulted, 0u);
        EXPECT_LT(faulted, kRequests);
        EXPECT_EQ(sim.faultCounts().*c.counted, faulted);
        // Stopped before the log is read, so that the simulator is not still writing to the
        // stream.
        sim.stop();
        EXPECT_EQ(Occurrences(log.str(), c.logged), faulted) << log.str();
        // Faulted requests count as handled too: 12 for the PING kinds, 13 for the DIR kinds with
        // their MOUNT.
        EXPECT_EQ(sim.requestsHandled(), kRequests + (c.onDir ? 1 : 0));
    }
}

TEST(SimulatorFaults, SameSeedSameFaults) {
    // Runs a fresh simulator per call, so that nothing but the seed can make two transcripts
    // differ.
    const auto transcript = [](std::uint64_t seed) {
        Options options;
        options.faults.seed = seed;
        options.faults.dropReply = 0.2;
        options.faults.corruptCheck = 0.3;
        options.faults.noise = 0.3;
        Simulator sim(options);
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // returns a value.
        EXPECT_TRUE(sim.start());
        Wire wire(sim.path());
        std::string text;
        for (int i = 0; i < 16; ++i) {
            wire.send(Frame(kPing));
            // The brackets keep a dropped reply visible as "[]", so its place in the sequence is
            // compared as well.
            text.append(1, '[').append(Hex(wire.receive(60ms, 20ms))).append(1, ']');
        }
        const FaultCounts n = sim.faultCounts();
        // Without any fault, two transcripts would be equal whatever the seed did.
        EXPECT_GT(n.dropped + n.corrupted + n.noisy, 0u);
        return text;
    };
    const std::string first = transcript(42);
    EXPECT_EQ(transcript(42), first);
    EXPECT_NE(transcript(43), first);
}

TEST(SimulatorFaults, DroppedCommandsAreCarriedOutRefusedOnesAreNot) {
    struct Case {
        const char* what;
        std::function<void(Options&)> enable;
        Bytes writeAnswer;
        Bytes contents;
    };
    const std::vector<Case> cases = {
        {"every answer dropped", [](Options& o) { o.faults.dropReply = 1; }, {}, Text("abc")},
        {"WRITE refused", [](Options& o) { o.faults.refuse = {kWrite}; }, Fail(kWrite), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        c.enable(options);
        Simulator sim(options);
        ASSERT_TRUE(sim.start());
        Wire wire(sim.path());
        wire.send(Frame(kMount));
        // The answer is not checked, because in the first case none comes. The wait still gives
        // the device time to act before the next request.
        wire.receive(100ms, 20ms);
        wire.send(OpenForWriting(0, "NEW     TXT"));
        wire.receive(100ms, 20ms);
        wire.send(Write(0, Text("abc")));
        EXPECT_EQ(Hex(wire.receive(100ms, 20ms)), Hex(c.writeAnswer));
        // The empty contents of the refused case still require the file to exist: OPEN was carried
        // out, and just the WRITE was not.
        EXPECT_EQ(sim.fileContents("/NEW.TXT"), c.contents);
    }
}

// The record of each answer says what a reader of the line could take from it.
TEST(SimulatorFaults, RecordsTellWhatBecameOfEachAnswer) {
    Options options;
    options.faults.seed = 11;
    options.faults.dropReply = 0.2;
    options.faults.corruptCheck = 0.2;
    options.faults.noise = 0.2;
    options.faults.refuse = {kMount};
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    Wire wire(sim.path());
    std::size_t lost = 0, noisy = 0;
    // `i` is also the index the simulator gives the answer, which holds because nothing was sent
    // before the loop.
    for (std::size_t i = 0; i < 40; ++i) {
        const std::uint8_t code = i % 3 == 0 ? kMount : kPing;
        const Bytes request = Frame(code);
        const Bytes clean = code == kMount ? Fail(kMount) : Ok(kPing);
        const auto sent = Clock::now();
        wire.send(request);
        const Bytes got = wire.receive(300ms, 20ms); // time enough for a slow device
        const auto received = Clock::now();
        const auto records = sim.answersSince(i);
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records[0];
        SCOPED_TRACE("request " + std::to_string(i) + ": " + Hex(got));
        EXPECT_EQ(r.index, i);
        EXPECT_EQ(Hex(r.request), Hex(request));
        EXPECT_GE(r.handledAt, sent);
        EXPECT_EQ(r.success, code == kPing);
        EXPECT_FALSE(r.delayed);
        // A dropped answer put nothing on the line and so has no time of last bytes. A corrupted
        // one does have it.
        EXPECT_EQ(r.lastBytesAt.has_value(), !got.empty());
        if (r.lastBytesAt) {
            EXPECT_LE(*r.lastBytesAt, received);
        }
        // Lost covers dropped and corrupted answers alike. It is looked at first because noise
        // ahead of a corrupted reply does not make that reply usable.
        if (r.lost) {
            EXPECT_FALSE(EndsWith(got, clean)) << "a lost answer leaves no reply to take";
        } else if (r.noisy) {
            EXPECT_TRUE(got.size() > clean.size() && EndsWith(got, clean));
        } else {
            EXPECT_EQ(Hex(got), Hex(clean));
        }
        lost += r.lost ? 1 : 0;
        noisy += r.noisy ? 1 : 0;
    }
    EXPECT_GT(lost, 0u);
    EXPECT_GT(noisy, 0u);
    // Only the last ones are kept.
    for (std::size_t i = 0; i < Simulator::kKeptAnswers; ++i) {
        wire.send(Frame(kMount));
        wire.receiveCount(3, 100ms);
    }
    // Faults are still on, so the reads above may time out or end on noise before the last request
    // is handled. This waits up to about a second for the count to catch up.
    for (int wait = 0; wait < 100 && sim.requestsHandled() < 40 + Simulator::kKeptAnswers; ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    const auto kept = sim.answersSince(0);
    ASSERT_EQ(kept.size(), Simulator::kKeptAnswers);
    // As many new answers as are kept have pushed out the first 40, and the indices run on instead
    // of starting again.
    EXPECT_EQ(kept.front().index, 40u);
    EXPECT_EQ(kept.back().index, 40 + Simulator::kKeptAnswers - 1);
}

TEST(SimulatorFaults, RefusedCodesAlwaysFail) {
    Options options;
    options.faults.refuse = {kPing, kMount};
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    Wire wire(sim.path());
    // The codes that are not refused stand between the refused ones, to show that a refusal
    // neither spreads to other codes nor wears off by the last PING.
    const struct {
        Bytes request, answer;
    } table[] = {
        {Frame(kPing), Fail(kPing)},
        {Frame(kMount), Fail(kMount)},
        {Frame(kFirmware), Concat({{1, 4, 2}, Ok(kFirmware)})},
        {Frame(kCardStatus), Concat({{0x01}, Ok(kCardStatus)})},
        {Frame(kPing), Fail(kPing)},
    };
    for (const auto& row : table) {
        EXPECT_EQ(Hex(wire.exchange(row.request)), Hex(row.answer)) << Hex(row.request);
    }
    EXPECT_FALSE(sim.mounted()) << "a refused MOUNT is not carried out";
    // Two PINGs and one MOUNT.
    EXPECT_EQ(sim.faultCounts().refused, 3u);
}

// The console's end of a line whose other end is gone.
void ExpectDead(const Wire& wire) {
    pollfd p{wire.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    // poll reports POLLHUP without being asked for it, so requesting POLLIN is enough.
    EXPECT_NE(p.revents & POLLHUP, 0) << "revents " << p.revents;
    const std::uint8_t byte = 0;
    // Cleared so that an EIO left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(::write(wire.fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(SimulatorFaults, HangsUpAfterNRequestsAndComesBackUnderTheLink) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time from sharing one link.
    const std::string link =
        (fs::temp_directory_path() / ("tolvane-sim-hangup-" + std::to_string(getpid()))).string();
    Options options;
    options.link = link;
    options.faults.hangUpAfter = 2;
    options.faults.comeBackAfter = 200ms;
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    const std::string before = sim.path();
    EXPECT_EQ(sim.linkPath(), link);

    Wire wire(link);
    EXPECT_EQ(Hex(wire.exchange(Frame(kMount))), Hex(Ok(kMount)));
    EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing))) << "answered, then the hang-up";
    ExpectDead(wire);
    EXPECT_EQ(sim.faultCounts().hangUps, 1u);
    // Holds only while the 200 ms before the come-back are still running, so nothing slow may be
    // put between the hang-up and this line.
    EXPECT_EQ(sim.faultCounts().comeBacks, 0u);

    ASSERT_TRUE(Eventually([&] { return sim.faultCounts().comeBacks == 1; }, 2000ms));
    EXPECT_NE(sim.path(), before);
    EXPECT_EQ(fs::read_symlink(link).string(), sim.path());
    // symlink_status does not follow the link, so a leftover that points nowhere would be found
    // too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link + ".new")));
    Wire again(link);
    ASSERT_TRUE(again.isOpen());
    EXPECT_EQ(Hex(again.exchange(Frame(kPing))), Hex(Ok(kPing)));
    EXPECT_TRUE(sim.mounted()) << "the device kept its state";
    // The second request since the come-back. If the count to hangUpAfter began anew, the line
    // would hang up again here.
    EXPECT_EQ(Hex(again.exchange(Frame(kPing))), Hex(Ok(kPing))) << "no second hang-up";
    EXPECT_EQ(sim.faultCounts().hangUps, 1u);
    sim.stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(SimulatorFaults, HangUpWithoutComeBackStaysDeadAndStops) {
    Options options;
    options.faults.hangUpAfter = 1;
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    Wire wire(sim.path());
    EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing)));
    ExpectDead(wire);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.faultCounts().comeBacks, 0u);
    const auto t0 = Clock::now();
    sim.stop();
    // Stopping must not wait on a line that is dead and will not come back.
    EXPECT_LT(Clock::now() - t0, 100ms);
}

TEST(SimulatorFaults, CardSizeLimitsWrites) {
    Options options;
    options.emptyCard = true;
    options.cardBytes = 1000;
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    Wire wire(sim.path());
    ASSERT_EQ(Hex(wire.exchange(Frame(kMount))), Hex(Ok(kMount)));
    ASSERT_EQ(Hex(wire.exchange(OpenForWriting(0, "BIG     BIN"))), Hex(Ok(kOpen)));
    EXPECT_EQ(Hex(wire.exchange(Write(0, Bytes(512, 1)))), Hex(Ok(kWrite)));
    // 512 + 512 = 1024 is over the 1000 bytes of the card. The refused block must leave nothing
    // behind, or the 488 bytes that follow (512 + 488 = 1000) would not fit.
    EXPECT_EQ(Hex(wire.exchange(Write(0, Bytes(512, 2)))), Hex(Fail(kWrite))) << "card full";
    EXPECT_EQ(Hex(wire.exchange(Write(0, Bytes(488, 3)))), Hex(Ok(kWrite))) << "exactly full";
    EXPECT_EQ(sim.fileContents("/BIG.BIN")->size(), 1000u);
}

// The program: fault options, the new path printed after a come-back, bad values refused.
TEST(SimulatorProgram, FaultOptions) {
    // Refused requests count towards the hang-up: FIRMWARE, MOUNT and PING make the three.
    SimProcess program({"--quiet", "--seed", "5", "--refuse", "0xFF,65", "--hang-up-after", "3",
                        "--come-back-after", "100"});
    const std::string first = program.readLine();
    // rfind from position 0 can match at the start alone, which makes this a prefix test.
    ASSERT_EQ(first.rfind("/dev/pts/", 0), 0u) << first;
    {
        Wire wire(first);
        EXPECT_EQ(Hex(wire.exchange(Frame(kFirmware))), Hex(Fail(kFirmware)));
        EXPECT_EQ(Hex(wire.exchange(Frame(kMount))), Hex(Fail(kMount))) << "65 is MOUNT";
        EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing)));
        ExpectDead(wire);
    }
    // The program prints the new path when the line is back, so reading this line is also the wait
    // for the come-back.
    const std::string second = program.readLine();
    ASSERT_EQ(second.rfind("/dev/pts/", 0), 0u) << second;
    {
        Wire wire(second);
        EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing)));
    }
    EXPECT_EQ(program.stop(), 0);
}

TEST(SimulatorProgram, DeafHoldsTheLineAfterItsAnswer) {
    SimProcess program({"--quiet", "--deaf", "1:400"});
    const std::string path = program.readLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Wire wire(path);
    EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing)));
    pollfd p{wire.fd(), POLLOUT, 0};
    // 150 ms lies well inside the 400 ms of deafness, so the poll has to time out. The next one
    // waits for the line to open again.
    EXPECT_EQ(::poll(&p, 1, 150), 0) << "the line takes bytes while the device is deaf";
    EXPECT_EQ(::poll(&p, 1, 3000), 1) << "the line stays held";
    EXPECT_EQ(Hex(wire.exchange(Frame(kPing))), Hex(Ok(kPing))) << "it listens again";
    EXPECT_EQ(program.stop(), 0);
}

TEST(SimulatorProgram, RefusesBadFaultValues) {
    // Covers chances outside 0 to 1, values that are missing or empty, a missing time after the
    // colon or no colon at all, text that is not a number, and a code above one byte.
    const std::vector<std::vector<const char*>> bad = {
        {"--drop", "1.5"},           {"--corrupt", "x"},
        {"--noise", "-0.1"},         {"--delay", "0.5"},
        {"--pause", "0.5:"},         {"--cut"},
        {"--refuse", "0x100"},       {"--refuse", "7,,8"},
        {"--hang-up-after", "-1"},   {"--seed", "abc"},
        {"--come-back-after", "1s"}, {"--card-size", ""},
        {"--deaf", "2:100"},         {"--deaf", "0.5"}};
    ChildOptions quiet;
    quiet.out = ChildOptions::Stream::Inherit;
    // The error stream is discarded, since each of these runs is meant to fail and the exit status
    // is what gets checked.
    quiet.err = ChildOptions::Stream::Null;
    for (const auto& args : bad) {
        std::vector<std::string> argv{TOLVANE_SIM_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess program(argv, quiet);
        ASSERT_TRUE(program.started()) << program.error();
        // Exit status 2 marks a rejected command line. A program that took the value and kept
        // running would fail here after 30 seconds.
        EXPECT_EQ(program.waitExit(std::chrono::seconds(30)), std::optional<int>(2)) << args[0];
    }
}

} // namespace
