// Local files as the transfers use them: a PC file read as raw bytes (a
// regular file only), and the local end of a download, which appears under
// its name only once complete.
#pragma once

#include "Failure.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// The text of an errno value.
std::string ErrnoText(int error);

// A local file read as raw bytes. Only a regular file will do: a FIFO would
// block until a writer comes, /dev/zero never ends, and opening a serial
// port raises its modem lines, so anything else is refused without being
// opened (and looked at again once open, in case the name was pointed
// elsewhere in between).
class LocalInput {
  public:
    LocalInput() = default;
    LocalInput(const LocalInput&) = delete;
    LocalInput& operator=(const LocalInput&) = delete;
    ~LocalInput();

    // `path` in the system's narrow encoding, as a command line gives it.
    // A LocalFile failure ("cannot read PATH: ...") when it cannot be read.
    Failure open(const std::string& path);
    // The same for a path a file dialog gives (wide on Windows), `shown` in
    // messages.
    Failure open(const std::filesystem::path& path, const std::string& shown);

    // Up to buffer.size() bytes; 0 at the end, -1 on an error (errno set).
    long read(std::span<std::uint8_t> buffer);
    std::uint64_t size() const { return size_; }
    // The name for messages.
    const std::string& name() const { return shown_; }
    void close();

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string shown_;
};

// The local end of a download: stdout, or a file that appears under its name
// only once complete. The data goes into a temporary file in the target's
// folder (created anew, exclusively and without following a link, so that
// nothing planted under that name is followed or reused), which is renamed
// over the target at the end. A target that exists keeps its permission
// bits and, where this process may set them, its owner and group; one this
// process could not write itself is refused, and so is one with other hard
// links unless `force` (they would keep the old content). A target that is
// not a plain file (a FIFO, a terminal, /dev/stdout) is written in place.
class LocalOutput {
  public:
    LocalOutput() = default;
    LocalOutput(const LocalOutput&) = delete;
    LocalOutput& operator=(const LocalOutput&) = delete;
    ~LocalOutput() { discard(); }

    // An empty path is stdout. A LocalFile failure when it cannot be written.
    Failure open(const std::string& path, bool force);
    // False with errno set when not all of `data` could be written.
    bool write(std::span<const std::uint8_t> data);
    const std::string& name() const { return shown_; }
    bool toStdout() const { return fd_ == 1 && !ownsFd_; }
    // Puts the file in place; a LocalFile failure when it could not be, the
    // target then left as it was.
    Failure commit();
    // Removes what was written (a file written in place stays).
    void discard();

    // What is kept of a file being replaced.
    struct Kept {
        unsigned mode = 0;
        long owner = -1;
        long group = -1;
    };

  private:
    Failure createTemporary();

    int fd_ = -1;
    bool ownsFd_ = false;
    std::string shown_;            // the name for messages
    std::string target_;           // the file to appear, when written under a temporary name
    std::string temporary_;        // "" when none
    std::optional<Kept> existing_; // the file being replaced
};
