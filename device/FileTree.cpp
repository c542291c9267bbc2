/*
 * Reads card directories and local folders into the same flat list of TreeItem, and makes or
 * removes single card entries. Each card operation runs its command as a body inside InCardDir,
 * which enters the directories first and goes back out after, so the next one can again start from
 * the same current directory. The walks recurse and share their path vectors, pushing a name
 * before a descent and popping it after. Times from both sides become seconds since 1970, which
 * SameStamp compares.
 */
#include "FileTree.h"

#include "Arguments.h"
#include "CardPath.h"
#include "Serial.h"
#include "Serinterface.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// What a FAT short name may hold besides letters and digits.
bool FatNameCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses blanks, control characters, DEL and every byte from 0x80 up, so a UTF-8 name with an
    // accented letter does not pass.
    if (byte <= 0x20 || byte >= 0x7F) {
        return false;
    }
    return std::string_view("\"*+,/:;<=>?[\\]|").find(c) == std::string_view::npos;
}

// The full stop is let through because its place and number are checked by IsShortName.
bool FatCharacters(std::string_view name) {
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c == '.' || FatNameCharacter(c); });
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

bool IsDotEntry(const std::string& name) {
    return name == "." || name == "..";
}

// `dirs` leads from the device's current directory, `below` from the top of the tree: in a walk of
// SUB that has reached SUB/DEEPER they hold SUB, DEEPER and DEEPER alone. Both are back as they
// were on return.
Failure WalkCardDir(std::vector<std::string>& dirs, std::vector<std::string>& below,
                    std::vector<TreeItem>& items, const StopCheck& stop) {
    std::vector<DirEntry> entries;
    // The whole listing is read and the device is back at its start before any descent, so each
    // level is entered by its full path from there.
    if (Failure failure = ListCardDir(dirs, entries, stop)) {
        return failure;
    }
    for (const DirEntry& entry : entries) {
        TreeItem item;
        item.path = below;
        item.path.push_back(EntryName(entry));
        item.directory = (entry.attributes & AttrDirectory) != 0;
        item.size = entry.size;
        item.modified = StampSeconds(entry.date, entry.time);
        items.push_back(item);
        if (item.directory) {
            dirs.push_back(item.path.back());
            below.push_back(item.path.back());
            Failure failure = WalkCardDir(dirs, below, items, stop);
            // Popped before the failure is looked at, so the shared paths are restored on either
            // way out.
            dirs.pop_back();
            below.pop_back();
            if (failure) {
                return failure;
            }
        }
    }
    return {};
}

Failure WalkLocalDir(const fs::path& folder, std::vector<std::string>& below,
                     std::vector<TreeItem>& items) {
    std::error_code error;
    std::vector<fs::path> names;
    // With an error code nothing is thrown here: a failed open or increment gives the end
    // iterator. The check after the loop keeps a half-read folder from passing as a complete one.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path());
    }
    if (error) {
        return {FailureKind::LocalFile,
                "cannot read the folder " + folder.string() + ": " + error.message()};
    }
    // The iterator promises no order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    for (const fs::path& path : names) {
        TreeItem item;
        item.local = path;
        item.path = below;
        item.path.push_back(path.filename().string());
        // status follows a link and symlink_status does not. A link to a folder therefore fails
        // both branches below and ends the walk, which also rules out endless loops; so does a
        // link whose target is missing.
        const fs::file_status status = fs::status(path, error);
        const bool link = fs::is_symlink(fs::symlink_status(path, error));
        if (fs::is_directory(status) && !link) {
            item.directory = true;
        } else if (fs::is_regular_file(status)) {
            item.size = fs::file_size(path, error);
            if (error || !ModifiedSeconds(path, item.modified)) {
                return {FailureKind::LocalFile,
                        "cannot read " + path.string() + ": " + error.message()};
            }
        } else {
            return {FailureKind::Usage,
                    path.string() + " is neither a regular file nor a folder (a link to a folder "
                                    "is not followed)"};
        }
        // Added before the descent, so a folder stands in the list ahead of what it holds.
        items.push_back(item);
        if (item.directory) {
            below.push_back(item.path.back());
            Failure failure = WalkLocalDir(path, below, items);
            below.pop_back();
            if (failure) {
                return failure;
            }
        }
    }
    return {};
}

// The step in the card directory `dirs`: "CREATE DIR SUB/NEW".
std::string InDir(const std::vector<std::string>& dirs, const std::string& name) {
    return dirs.empty() ? name : JoinedNames(dirs, dirs.size()) + "/" + name;
}

} // namespace

// "notes.txt" gives "NOTES.TXT", while "a+b.txt" is refused for its plus sign. `card` is left
// untouched on false.
bool CardNameFor(std::string_view local, std::string& card) {
    if (!IsShortName(local) || !FatCharacters(local)) {
        return false;
    }
    card = Upper(local);
    return true;
}

bool CardDirNameFor(std::string_view local, std::string& card) {
    return local.find('.') == std::string_view::npos && CardNameFor(local, card);
}

Failure ListCardDir(const std::vector<std::string>& dirs, std::vector<DirEntry>& entries,
                    const StopCheck& stop) {
    entries.clear();
    return InCardDir(
        CardPath{dirs, ""},
        [&]() -> Failure {
            std::vector<std::uint8_t> data;
            if (Failure failure = ReadListing(data)) {
                return failure;
            }
            for (const DirEntry& entry : DecodeEntries(data)) {
                // Free and deleted slots are skipped as well. Keeping "." or ".." would send
                // WalkCardDir into the same or the upper directory again and again.
                if (entry.attributes == AttrLongName || (entry.attributes & AttrVolumeLabel) != 0 ||
                    entry.name[0] == EntryFree || entry.name[0] == EntryDeleted ||
                    IsDotEntry(EntryName(entry))) {
                    continue;
                }
                entries.push_back(entry);
            }
            return {};
        },
        stop);
}

Failure WalkCardTree(const std::vector<std::string>& dirs, std::vector<TreeItem>& items,
                     const StopCheck& stop) {
    items.clear();
    // A copy, since the walk pushes and pops names on it.
    std::vector<std::string> walk = dirs;
    std::vector<std::string> below;
    return WalkCardDir(walk, below, items, stop);
}

Failure WalkLocalTree(const fs::path& top, std::vector<TreeItem>& items) {
    items.clear();
    std::vector<std::string> below;
    return WalkLocalDir(top, below, items);
}

Failure MakeCardDir(const std::vector<std::string>& dirs, const std::string& name,
                    const StopCheck& stop) {
    return InCardDir(
        CardPath{dirs, name},
        [&] {
            const DateTimeStamp stamp = StampNow();
            SerialPurgeInput();
            // The outcome is taken inside the body, before the CHANGE DIR .. of the way back
            // becomes the last exchange.
            return ReplyOutcome(CmdCreateDir(NameArgument(name), stamp),
                                "CREATE DIR " + InDir(dirs, name));
        },
        stop);
}

Failure RemoveCardEntry(const std::vector<std::string>& dirs, const std::string& name,
                        const StopCheck& stop) {
    return InCardDir(
        CardPath{dirs, name},
        [&] {
            SerialPurgeInput();
            return ReplyOutcome(CmdRemove(NameArgument(name)), "REMOVE " + InDir(dirs, name));
        },
        stop);
}

// The date word holds years since 1980, month and day in 7, 4 and 5 bits, the time word hours,
// minutes and half seconds in 5, 6 and 5. So 0x58CF and 0x6BD5 read as 15 June 2024, 13:30:42.
std::int64_t StampSeconds(std::uint16_t date, std::uint16_t time) {
    std::tm local{};
    local.tm_year = 80 + (date >> 9);
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_mday = date & 0x1F;
    local.tm_hour = (time >> 11) & 0x1F;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    // Lets mktime work out whether daylight saving time held on that date.
    local.tm_isdst = -1;
    // mktime would turn a month or day of 0 into a real date: an all-zero date word would become
    // 30 November 1979.
    if (local.tm_mon < 0 || local.tm_mday == 0) {
        return 0;
    }
    const std::time_t seconds = std::mktime(&local);
    return seconds == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(seconds);
}

bool ModifiedSeconds(const fs::path& path, std::int64_t& seconds) {
    std::error_code error;
    const fs::file_time_type modified = fs::last_write_time(path, error);
    if (error) {
        return false;
    }
    // The file clock's epoch differs between platforms; the system clock counts from 1970.
    const auto system = std::chrono::file_clock::to_sys(modified);
    seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    return true;
}

bool SameStamp(std::int64_t localSeconds, std::int64_t cardSeconds) {
    // A file changed at second 43 may be stamped 42 or 44, and either is 1 away and matches; a
    // difference of 2 does not.
    return std::llabs(localSeconds - cardSeconds) < 2;
}
