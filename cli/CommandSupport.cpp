// The handlers' shared pieces: failures, the stop on a signal, card paths.
#include "CommandSupport.h"

#include "Arguments.h"
#include "Constants.h"
#include "Serial.h"

#include <algorithm>
#include <csignal>

Failure UsageError(std::string message) {
    return {FailureKind::Usage, std::move(message)};
}

Failure DeviceError(std::string message) {
    return {FailureKind::Device, std::move(message)};
}

Failure LocalFileError(std::string message) {
    return {FailureKind::LocalFile, std::move(message)};
}

Failure DataOutcome(std::uint8_t reply, std::string_view step) {
    if (!LastAnswerWhole()) {
        return DeviceError(std::string(step) + ": " + CommandError +
                           " (the answer did not come whole within its wait)");
    }
    return ReplyOutcome(reply, step);
}

namespace {

// The name of a stopping signal, for messages.
std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
        return "SIGHUP";
#endif
    default:
        return "signal " + std::to_string(signal);
    }
}

// "SUB/DEEPER", the first `count` of `names`.
std::string JoinedNames(const std::vector<std::string>& names, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : "/") + names[i];
    }
    return text;
}

Failure BadCardPath(std::string_view text, std::string_view why) {
    return UsageError("bad card path \"" + std::string(text) + "\": " + std::string(why));
}

} // namespace

Failure Stopped(std::string_view where) {
    const int signal = StopSignal;
    Failure failure(FailureKind::Stopped,
                    "stopped by " + SignalName(signal) + " " + std::string(where));
    failure.signal = signal;
    return failure;
}

PackedName ChangeDirName(std::string_view text) {
    const std::string padded = NameArgument(text);
    PackedName name{};
    std::copy_n(padded.begin(), name.size(), name.begin());
    return name;
}

bool IsShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || name.find(' ') != name.npos) {
        return false;
    }
    return dot == std::string_view::npos || (!ext.empty() && ext.find('.') == ext.npos);
}

Failure ResolvePath(std::string_view text, ResolvedPath& path) {
    if (text.empty()) {
        return BadCardPath(text, "an empty path");
    }
    if (text.front() == '/') {
        return BadCardPath(text,
                           "a card path is relative to the device's current directory; tolvane "
                           "does not know where that is, so a path cannot start from the root "
                           "with /");
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash - start);
        if (part.empty()) {
            return BadCardPath(text, "names separated by single /, with none after the last");
        }
        path.endsInDot = part == "." || part == "..";
        if (part == "..") {
            if (path.names.empty()) {
                ++path.ups;
            } else {
                path.names.pop_back();
            }
        } else if (part != ".") {
            path.names.emplace_back(part);
        }
        if (slash == std::string_view::npos) {
            return {};
        }
        start = slash + 1;
    }
}

Failure EntryPath(std::string_view text, CardPath& path) {
    ResolvedPath resolved;
    if (Failure failure = ResolvePath(text, resolved)) {
        return failure;
    }
    if (resolved.ups > 0) {
        return BadCardPath(text, "it climbs above the device's current directory, and tolvane "
                                 "could not come back there (it does not know that directory's "
                                 "name); cd .. first");
    }
    if (resolved.names.empty() || resolved.endsInDot) {
        return BadCardPath(text, "it names a directory through . or .., not an entry in one");
    }
    path.name = resolved.names.back();
    resolved.names.pop_back();
    path.dirs = std::move(resolved.names);
    return {};
}

Failure LeaveDirs(const std::vector<std::string>& names, std::size_t entered, Failure failure) {
    for (; entered > 0; --entered) {
        SerialPurgeInput();
        if (CmdChangeDir(ChangeDirName("..")) != 0) {
            continue;
        }
        std::string message = "CHANGE DIR .. out of " + names[entered - 1] + ": " + CommandError +
                              "; the device is left in " + JoinedNames(names, entered) +
                              " below the directory it was in";
        if (!LastAnswerWhole()) {
            message += " (or one level higher: the reply did not come whole)";
        }
        if (!failure) {
            return DeviceError(message);
        }
        failure.add(message);
        return failure;
    }
    return failure;
}

Failure EnterDirs(const std::vector<std::string>& names, std::size_t& entered, bool stopOnSignal) {
    entered = 0;
    for (const std::string& dir : names) {
        SerialPurgeInput();
        if (CmdChangeDir(ChangeDirName(dir)) == 0) {
            Failure failure = CommandFailed("CHANGE DIR " + dir);
            if (!LastAnswerWhole()) {
                // The device may have gone in all the same.
                failure.add("the reply did not come whole, so the device may be in " +
                            JoinedNames(names, entered + 1) + " below the directory it was in");
                if (entered > 0) {
                    failure.add("tolvane went back up the " + std::to_string(entered) +
                                " level(s) it knows of");
                }
            }
            failure = LeaveDirs(names, entered, std::move(failure));
            entered = 0;
            return failure;
        }
        ++entered;
        if (stopOnSignal && StopSignal != 0) {
            Failure failure = Stopped("on the way into " + JoinedNames(names, names.size()) +
                                      "; nothing was done there");
            failure = LeaveDirs(names, entered, std::move(failure));
            entered = 0;
            return failure;
        }
    }
    return {};
}
