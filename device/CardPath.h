// Card paths and the CHANGE DIR walk in and out of them.
//
// A card path is relative to the device's current directory, which neither
// front-end knows (the device keeps it between programs). "." and ".." are
// resolved in the text before anything is sent: SUB/./NOTES.TXT and
// SUB/DEEPER/../NOTES.TXT both go through SUB alone. A path that would climb
// above the current directory (../X.TXT) could be gone up, but not come back
// from: that needs the name of the directory left, which there is no way of
// knowing. So only a change of directory, which stays where it goes, may
// climb; a command on an entry refuses such a path before it sends anything.
#pragma once

#include "Failure.h"
#include "Serinterface.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// An 8.3 name that packs into the 11 bytes as written: 1 to 8 characters,
// then optionally a full stop and 1 to 3 more, no blanks, no second stop.
bool IsShortName(std::string_view name);

// The 11 bytes CHANGE DIR takes for `text`, as the window's edit gives it.
PackedName ChangeDirName(std::string_view text);

// "SUB/DEEPER", the first `count` of `names`.
std::string JoinedNames(const std::vector<std::string>& names, std::size_t count);

// The path after "." and "..": first `ups` levels up, then down through `names`.
struct ResolvedPath {
    std::size_t ups = 0;
    std::vector<std::string> names;
    bool endsInDot = false; // the text ended in "." or "..": it names a directory
};

// A Usage failure "bad card path \"TEXT\": why" for a text that is no card
// path: empty, starting with /, or with an empty name between two / or
// after the last.
Failure ResolvePath(std::string_view text, ResolvedPath& path);

// "SUB/DEEPER/LEAF.TXT" for a command that works on one entry and comes
// back: the directories to go through and the entry's name.
struct CardPath {
    std::vector<std::string> dirs;
    std::string name;
};

// The path of an entry below the current directory; a Usage failure for one
// that is no card path, climbs above the current directory or names no
// entry (ends in . or ..).
Failure EntryPath(std::string_view text, CardPath& path);

// Goes back up out of the first `entered` of `names`, the directories a
// command went through. It stops at the first CHANGE DIR .. that fails, for
// going on would leave the device at a wrong level, and says where the
// device is left. `first` is what became of the command: the first failure
// counts, a later one is added to its message.
Failure LeaveDirs(const std::vector<std::string>& names, std::size_t entered, Failure first);

// Changes into each of `names` in turn; on a failure goes back to where it
// started (`entered` is then 0). `entered` counts the directories entered.
// A stop asked for on the way down (`stop`, after each CHANGE DIR) goes back
// up too, with a Stopped failure.
Failure EnterDirs(const std::vector<std::string>& names, std::size_t& entered,
                  const StopCheck& stop = {});

// Runs `body` inside the directories of `path`, then goes back out.
Failure InCardDir(const CardPath& path, const std::function<Failure()>& body,
                  const StopCheck& stop = {});

// A change of the current directory that stays where it goes: up with
// CHANGE DIR .. as often as the path climbs, then down through its names. A
// failure on the way down goes back up to where the names began; what the
// ups did cannot be undone, and the message says so.
Failure ChangeDirPath(const ResolvedPath& path);
