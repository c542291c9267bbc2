/*
 * Turns a command's reply into a Failure and adds what else can be learned about it. A zero reply
 * starts as a Device failure, and LastAnswerWhole then decides whether it stays a refusal or
 * becomes a missing answer. That check looks at the last exchange, so it has to run before another
 * command is sent.
 */
#include "Failure.h"

#include "Constants.h"
#include "Serinterface.h"

#include <csignal>

Failure CommandFailed(std::string_view step) {
    std::string message(step);
    message += ": ";
    message += CommandError;
    return ClassifiedByAnswer({FailureKind::Device, std::move(message)});
}

Failure ClassifiedByAnswer(Failure failure) {
    if (failure.kind != FailureKind::Device || LastAnswerWhole()) {
        return failure;
    }
    failure.kind = FailureKind::NoAnswer;
    failure.hint = NoAnswerHint;
    return failure;
}

std::string ReasonOf(const Failure& failure) {
    if (!failure.reason.empty()) {
        return failure.reason;
    }
    switch (failure.kind) {
    case FailureKind::None:
        return "";
    case FailureKind::Device:
        return "refused";
    case FailureKind::NoAnswer:
        return "no answer";
    case FailureKind::Usage:
        return "usage";
    case FailureKind::Port:
        return "port";
    case FailureKind::LocalFile:
        return "local file";
    case FailureKind::Stopped:
        return "stopped";
    }
    return "";
}

Failure ExplainCardRefusal(Failure failure, bool writing) {
    // Only a refusal is looked into. One that already has a reason keeps it and costs no further
    // CARD STATUS.
    if (failure.kind != FailureKind::Device || !failure.reason.empty()) {
        return failure;
    }
    std::uint8_t status = 0;
    // A good reply alone is not enough: the status byte counts only when its whole answer came.
    if (CmdCardStatus(status) == 0 || !LastAnswerWhole()) {
        return failure;
    }
    // The order matters: without a card the mounted bit is not looked at, and write protection is
    // named only for a mounted card.
    if ((status & CardInserted) == 0) {
        failure.reason = "no card";
        failure.add("CARD STATUS: no card inserted");
        failure.hint = "insert a card, then tolvane mount";
    } else if ((status & CardMounted) == 0) {
        failure.reason = "not mounted";
        failure.add("CARD STATUS: the card is not mounted");
        failure.hint = "run tolvane mount first";
    } else if (writing && (status & CardWriteProtected) != 0) {
        failure.reason = "write protected";
        failure.add("CARD STATUS: the card is write-protected");
        failure.hint = "release the card's write-protect switch";
    }
    return failure;
}

Failure FirstOf(Failure first, Failure later) {
    if (!first) {
        return later;
    }
    // Kind, reason, hint and signal stay those of the first failure; only the message grows, as in
    // "MOUNT: Command ERROR; REMOVE A.TXT: Command ERROR".
    if (later) {
        first.add(later.message);
    }
    return first;
}

Failure ReplyOutcome(unsigned reply, std::string_view step) {
    return reply == 0 ? CommandFailed(step) : Failure{};
}

int StopRequested(const StopCheck& stop) {
    return stop ? stop() : 0;
}

std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifdef SIGHUP
    // Not every platform defines SIGHUP, so the case is compiled in only where it exists.
    case SIGHUP:
        return "SIGHUP";
#endif
    default:
        return "signal " + std::to_string(signal);
    }
}

Failure StoppedBy(int signal, std::string_view where) {
    Failure failure(FailureKind::Stopped,
                    "stopped by " + SignalName(signal) + " " + std::string(where));
    failure.signal = signal;
    return failure;
}

Failure DataOutcome(std::uint8_t reply, std::string_view step) {
    if (!LastAnswerWhole()) {
        Failure failure(FailureKind::NoAnswer,
                        std::string(step) + ": " + CommandError +
                            " (the answer did not come whole within its wait)");
        failure.hint = NoAnswerHint;
        return failure;
    }
    return ReplyOutcome(reply, step);
}
