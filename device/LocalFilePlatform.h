// The system calls under LocalInput and LocalOutput, one source per platform
// (LocalFile_posix.cpp, LocalFile_win32.cpp). Descriptors are the C
// runtime's on both. Each returns -1 or false with errno set on failure.
#pragma once

#include "LocalFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace localfile {

// What a name stands for, its links followed.
struct Facts {
    bool regular = false;
    unsigned long links = 1;
    LocalOutput::Kept kept;
};
// False with errno set when it cannot be looked at (ENOENT: it does not exist).
bool Examine(const std::string& path, Facts& facts);

// Opens a regular file for reading; -1 with errno set, or with `notRegular`
// set (nothing opened) for anything but a regular file.
// `path` in the system's narrow encoding, or as a path (wide on Windows).
int OpenRegular(const std::string& path, std::uint64_t& size, bool& notRegular);
int OpenRegular(const std::filesystem::path& path, std::uint64_t& size, bool& notRegular);
// Opens (creating or truncating) a file that is not a plain file, in place.
int OpenInPlace(const std::string& path);
// Whether this process could write the file itself (root can write a
// read-only file; a user cannot).
bool MayWrite(const std::string& path);
// Creates `path` anew, exclusively and without following a link: private
// when it replaces a file (it takes that file's bits at the end).
int CreateNew(const std::string& path, bool replacing);
// Gives the file the kept owner, group and bits, puts its data on the disk
// and closes it.
bool Finish(int fd, const std::optional<LocalOutput::Kept>& kept);

long ReadSome(int fd, std::uint8_t* data, std::size_t size);
long WriteSome(int fd, const std::uint8_t* data, std::size_t size);
int Close(int fd);
// Standard output as raw bytes.
void BinaryStdout();

} // namespace localfile
