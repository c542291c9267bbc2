/*
 * Reads local files in full blocks and writes downloads so that a plain file is replaced only when
 * its new content is complete. LocalOutput::open picks one of three ways: stdout, writing in
 * place, or a temporary file beside the target. The later calls tell them apart by state alone:
 * ownsFd_ is false for stdout, and temporary_ is empty for a file written in place. After the
 * writes, commit must be called to rename the temporary file; otherwise the destructor's discard
 * removes it.
 */
#include "LocalFile.h"

#include "LocalFilePlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace fs = std::filesystem;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

LocalInput::~LocalInput() {
    close();
}

namespace {

// Must run straight after OpenRegular, while errno still holds its error. `notRegular` goes first
// because that refusal need not set errno.
Failure Opened(int fd, bool notRegular, const std::string& shown) {
    if (fd < 0) {
        return {FailureKind::LocalFile, "cannot read " + shown + ": " +
                                            (notRegular ? "not a regular file" : ErrnoText(errno))};
    }
    return {};
}

Failure CannotWrite(const std::string& shown, const std::string& why, bool leftAsItWas = false) {
    return {FailureKind::LocalFile,
            "cannot write " + shown + ": " + why + (leftAsItWas ? "; it is left as it was" : "")};
}

} // namespace

Failure LocalInput::open(const std::string& path) {
    close();
    shown_ = path;
    bool notRegular = false;
    fd_ = localfile::OpenRegular(path, size_, notRegular);
    return Opened(fd_, notRegular, shown_);
}

Failure LocalInput::open(const fs::path& path, const std::string& shown) {
    close();
    shown_ = shown;
    bool notRegular = false;
    fd_ = localfile::OpenRegular(path, size_, notRegular);
    return Opened(fd_, notRegular, shown_);
}

// Gathers short reads until the buffer is full, so a smaller count means the end was reached: 1000
// bytes left and a buffer of 4096 give 1000, then 0. An error after some bytes still gives -1.
long LocalInput::read(std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const long n = localfile::ReadSome(fd_, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

void LocalInput::close() {
    if (fd_ >= 0) {
        localfile::Close(fd_);
        fd_ = -1;
    }
}

Failure LocalOutput::open(const std::string& path, bool force) {
    if (path.empty()) {
        shown_ = "stdout";
        fd_ = 1;
        localfile::BinaryStdout();
        return {};
    }
    shown_ = path;
    localfile::Facts facts;
    if (!localfile::Examine(path, facts)) {
        if (errno != ENOENT) {
            return CannotWrite(path, ErrnoText(errno));
        }
        target_ = path; // a new file (or a dangling link, replaced)
        return createTemporary();
    }
    if (!facts.regular) {
        fd_ = localfile::OpenInPlace(path);
        // Owned but without a temporary name: commit then only closes it, and discard leaves the
        // file there.
        ownsFd_ = fd_ >= 0;
        if (fd_ < 0) {
            return CannotWrite(path, ErrnoText(errno));
        }
        return {};
    }
    // A rename asks for rights on the folder, not on the file, so a read-only target would be
    // replaced without this test.
    if (!localfile::MayWrite(path)) {
        return CannotWrite(path, ErrnoText(errno), true);
    }
    if (facts.links > 1 && !force) {
        return {FailureKind::LocalFile,
                path + " has " + std::to_string(facts.links - 1) +
                    " other hard link(s), which would keep the old content when it is "
                    "replaced; it is left as it was (--force replaces it all the same)"};
    }
    // Having a value here makes createTemporary ask for a private file and gives Finish the rights
    // to restore.
    existing_ = facts.kept;
    // Through a symbolic link the file it names is replaced; the link stays.
    std::error_code failure;
    // The temporary file goes into the folder of this resolved path, since a rename cannot cross
    // file systems.
    target_ = fs::canonical(path, failure).string();
    if (failure) {
        return CannotWrite(path, failure.message());
    }
    return createTemporary();
}

bool LocalOutput::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const long n = localfile::WriteSome(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue; // a stop is looked at between blocks
        }
        // Zero counts as failure too, or the loop would never end.
        if (n <= 0) {
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

Failure LocalOutput::commit() {
    if (!ownsFd_) {
        return {}; // stdout: written as it came
    }
    if (temporary_.empty()) {
        const bool closed = localfile::Close(fd_) == 0;
        fd_ = -1;
        ownsFd_ = false;
        if (!closed) {
            return CannotWrite(shown_, ErrnoText(errno));
        }
        return {};
    }
    const bool finished = localfile::Finish(fd_, existing_);
    // Finish closes the descriptor even when it fails. It is forgotten before discard can run,
    // which would otherwise close that number a second time.
    fd_ = -1;
    ownsFd_ = false;
    if (!finished) {
        // The message is built before discard, whose calls may change errno.
        Failure failed = CannotWrite(shown_, ErrnoText(errno), true);
        discard();
        return failed;
    }
    std::error_code failure;
    fs::rename(temporary_, target_, failure);
    if (failure) {
        discard();
        return CannotWrite(shown_, failure.message(), true);
    }
    // The name is no longer ours, so a later discard must find nothing to remove.
    temporary_.clear();
    return {};
}

void LocalOutput::discard() {
    if (ownsFd_) {
        localfile::Close(fd_);
    }
    fd_ = -1;
    ownsFd_ = false;
    // Removed only after the close above, because Windows does not delete a file the C runtime
    // holds open.
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

// A fresh file under a name of its own in the target's folder. The name is
// short whatever the target's (which may take all of NAME_MAX).
Failure LocalOutput::createTemporary() {
    // Empty for a bare name such as "out.bin", which puts the temporary file in the current
    // directory.
    const fs::path folder = fs::path(target_).parent_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".tolvane-%08x.part", static_cast<unsigned>(random()));
        const std::string candidate = (folder / name).string();
        fd_ = localfile::CreateNew(candidate, existing_.has_value());
        if (fd_ >= 0) {
            ownsFd_ = true;
            temporary_ = candidate;
            return {};
        }
        // Only a name already taken is worth another try; other errors would come back with each
        // new name.
        if (errno != EEXIST) {
            break;
        }
    }
    return CannotWrite(shown_, ErrnoText(errno));
}
