// What the command handlers share: the failures they return, the stop on a
// signal, card paths and the way into and out of their directories, and the
// handlers themselves for the command table. The handlers live in one file
// per group: CardCommands.cpp (the card and its directories), FileCommands.cpp
// (get, put, close), DeviceCommands.cpp (ping, firmware, USB, display, I/O
// port, ports).
#pragma once

#include "Cli.h"

#include "Serinterface.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint8_t Handle = 0; // the window's "Filehandle 1"

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Failures of each kind, with their one line.
Failure UsageError(std::string message);
Failure DeviceError(std::string message);
Failure LocalFileError(std::string message);

// The outcome of a command that brings data (firmware version, card status,
// input value): no failure when all of it came and then a good reply, within
// its waits. A reply may be good by chance when it is made of the late
// data's own bytes; what came is then not the value, and none is shown.
Failure DataOutcome(std::uint8_t reply, std::string_view step);

// A command that ends early on a stopping signal (Ctrl-C, SIGTERM, SIGHUP),
// saying where it stopped.
Failure Stopped(std::string_view where);

// ---------------------------------------------------------------------------
// Card paths
//
// A card path is relative to the device's current directory, which tolvane
// does not know (the device keeps it between invocations). "." and ".." are
// resolved in the text before anything is sent: SUB/./NOTES.TXT and
// SUB/DEEPER/../NOTES.TXT both go through SUB alone. A path that would climb
// above the current directory (../X.TXT) could be gone up, but not come back
// from: that needs the name of the directory left, which tolvane has no way
// of knowing. So only cd, which stays where it goes, may climb; the other
// commands refuse such a path before they send anything.

// The path after "." and "..": first `ups` levels up, then down through `names`.
struct ResolvedPath {
    std::size_t ups = 0;
    std::vector<std::string> names;
    bool endsInDot = false; // the text ended in "." or "..": it names a directory
};

// A Usage failure ("bad card path ...") for a text that is no card path:
// empty, starting with /, or with an empty name between two / or after the
// last.
Failure ResolvePath(std::string_view text, ResolvedPath& path);

// "SUB/DEEPER/LEAF.TXT" for a command that works on one entry and comes back:
// the directories to go through and the entry's name.
struct CardPath {
    std::vector<std::string> dirs;
    std::string name;
};

// The path of an entry below the current directory; a Usage failure for one
// that climbs above it or names no entry.
Failure EntryPath(std::string_view text, CardPath& path);

// An 8.3 name that packs into the 11 bytes as written: 1 to 8 characters,
// then optionally a full stop and 1 to 3 more, no blanks, no second stop.
bool IsShortName(std::string_view name);

PackedName ChangeDirName(std::string_view text);

// Goes back up out of the first `entered` of `names`, the directories a
// command went through. It stops at the first CHANGE DIR .. that fails, for
// going on would leave the device at a wrong level, and says where the
// device is left. The first failure counts (`failure`, when there is one);
// later ones are added to its message.
Failure LeaveDirs(const std::vector<std::string>& names, std::size_t entered, Failure failure);

// Changes into each of `names` in turn; on a failure goes back to where it
// started. `entered` counts the directories entered. With `stopOnSignal` a
// stopping signal ends the way down too, back where it started.
Failure EnterDirs(const std::vector<std::string>& names, std::size_t& entered,
                  bool stopOnSignal = true);

// Runs `body` inside the directories of `path`, then goes back out.
template <typename Body> Failure InCardDir(const CardPath& path, Body body) {
    std::size_t entered = 0;
    if (Failure failure = EnterDirs(path.dirs, entered)) {
        return failure;
    }
    return LeaveDirs(path.dirs, entered, body());
}

// ---------------------------------------------------------------------------
// The handlers of the command table

Failure Ping(Context& ctx, const Invocation& inv);
Failure Firmware(Context& ctx, const Invocation& inv);
Failure Mount(Context& ctx, const Invocation& inv);
Failure Unmount(Context& ctx, const Invocation& inv);
Failure Status(Context& ctx, const Invocation& inv);
Failure Format(Context& ctx, const Invocation& inv);
Failure List(Context& ctx, const Invocation& inv);
Failure ChangeDir(Context& ctx, const Invocation& inv);
Failure MakeDir(Context& ctx, const Invocation& inv);
Failure Remove(Context& ctx, const Invocation& inv);
Failure Rename(Context& ctx, const Invocation& inv);
Failure Get(Context& ctx, const Invocation& inv);
Failure Put(Context& ctx, const Invocation& inv);
Failure Close(Context& ctx, const Invocation& inv);
Failure Usb(Context& ctx, const Invocation& inv);
Failure Display(Context& ctx, const Invocation& inv);
Failure Io(Context& ctx, const Invocation& inv);
Failure Ports(Context& ctx, const Invocation& inv);
