// Local files on Windows, through the C runtime's descriptors.
#include "LocalFilePlatform.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace localfile {

// `kept` stays at its defaults, which does no harm: CreateNew and Finish ignore what is kept on
// this platform.
bool Examine(const std::string& path, Facts& facts) {
    struct _stat64 info {};
    if (::_stat64(path.c_str(), &info) != 0) {
        return false;
    }
    facts.regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    facts.links = 1; // no hard links to keep here
    return true;
}

namespace {

// The one check and open for both kinds of name.
template <typename Stat, typename Open>
int OpenChecked(Stat statName, Open openName, std::uint64_t& size, bool& notRegular) {
    struct _stat64 info {};
    if (statName(info) != 0) {
        return -1;
    }
    if ((info.st_mode & _S_IFMT) != _S_IFREG) {
        // No call has failed here, so errno says nothing; this flag alone carries the reason to
        // the caller.
        notRegular = true;
        return -1;
    }
    const int fd = openName();
    if (fd < 0) {
        return -1;
    }
    if (::_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        // Saved because _close may overwrite the errno the caller is to report.
        const int error = errno;
        notRegular = (info.st_mode & _S_IFMT) != _S_IFREG;
        ::_close(fd);
        errno = error;
        return -1;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return fd;
}

} // namespace

int OpenRegular(const std::string& path, std::uint64_t& size, bool& notRegular) {
    // Without _O_BINARY the runtime would turn CR LF into LF and stop at a Ctrl-Z, and the bytes
    // read would not match `size`.
    return OpenChecked([&](struct _stat64& info) { return ::_stat64(path.c_str(), &info); },
                       [&] { return ::_open(path.c_str(), _O_RDONLY | _O_BINARY); }, size,
                       notRegular);
}

int OpenRegular(const std::filesystem::path& path, std::uint64_t& size, bool& notRegular) {
    // The wide calls keep names that the narrow code page cannot express.
    return OpenChecked([&](struct _stat64& info) { return ::_wstat64(path.c_str(), &info); },
                       [&] { return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY); }, size,
                       notRegular);
}

int OpenInPlace(const std::string& path) {
    return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool MayWrite(const std::string& path) {
    return ::_access(path.c_str(), 2) == 0;
}

int CreateNew(const std::string& path, bool) {
    // _O_EXCL makes a taken name fail with EEXIST, on which createTemporary tries another. Without
    // _S_IWRITE the finished file would be read-only.
    return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool Finish(int fd, const std::optional<LocalOutput::Kept>&) {
    // The close must come before commit's rename, as Windows refuses to rename a file the runtime
    // still has open.
    return ::_close(fd) == 0;
}

long ReadSome(int fd, std::uint8_t* data, std::size_t size) {
    return ::_read(fd, data, static_cast<unsigned>(size));
}

long WriteSome(int fd, const std::uint8_t* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(size));
}

int Close(int fd) {
    return ::_close(fd);
}

// In text mode each 0x0A written would go out as 0D 0A and spoil binary data, so open calls this
// before the first write.
void BinaryStdout() {
    ::_setmode(1, _O_BINARY);
}

} // namespace localfile
