// The card's commands: mount, unmount, status, format, and the directories
// and entries (ls, cd, mkdir, rm, mv), each sending what the window sends
// for the same operation.
#include "CommandSupport.h"
#include "Expect.h"

#include "Arguments.h"
#include "CardPath.h"
#include "Constants.h"
#include "Listing.h"
#include "Serial.h"
#include "Serinterface.h"
#include "TextPieces.h"

#include <cstdio>

// Turns each card command's parsed arguments into exchanges with the device and returns a Failure,
// which is empty on success. The arguments are judged first; with ctx.check set a handler stops
// there and sends nothing. Status and List read data, write it as text, JSON and measured values,
// and only then compare it with --expect, so a failed expectation still shows what was found.
// MakeDir, Remove and Rename split their path with EntryPath and do the one step that matters in a
// callback given to InCardDir. A refused removal is looked into further before it is returned.
Failure Mount(Context& ctx, const Invocation&) {
    return ctx.check ? Failure{} : ReplyOutcome(CmdMount(), "MOUNT");
}

Failure Unmount(Context& ctx, const Invocation&) {
    return ctx.check ? Failure{} : ReplyOutcome(CmdUnmount(), "UNMOUNT");
}

Failure Status(Context& ctx, const Invocation& inv) {
    if (ctx.check) {
        return CheckStatusExpectation(inv);
    }
    std::uint8_t status = 0;
    // Returning here keeps the initial 0 from being printed as a card that is absent and not
    // mounted.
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
    // Measured before ExpectStatus decides, so the values are recorded even when the expectation
    // fails.
    ctx.out.measure("inserted", (status & CardInserted) != 0 ? "true" : "false");
    ctx.out.measure("write_protected", (status & CardWriteProtected) != 0 ? "true" : "false");
    ctx.out.measure("mounted", (status & CardMounted) != 0 ? "true" : "false");
    return ExpectStatus(inv, status);
}

Failure Format(Context& ctx, const Invocation& inv) {
    const std::string& label = inv.args[0];
    // "BACKUP_01" has 9 characters and is refused, as is "A.B" for its full stop.
    if (label.size() > 8 || label.find('.') != label.npos) {
        return UsageError("format: a label has at most 8 characters and no full stop");
    }
    // Asked before ctx.check is looked at, so a check-only run already fails on a missing --yes.
    if (!inv.options.contains("--yes")) {
        return UsageError("format erases the whole card; add --yes to go ahead");
    }
    return ctx.check ? Failure{} : ReplyOutcome(CmdFormat(label), "FORMAT");
}

namespace {} // namespace

Failure List(Context& ctx, const Invocation& inv) {
    if (ctx.check) {
        return CheckListingExpectation(inv);
    }
    std::vector<std::string> names; // for --expect
    std::vector<std::uint8_t> data;
    // Nothing has been written to the JSON yet, so a failed listing leaves no half-open array
    // behind.
    if (Failure failure = ReadListing(data)) {
        if (LastAnswerWhole()) {
            // The whole answer was a reply that says no.
            return Failure(FailureKind::Device, std::string("DIR: ") + CommandError + " (refused)");
        }
        return ClassifiedByAnswer(std::move(failure));
    }
    ctx.out.json.beginArray();
    for (const DirEntry& entry : DecodeEntries(data)) {
        // Skipped before the name is stored, so long-name parts count neither for --expect nor in
        // the "entries" measure.
        if (entry.kind == EntryKind::LongNamePart) {
            continue;
        }
        const std::string name = Latin1ToUtf8(EntryName(entry)); // the device's names are Latin-1
        const std::string kind(EntryKindWord(entry.kind));
        names.push_back(name);
        if (entry.kind == EntryKind::Label) {
            ctx.out.line("label  " + name);
        } else {
            // Only the fixed columns go through the buffer; the name is appended as a string
            // afterwards, so its length cannot cut the line. A size of 512 comes out as seven
            // blanks and 512.
            char line[64];
            std::snprintf(line, sizeof line, "%-5s %10lu  %s %s  ", kind.c_str(),
                          static_cast<unsigned long>(entry.size), IsoDate(entry.date).c_str(),
                          IsoTime(entry.time).c_str());
            ctx.out.line(line + name);
        }
        ctx.out.json.beginObject()
            .key("name")
            .string(name)
            .key("kind")
            .string(kind)
            .key("size")
            .number(std::int64_t{entry.size})
            .key("date")
            .string(IsoDate(entry.date))
            .key("time")
            .string(IsoTime(entry.time))
            .key("attributes")
            .number(std::int64_t{entry.attributes})
            .endObject();
    }
    ctx.out.json.endArray();
    ctx.out.measure("entries", std::to_string(names.size()));
    return ExpectListed(inv, names);
}

// cd goes up with CHANGE DIR .. as often as the path climbs, then down
// through its names, and stays there (ChangeDirPath).
Failure ChangeDir(Context& ctx, const Invocation& inv) {
    ResolvedPath path;
    // Resolved before ctx.check is looked at, so a check-only run still reports a path that cannot
    // be used.
    if (Failure failure = ResolvePath(inv.args[0], path)) {
        return failure;
    }
    return ctx.check ? Failure{} : ChangeDirPath(path);
}

Failure MakeDir(Context& ctx, const Invocation& inv) {
    CardPath path;
    if (Failure failure = EntryPath(inv.args[0], path)) {
        return failure;
    }
    // Only the last part of the path is tested. The full stop needs its own test because an 8.3
    // name may have one: LOGS.OLD fits in 8 characters and is still refused.
    if (path.name.size() > 8 || !IsShortName(path.name) || path.name.find('.') != path.name.npos) {
        return UsageError("mkdir: a directory name has 1 to 8 characters, no full stop");
    }
    if (ctx.check) {
        return {};
    }
    return InCardDir(
        path,
        [&] {
            // Taken inside the callback, so the stamp is the time of the creation and not of the
            // walk to the directory.
            const DateTimeStamp stamp = StampNow();
            SerialPurgeInput();
            return ReplyOutcome(CmdCreateDir(NameArgument(path.name), stamp),
                                "CREATE DIR " + path.name);
        },
        StopOnSignal());
}

namespace {

// After a refused REMOVE of `name` in the current directory: when the listing
// shows a directory by that name, whether it is empty, from its own listing.
void ExplainRemoveRefusal(Failure& failure, const std::string& name) {
    // A destructor does this so that each of the early returns below settles the line too.
    struct Settled {
        // What the refusal is judged by stays the REMOVE's whole answer.
        ~Settled() { SettleUnsettledLine(); }
    } settled;
    std::uint64_t size = 0;
    // Called for its failure, not for the size: a directory is recognised by the ending of the
    // message, so rewording that message in ListedFileSize would silently end the explanation.
    const Failure listed = ListedFileSize(name, size);
    if (listed.kind != FailureKind::Device ||
        !listed.message.ends_with("is a directory, not a file")) {
        return; // a file, no such entry, or no listing: nothing known to add
    }
    std::size_t entered = 0;
    if (EnterDirs({name}, entered)) {
        return;
    }
    std::vector<std::uint8_t> data;
    // A failed read is kept until LeaveDirs has run; returning at once would leave the device
    // inside the directory.
    const Failure read = ReadListing(data);
    std::size_t entries = 0;
    for (const DirEntry& entry : DecodeEntries(data)) {
        const std::string entryName = EntryName(entry);
        // A listing of ".", "..", A.TXT and one long-name part counts as 1 entry.
        if (entry.kind != EntryKind::LongNamePart && entry.name[0] != EntryFree &&
            entry.name[0] != EntryDeleted && entryName != "." && entryName != "..") {
            ++entries;
        }
    }
    // `entered` tells how many levels there are to climb back. If that fails, its message is added
    // and the entry count is dropped.
    if (const Failure back = LeaveDirs({name}, entered, {})) {
        failure.add(back.message);
        return;
    }
    if (read) {
        return;
    }
    if (entries == 0) {
        failure.reason = "empty directory refused";
        failure.add(name + " is an empty directory");
        return;
    }
    failure.reason = "directory not empty";
    failure.add(name + " is a directory with " + std::to_string(entries) +
                (entries == 1 ? " entry" : " entries"));
    failure.hint = "remove what it holds first (tolvane cd " + name + " && tolvane ls)";
}

} // namespace

Failure Remove(Context& ctx, const Invocation& inv) {
    CardPath path;
    if (Failure failure = EntryPath(inv.args[0], path)) {
        return failure;
    }
    if (ctx.check) {
        return {};
    }
    return InCardDir(
        path,
        [&] {
            SerialPurgeInput();
            Failure failure =
                ReplyOutcome(CmdRemove(NameArgument(path.name)), "REMOVE " + path.name);
            // Only a refusal is explained; with other kinds of failure no further exchanges are
            // started. This runs inside the callback because the explanation looks up the bare
            // name in the current directory.
            if (failure.kind == FailureKind::Device) {
                ExplainRemoveRefusal(failure, path.name);
            }
            return failure;
        },
        StopOnSignal());
}

Failure Rename(Context& ctx, const Invocation& inv) {
    CardPath path;
    if (Failure failure = EntryPath(inv.args[0], path)) {
        return failure;
    }
    // mv has a minimum of two arguments in the command table, which is what makes args[1] valid
    // here.
    const std::string& newName = inv.args[1];
    if (!IsShortName(newName)) {
        return UsageError("mv: the new name \"" + newName +
                          "\" is not an 8.3 name (it stays in the old name's directory)");
    }
    if (ctx.check) {
        return {};
    }
    return InCardDir(
        path,
        [&] {
            const DateTimeStamp stamp = StampNow();
            SerialPurgeInput();
            return ReplyOutcome(CmdRename(NameArgument(path.name), NameArgument(newName), stamp),
                                "RENAME " + path.name);
        },
        StopOnSignal());
}
