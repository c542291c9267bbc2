// What the fuzz targets over the scripted link share: a scratch folder for
// their files, a stream written to memory, and the check for control bytes
// in what a program shows.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

// A fresh folder NAME.PID for the target's files, removed when the target
// ends: under $TMPDIR when set, else in /dev/shm where there is one (a
// download's commit syncs its file to disk, which in memory costs nothing),
// else in the system's temporary folder. A run that ended with a finding
// (an abort) leaves its folder; the next run removes the folders of
// processes that are gone. Empty when it cannot be made.
inline std::filesystem::path MakeScratch(const std::string& name) {
    namespace fs = std::filesystem;
    static fs::path made;
    std::error_code error;
    fs::path root = fs::temp_directory_path(error);
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        root = tmp;
    } else if (fs::is_directory("/dev/shm", error)) {
        root = "/dev/shm";
    }
    for (const auto& entry : fs::directory_iterator(root, error)) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with(name + ".")) {
            const long pid = std::atol(file.c_str() + name.size() + 1);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                fs::remove_all(entry.path(), error);
            }
        }
    }
    made = root / (name + "." + std::to_string(::getpid()));
    fs::remove_all(made, error);
    if (!fs::create_directory(made, error)) {
        return {};
    }
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(made, ignored);
    });
    return made;
}

// What a stream written to memory holds.
class Captured {
  public:
    Captured() : file_(open_memstream(&data_, &size_)) {}
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    ~Captured() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(data_);
    }
    std::FILE* file() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Whether `text` holds a control byte (C0 or DEL) other than those `allowed`:
// one that could move a terminal's cursor or start an escape sequence.
inline bool HasControlBytes(std::string_view text, std::string_view allowed) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte == 0x7F) && allowed.find(c) == std::string_view::npos) {
            return true;
        }
    }
    return false;
}
