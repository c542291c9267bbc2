// Trees of files on both sides, for the commands that move several files at
// once: the 8.3 name a local name takes on the card, a local folder's tree,
// a card directory's entries and its tree, a card directory made or an
// entry removed, and the comparison of a local modification time with a
// card file's stamp.
#pragma once

#include "Failure.h"
#include "Listing.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The card name for the local name `local` (one part, no folder): the name
// upper-cased when it is an 8.3 name (IsShortName) of characters a FAT
// directory entry may hold (printable ASCII other than " * + , / : ; < = >
// ? [ \ ] |), else false.
bool CardNameFor(std::string_view local, std::string& card);
// The same for a directory: 1 to 8 such characters and no full stop.
bool CardDirNameFor(std::string_view local, std::string& card);

// One file or directory of a tree, its path below the tree's top.
struct TreeItem {
    std::vector<std::string> path; // the names from the top down; the last is its own
    bool directory = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;   // seconds since 1970 (a card file's stamp read as local time)
    std::filesystem::path local; // where it is on this machine (local trees only)
};

// The card directory `dirs` (below the current one; empty for it): its
// files and directories in listing order, the label, long names' parts,
// "." and ".." left out. The device is brought back where it was.
Failure ListCardDir(const std::vector<std::string>& dirs, std::vector<DirEntry>& entries,
                    const StopCheck& stop = {});
// Every file and directory below the card directory `dirs`, each directory
// before what it holds. Listed names stand as the device gives them.
Failure WalkCardTree(const std::vector<std::string>& dirs, std::vector<TreeItem>& items,
                     const StopCheck& stop = {});
// The regular files and folders below the local folder `top`, each folder
// before what it holds, in name order. A link is followed to a regular file;
// a link to a folder, or anything else (a FIFO, a device), is a Usage
// failure naming it, and so is a folder that cannot be read (LocalFile).
Failure WalkLocalTree(const std::filesystem::path& top, std::vector<TreeItem>& items);

// CREATE DIR `name` inside the card directory `dirs`, and back.
Failure MakeCardDir(const std::vector<std::string>& dirs, const std::string& name,
                    const StopCheck& stop = {});
// REMOVE `name` (a file or an empty directory) inside `dirs`, and back.
Failure RemoveCardEntry(const std::vector<std::string>& dirs, const std::string& name,
                        const StopCheck& stop = {});

// A card stamp's date and time words as seconds since 1970, read as local
// time (FAT keeps no zone); 0 for a stamp that is no date.
std::int64_t StampSeconds(std::uint16_t date, std::uint16_t time);
// A local file's modification time in seconds since 1970; false when it
// cannot be read.
bool ModifiedSeconds(const std::filesystem::path& path, std::int64_t& seconds);
// Whether a local modification time and a card stamp are the same moment
// as FAT keeps it: within 2 seconds (the stamp counts seconds in steps of
// two, rounded either way by whoever wrote it).
bool SameStamp(std::int64_t localSeconds, std::int64_t cardSeconds);
