// The commands: one handler each, sending what the window sends for the same
// operation.
#include "Cli.h"

#include "Serial.h"
#include "Serinterface.h"
#include "TextPieces.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t Handle = 0; // the window's "Filehandle 1"
constexpr std::uint8_t OpenForReading = 1;
constexpr std::uint8_t OpenForWriting = 2;
constexpr std::uint16_t BlockSize = 512;
constexpr std::size_t ReplySize = 3;
constexpr std::size_t EntrySize = 32;
constexpr std::size_t MaxDirAnswer = 65535;
constexpr std::uint8_t DisplayLine2 = 0x40;
constexpr std::size_t DisplayWidth = 16;
constexpr std::string_view DisplayText1 = "Hallo Welt!     ";
constexpr std::string_view DisplayText2 = "Hello World!    ";
constexpr const char* CommandError = "Command ERROR";

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The PC's local date and time, as the window's StampNow takes it.
DateTimeStamp StampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return {static_cast<std::uint8_t>(local.tm_sec),
            static_cast<std::uint8_t>(local.tm_hour),
            static_cast<std::uint8_t>(local.tm_min),
            static_cast<std::uint8_t>(local.tm_mday),
            static_cast<std::uint8_t>(local.tm_mon + 1),
            static_cast<std::uint16_t>(local.tm_year + 1900)};
}

// A failed step: "MOUNT: Command ERROR".
int DeviceFailed(Context& ctx, std::string_view step) {
    return ctx.fail(ExitDevice, std::string(step) + ": " + CommandError);
}

// The outcome of a command that answers with its reply only.
int Outcome(Context& ctx, std::uint8_t reply, std::string_view step) {
    return reply == 0 ? DeviceFailed(ctx, step) : ExitOk;
}

// A name as the window's edits give it: the text followed by eleven blanks.
std::string NameArgument(std::string_view text) {
    return std::string(text) + std::string(11, ' ');
}

PackedName ChangeDirName(std::string_view text) {
    const std::string padded = NameArgument(text);
    PackedName name{};
    std::copy_n(padded.begin(), name.size(), name.begin());
    return name;
}

// An 8.3 name that packs into the 11 bytes as written: 1 to 8 characters,
// then optionally a full stop and 1 to 3 more, no blanks, no second stop.
bool IsShortName(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || name.find(' ') != name.npos) {
        return false;
    }
    return dot == std::string_view::npos || (!ext.empty() && ext.find('.') == ext.npos);
}

// "SUB/DEEPER/LEAF.TXT": the directories to go through and the last name.
struct CardPath {
    std::vector<std::string> dirs;
    std::string name;
};

std::optional<CardPath> SplitCardPath(std::string_view text) {
    CardPath path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash - start);
        if (part.empty()) {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) {
            path.name = part;
            return path;
        }
        path.dirs.emplace_back(part);
        start = slash + 1;
    }
}

int BadCardPath(Context& ctx, std::string_view text) {
    return ctx.fail(ExitUsage, "bad card path \"" + std::string(text) +
                                   "\": names separated by single /, relative to the device's "
                                   "current directory");
}

// Goes back up out of `entered` directories.
int LeaveDirs(Context& ctx, std::size_t entered, int status) {
    for (; entered > 0; --entered) {
        SerialPurgeInput();
        if (CmdChangeDir(ChangeDirName("..")) == 0 && status == ExitOk) {
            status = DeviceFailed(ctx, "CHANGE DIR ..");
        }
    }
    return status;
}

// Changes into each directory in turn; on a refusal goes back to where it
// started. `entered` counts the directories entered.
int EnterDirs(Context& ctx, const std::vector<std::string>& dirs, std::size_t& entered) {
    entered = 0;
    for (const std::string& dir : dirs) {
        SerialPurgeInput();
        if (CmdChangeDir(ChangeDirName(dir)) == 0) {
            const int status = DeviceFailed(ctx, "CHANGE DIR " + dir);
            LeaveDirs(ctx, entered, status);
            entered = 0;
            return status;
        }
        ++entered;
    }
    return ExitOk;
}

// Runs `body` inside the directories of `path`, then goes back out.
template <typename Body> int InCardDir(Context& ctx, const CardPath& path, Body body) {
    std::size_t entered = 0;
    if (const int status = EnterDirs(ctx, path.dirs, entered); status != ExitOk) {
        return status;
    }
    return LeaveDirs(ctx, entered, body());
}

// While a card file is open, an interrupt (Ctrl-C, SIGTERM) ends the
// transfer at the next block instead of the program, so that the file is
// closed: a file left open would keep the handle, and every later transfer,
// from opening. More interrupts change nothing (tools such as timeout(1)
// send theirs twice); the block and the CLOSE each end within their reply
// limit.
volatile std::sig_atomic_t Interrupted = 0;

extern "C" void OnInterrupt(int signal) {
    Interrupted = 1;
    std::signal(signal, OnInterrupt); // where a handler is reset on delivery
}

class InterruptGuard {
  public:
    InterruptGuard() {
        Interrupted = 0;
        previousInt_ = std::signal(SIGINT, OnInterrupt);
        previousTerm_ = std::signal(SIGTERM, OnInterrupt);
    }
    ~InterruptGuard() {
        std::signal(SIGINT, previousInt_);
        std::signal(SIGTERM, previousTerm_);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    void (*previousInt_)(int) = SIG_DFL;
    void (*previousTerm_)(int) = SIG_DFL;
};

int InterruptedAt(Context& ctx, std::uint64_t bytes) {
    return ctx.fail(ExitInterrupted, "interrupted after " + std::to_string(bytes) +
                                         " bytes; the card file is closed");
}

// In the directory of `path`: runs `before`, opens the card file on the one
// handle, runs `body` and closes the file again whatever `body` made of it,
// with one stamp for both (as the window's upload passes its one FileStamp).
// The first failure counts.
template <typename Before, typename Body>
int WithCardFile(Context& ctx, const CardPath& path, std::uint8_t mode, std::string_view what,
                 Before before, Body body) {
    return InCardDir(ctx, path, [&]() -> int {
        before();
        const DateTimeStamp stamp = StampNow();
        SerialPurgeInput();
        if (CmdOpenFile(Handle, path.name, mode, stamp) == 0) {
            return DeviceFailed(ctx, "OPEN " + path.name + std::string(what));
        }
        const InterruptGuard guard;
        int result = body();
        SerialPurgeInput();
        if (CmdCloseFile(Handle, stamp) == 0 && result == ExitOk) {
            result = DeviceFailed(ctx, "CLOSE " + path.name);
        }
        return result;
    });
}

// ---------------------------------------------------------------------------
// Transfers: the progress bar and the local files

// "[#####.......]  12.3 of 100.0 KiB  10.8 KiB/s  0:08 left" on stderr,
// redrawn at most every 100 ms; without a total (0) bytes and rate only.
// Nothing when not enabled (stderr is no terminal).
class Progress {
  public:
    Progress(bool enabled, std::uint64_t total) : enabled_(enabled), total_(total) {}
    void update(std::uint64_t done, bool final = false) {
        const auto now = Clock::now();
        if (!enabled_ || (!final && now < next_)) {
            return;
        }
        next_ = now + std::chrono::milliseconds(100);
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char text[160];
        if (total_ == 0) {
            std::snprintf(text, sizeof text, "%.1f KiB  %.1f KiB/s",
                          static_cast<double>(done) / 1024, rate / 1024);
        } else {
            constexpr std::size_t Width = 24;
            std::string bar(Width, '.');
            std::fill_n(bar.begin(), Width * std::min(done, total_) / total_, '#');
            const auto left = rate > 0 && done < total_
                                  ? static_cast<long>(static_cast<double>(total_ - done) / rate)
                                  : 0L;
            std::snprintf(text, sizeof text, "[%s] %.1f of %.1f KiB  %.1f KiB/s  %ld:%02ld left",
                          bar.c_str(), static_cast<double>(done) / 1024,
                          static_cast<double>(total_) / 1024, rate / 1024, left / 60, left % 60);
        }
        std::fprintf(stderr, "\r%s%s\033[K%s", LinePrefix.c_str(), text, final ? "\n" : "");
        std::fflush(stderr);
    }

  private:
    bool enabled_;
    std::uint64_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_ = start_;
};

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// A local file read as raw bytes; only a regular file will do (a FIFO or a
// device would block or never end).
class LocalInput {
  public:
    ~LocalInput() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool open(const std::string& path, std::string& error) {
#ifdef _WIN32
        fd_ = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
#endif
        if (fd_ < 0) {
            error = "cannot read " + path + ": " + ErrnoText(errno);
            return false;
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            error = "cannot read " + path + ": " + ErrnoText(errno);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            error = "cannot read " + path + ": not a regular file";
            return false;
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
        return true;
    }
    // Up to buffer.size() bytes; 0 at the end, -1 on an error (errno set).
    long read(std::span<std::uint8_t> buffer) {
        std::size_t got = 0;
        while (got < buffer.size()) {
            const auto n =
                ::read(fd_, buffer.data() + got, static_cast<unsigned>(buffer.size() - got));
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
    std::uint64_t size() const {
        return size_;
    }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The local end of `get`: stdout, or a file that appears under its name
// only once complete (written under a temporary name beside it, then renamed).
class LocalOutput {
  public:
    ~LocalOutput() { discard(); }
    bool open(const std::string& path, std::string& error) {
        if (path.empty()) {
            file_ = stdout;
#ifdef _WIN32
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            return true;
        }
        std::error_code failure;
        const bool exists = fs::exists(path, failure);
        if (exists && !fs::is_regular_file(path, failure)) {
            // Not a plain file (a FIFO, a terminal, /dev/stdout): written in
            // place, for it cannot be replaced by renaming.
            file_ = std::fopen(path.c_str(), "wb");
            if (file_ == nullptr) {
                error = "cannot write " + path + ": " + ErrnoText(errno);
                return false;
            }
            return true;
        }
        // Through a symbolic link the file it names is replaced; the link stays.
        const fs::path target = exists ? fs::canonical(path, failure) : fs::path(path);
        path_ = target.string();
        std::random_device random;
        temporary_ = target.parent_path() / ("." + target.filename().string() + ".part" +
                                             std::to_string(random() % 1000000));
        file_ = std::fopen(temporary_.string().c_str(), "wb");
        if (file_ == nullptr) {
            temporary_.clear();
            error = "cannot write " + path + ": " + ErrnoText(errno);
            return false;
        }
        return true;
    }
    bool write(std::span<const std::uint8_t> data) {
        return data.empty() || std::fwrite(data.data(), 1, data.size(), file_) == data.size();
    }
    bool commit(std::string& error) {
        const bool written = file_ == stdout ? std::fflush(stdout) == 0 : std::fclose(file_) == 0;
        file_ = nullptr;
        if (!written) {
            error = "cannot write the data: " + ErrnoText(errno);
            discard();
            return false;
        }
        if (temporary_.empty()) {
            return true;
        }
        std::error_code failure;
        fs::rename(temporary_, path_, failure);
        if (failure) {
            error = "cannot write " + path_ + ": " + failure.message();
            discard();
            return false;
        }
        temporary_.clear();
        return true;
    }
    void discard() {
        if (file_ != nullptr && file_ != stdout) {
            std::fclose(file_);
        }
        file_ = nullptr;
        if (!temporary_.empty()) {
            std::remove(temporary_.string().c_str());
            temporary_.clear();
        }
    }

  private:
    std::FILE* file_ = nullptr;
    std::string path_; // the file to appear, when written under a temporary name
    fs::path temporary_;
};

void TransferSummary(Context& ctx, std::string_view verb, const std::string& card,
                     std::uint64_t bytes, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    char text[160];
    std::snprintf(text, sizeof text, "%.*s %s: %llu bytes in %.2f s (%.0f B/s)",
                  static_cast<int>(verb.size()), verb.data(), card.c_str(),
                  static_cast<unsigned long long>(bytes), seconds, rate);
    ctx.out.line(text);
    ctx.out.json.beginObject()
        .key("file")
        .string(card)
        .key("bytes")
        .number(static_cast<std::int64_t>(bytes))
        .key("seconds")
        .number(seconds)
        .endObject();
}

// ---------------------------------------------------------------------------
// Handlers

int Ping(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    if (CmdPing() == 0) {
        return DeviceFailed(ctx, "PING");
    }
    ctx.out.line("Ping ok");
    return ExitOk;
}

int Firmware(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    SerialPurgeInput();
    std::array<std::uint8_t, 3> version{};
    if (CmdFirmwareVersion(version) == 0) {
        return DeviceFailed(ctx, "FIRMWARE VERSION");
    }
    ctx.out.line(FirmwareText(version));
    ctx.out.json.beginObject().key("version").string(FirmwareText(version)).endObject();
    return ExitOk;
}

int Mount(Context& ctx, const Invocation&) {
    return ctx.check ? ExitOk : Outcome(ctx, CmdMount(), "MOUNT");
}

int Unmount(Context& ctx, const Invocation&) {
    return ctx.check ? ExitOk : Outcome(ctx, CmdUnmount(), "UNMOUNT");
}

int Status(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    std::uint8_t status = 0;
    if (CmdCardStatus(status) == 0) {
        return DeviceFailed(ctx, "CARD STATUS");
    }
    for (const std::string& line : CardStatusLines(status)) {
        ctx.out.line(line);
    }
    ctx.out.json.beginObject()
        .key("inserted")
        .boolean((status & CardInserted) != 0)
        .key("write_protected")
        .boolean((status & CardWriteProtected) != 0)
        .key("mounted")
        .boolean((status & CardMounted) != 0)
        .endObject();
    return ExitOk;
}

int Format(Context& ctx, const Invocation& inv) {
    const std::string& label = inv.args[0];
    if (label.size() > 8 || label.find('.') != label.npos) {
        return ctx.fail(ExitUsage, "format: a label has at most 8 characters and no full stop");
    }
    if (!inv.options.contains("--yes")) {
        return ctx.fail(ExitUsage, "format erases the whole card; add --yes to go ahead");
    }
    return ctx.check ? ExitOk : Outcome(ctx, CmdFormat(label), "FORMAT");
}

// One entry of a DIR answer as it is shown.
struct DirEntry {
    std::string kind; // "file", "dir", "label"
    std::string name;
    std::uint32_t size = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint8_t attributes = 0;
};

std::string Trimmed(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (byte != 0) {
            text.push_back(static_cast<char>(byte));
        }
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The last-write word unless it is unset (0x0000 or 0xFFFF), else the
// creation word: the one the window's listing shows.
std::uint16_t ShownWord(std::span<const std::uint8_t> entry, std::size_t lastWrite,
                        std::size_t creation) {
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(entry[at] | (entry[at + 1] << 8));
    };
    const std::uint16_t value = word(lastWrite);
    return value == 0x0000 || value == 0xFFFF ? word(creation) : value;
}

std::vector<DirEntry> ParseDirAnswer(std::span<const std::uint8_t> data) {
    std::vector<DirEntry> entries;
    for (std::size_t at = 0; at + EntrySize <= data.size(); at += EntrySize) {
        const auto raw = data.subspan(at, EntrySize);
        DirEntry entry;
        entry.attributes = raw[11];
        if (entry.attributes == 0x0F) {
            continue; // a part of a long name
        }
        entry.date = ShownWord(raw, 24, 16);
        entry.time = ShownWord(raw, 22, 14);
        if (entry.attributes == 0x08) {
            entry.kind = "label";
            entry.name = Trimmed(raw.subspan(0, 11));
        } else {
            entry.kind = entry.attributes == 0x10 ? "dir" : "file";
            entry.name = Trimmed(raw.subspan(0, 8));
            const std::string ext = Trimmed(raw.subspan(8, 3));
            if (!ext.empty()) {
                entry.name += '.' + ext;
            }
            entry.size = static_cast<std::uint32_t>(raw[28] | (raw[29] << 8) | (raw[30] << 16)) |
                         (static_cast<std::uint32_t>(raw[31]) << 24);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string IsoDate(std::uint16_t date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", 1980u + (date >> 9), (date >> 5) & 0x0Fu,
                  date & 0x1Fu);
    return text;
}

std::string IsoTime(std::uint16_t time) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u:%02u", (time >> 11) & 0x1Fu, (time >> 5) & 0x3Fu);
    return text;
}

int List(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    std::vector<std::uint8_t> answer(MaxDirAnswer);
    const std::uint16_t received = CmdReadDir(answer);
    SerialPurgeInput();
    const std::span<const std::uint8_t> got(answer.data(), received);
    if (received < ReplySize || (received - ReplySize) % EntrySize != 0 ||
        !ReplyIsGood(got.last<ReplySize>())) {
        return ctx.fail(ExitDevice, "DIR: " + std::string(CommandError) + " (" +
                                        std::to_string(received) +
                                        " bytes, not whole entries and a good reply)");
    }
    ctx.out.json.beginArray();
    for (DirEntry e : ParseDirAnswer(got.first(received - ReplySize))) {
        e.name = Latin1ToUtf8(e.name); // the device's names are Latin-1
        char line[64];
        if (e.kind == "label") {
            ctx.out.line("label  " + e.name);
        } else {
            std::snprintf(line, sizeof line, "%-5s %10lu  %s %s  ", e.kind.c_str(),
                          static_cast<unsigned long>(e.size), IsoDate(e.date).c_str(),
                          IsoTime(e.time).c_str());
            ctx.out.line(line + e.name);
        }
        ctx.out.json.beginObject()
            .key("name")
            .string(e.name)
            .key("kind")
            .string(e.kind)
            .key("size")
            .number(std::int64_t{e.size})
            .key("date")
            .string(IsoDate(e.date))
            .key("time")
            .string(IsoTime(e.time))
            .key("attributes")
            .number(std::int64_t{e.attributes})
            .endObject();
    }
    ctx.out.json.endArray();
    return ExitOk;
}

int ChangeDir(Context& ctx, const Invocation& inv) {
    const auto path = SplitCardPath(inv.args[0]);
    if (!path) {
        return BadCardPath(ctx, inv.args[0]);
    }
    if (ctx.check) {
        return ExitOk;
    }
    std::vector<std::string> dirs = path->dirs;
    dirs.push_back(path->name);
    std::size_t entered = 0;
    return EnterDirs(ctx, dirs, entered);
}

int MakeDir(Context& ctx, const Invocation& inv) {
    const auto path = SplitCardPath(inv.args[0]);
    if (!path) {
        return BadCardPath(ctx, inv.args[0]);
    }
    if (path->name.size() > 8 || !IsShortName(path->name) ||
        path->name.find('.') != path->name.npos) {
        return ctx.fail(ExitUsage, "mkdir: a directory name has 1 to 8 characters, no full stop");
    }
    if (ctx.check) {
        return ExitOk;
    }
    return InCardDir(ctx, *path, [&] {
        const DateTimeStamp stamp = StampNow();
        SerialPurgeInput();
        return Outcome(ctx, CmdCreateDir(NameArgument(path->name), stamp),
                       "CREATE DIR " + path->name);
    });
}

int Remove(Context& ctx, const Invocation& inv) {
    const auto path = SplitCardPath(inv.args[0]);
    if (!path) {
        return BadCardPath(ctx, inv.args[0]);
    }
    if (ctx.check) {
        return ExitOk;
    }
    return InCardDir(ctx, *path, [&] {
        SerialPurgeInput();
        return Outcome(ctx, CmdRemove(NameArgument(path->name)), "REMOVE " + path->name);
    });
}

int Rename(Context& ctx, const Invocation& inv) {
    const auto path = SplitCardPath(inv.args[0]);
    if (!path) {
        return BadCardPath(ctx, inv.args[0]);
    }
    const std::string& newName = inv.args[1];
    if (!IsShortName(newName)) {
        return ctx.fail(ExitUsage, "mv: the new name \"" + newName +
                                       "\" is not an 8.3 name (it stays in the old name's "
                                       "directory)");
    }
    if (ctx.check) {
        return ExitOk;
    }
    return InCardDir(ctx, *path, [&] {
        const DateTimeStamp stamp = StampNow();
        SerialPurgeInput();
        return Outcome(ctx, CmdRename(NameArgument(path->name), NameArgument(newName), stamp),
                       "RENAME " + path->name);
    });
}

int Get(Context& ctx, const Invocation& inv) {
    const auto path = SplitCardPath(inv.args[0]);
    if (!path) {
        return BadCardPath(ctx, inv.args[0]);
    }
    const std::string local = inv.args.size() > 1 && inv.args[1] != "-" ? inv.args[1] : "";
    if (local.empty() && (ctx.json || ctx.inScript)) {
        return ctx.fail(ExitUsage, "get: give a LOCALFILE (stdout carries the results here)");
    }
    if (ctx.check) {
        return ExitOk;
    }
    LocalOutput output;
    std::string error;
    if (!output.open(local, error)) {
        return ctx.fail(ExitLocalFile, error);
    }
    const auto start = Clock::now();
    std::uint64_t total = 0;
    // For a person watching the bar: the file's size from its directory's
    // listing (the window's way to a file: DIR, then OPEN), for the bar's
    // end and the time left. Unattended runs send no DIR.
    const bool watched = ctx.progress && !local.empty();
    std::uint64_t size = 0;
    const auto learnSize = [&] {
        if (!watched) {
            return;
        }
        std::vector<std::uint8_t> answer(MaxDirAnswer);
        const std::uint16_t received = CmdReadDir(answer);
        SerialPurgeInput();
        if (received < ReplySize || (received - ReplySize) % EntrySize != 0) {
            return;
        }
        const PackedName wanted = PackName(path->name);
        for (std::size_t at = 0; at + EntrySize <= received - ReplySize; at += EntrySize) {
            const std::uint8_t* entry = answer.data() + at;
            if (entry[11] != 0x0F && (entry[11] & 0x18) == 0 &&
                PackName(std::string_view(reinterpret_cast<const char*>(entry), 11)) == wanted) {
                size = entry[28] | (entry[29] << 8) | (entry[30] << 16) |
                       (std::uint64_t{entry[31]} << 24);
            }
        }
    };
    const int status = WithCardFile(ctx, *path, OpenForReading, "", learnSize, [&]() -> int {
        Progress progress(watched, size);
        std::array<std::uint8_t, BlockSize + ReplySize> block{};
        int result = ExitOk;
        for (;;) {
            if (Interrupted) {
                result = InterruptedAt(ctx, total);
                break;
            }
            const std::uint16_t received = CmdReadFile(Handle, block, BlockSize, 1);
            const std::span<const std::uint8_t> got(block.data(), received);
            if (received < ReplySize || !ReplyIsGood(got.last<ReplySize>())) {
                result = DeviceFailed(ctx, "READ at byte " + std::to_string(total));
                break;
            }
            const auto data = got.first(received - ReplySize);
            if (!output.write(data)) {
                result =
                    ctx.fail(ExitLocalFile, "cannot write " + (local.empty() ? "stdout" : local) +
                                                ": " + ErrnoText(errno));
                break;
            }
            total += data.size();
            progress.update(total);
            if (data.size() < BlockSize) {
                break;
            }
        }
        progress.update(total, true);
        return result;
    });
    if (status != ExitOk) {
        output.discard();
        return status;
    }
    if (!output.commit(error)) {
        return ctx.fail(ExitLocalFile, error);
    }
    if (local.empty()) {
        ctx.out.wroteStdout = true;
    } else {
        TransferSummary(ctx, "get", inv.args[0], total, start);
    }
    return ExitOk;
}

// The card name an upload takes: CARDNAME, else the local name's last part.
std::string UploadName(const Invocation& inv) {
    if (inv.args.size() > 1) {
        return inv.args[1];
    }
    const std::string& local = inv.args[0];
    const std::size_t cut = local.find_last_of("/\\");
    return cut == std::string::npos ? local : local.substr(cut + 1);
}

int Put(Context& ctx, const Invocation& inv) {
    const std::string card = UploadName(inv);
    const auto path = SplitCardPath(card);
    if (!path) {
        return BadCardPath(ctx, card);
    }
    if (!IsShortName(path->name)) {
        return ctx.fail(ExitUsage, "put: \"" + path->name +
                                       "\" is not an 8.3 name; give the card name as well");
    }
    if (ctx.check) {
        return ExitOk;
    }
    LocalInput input;
    std::string error;
    if (!input.open(inv.args[0], error)) {
        return ctx.fail(ExitLocalFile, error);
    }
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    const int status = WithCardFile(
        ctx, *path, OpenForWriting, " for writing", [] {},
        [&]() -> int {
            Progress progress(ctx.progress, input.size());
            std::array<std::uint8_t, BlockSize> chunk{};
            int result = ExitOk;
            for (;;) {
                if (Interrupted) {
                    result = InterruptedAt(ctx, sent);
                    break;
                }
                const long got = input.read(chunk);
                if (got < 0) {
                    result = ctx.fail(ExitLocalFile,
                                      "cannot read " + inv.args[0] + ": " + ErrnoText(errno));
                    break;
                }
                if (got == 0) {
                    break;
                }
                const auto size = static_cast<std::uint16_t>(got);
                SerialPurgeInput();
                if (CmdWriteFile(Handle, std::span(chunk).first(size), size, 1) == 0) {
                    result = DeviceFailed(ctx, "WRITE at byte " + std::to_string(sent));
                    break;
                }
                sent += size;
                progress.update(sent);
            }
            progress.update(sent, true);
            return result;
        });
    if (status != ExitOk) {
        return status;
    }
    TransferSummary(ctx, "put", card, sent, start);
    return ExitOk;
}

struct Action {
    std::string_view word;
    std::string_view step;
    std::uint8_t (*command)();
};

int RunAction(Context& ctx, const Invocation& inv, std::span<const Action> actions,
              std::string_view group) {
    for (const Action& action : actions) {
        if (inv.args[0] == action.word) {
            if (inv.args.size() > 1) {
                return ctx.fail(ExitUsage,
                                std::string(group) + " " + inv.args[0] + " takes no argument");
            }
            return ctx.check ? ExitOk : Outcome(ctx, action.command(), action.step);
        }
    }
    std::string words;
    for (const Action& action : actions) {
        words += words.empty() ? "" : ", ";
        words += action.word;
    }
    return ctx.fail(ExitUsage, std::string(group) + ": unknown action \"" + inv.args[0] +
                                   "\" (one of " + words + ")");
}

int Usb(Context& ctx, const Invocation& inv) {
    static constexpr Action Actions[] = {
        {"connect", "USB CONNECT", CmdUsbConnect},
        {"disconnect", "USB DISCONNECT", CmdUsbDisconnect},
        {"available", "CARD AVAILABLE", CmdCardAvailable},
        {"unavailable", "CARD NOT AVAILABLE", CmdCardNotAvailable},
        {"write-enable", "USB WRITE ENABLE", CmdWriteEnable},
        {"write-disable", "USB WRITE DISABLE", CmdWriteDisable},
    };
    return RunAction(ctx, inv, Actions, "usb");
}

std::uint8_t DisplayOn() {
    return CmdDisplayPower(1);
}

std::uint8_t DisplayOff() {
    return CmdDisplayPower(0);
}

int Display(Context& ctx, const Invocation& inv) {
    static constexpr Action Actions[] = {
        {"init", "DISPLAY INIT", CmdDisplayInit},
        {"clear", "DISPLAY CLEAR", CmdDisplayClear},
        {"on", "DISPLAY ON", DisplayOn},
        {"off", "DISPLAY OFF", DisplayOff},
    };
    if (inv.args[0] != "write") {
        return RunAction(ctx, inv, Actions, "display");
    }
    // A text given is blank-padded to the line's 16 characters, so that it
    // replaces what the line showed before.
    std::vector<std::pair<std::uint8_t, std::string>> lines;
    if (inv.args.size() == 1) {
        lines = {{0, std::string(DisplayText1)}, {DisplayLine2, std::string(DisplayText2)}};
    }
    for (std::size_t i = 1; i < inv.args.size(); ++i) {
        if (inv.args[i].size() > DisplayWidth) {
            return ctx.fail(ExitUsage, "display write: a line has at most 16 characters");
        }
        std::string text = inv.args[i];
        text.resize(DisplayWidth, ' ');
        lines.emplace_back(i == 1 ? 0 : DisplayLine2, std::move(text));
    }
    if (ctx.check) {
        return ExitOk;
    }
    bool first = true;
    for (const auto& [position, text] : lines) {
        if (!first) {
            SerialPurgeInput();
        }
        first = false;
        if (CmdDisplayWrite(position, static_cast<std::uint8_t>(text.size()), AsBytes(text)) == 0) {
            return DeviceFailed(ctx,
                                position == 0 ? "DISPLAY WRITE line 1" : "DISPLAY WRITE line 2");
        }
    }
    return ExitOk;
}

int Io(Context& ctx, const Invocation& inv) {
    const std::string& action = inv.args[0];
    if (action == "read") {
        if (inv.args.size() > 1) {
            return ctx.fail(ExitUsage, "io read takes no argument");
        }
        if (ctx.check) {
            return ExitOk;
        }
        std::uint16_t value = 0;
        if (CmdPortRead(value) == 0) {
            return DeviceFailed(ctx, "PORT READ INPUT");
        }
        ctx.out.line(std::to_string(value));
        ctx.out.json.beginObject().key("value").number(std::int64_t{value}).endObject();
        return ExitOk;
    }
    using Setter = std::uint8_t (*)(std::uint16_t);
    const struct {
        std::string_view word;
        std::string_view step;
        Setter command;
    } setters[] = {{"direction", "PORT DIRECTION", CmdPortDirection},
                   {"pullup", "PORT PULLUP", CmdPortPullup},
                   {"write", "PORT WRITE OUTPUT", CmdPortWrite}};
    for (const auto& setter : setters) {
        if (action != setter.word) {
            continue;
        }
        if (inv.args.size() != 2) {
            return ctx.fail(ExitUsage, "io " + action + " takes one VALUE");
        }
        const auto number = StrToInt(inv.args[1]);
        if (!number) {
            return ctx.fail(ExitUsage, "io " + action + ": \"" + inv.args[1] +
                                           "\" is not a number (decimal, or hex after $ or 0x)");
        }
        if (ctx.check) {
            return ExitOk;
        }
        return Outcome(ctx, setter.command(PortValue(inv.args[1])), setter.step);
    }
    return ctx.fail(ExitUsage, "io: unknown action \"" + action +
                                   "\" (one of direction, pullup, write, read)");
}

int Ports(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return ExitOk;
    }
    const std::vector<SerialPortInfo> ports = SerialListPorts();
    ctx.out.json.beginArray();
    for (const SerialPortInfo& port : ports) {
        std::string line = port.name;
        if (port.device != port.name) {
            line += " -> " + port.device;
        }
        if (!port.description.empty()) {
            line += "  (" + port.description + ")";
        }
        ctx.out.line(line);
        ctx.out.json.beginObject()
            .key("name")
            .string(port.name)
            .key("device")
            .string(port.device)
            .key("description")
            .string(port.description)
            .endObject();
    }
    ctx.out.json.endArray();
    if (ports.empty()) {
        ctx.out.line("no serial ports found");
    }
    return ExitOk;
}

int RunPlaceholder(Context&, const Invocation&) {
    return ExitOk; // `run` is dispatched by main to RunScript
}

} // namespace

const std::vector<Command>& Commands() {
    static const std::vector<Command> table = {
        {"ping", "ping", "Ask the device for its sign of life (PING).", 0, 0, {}, true, Ping},
        {"firmware",
         "firmware",
         "Print the device's firmware version, such as 1.4.2.",
         0,
         0,
         {},
         true,
         Firmware},
        {"mount", "mount", "Mount the card.", 0, 0, {}, true, Mount},
        {"unmount", "unmount", "Unmount the card.", 0, 0, {}, true, Unmount},
        {"status",
         "status",
         "Print whether a card is inserted, write-protected and mounted.",
         0,
         0,
         {},
         true,
         Status},
        {"format",
         "format LABEL --yes",
         "Format the card with the volume label LABEL (up to 8 characters).\n"
         "Erases everything on it; refused without --yes.",
         1,
         1,
         {"--yes"},
         true,
         Format},
        {"ls",
         "ls",
         "List the device's current directory: kind, size, date, time and name of\n"
         "each entry (the volume label on its own line); long-name parts are\n"
         "skipped.",
         0,
         0,
         {},
         true,
         List},
        {"cd",
         "cd NAME",
         "Change the device's current directory (kept between invocations);\n"
         ".. goes up, SUB/DEEPER goes down two levels.",
         1,
         1,
         {},
         true,
         ChangeDir},
        {"mkdir",
         "mkdir NAME",
         "Create a directory (up to 8 characters).",
         1,
         1,
         {},
         true,
         MakeDir},
        {"rm", "rm NAME", "Remove a file or an empty directory.", 1, 1, {}, true, Remove},
        {"mv",
         "mv OLD NEW",
         "Rename OLD (a file or directory) to NEW in the same directory.",
         2,
         2,
         {},
         true,
         Rename},
        {"get",
         "get CARDFILE [LOCALFILE]",
         "Copy a whole card file to LOCALFILE, or to stdout for - or without one.\n"
         "LOCALFILE appears only once complete.",
         1,
         2,
         {},
         true,
         Get},
        {"put",
         "put LOCALFILE [CARDNAME]",
         "Copy a local regular file onto the card, as CARDNAME or under the local\n"
         "name's last part (an 8.3 name). A refused chunk stops the upload.",
         1,
         2,
         {},
         true,
         Put},
        {"usb",
         "usb connect|disconnect|available|unavailable|write-enable|write-disable",
         "Switch the device's USB side: connect, disconnect, offer the card as\n"
         "available or unavailable, allow or forbid writes.",
         1,
         1,
         {},
         true,
         Usb},
        {"display",
         "display init|clear|on|off | display write [LINE1 [LINE2]]",
         "Drive the display. write puts up to 16 characters on each line, blank-\n"
         "padded; without texts it writes the console's two test lines.",
         1,
         3,
         {},
         true,
         Display},
        {"io",
         "io direction|pullup|write VALUE | io read",
         "Set the I/O port's directions (1 = output), pull-ups or outputs to VALUE\n"
         "(16 bits; decimal, or hex after $ or 0x), or print the inputs' value.",
         1,
         2,
         {},
         true,
         Io},
        {"ports",
         "ports",
         "List this machine's serial ports (by-id names first, with the device\n"
         "each points at); any of the names will do for --port.",
         0,
         0,
         {},
         false,
         Ports},
        {"run",
         "run SCRIPT [--keep-going] [--junit FILE]",
         "Run a script of commands, one a line (# starts a comment; - reads stdin).\n"
         "The script is a regular file or a pipe (up to 16 MiB, lines up to 64 KiB),\n"
         "read and checked whole before anything is sent.\n"
         "Prints one result line with its time per command; stops at the first\n"
         "failure unless --keep-going; exits with the first failure's status.\n"
         "--junit FILE writes a JUnit XML report. With --port given more than once\n"
         "the script runs on every port at the same time, one process per port;\n"
         "lines are prefixed with the port and the status is the worst of them.",
         1,
         1,
         {"--keep-going", "--junit=FILE"},
         false,
         RunPlaceholder},
    };
    return table;
}

const Command* FindCommand(std::string_view name) {
    for (const Command& command : Commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

bool ParseInvocation(const Command& command, const std::vector<std::string>& tokens,
                     Invocation& invocation, std::string& error) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (!token.starts_with("--")) {
            invocation.args.push_back(token);
            continue;
        }
        const std::size_t equals = token.find('=');
        const std::string name = token.substr(0, equals);
        const auto known =
            std::find_if(command.options.begin(), command.options.end(),
                         [&](std::string_view o) { return o.substr(0, o.find('=')) == name; });
        if (known == command.options.end()) {
            error = std::string(command.name) + ": unknown option " + name;
            return false;
        }
        if (known->find('=') == std::string_view::npos) {
            if (equals != std::string::npos) {
                error = std::string(command.name) + ": " + name + " takes no value";
                return false;
            }
            invocation.options[name] = "";
        } else if (equals != std::string::npos) {
            invocation.options[name] = token.substr(equals + 1);
        } else if (i + 1 < tokens.size()) {
            invocation.options[name] = tokens[++i];
        } else {
            error = std::string(command.name) + ": " + name + " needs a value";
            return false;
        }
    }
    if (invocation.args.size() < command.minArgs) {
        error = std::string(command.name) + ": missing argument; usage: tolvane " +
                std::string(command.usage);
        return false;
    }
    if (invocation.args.size() > command.maxArgs) {
        error = std::string(command.name) + ": too many arguments; usage: tolvane " +
                std::string(command.usage);
        return false;
    }
    return true;
}
