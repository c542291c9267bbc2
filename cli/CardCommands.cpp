// The card's commands: mount, unmount, status, format, and the directories
// and entries (ls, cd, mkdir, rm, mv), each sending what the window sends
// for the same operation.
#include "CommandSupport.h"

#include "Arguments.h"
#include "Constants.h"
#include "Serial.h"
#include "TextPieces.h"

#include <cstdio>

Failure Mount(Context& ctx, const Invocation&) {
    return ctx.check ? Failure{} : ReplyOutcome(CmdMount(), "MOUNT");
}

Failure Unmount(Context& ctx, const Invocation&) {
    return ctx.check ? Failure{} : ReplyOutcome(CmdUnmount(), "UNMOUNT");
}

Failure Status(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return {};
    }
    std::uint8_t status = 0;
    if (Failure failure = DataOutcome(CmdCardStatus(status), "CARD STATUS")) {
        return failure;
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
    return {};
}

Failure Format(Context& ctx, const Invocation& inv) {
    const std::string& label = inv.args[0];
    if (label.size() > 8 || label.find('.') != label.npos) {
        return UsageError("format: a label has at most 8 characters and no full stop");
    }
    if (!inv.options.contains("--yes")) {
        return UsageError("format erases the whole card; add --yes to go ahead");
    }
    return ctx.check ? Failure{} : ReplyOutcome(CmdFormat(label), "FORMAT");
}

namespace {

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

// "1 level", "2 levels".
std::string Levels(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " level" : " levels");
}

} // namespace

Failure List(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return {};
    }
    std::vector<std::uint8_t> answer(MaxDirAnswer);
    const std::uint16_t received = CmdReadDir(answer);
    SerialPurgeInput();
    const std::span<const std::uint8_t> got(answer.data(), received);
    if (received < ReplySize || (received - ReplySize) % DirEntrySize != 0 ||
        !ReplyIsGood(got.last<ReplySize>())) {
        return DeviceError(std::string("DIR: ") + CommandError + " (" + std::to_string(received) +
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
    return {};
}

// cd goes up with CHANGE DIR .. as often as the path climbs, then down
// through its names, and stays there. A failure on the way down goes back up
// to where the names began; what the ups did cannot be undone, and the
// message says so.
Failure ChangeDir(Context& ctx, const Invocation& inv) {
    ResolvedPath path;
    if (Failure failure = ResolvePath(inv.args[0], path)) {
        return failure;
    }
    if (ctx.check) {
        return {};
    }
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
    std::size_t entered = 0;
    Failure failure = EnterDirs(path.names, entered, false);
    if (failure && path.ups > 0) {
        failure.add("cd had gone up " + Levels(path.ups) + " before, which stays so");
    }
    return failure;
}

Failure MakeDir(Context& ctx, const Invocation& inv) {
    CardPath path;
    if (Failure failure = EntryPath(inv.args[0], path)) {
        return failure;
    }
    if (path.name.size() > 8 || !IsShortName(path.name) || path.name.find('.') != path.name.npos) {
        return UsageError("mkdir: a directory name has 1 to 8 characters, no full stop");
    }
    if (ctx.check) {
        return {};
    }
    return InCardDir(path, [&] {
        const DateTimeStamp stamp = StampNow();
        SerialPurgeInput();
        return ReplyOutcome(CmdCreateDir(NameArgument(path.name), stamp),
                            "CREATE DIR " + path.name);
    });
}

Failure Remove(Context& ctx, const Invocation& inv) {
    CardPath path;
    if (Failure failure = EntryPath(inv.args[0], path)) {
        return failure;
    }
    if (ctx.check) {
        return {};
    }
    return InCardDir(path, [&] {
        SerialPurgeInput();
        return ReplyOutcome(CmdRemove(NameArgument(path.name)), "REMOVE " + path.name);
    });
}

Failure Rename(Context& ctx, const Invocation& inv) {
    CardPath path;
    if (Failure failure = EntryPath(inv.args[0], path)) {
        return failure;
    }
    const std::string& newName = inv.args[1];
    if (!IsShortName(newName)) {
        return UsageError("mv: the new name \"" + newName +
                          "\" is not an 8.3 name (it stays in the old name's directory)");
    }
    if (ctx.check) {
        return {};
    }
    return InCardDir(path, [&] {
        const DateTimeStamp stamp = StampNow();
        SerialPurgeInput();
        return ReplyOutcome(CmdRename(NameArgument(path.name), NameArgument(newName), stamp),
                            "RENAME " + path.name);
    });
}
