/*
 * Turns the device's DIR answer into entries, the text shown for them and the size of one file.
 * ReadListing fetches the answer, has ListingIsGood judge it and cuts off the reply; DecodeEntries
 * then hands the remaining bytes to DecodeEntry, 32 at a time. ListedFileSize runs that whole path
 * itself and searches the result by packed name. No listing is kept between calls, so each
 * ReadListing asks the device again.
 */
#include "Listing.h"

#include "Serial.h"
#include "Serinterface.h"

#include <algorithm>

namespace {

// Low byte first: the bytes 34 12 (hex) give 0x1234. The caller must make sure that at + 1 lies
// within the span.
std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The last-write word unless it is unset (0x0000 or 0xFFFF), else the creation word.
std::uint16_t ShownWord(std::uint16_t lastWrite, std::uint16_t creation) {
    return (lastWrite == 0x0000 || lastWrite == 0xFFFF) ? creation : lastWrite;
}

EntryKind KindOf(std::uint8_t attributes) {
    switch (attributes) {
    case AttrLongName:
        return EntryKind::LongNamePart;
    case AttrVolumeLabel:
        return EntryKind::Label;
    case AttrDirectory:
        return EntryKind::Directory;
    default:
        return EntryKind::File;
    }
}

// The bytes without zeros, trailing blanks cut.
std::string Trimmed(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (byte != 0) {
            text.push_back(static_cast<char>(byte));
        }
    }
    // For a text of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so all of it is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

} // namespace

DirEntry DecodeEntry(std::span<const std::uint8_t, DirEntrySize> raw) {
    DirEntry entry;
    entry.attributes = raw[11];
    entry.kind = KindOf(entry.attributes);
    std::copy_n(raw.begin(), entry.name.size(), entry.name.begin());
    entry.date = ShownWord(Word(raw, 24), Word(raw, 16));
    entry.time = ShownWord(Word(raw, 22), Word(raw, 14));
    if (entry.kind != EntryKind::Label) {
        // The low word stands first: words 0x0001 and 0x0002 give 0x00020001, or 131073 bytes.
        entry.size = static_cast<std::uint32_t>(Word(raw, 28)) |
                     (static_cast<std::uint32_t>(Word(raw, 30)) << 16);
    }
    return entry;
}

std::vector<DirEntry> DecodeEntries(std::span<const std::uint8_t> data) {
    std::vector<DirEntry> entries;
    entries.reserve(data.size() / DirEntrySize);
    // Adding to `at`, not subtracting from the size, keeps data shorter than one entry from
    // wrapping. 70 bytes give the entries at 0 and 32; at 64 the sum is 96 and the loop ends.
    for (std::size_t at = 0; at + DirEntrySize <= data.size(); at += DirEntrySize) {
        entries.push_back(DecodeEntry(data.subspan(at).first<DirEntrySize>()));
    }
    return entries;
}

std::string EntryName(const DirEntry& entry) {
    const std::span<const std::uint8_t> name(entry.name);
    if (entry.kind == EntryKind::Label) {
        return Trimmed(name);
    }
    std::string text = Trimmed(name.first(8));
    const std::string extension = Trimmed(name.subspan(8));
    if (!extension.empty()) {
        text += '.' + extension;
    }
    return text;
}

std::string_view EntryKindWord(EntryKind kind) {
    switch (kind) {
    case EntryKind::LongNamePart:
        return "part";
    case EntryKind::Label:
        return "label";
    case EntryKind::Directory:
        return "dir";
    case EntryKind::File:
        break;
    }
    return "file";
}

bool ListingIsGood(std::span<const std::uint8_t> received) {
    // The length is tested first because the unsigned subtraction would wrap on a shorter answer.
    // Two entries make 67 bytes (67 - 3 = 64); 66 bytes fail. A good reply alone is an empty
    // listing.
    return received.size() >= ReplySize && (received.size() - ReplySize) % DirEntrySize == 0 &&
           ReplyIsGood(received.last<ReplySize>());
}

Failure ReadListing(std::vector<std::uint8_t>& entries) {
    // A good listing is also a whole answer (LastAnswerWhole): whole entries
    // and a reply whose check matches.
    entries.assign(MaxDirAnswer, 0);
    const std::uint16_t received = CmdReadDir(entries);
    // Purged before the answer is judged, so that the failure path leaves the input purged too.
    SerialPurgeInput();
    if (!ListingIsGood(std::span(entries).first(received))) {
        entries.clear();
        return {FailureKind::Device, std::string("DIR: ") + CommandError + " (" +
                                         std::to_string(received) +
                                         " bytes, not whole entries and a good reply)"};
    }
    entries.resize(received - ReplySize);
    return {};
}

Failure ListedFileSize(const std::string& name, std::uint64_t& size) {
    std::vector<std::uint8_t> data;
    if (Failure failure = ReadListing(data)) {
        return failure;
    }
    const PackedName wanted = PackName(name);
    for (const DirEntry& entry : DecodeEntries(data)) {
        // Bits are tested here, not EntryKind: 0x30 is a File to KindOf but must be refused below
        // as a directory.
        if (entry.attributes == AttrLongName || (entry.attributes & AttrVolumeLabel) != 0 ||
            entry.name[0] == EntryFree || entry.name[0] == EntryDeleted ||
            PackName(std::string_view(reinterpret_cast<const char*>(entry.name.data()),
                                      entry.name.size())) != wanted) {
            continue; // a long name's part, the label, a free or deleted entry, another name
        }
        if ((entry.attributes & AttrDirectory) != 0) {
            return {FailureKind::Device, name + " is a directory, not a file"};
        }
        size = entry.size;
        return {};
    }
    return {FailureKind::Device, "DIR: no file " + name + " in the device's listing"};
}
