// The commands: one handler each, sending what the window sends for the same
// operation.
#include "Cli.h"

#include "Arguments.h"
#include "Constants.h"
#include "LocalFile.h"
#include "Serial.h"
#include "Serinterface.h"
#include "TextPieces.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t Handle = 0; // the window's "Filehandle 1"

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failed step: "MOUNT: Command ERROR".
int DeviceFailed(Context& ctx, std::string_view step) {
    return ctx.fail(ExitDevice, std::string(step) + ": " + CommandError);
}

// The outcome of a command that answers with its reply only.
int Outcome(Context& ctx, std::uint8_t reply, std::string_view step) {
    return reply == 0 ? DeviceFailed(ctx, step) : ExitOk;
}

// Whether a command that brings data (firmware version, card status, input
// value) got all of it and then a good reply, within its waits. A reply may
// be good by chance when it is made of the late data's own bytes; what came
// is then not the value, and none is shown.
bool DataCame(Context& ctx, std::uint8_t reply, std::string_view step) {
    if (!LastAnswerWhole()) {
        ctx.fail(ExitDevice, std::string(step) + ": " + CommandError +
                                 " (the answer did not come whole within its wait)");
        return false;
    }
    if (reply == 0) {
        DeviceFailed(ctx, step);
        return false;
    }
    return true;
}

PackedName ChangeDirName(std::string_view text) {
    const std::string padded = NameArgument(text);
    PackedName name{};
    std::copy_n(padded.begin(), name.size(), name.begin());
    return name;
}

// An 8.3 name that packs into the 11 bytes as written: 1 to 8 characters,
// then optionally a full stop and 1 to 3 more, no blanks, no second stop.
bool IsShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || name.find(' ') != name.npos) {
        return false;
    }
    return dot == std::string_view::npos || (!ext.empty() && ext.find('.') == ext.npos);
}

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

// False with `why` for a text that is no card path: empty, starting with /,
// or with an empty name between two / or after the last.
bool ResolvePath(std::string_view text, ResolvedPath& path, std::string& why) {
    if (text.empty()) {
        why = "an empty path";
        return false;
    }
    if (text.front() == '/') {
        why = "a card path is relative to the device's current directory; tolvane does not "
              "know where that is, so a path cannot start from the root with /";
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash - start);
        if (part.empty()) {
            why = "names separated by single /, with none after the last";
            return false;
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
            return true;
        }
        start = slash + 1;
    }
}

int BadCardPath(Context& ctx, std::string_view text, std::string_view why) {
    return ctx.fail(ExitUsage, "bad card path \"" + std::string(text) + "\": " + std::string(why));
}

// "SUB/DEEPER/LEAF.TXT" for a command that works on one entry and comes back:
// the directories to go through and the entry's name.
struct CardPath {
    std::vector<std::string> dirs;
    std::string name;
};

// The path of an entry below the current directory; a usage error for one
// that climbs above it or names no entry.
std::optional<CardPath> EntryPath(Context& ctx, std::string_view text) {
    ResolvedPath resolved;
    std::string why;
    if (!ResolvePath(text, resolved, why)) {
        BadCardPath(ctx, text, why);
        return std::nullopt;
    }
    if (resolved.ups > 0) {
        BadCardPath(ctx, text,
                    "it climbs above the device's current directory, and tolvane could not "
                    "come back there (it does not know that directory's name); cd .. first");
        return std::nullopt;
    }
    if (resolved.names.empty() || resolved.endsInDot) {
        BadCardPath(ctx, text, "it names a directory through . or .., not an entry in one");
        return std::nullopt;
    }
    CardPath path;
    path.name = resolved.names.back();
    resolved.names.pop_back();
    path.dirs = std::move(resolved.names);
    return path;
}

// "SUB/DEEPER", the first `count` of `names`.
std::string JoinedNames(const std::vector<std::string>& names, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : "/") + names[i];
    }
    return text;
}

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

// A command that ends early on a stopping signal (Ctrl-C, SIGTERM, SIGHUP),
// saying where it stopped.
int Stopped(Context& ctx, std::string_view where) {
    const int signal = StopSignal;
    return ctx.fail(ExitForSignal(signal),
                    "stopped by " + SignalName(signal) + " " + std::string(where));
}

// Adds what happened after the first failure to its message.
void AddToFailure(Context& ctx, std::string_view more) {
    ctx.error += "; ";
    ctx.error += more;
}

// Goes back up out of the first `entered` of `names`, the directories a
// command went through. It stops at the first CHANGE DIR .. that fails, for
// going on would leave the device at a wrong level, and says where the
// device is left. The first failure counts; later ones are added to its
// message.
int LeaveDirs(Context& ctx, const std::vector<std::string>& names, std::size_t entered,
              int status) {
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
        if (status == ExitOk) {
            return ctx.fail(ExitDevice, message);
        }
        AddToFailure(ctx, message);
        return status;
    }
    return status;
}

// Changes into each of `names` in turn; on a failure goes back to where it
// started. `entered` counts the directories entered. With `stopOnSignal` a
// stopping signal ends the way down too, back where it started.
int EnterDirs(Context& ctx, const std::vector<std::string>& names, std::size_t& entered,
              bool stopOnSignal = true) {
    entered = 0;
    for (const std::string& dir : names) {
        SerialPurgeInput();
        if (CmdChangeDir(ChangeDirName(dir)) == 0) {
            int status = DeviceFailed(ctx, "CHANGE DIR " + dir);
            if (!LastAnswerWhole()) {
                // The device may have gone in all the same.
                AddToFailure(ctx, "the reply did not come whole, so the device may be in " +
                                      JoinedNames(names, entered + 1) +
                                      " below the directory it was in");
                if (entered > 0) {
                    AddToFailure(ctx, "tolvane went back up the " + std::to_string(entered) +
                                          " level(s) it knows of");
                }
            }
            status = LeaveDirs(ctx, names, entered, status);
            entered = 0;
            return status;
        }
        ++entered;
        if (stopOnSignal && StopSignal != 0) {
            const int status = Stopped(ctx, "on the way into " + JoinedNames(names, names.size()) +
                                                "; nothing was done there");
            LeaveDirs(ctx, names, entered, status);
            entered = 0;
            return status;
        }
    }
    return ExitOk;
}

// Runs `body` inside the directories of `path`, then goes back out.
template <typename Body> int InCardDir(Context& ctx, const CardPath& path, Body body) {
    std::size_t entered = 0;
    if (const int status = EnterDirs(ctx, path.dirs, entered); status != ExitOk) {
        return status;
    }
    return LeaveDirs(ctx, path.dirs, entered, body());
}

// Opens the card file on the one handle. When the device refuses (or does
// not answer), the handle may still be held by a transfer that never closed
// it (a killed tolvane, a pulled cable): it is closed and the OPEN tried once
// more.
int OpenCardFile(Context& ctx, const std::string& name, std::uint8_t mode,
                 const DateTimeStamp& stamp, std::string_view what) {
    SerialPurgeInput();
    if (CmdOpenFile(Handle, name, mode, stamp) != 0) {
        return ExitOk;
    }
    const std::string step = "OPEN " + name + std::string(what);
    SerialPurgeInput();
    const bool closed = CmdCloseFile(Handle, stamp) != 0;
    const std::string tried =
        std::string("; tried again after CLOSE of handle ") + std::to_string(Handle) +
        (closed ? " (accepted: it had been left open)" : " (refused: it was not open)");
    if (StopSignal != 0) {
        return Stopped(ctx, "after " + step + " was refused" + tried);
    }
    SerialPurgeInput();
    if (CmdOpenFile(Handle, name, mode, stamp) != 0) {
        return ExitOk;
    }
    const bool whole = LastAnswerWhole();
    if (!whole) {
        // The device may have opened it all the same: do not leave it held.
        SerialPurgeInput();
        CmdCloseFile(Handle, stamp);
    }
    return ctx.fail(ExitDevice, step + ": " + CommandError + tried + ": " + CommandError +
                                    (whole ? "" : " (no whole reply; handle closed again)"));
}

// In the directory of `path`: runs `before` (which may fail), opens the card
// file on the one handle, runs `body` and closes the file again whatever
// `body` made of it, with one stamp for both (as the window's upload passes
// its one FileStamp). The first failure counts.
template <typename Before, typename Body>
int WithCardFile(Context& ctx, const CardPath& path, std::uint8_t mode, std::string_view what,
                 Before before, Body body) {
    return InCardDir(ctx, path, [&]() -> int {
        if (const int status = before(); status != ExitOk) {
            return status;
        }
        if (StopSignal != 0) {
            return Stopped(ctx, "before the card file was opened");
        }
        const DateTimeStamp stamp = StampNow();
        if (const int status = OpenCardFile(ctx, path.name, mode, stamp, what); status != ExitOk) {
            return status;
        }
        int result = body();
        SerialPurgeInput();
        if (CmdCloseFile(Handle, stamp) == 0) {
            const std::string message =
                "CLOSE " + path.name + ": " + CommandError + "; handle " + std::to_string(Handle) +
                " may still be open (tolvane close " + std::to_string(Handle) + ")";
            if (result == ExitOk) {
                result = ctx.fail(ExitDevice, message);
            } else {
                AddToFailure(ctx, message);
            }
        }
        return result;
    });
}

// ---------------------------------------------------------------------------
// Transfers: the progress bar and the local files

// "[#####.......]  12.3 of 100.0 KiB  10.8 KiB/s  0:08 left" on stderr,
// redrawn at most every 100 ms; without a total (0) bytes and rate only.
// Nothing when not enabled (stderr is no terminal).
class Progress {
  public:
    Progress(bool enabled, std::uint64_t total) : enabled_(enabled), total_(total) {}
    void update(std::uint64_t done, bool final = false) {
        const auto now = Clock::now();
        if (!enabled_ || (!final && now < next_)) {
            return;
        }
        next_ = now + std::chrono::milliseconds(100);
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char text[160];
        if (total_ == 0) {
            std::snprintf(text, sizeof text, "%.1f KiB  %.1f KiB/s",
                          static_cast<double>(done) / 1024, rate / 1024);
        } else {
            constexpr std::size_t Width = 24;
            std::string bar(Width, '.');
            std::fill_n(bar.begin(), Width * std::min(done, total_) / total_, '#');
            const auto left = rate > 0 && done < total_
                                  ? static_cast<long>(static_cast<double>(total_ - done) / rate)
                                  : 0L;
            std::snprintf(text, sizeof text, "[%s] %.1f of %.1f KiB  %.1f KiB/s  %ld:%02ld left",
                          bar.c_str(), static_cast<double>(done) / 1024,
                          static_cast<double>(total_) / 1024, rate / 1024, left / 60, left % 60);
        }
        std::fprintf(stderr, "\r%s%s\033[K%s", LinePrefix.c_str(), text, final ? "\n" : "");
        std::fflush(stderr);
    }

  private:
    bool enabled_;
    std::uint64_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_ = start_;
};

void TransferSummary(Context& ctx, std::string_view verb, const std::string& card,
                     std::uint64_t bytes, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    char text[160];
    std::snprintf(text, sizeof text, "%.*s %s: %llu bytes in %.2f s (%.0f B/s)",
                  static_cast<int>(verb.size()), verb.data(), card.c_str(),
                  static_cast<unsigned long long>(bytes), seconds, rate);
    ctx.out.line(text);
    ctx.out.json.beginObject()
        .key("file")
        .string(card)
        .key("bytes")
        .number(static_cast<std::int64_t>(bytes))
        .key("seconds")
        .number(seconds)
        .endObject();
}

// ---------------------------------------------------------------------------
// Handlers

int Ping(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    if (CmdPing() == 0) {
        return DeviceFailed(ctx, "PING");
    }
    ctx.out.line("Ping ok");
    return ExitOk;
}

int Firmware(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    SerialPurgeInput();
    std::array<std::uint8_t, 3> version{};
    if (const std::uint8_t reply = CmdFirmwareVersion(version);
        !DataCame(ctx, reply, "FIRMWARE VERSION")) {
        return ExitDevice;
    }
    ctx.out.line(FirmwareText(version));
    ctx.out.json.beginObject().key("version").string(FirmwareText(version)).endObject();
    return ExitOk;
}

int Mount(Context& ctx, const Invocation&) {
    return ctx.check ? ExitOk : Outcome(ctx, CmdMount(), "MOUNT");
}

int Unmount(Context& ctx, const Invocation&) {
    return ctx.check ? ExitOk : Outcome(ctx, CmdUnmount(), "UNMOUNT");
}

int Status(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    std::uint8_t status = 0;
    if (const std::uint8_t reply = CmdCardStatus(status); !DataCame(ctx, reply, "CARD STATUS")) {
        return ExitDevice;
    }
    for (const std::string& line : CardStatusLines(status)) {
        ctx.out.line(line);
    }
    ctx.out.json.beginObject()
        .key("inserted")
        .boolean((status & CardInserted) != 0)
        .key("write_protected")
        .boolean((status & CardWriteProtected) != 0)
        .key("mounted")
        .boolean((status & CardMounted) != 0)
        .endObject();
    return ExitOk;
}

int Format(Context& ctx, const Invocation& inv) {
    const std::string& label = inv.args[0];
    if (label.size() > 8 || label.find('.') != label.npos) {
        return ctx.fail(ExitUsage, "format: a label has at most 8 characters and no full stop");
    }
    if (!inv.options.contains("--yes")) {
        return ctx.fail(ExitUsage, "format erases the whole card; add --yes to go ahead");
    }
    return ctx.check ? ExitOk : Outcome(ctx, CmdFormat(label), "FORMAT");
}

// One entry of a DIR answer as it is shown.
struct DirEntry {
    std::string kind; // "file", "dir", "label"
    std::string name;
    std::uint32_t size = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint8_t attributes = 0;
};

std::string Trimmed(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (byte != 0) {
            text.push_back(static_cast<char>(byte));
        }
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The last-write word unless it is unset (0x0000 or 0xFFFF), else the
// creation word: the one the window's listing shows.
std::uint16_t ShownWord(std::span<const std::uint8_t> entry, std::size_t lastWrite,
                        std::size_t creation) {
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(entry[at] | (entry[at + 1] << 8));
    };
    const std::uint16_t value = word(lastWrite);
    return value == 0x0000 || value == 0xFFFF ? word(creation) : value;
}

std::vector<DirEntry> ParseDirAnswer(std::span<const std::uint8_t> data) {
    std::vector<DirEntry> entries;
    for (std::size_t at = 0; at + DirEntrySize <= data.size(); at += DirEntrySize) {
        const auto raw = data.subspan(at, DirEntrySize);
        DirEntry entry;
        entry.attributes = raw[11];
        if (entry.attributes == 0x0F) {
            continue; // a part of a long name
        }
        entry.date = ShownWord(raw, 24, 16);
        entry.time = ShownWord(raw, 22, 14);
        if (entry.attributes == 0x08) {
            entry.kind = "label";
            entry.name = Trimmed(raw.subspan(0, 11));
        } else {
            entry.kind = entry.attributes == 0x10 ? "dir" : "file";
            entry.name = Trimmed(raw.subspan(0, 8));
            const std::string ext = Trimmed(raw.subspan(8, 3));
            if (!ext.empty()) {
                entry.name += '.' + ext;
            }
            entry.size = static_cast<std::uint32_t>(raw[28] | (raw[29] << 8) | (raw[30] << 16)) |
                         (static_cast<std::uint32_t>(raw[31]) << 24);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string IsoDate(std::uint16_t date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", 1980u + (date >> 9), (date >> 5) & 0x0Fu,
                  date & 0x1Fu);
    return text;
}

std::string IsoTime(std::uint16_t time) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u:%02u", (time >> 11) & 0x1Fu, (time >> 5) & 0x3Fu);
    return text;
}

int List(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    std::vector<std::uint8_t> answer(MaxDirAnswer);
    const std::uint16_t received = CmdReadDir(answer);
    SerialPurgeInput();
    const std::span<const std::uint8_t> got(answer.data(), received);
    if (received < ReplySize || (received - ReplySize) % DirEntrySize != 0 ||
        !ReplyIsGood(got.last<ReplySize>())) {
        return ctx.fail(ExitDevice, std::string("DIR: ") + CommandError + " (" +
                                        std::to_string(received) +
                                        " bytes, not whole entries and a good reply)");
    }
    ctx.out.json.beginArray();
    for (DirEntry e : ParseDirAnswer(got.first(received - ReplySize))) {
        e.name = Latin1ToUtf8(e.name); // the device's names are Latin-1
        char line[64];
        if (e.kind == "label") {
            ctx.out.line("label  " + e.name);
        } else {
            std::snprintf(line, sizeof line, "%-5s %10lu  %s %s  ", e.kind.c_str(),
                          static_cast<unsigned long>(e.size), IsoDate(e.date).c_str(),
                          IsoTime(e.time).c_str());
            ctx.out.line(line + e.name);
        }
        ctx.out.json.beginObject()
            .key("name")
            .string(e.name)
            .key("kind")
            .string(e.kind)
            .key("size")
            .number(std::int64_t{e.size})
            .key("date")
            .string(IsoDate(e.date))
            .key("time")
            .string(IsoTime(e.time))
            .key("attributes")
            .number(std::int64_t{e.attributes})
            .endObject();
    }
    ctx.out.json.endArray();
    return ExitOk;
}

// "1 level", "2 levels".
std::string Levels(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " level" : " levels");
}

// cd goes up with CHANGE DIR .. as often as the path climbs, then down
// through its names, and stays there. A failure on the way down goes back up
// to where the names began; what the ups did cannot be undone, and the
// message says so.
int ChangeDir(Context& ctx, const Invocation& inv) {
    ResolvedPath path;
    std::string why;
    if (!ResolvePath(inv.args[0], path, why)) {
        return BadCardPath(ctx, inv.args[0], why);
    }
    if (ctx.check) {
        return ExitOk;
    }
    for (std::size_t up = 0; up < path.ups; ++up) {
        SerialPurgeInput();
        if (CmdChangeDir(ChangeDirName("..")) != 0) {
            continue;
        }
        const int status = DeviceFailed(ctx, "CHANGE DIR ..");
        if (up > 0) {
            AddToFailure(ctx,
                         "the device is left " + Levels(up) + " above the directory it was in");
        }
        if (!LastAnswerWhole()) {
            AddToFailure(ctx,
                         "the reply did not come whole: the device may have gone up once more");
        }
        return status;
    }
    std::size_t entered = 0;
    const int status = EnterDirs(ctx, path.names, entered, false);
    if (status != ExitOk && path.ups > 0) {
        AddToFailure(ctx, "cd had gone up " + Levels(path.ups) + " before, which stays so");
    }
    return status;
}

int MakeDir(Context& ctx, const Invocation& inv) {
    const auto path = EntryPath(ctx, inv.args[0]);
    if (!path) {
        return ExitUsage;
    }
    if (path->name.size() > 8 || !IsShortName(path->name) ||
        path->name.find('.') != path->name.npos) {
        return ctx.fail(ExitUsage, "mkdir: a directory name has 1 to 8 characters, no full stop");
    }
    if (ctx.check) {
        return ExitOk;
    }
    return InCardDir(ctx, *path, [&] {
        const DateTimeStamp stamp = StampNow();
        SerialPurgeInput();
        return Outcome(ctx, CmdCreateDir(NameArgument(path->name), stamp),
                       "CREATE DIR " + path->name);
    });
}

int Remove(Context& ctx, const Invocation& inv) {
    const auto path = EntryPath(ctx, inv.args[0]);
    if (!path) {
        return ExitUsage;
    }
    if (ctx.check) {
        return ExitOk;
    }
    return InCardDir(ctx, *path, [&] {
        SerialPurgeInput();
        return Outcome(ctx, CmdRemove(NameArgument(path->name)), "REMOVE " + path->name);
    });
}

int Rename(Context& ctx, const Invocation& inv) {
    const auto path = EntryPath(ctx, inv.args[0]);
    if (!path) {
        return ExitUsage;
    }
    const std::string& newName = inv.args[1];
    if (!IsShortName(newName)) {
        return ctx.fail(ExitUsage, "mv: the new name \"" + newName +
                                       "\" is not an 8.3 name (it stays in the old name's "
                                       "directory)");
    }
    if (ctx.check) {
        return ExitOk;
    }
    return InCardDir(ctx, *path, [&] {
        const DateTimeStamp stamp = StampNow();
        SerialPurgeInput();
        return Outcome(ctx, CmdRename(NameArgument(path->name), NameArgument(newName), stamp),
                       "RENAME " + path->name);
    });
}

// The size of the file `name` as the listing of the device's current
// directory gives it (the window's way to a file: DIR, then OPEN). The
// listing must come whole: entries, reply and nothing more.
int ListedFileSize(Context& ctx, const std::string& name, std::uint64_t& size) {
    std::vector<std::uint8_t> answer(MaxDirAnswer);
    const std::uint16_t received = CmdReadDir(answer);
    const bool whole = LastAnswerWhole();
    SerialPurgeInput();
    const std::span<const std::uint8_t> got(answer.data(), received);
    if (!whole || received < ReplySize || (received - ReplySize) % DirEntrySize != 0 ||
        !ReplyIsGood(got.last<ReplySize>())) {
        return ctx.fail(ExitDevice, std::string("DIR: ") + CommandError + " (" +
                                        std::to_string(received) +
                                        " bytes, not whole entries and a good reply)");
    }
    const PackedName wanted = PackName(name);
    for (std::size_t at = 0; at + DirEntrySize <= received - ReplySize; at += DirEntrySize) {
        const std::uint8_t* entry = answer.data() + at;
        const std::uint8_t attributes = entry[11];
        if (attributes == 0x0F || (attributes & 0x08) != 0 || entry[0] == 0x00 ||
            entry[0] == 0xE5 ||
            PackName(std::string_view(reinterpret_cast<const char*>(entry), 11)) != wanted) {
            continue; // a long name's part, the label, a free or deleted entry, another name
        }
        if ((attributes & 0x10) != 0) {
            return ctx.fail(ExitDevice, name + " is a directory, not a file");
        }
        size = std::uint64_t{entry[28]} | (std::uint64_t{entry[29]} << 8) |
               (std::uint64_t{entry[30]} << 16) | (std::uint64_t{entry[31]} << 24);
        return ExitOk;
    }
    return ctx.fail(ExitDevice, "DIR: no file " + name + " in the device's listing");
}

// Reads the open card file of `size` bytes into `output`: blocks of 512,
// each answer exactly the bytes that remain (at most 512) and a good reply,
// with nothing after it, until a block shorter than 512 (one of none when
// the size is a multiple of 512) has ended the file. So a short, late,
// garbled or overlong answer fails the transfer, and it never goes past the
// size the listing gave (a FAT file's size is below 4 GiB).
int ReadCardFile(Context& ctx, std::uint64_t size, LocalOutput& output, std::uint64_t& total,
                 Progress& progress) {
    std::array<std::uint8_t, BlockSize + ReplySize> block{};
    const auto stoppedAt = [&] {
        return Stopped(ctx, "after " + std::to_string(total) + " of " + std::to_string(size) +
                                " bytes; the card file is closed" +
                                (output.toStdout() ? ", the bytes so far went to stdout"
                                                   : ", " + output.name() + " is left as it was"));
    };
    const auto failedAt = [&](std::uint64_t at, const std::string& why) {
        std::string message = "READ at byte " + std::to_string(at) + ": " + CommandError + why;
        if (output.toStdout() && total > 0) {
            message += "; " + std::to_string(total) + " bytes went to stdout";
        }
        return ctx.fail(ExitDevice, message);
    };
    for (;;) {
        if (StopSignal != 0) {
            return stoppedAt();
        }
        if (total > 0 && SerialPending() != 0) {
            // The last block's answer ran on after its reply: what seemed its
            // end was not, and its bytes are not to be trusted.
            return failedAt(total - BlockSize, " (more bytes came after the block and its reply)");
        }
        const auto expected =
            static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size - total));
        const std::uint16_t received = CmdReadFile(Handle, block, BlockSize, 1);
        const bool whole = LastAnswerWhole();
        const std::uint32_t more = SerialPending();
        const std::span<const std::uint8_t> got(block.data(), received);
        if (!whole || received < ReplySize) {
            return failedAt(total, " (" + std::to_string(received) +
                                       " bytes came, not the block and a whole reply)");
        }
        if (received != expected + ReplySize || more != 0) {
            return failedAt(total, " (" + std::to_string(received + more) +
                                       " bytes came, not the " + std::to_string(expected) +
                                       " that remain of the " + std::to_string(size) +
                                       " listed and the reply)");
        }
        if (!ReplyIsGood(got.last<ReplySize>())) {
            return failedAt(total, ""); // refused
        }
        if (!output.write(got.first(expected))) {
            return ctx.fail(ExitLocalFile,
                            "cannot write " + output.name() + ": " + ErrnoText(errno));
        }
        total += expected;
        progress.update(total);
        if (expected < BlockSize) {
            return ExitOk;
        }
    }
}

int Get(Context& ctx, const Invocation& inv) {
    const auto path = EntryPath(ctx, inv.args[0]);
    if (!path) {
        return ExitUsage;
    }
    const std::string local = inv.args.size() > 1 && inv.args[1] != "-" ? inv.args[1] : "";
    if (local.empty() && (ctx.json || ctx.inScript)) {
        return ctx.fail(ExitUsage, "get: give a LOCALFILE (stdout carries the results here)");
    }
    if (ctx.check) {
        return ExitOk;
    }
    LocalOutput output;
    if (Failure failure = output.open(local, inv.options.contains("--force"))) {
        return ctx.fail(ExitLocalFile, failure.message);
    }
    auto start = Clock::now();
    std::uint64_t size = 0;
    std::uint64_t total = 0;
    const int status = WithCardFile(
        ctx, *path, OpenForReading, "", [&] { return ListedFileSize(ctx, path->name, size); },
        [&]() -> int {
            start = Clock::now();
            Progress progress(ctx.progress && !local.empty(), size);
            const int result = ReadCardFile(ctx, size, output, total, progress);
            progress.update(total, true);
            return result;
        });
    if (status != ExitOk) {
        output.discard();
        return status;
    }
    if (StopSignal != 0) {
        output.discard();
        return Stopped(ctx, "after all " + std::to_string(total) +
                                " bytes had come; the card file is closed, " + output.name() +
                                (output.toStdout() ? " has them" : " is left as it was"));
    }
    if (Failure failure = output.commit()) {
        return ctx.fail(ExitLocalFile, failure.message);
    }
    if (local.empty()) {
        ctx.out.wroteStdout = true;
    } else {
        TransferSummary(ctx, "get", inv.args[0], total, start);
    }
    return ExitOk;
}

// The card name an upload takes: CARDNAME, else the local name's last part.
std::string UploadName(const Invocation& inv) {
    if (inv.args.size() > 1) {
        return inv.args[1];
    }
    const std::string& local = inv.args[0];
    const std::size_t cut = local.find_last_of("/\\");
    return cut == std::string::npos ? local : local.substr(cut + 1);
}

int Put(Context& ctx, const Invocation& inv) {
    const std::string card = UploadName(inv);
    const auto path = EntryPath(ctx, card);
    if (!path) {
        return ExitUsage;
    }
    if (!IsShortName(path->name)) {
        return ctx.fail(ExitUsage, "put: \"" + path->name +
                                       "\" is not an 8.3 name; give the card name as well");
    }
    if (ctx.check) {
        return ExitOk;
    }
    LocalInput input;
    if (Failure failure = input.open(inv.args[0])) {
        return ctx.fail(ExitLocalFile, failure.message);
    }
    auto start = Clock::now();
    std::uint64_t sent = 0;
    const int status = WithCardFile(
        ctx, *path, OpenForWriting, " for writing", [] { return ExitOk; },
        [&]() -> int {
            start = Clock::now();
            Progress progress(ctx.progress, input.size());
            std::array<std::uint8_t, BlockSize> chunk{};
            int result = ExitOk;
            for (;;) {
                if (StopSignal != 0) {
                    result =
                        Stopped(ctx, "after " + std::to_string(sent) + " of " +
                                         std::to_string(input.size()) + " bytes; " + path->name +
                                         " is closed and holds the bytes sent so far");
                    break;
                }
                const long got = input.read(chunk);
                if (got < 0) {
                    result = ctx.fail(ExitLocalFile,
                                      "cannot read " + inv.args[0] + ": " + ErrnoText(errno));
                    break;
                }
                if (got == 0) {
                    break;
                }
                const auto size = static_cast<std::uint16_t>(got);
                SerialPurgeInput();
                if (CmdWriteFile(Handle, std::span(chunk).first(size), size, 1) == 0) {
                    result = DeviceFailed(ctx, "WRITE at byte " + std::to_string(sent));
                    // A refusal is whole; a lost or garbled reply may belong
                    // to a block the device wrote all the same.
                    AddToFailure(ctx, path->name + " is closed and holds the first " +
                                          std::to_string(sent) +
                                          (LastAnswerWhole()
                                               ? " bytes"
                                               : " or " + std::to_string(sent + size) + " bytes"));
                    break;
                }
                sent += size;
                progress.update(sent);
            }
            progress.update(sent, true);
            return result;
        });
    if (status != ExitOk) {
        return status;
    }
    TransferSummary(ctx, "put", card, sent, start);
    return ExitOk;
}

// CLOSE of one handle, or of all four. A handle left open by a transfer
// that never closed it (a killed tolvane, a pulled cable) keeps the device
// refusing OPEN on it until it is closed (or the card unmounted).
int Close(Context& ctx, const Invocation& inv) {
    std::vector<std::uint8_t> handles = {0, 1, 2, 3};
    if (!inv.args.empty()) {
        const auto number = StrToInt(inv.args[0]);
        if (!number || *number < 0 || *number >= static_cast<long>(handles.size())) {
            return ctx.fail(ExitUsage, "close: \"" + inv.args[0] + "\" is no handle (0 to 3)");
        }
        handles = {static_cast<std::uint8_t>(*number)};
    }
    if (ctx.check) {
        return ExitOk;
    }
    const DateTimeStamp stamp = StampNow();
    if (handles.size() == 1) {
        return Outcome(ctx, CmdCloseFile(handles[0], stamp),
                       "CLOSE handle " + std::to_string(handles[0]));
    }
    // All four: a refusal is the answer for a handle that is not open.
    int status = ExitOk;
    ctx.out.json.beginArray();
    for (const std::uint8_t handle : handles) {
        SerialPurgeInput();
        const bool closed = CmdCloseFile(handle, stamp) != 0;
        const bool answered = closed || LastAnswerWhole();
        const std::string number = std::to_string(handle);
        ctx.out.line("handle " + number +
                     (closed     ? ": closed"
                      : answered ? ": refused (not open)"
                                 : ": no answer"));
        ctx.out.json.beginObject()
            .key("handle")
            .number(std::int64_t{handle})
            .key("closed")
            .boolean(closed)
            .key("answered")
            .boolean(answered)
            .endObject();
        if (!answered && status == ExitOk) {
            status = ctx.fail(ExitDevice,
                              "CLOSE handle " + number + ": " + CommandError + " (no whole reply)");
        }
    }
    ctx.out.json.endArray();
    return status;
}

struct Action {
    std::string_view word;
    std::string_view step;
    std::uint8_t (*command)();
};

int RunAction(Context& ctx, const Invocation& inv, std::span<const Action> actions,
              std::string_view group) {
    for (const Action& action : actions) {
        if (inv.args[0] == action.word) {
            if (inv.args.size() > 1) {
                return ctx.fail(ExitUsage,
                                std::string(group) + " " + inv.args[0] + " takes no argument");
            }
            return ctx.check ? ExitOk : Outcome(ctx, action.command(), action.step);
        }
    }
    std::string words;
    for (const Action& action : actions) {
        words += words.empty() ? "" : ", ";
        words += action.word;
    }
    return ctx.fail(ExitUsage, std::string(group) + ": unknown action \"" + inv.args[0] +
                                   "\" (one of " + words + ")");
}

int Usb(Context& ctx, const Invocation& inv) {
    static constexpr Action Actions[] = {
        {"connect", "USB CONNECT", CmdUsbConnect},
        {"disconnect", "USB DISCONNECT", CmdUsbDisconnect},
        {"available", "CARD AVAILABLE", CmdCardAvailable},
        {"unavailable", "CARD NOT AVAILABLE", CmdCardNotAvailable},
        {"write-enable", "USB WRITE ENABLE", CmdWriteEnable},
        {"write-disable", "USB WRITE DISABLE", CmdWriteDisable},
    };
    return RunAction(ctx, inv, Actions, "usb");
}

std::uint8_t DisplayOn() {
    return CmdDisplayPower(1);
}

std::uint8_t DisplayOff() {
    return CmdDisplayPower(0);
}

int Display(Context& ctx, const Invocation& inv) {
    static constexpr Action Actions[] = {
        {"init", "DISPLAY INIT", CmdDisplayInit},
        {"clear", "DISPLAY CLEAR", CmdDisplayClear},
        {"on", "DISPLAY ON", DisplayOn},
        {"off", "DISPLAY OFF", DisplayOff},
    };
    if (inv.args[0] != "write") {
        return RunAction(ctx, inv, Actions, "display");
    }
    // A text given is blank-padded to the line's 16 characters, so that it
    // replaces what the line showed before.
    std::vector<std::pair<std::uint8_t, std::string>> lines;
    if (inv.args.size() == 1) {
        lines = {{0, std::string(DisplayText1)}, {DisplayLine2, std::string(DisplayText2)}};
    }
    for (std::size_t i = 1; i < inv.args.size(); ++i) {
        if (inv.args[i].size() > DisplayWidth) {
            return ctx.fail(ExitUsage, "display write: a line has at most 16 characters");
        }
        std::string text = inv.args[i];
        text.resize(DisplayWidth, ' ');
        lines.emplace_back(i == 1 ? 0 : DisplayLine2, std::move(text));
    }
    if (ctx.check) {
        return ExitOk;
    }
    // Each line is sent whatever became of the one before, as the window
    // sends both; the first failure counts.
    int status = ExitOk;
    bool first = true;
    for (const auto& [position, text] : lines) {
        if (!first) {
            SerialPurgeInput();
        }
        first = false;
        const std::string_view step =
            position == 0 ? "DISPLAY WRITE line 1" : "DISPLAY WRITE line 2";
        if (CmdDisplayWrite(position, static_cast<std::uint8_t>(text.size()), AsBytes(text)) != 0) {
            continue;
        }
        if (status == ExitOk) {
            status = DeviceFailed(ctx, step);
        } else {
            AddToFailure(ctx, std::string(step) + ": " + CommandError);
        }
    }
    return status;
}

int Io(Context& ctx, const Invocation& inv) {
    const std::string& action = inv.args[0];
    if (action == "read") {
        if (inv.args.size() > 1) {
            return ctx.fail(ExitUsage, "io read takes no argument");
        }
        if (ctx.check) {
            return ExitOk;
        }
        std::uint16_t value = 0;
        if (const std::uint8_t reply = CmdPortRead(value);
            !DataCame(ctx, reply, "PORT READ INPUT")) {
            return ExitDevice;
        }
        ctx.out.line(std::to_string(value));
        ctx.out.json.beginObject().key("value").number(std::int64_t{value}).endObject();
        return ExitOk;
    }
    using Setter = std::uint8_t (*)(std::uint16_t);
    const struct {
        std::string_view word;
        std::string_view step;
        Setter command;
    } setters[] = {{"direction", "PORT DIRECTION", CmdPortDirection},
                   {"pullup", "PORT PULLUP", CmdPortPullup},
                   {"write", "PORT WRITE OUTPUT", CmdPortWrite}};
    for (const auto& setter : setters) {
        if (action != setter.word) {
            continue;
        }
        if (inv.args.size() != 2) {
            return ctx.fail(ExitUsage, "io " + action + " takes one VALUE");
        }
        const auto number = StrToInt(inv.args[1]);
        if (!number) {
            return ctx.fail(ExitUsage, "io " + action + ": \"" + inv.args[1] +
                                           "\" is not a number (decimal, or hex after $ or 0x)");
        }
        if (ctx.check) {
            return ExitOk;
        }
        return Outcome(ctx, setter.command(PortValue(inv.args[1])), setter.step);
    }
    return ctx.fail(ExitUsage, "io: unknown action \"" + action +
                                   "\" (one of direction, pullup, write, read)");
}

int Ports(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    const std::vector<SerialPortInfo> ports = SerialListPorts();
    ctx.out.json.beginArray();
    for (const SerialPortInfo& port : ports) {
        std::string line = port.name;
        if (port.device != port.name) {
            line += " -> " + port.device;
        }
        if (!port.description.empty()) {
            line += "  (" + port.description + ")";
        }
        ctx.out.line(line);
        ctx.out.json.beginObject()
            .key("name")
            .string(port.name)
            .key("device")
            .string(port.device)
            .key("description")
            .string(port.description)
            .endObject();
    }
    ctx.out.json.endArray();
    if (ports.empty()) {
        ctx.out.line("no serial ports found");
    }
    return ExitOk;
}

int RunPlaceholder(Context&, const Invocation&) {
    return ExitOk; // `run` is dispatched by main to RunScript
}

} // namespace

const std::vector<Command>& Commands() {
    static const std::vector<Command> table = {
        {"ping", "ping", "Ask the device for its sign of life (PING).", 0, 0, {}, true, Ping},
        {"firmware",
         "firmware",
         "Print the device's firmware version, such as 1.4.2. An answer that does\n"
         "not come whole within its wait is a failure, and no version is printed.",
         0,
         0,
         {},
         true,
         Firmware},
        {"mount", "mount", "Mount the card.", 0, 0, {}, true, Mount},
        {"unmount", "unmount", "Unmount the card.", 0, 0, {}, true, Unmount},
        {"status",
         "status",
         "Print whether a card is inserted, write-protected and mounted (nothing\n"
         "when the answer does not come whole within its wait: a failure).",
         0,
         0,
         {},
         true,
         Status},
        {"format",
         "format LABEL --yes",
         "Format the card with the volume label LABEL (up to 8 characters).\n"
         "Erases everything on it; refused without --yes.",
         1,
         1,
         {"--yes"},
         true,
         Format},
        {"ls",
         "ls",
         "List the device's current directory: kind, size, date, time and name of\n"
         "each entry (the volume label on its own line); long-name parts are\n"
         "skipped.",
         0,
         0,
         {},
         true,
         List},
        {"cd",
         "cd PATH",
         "Change the device's current directory (kept between invocations):\n"
         "SUB/DEEPER goes down two levels, ../.. up two. . and .. are resolved in\n"
         "the text first (SUB/../X is X; SUB/.. sends nothing). A failure on the\n"
         "way down goes back up to where the names began.",
         1,
         1,
         {},
         true,
         ChangeDir},
        {"mkdir",
         "mkdir NAME",
         "Create a directory (up to 8 characters); NAME may be a card path\n"
         "(SUB/NEWDIR), as for get.",
         1,
         1,
         {},
         true,
         MakeDir},
        {"rm",
         "rm NAME",
         "Remove a file or an empty directory; NAME may be a card path, as for get.",
         1,
         1,
         {},
         true,
         Remove},
        {"mv",
         "mv OLD NEW",
         "Rename OLD (a file or directory) to NEW in the same directory; OLD may\n"
         "be a card path, as for get.",
         2,
         2,
         {},
         true,
         Rename},
        {"get",
         "get CARDFILE [LOCALFILE] [--force]",
         "Copy a whole card file to LOCALFILE, or to stdout for - or without one.\n"
         "CARDFILE is relative to the device's current directory, to which the\n"
         "device is brought back; . and .. are resolved first, and a path that\n"
         "climbs above that directory (../X) is refused: tolvane could not come\n"
         "back, not knowing the directory's name (cd .. first). The size comes from\n"
         "the listing of the file's directory (DIR, then OPEN, as the window does);\n"
         "the copy succeeds only with exactly that many bytes, every block whole and\n"
         "followed by a good reply. LOCALFILE appears only once complete, renamed\n"
         "over from a temporary file beside it; on any failure or stop it is left as\n"
         "it was (stdout has what came so far). A LOCALFILE that exists keeps its\n"
         "permissions; one this user could not write is refused, and so is one with\n"
         "other hard links (they would keep the old content) unless --force. When\n"
         "the device refuses the OPEN, get closes handle 0 (perhaps left open by a\n"
         "transfer that never ended) and tries once more. Ctrl-C, SIGTERM or SIGHUP\n"
         "end it after the exchange in progress with the card file closed, exit\n"
         "status 128 + the signal.",
         1,
         2,
         {"--force"},
         true,
         Get},
        {"put",
         "put LOCALFILE [CARDNAME]",
         "Copy a local regular file onto the card, as CARDNAME or under the local\n"
         "name's last part (an 8.3 name); card paths as for get. A refused chunk\n"
         "stops the upload. When the device refuses the OPEN, put closes handle 0\n"
         "and tries once more. Ctrl-C, SIGTERM or SIGHUP end it after the chunk in\n"
         "progress with the card file closed (holding the bytes sent so far), exit\n"
         "status 128 + the signal.",
         1,
         2,
         {},
         true,
         Put},
        {"close",
         "close [HANDLE]",
         "Close a file handle on the device: HANDLE 0 to 3 (the window's Filehandle\n"
         "1 to 4), or all four, each reported as closed or refused (not open). get\n"
         "and put use handle 0; one left open by a killed transfer or a pulled\n"
         "cable makes the device refuse OPEN on it until it is closed.",
         0,
         1,
         {},
         true,
         Close},
        {"usb",
         "usb connect|disconnect|available|unavailable|write-enable|write-disable",
         "Switch the device's USB side: connect, disconnect, offer the card as\n"
         "available or unavailable, allow or forbid writes.",
         1,
         1,
         {},
         true,
         Usb},
        {"display",
         "display init|clear|on|off | display write [LINE1 [LINE2]]",
         "Drive the display. write puts up to 16 characters on each line, blank-\n"
         "padded; without texts it writes the console's two test lines. Both lines\n"
         "are sent even when the first is refused (the status is then a failure).",
         1,
         3,
         {},
         true,
         Display},
        {"io",
         "io direction|pullup|write VALUE | io read",
         "Set the I/O port's directions (1 = output), pull-ups or outputs to VALUE\n"
         "(16 bits; decimal, or hex after $ or 0x), or print the inputs' value\n"
         "(nothing when the answer does not come whole within its wait: a failure).",
         1,
         2,
         {},
         true,
         Io},
        {"ports",
         "ports",
         "List this machine's serial ports (by-id names first, with the device\n"
         "each points at); any of the names will do for --port.",
         0,
         0,
         {},
         false,
         Ports},
        {"run",
         "run SCRIPT [--keep-going] [--junit FILE]",
         "Run a script of commands, one a line (# starts a comment; - reads stdin).\n"
         "The script is a regular file or a pipe (up to 16 MiB, lines up to 64 KiB),\n"
         "read and checked whole before anything is sent.\n"
         "Prints one result line with its time per command; stops at the first\n"
         "failure unless --keep-going; exits with the first failure's status.\n"
         "--junit FILE writes a JUnit XML report. With --port given more than once\n"
         "the script runs on every port at the same time, one process per port;\n"
         "lines are prefixed with the port and the status is the worst of them.",
         1,
         1,
         {"--keep-going", "--junit=FILE"},
         false,
         RunPlaceholder},
    };
    return table;
}

const Command* FindCommand(std::string_view name) {
    for (const Command& command : Commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

bool ParseInvocation(const Command& command, const std::vector<std::string>& tokens,
                     Invocation& invocation, std::string& error) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (!token.starts_with("--")) {
            invocation.args.push_back(token);
            continue;
        }
        const std::size_t equals = token.find('=');
        const std::string name = token.substr(0, equals);
        const auto known =
            std::find_if(command.options.begin(), command.options.end(),
                         [&](std::string_view o) { return o.substr(0, o.find('=')) == name; });
        if (known == command.options.end()) {
            error = std::string(command.name) + ": unknown option " + name;
            return false;
        }
        if (known->find('=') == std::string_view::npos) {
            if (equals != std::string::npos) {
                error = std::string(command.name) + ": " + name + " takes no value";
                return false;
            }
            invocation.options[name] = "";
        } else if (equals != std::string::npos) {
            invocation.options[name] = token.substr(equals + 1);
        } else if (i + 1 < tokens.size()) {
            invocation.options[name] = tokens[++i];
        } else {
            error = std::string(command.name) + ": " + name + " needs a value";
            return false;
        }
    }
    if (invocation.args.size() < command.minArgs) {
        error = std::string(command.name) + ": missing argument; usage: tolvane " +
                std::string(command.usage);
        return false;
    }
    if (invocation.args.size() > command.maxArgs) {
        error = std::string(command.name) + ": too many arguments; usage: tolvane " +
                std::string(command.usage);
        return false;
    }
    return true;
}
