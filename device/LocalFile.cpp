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

bool Opened(int fd, bool notRegular, const std::string& shown, std::string& error) {
    if (fd < 0) {
        error =
            "cannot read " + shown + ": " + (notRegular ? "not a regular file" : ErrnoText(errno));
        return false;
    }
    return true;
}

} // namespace

bool LocalInput::open(const std::string& path, std::string& error) {
    close();
    bool notRegular = false;
    fd_ = localfile::OpenRegular(path, size_, notRegular);
    return Opened(fd_, notRegular, path, error);
}

bool LocalInput::open(const fs::path& path, const std::string& shown, std::string& error) {
    close();
    bool notRegular = false;
    fd_ = localfile::OpenRegular(path, size_, notRegular);
    return Opened(fd_, notRegular, shown, error);
}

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

bool LocalOutput::open(const std::string& path, bool force, std::string& error) {
    if (path.empty()) {
        shown_ = "stdout";
        fd_ = 1;
        localfile::BinaryStdout();
        return true;
    }
    shown_ = path;
    localfile::Facts facts;
    if (!localfile::Examine(path, facts)) {
        if (errno != ENOENT) {
            error = "cannot write " + path + ": " + ErrnoText(errno);
            return false;
        }
        target_ = path; // a new file (or a dangling link, replaced)
        return createTemporary(error);
    }
    if (!facts.regular) {
        fd_ = localfile::OpenInPlace(path);
        ownsFd_ = fd_ >= 0;
        if (fd_ < 0) {
            error = "cannot write " + path + ": " + ErrnoText(errno);
            return false;
        }
        return true;
    }
    if (!localfile::MayWrite(path)) {
        error = "cannot write " + path + ": " + ErrnoText(errno) + "; it is left as it was";
        return false;
    }
    if (facts.links > 1 && !force) {
        error = path + " has " + std::to_string(facts.links - 1) +
                " other hard link(s), which would keep the old content when it is "
                "replaced; it is left as it was (--force replaces it all the same)";
        return false;
    }
    existing_ = facts.kept;
    // Through a symbolic link the file it names is replaced; the link stays.
    std::error_code failure;
    target_ = fs::canonical(path, failure).string();
    if (failure) {
        error = "cannot write " + path + ": " + failure.message();
        return false;
    }
    return createTemporary(error);
}

bool LocalOutput::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const long n = localfile::WriteSome(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue; // a stop is looked at between blocks
        }
        if (n <= 0) {
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool LocalOutput::commit(std::string& error) {
    if (!ownsFd_) {
        return true; // stdout: written as it came
    }
    if (temporary_.empty()) {
        const bool closed = localfile::Close(fd_) == 0;
        fd_ = -1;
        ownsFd_ = false;
        if (!closed) {
            error = "cannot write " + shown_ + ": " + ErrnoText(errno);
        }
        return closed;
    }
    const bool finished = localfile::Finish(fd_, existing_);
    fd_ = -1;
    ownsFd_ = false;
    if (!finished) {
        error = "cannot write " + shown_ + ": " + ErrnoText(errno) + "; it is left as it was";
        discard();
        return false;
    }
    std::error_code failure;
    fs::rename(temporary_, target_, failure);
    if (failure) {
        error = "cannot write " + shown_ + ": " + failure.message() + "; it is left as it was";
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void LocalOutput::discard() {
    if (ownsFd_) {
        localfile::Close(fd_);
    }
    fd_ = -1;
    ownsFd_ = false;
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

// A fresh file under a name of its own in the target's folder. The name is
// short whatever the target's (which may take all of NAME_MAX).
bool LocalOutput::createTemporary(std::string& error) {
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
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error = "cannot write " + shown_ + ": " + ErrnoText(errno);
    return false;
}
