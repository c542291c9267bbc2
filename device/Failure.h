// The one failure type above the protocol: what kind of failure it was and
// the one line that says what went wrong. The device layer returns it, the
// command line turns its kind into an exit status and prints its message,
// the window shows "Status: Command ERROR" for it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

enum class FailureKind {
    None,      // no failure
    Device,    // the device refused or did not answer
    Usage,     // what was asked for makes no sense (a bad name, a bad number)
    Port,      // the port could not be opened, or its device went away
    LocalFile, // a local file could not be read or written
    Stopped,   // a stopping signal ended it; `signal` says which
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string message;
    int signal = 0; // the signal of a Stopped failure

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

// "MOUNT: Command ERROR".
Failure CommandFailed(std::string_view step);
// No failure for a good reply (nonzero), CommandFailed(step) for 0.
Failure ReplyOutcome(unsigned reply, std::string_view step);
