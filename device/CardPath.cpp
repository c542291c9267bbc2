/*
 * Turns a typed card path into single CHANGE DIR steps, since the device's current directory is
 * the only position the path can count from. ResolvePath reduces the text to levels up and names
 * down; EntryPath accepts just those results that name an entry at or below the current directory.
 * InCardDir enters the directories, runs its body there and climbs back out, while ChangeDirPath
 * leaves the device where it arrives. EnterDirs and LeaveDirs share the count of levels entered,
 * which is what tells them how far to climb and what to report when the device gets stuck.
 */
#include "CardPath.h"

#include "Arguments.h"
#include "Constants.h"
#include "Serial.h"

#include <algorithm>

namespace {

Failure BadCardPath(std::string_view text, std::string_view why) {
    return {FailureKind::Usage, "bad card path \"" + std::string(text) + "\": " + std::string(why)};
}

// "1 level", "2 levels".
std::string Levels(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " level" : " levels");
}

} // namespace

// The split is at the first dot, so "A.B.C" has the extension "B.C", which fits in three
// characters but fails for its dot. "NAME" passes; "NAME." and ".TXT" do not.
bool IsShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || name.find(' ') != name.npos) {
        return false;
    }
    return dot == std::string_view::npos || (!ext.empty() && ext.find('.') == ext.npos);
}

PackedName ChangeDirName(std::string_view text) {
    const std::string padded = NameArgument(text);
    PackedName name{};
    // Copies a full array's worth: blanks fill up a short name, and a longer one is cut off.
    std::copy_n(padded.begin(), name.size(), name.begin());
    return name;
}

// `count` may be 0, which gives an empty text, but must not exceed the number of names.
std::string JoinedNames(const std::vector<std::string>& names, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : "/") + names[i];
    }
    return text;
}

// Works on the text alone, without asking the device. `path` is added to, not cleared, so it must
// come in empty. "A/../../B" gives one level up and the name B: the first .. cancels A, the second
// finds no name left to cancel.
Failure ResolvePath(std::string_view text, ResolvedPath& path) {
    if (text.empty()) {
        return BadCardPath(text, "an empty path");
    }
    if (text.front() == '/') {
        return BadCardPath(
            text, "a card path is relative to the device's current directory; tolvane does not "
                  "know where that is, so a path cannot start from the root with /");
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
        return BadCardPath(text,
                           "it climbs above the device's current directory, and tolvane could not "
                           "come back there (it does not know that directory's name); cd .. first");
    }
    // "A/B/.." still resolves to the name A, so the names alone would not show that the text ended
    // in a dot part.
    if (resolved.names.empty() || resolved.endsInDot) {
        return BadCardPath(text, "it names a directory through . or .., not an entry in one");
    }
    path.name = resolved.names.back();
    resolved.names.pop_back();
    path.dirs = std::move(resolved.names);
    return {};
}

// Climbs from the deepest level, so names[entered - 1] is the directory being left. The first
// refused step ends the climb, and `first` goes into the result along with that error.
Failure LeaveDirs(const std::vector<std::string>& names, std::size_t entered, Failure first) {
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
        return FirstOf(std::move(first), {FailureKind::Device, std::move(message)});
    }
    return first;
}

Failure EnterDirs(const std::vector<std::string>& names, std::size_t& entered,
                  const StopCheck& stop) {
    // Counts confirmed steps only: the full number of names on success, and 0 again after a
    // failure, when the climb back has already been tried here.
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
        // Asked after the last directory too, so a stop at that point still keeps the caller's
        // work from starting.
        if (const int signal = StopRequested(stop); signal != 0) {
            Failure failure =
                StoppedBy(signal, "on the way into " + JoinedNames(names, names.size()) +
                                      "; nothing was done there");
            failure = LeaveDirs(names, entered, std::move(failure));
            entered = 0;
            return failure;
        }
    }
    return {};
}

Failure InCardDir(const CardPath& path, const std::function<Failure()>& body,
                  const StopCheck& stop) {
    std::size_t entered = 0;
    if (Failure failure = EnterDirs(path.dirs, entered, stop)) {
        return failure;
    }
    // The argument is evaluated before the call, so the body runs inside the directory, and the
    // climb follows whether it failed or not.
    return LeaveDirs(path.dirs, entered, body());
}

Failure ChangeDirPath(const ResolvedPath& path) {
    for (std::size_t up = 0; up < path.ups; ++up) {
        SerialPurgeInput();
        if (CmdChangeDir(ChangeDirName("..")) != 0) {
            continue;
        }
        Failure failure = CommandFailed("CHANGE DIR ..");
        if (up > 0) {
            failure.add("the device is left " + Levels(up) + " above the directory it was in");
        }
        if (!LastAnswerWhole()) {
            failure.add("the reply did not come whole: the device may have gone up once more");
        }
        return failure;
    }
    // A failure below here undoes the steps down but not those up, as the names needed to go back
    // down are not known.
    std::size_t entered = 0;
    Failure failure = EnterDirs(path.names, entered);
    if (failure && path.ups > 0) {
        failure.add("cd had gone up " + Levels(path.ups) + " before, which stays so");
    }
    return failure;
}
