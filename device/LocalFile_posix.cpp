// Local files on POSIX.
#include "LocalFilePlatform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace localfile {

bool Examine(const std::string& path, Facts& facts) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    facts.regular = S_ISREG(info.st_mode);
    facts.links = static_cast<unsigned long>(info.st_nlink);
    facts.kept = {static_cast<unsigned>(info.st_mode & 0777), static_cast<long>(info.st_uid),
                  static_cast<long>(info.st_gid)};
    return true;
}

int OpenRegular(const std::filesystem::path& path, std::uint64_t& size, bool& notRegular) {
    return OpenRegular(path.native(), size, notRegular);
}

int OpenRegular(const std::string& path, std::uint64_t& size, bool& notRegular) {
    // Looked at before it is opened, so that no device is opened at all, and
    // again once open, in case the name was pointed elsewhere in between.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        notRegular = true;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        notRegular = S_ISREG(info.st_mode) == 0;
        ::close(fd);
        errno = error;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = static_cast<std::uint64_t>(info.st_size);
    return fd;
}

int OpenInPlace(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
}

bool MayWrite(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

int CreateNew(const std::string& path, bool replacing) {
    // A replacement starts private and takes the old file's bits at the end;
    // a new file has the usual 0666 less the umask.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  replacing ? 0600 : 0666);
}

bool Finish(int fd, const std::optional<LocalOutput::Kept>& kept) {
    bool done = true;
    if (kept) {
        mode_t mode = kept->mode;
        struct stat now {};
        if (::fstat(fd, &now) == 0 &&
            (static_cast<long>(now.st_uid) != kept->owner ||
             static_cast<long>(now.st_gid) != kept->group) &&
            ::fchown(fd, static_cast<uid_t>(kept->owner), static_cast<gid_t>(kept->group)) != 0) {
            // Someone else's file replaced by ours: its group's and the
            // others' rights would be given to another group.
            mode &= 0700;
        }
        done = ::fchmod(fd, mode) == 0;
    }
    done = done && ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!done) {
        errno = error;
    }
    return done && closed;
}

long ReadSome(int fd, std::uint8_t* data, std::size_t size) {
    return static_cast<long>(::read(fd, data, size));
}

long WriteSome(int fd, const std::uint8_t* data, std::size_t size) {
    return static_cast<long>(::write(fd, data, size));
}

int Close(int fd) {
    return ::close(fd);
}

void BinaryStdout() {}

} // namespace localfile
