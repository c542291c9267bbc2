// The one failure type above the protocol: what kind of failure it was and
// the one line that says what went wrong. The device layer returns it, the
// command line turns its kind into an exit status and prints its message,
// the window shows "Status: Command ERROR" for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

enum class FailureKind {
    None,      // no failure
    Device,    // the device refused: a whole, well-formed answer that says no
    NoAnswer,  // no answer, or one that was not whole or failed its check
    Usage,     // what was asked for makes no sense (a bad name, a bad number)
    Port,      // the port could not be opened, or its device went away
    LocalFile, // a local file could not be read or written
    Stopped,   // a stopping signal ended it; `signal` says which
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string message;
    int signal = 0;     // the signal of a Stopped failure
    std::string reason; // why, in a few words ("not mounted"), when more is known than the kind
    std::string hint;   // what to try ("run tolvane mount first"), or ""

    Failure() = default;
    Failure(FailureKind k, std::string text) : kind(k), message(std::move(text)) {}

    // True for a failure: `if (Failure f = Step()) return f;`.
    explicit operator bool() const { return kind != FailureKind::None; }
    // Adds what happened after the first failure to its message.
    void add(std::string_view more) {
        message += "; ";
        message += more;
    }
};

// A failure on the device's side: a refusal, or no whole answer.
inline bool OnTheDevicesSide(const Failure& failure) {
    return failure.kind == FailureKind::Device || failure.kind == FailureKind::NoAnswer;
}

// What to try when the device did not answer.
inline constexpr const char* NoAnswerHint =
    "no whole answer in time: check the rate (--baud), the cable and the device's power; "
    "--trace - shows the traffic";

// "MOUNT: Command ERROR": a Device failure when the last exchange took its
// whole answer (a refusal), else a NoAnswer one with NoAnswerHint.
Failure CommandFailed(std::string_view step);
// The outcome of a command that brings data (firmware version, card status,
// input value): no failure when all of it came and then a good reply, within
// its waits; a NoAnswer failure with NoAnswerHint when it did not come whole.
// A reply may be good by chance when it is made of the late data's own
// bytes; what came is then not the value, and none is shown.
Failure DataOutcome(std::uint8_t reply, std::string_view step);
// A Device failure made NoAnswer (with NoAnswerHint) when the
// last exchange did not take its whole answer; other failures as they are.
Failure ClassifiedByAnswer(Failure failure);
// The failure's reason: its own, else the kind's word ("refused", "no
// answer", "usage", "port", "local file", "stopped"; "" for none).
std::string ReasonOf(const Failure& failure);

// Looks at a card command's refusal: one CARD STATUS, and a reason and hint
// when the card is not there, not mounted, or write-protected while `writing`.
// Other failures, and a refusal the status does not explain, come back as
// they are (a failed CARD STATUS adds nothing).
Failure ExplainCardRefusal(Failure failure, bool writing);
// The first failure counts: `first` when it is one, with `later`'s message
// added to it, else `later`.
Failure FirstOf(Failure first, Failure later);
// No failure for a good reply (nonzero), CommandFailed(step) for 0.
Failure ReplyOutcome(unsigned reply, std::string_view step);

// Asked between the steps of a long sequence (a directory walk, a transfer's
// blocks): the signal that asks it to stop (SIGINT, SIGTERM, SIGHUP), or 0 to
// go on. A front-end without signals answers SIGINT for its Cancel. An empty
// one never stops.
using StopCheck = std::function<int()>;
// The signal `stop` gives, 0 when it is empty.
int StopRequested(const StopCheck& stop);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalName(int signal);
// A Stopped failure: "stopped by SIGINT " followed by `where`.
Failure StoppedBy(int signal, std::string_view where);
