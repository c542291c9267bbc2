// What every figure of tolvane-bench shares: clocks, child processes, the
// simulated device as a process, the window's status line, and the one table
// that the figures add their rows to.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class TForm1;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline constexpr double WireBytesPerSecond = 115200.0 / 10; // start, 8 data, stop bits

double SecondsOf(Clock::duration d);
double MsOf(Clock::duration d);
// Milliseconds the given number of bytes take on the line at 115200 baud.
double WireMs(double bytes);
// CPU time of this process, user and system.
double ProcessCpuSeconds();

template <class... Args> std::string Format(const char* format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The directory of the running tolvane-bench (its sibling programs live there).
fs::path ExeDir();
[[noreturn]] void Die(const std::string& why);

// ---------------------------------------------------------------------------
// Child processes

struct Child {
    pid_t pid = -1;
    int out = -1; // its stdout
};

// Starts args[0] (a path) with its stdout on a pipe; `env` entries
// ("NAME=value") are set in its environment on top of this process's.
Child Spawn(const std::vector<std::string>& args, bool silenceStderr,
            const std::vector<std::string>& env = {});
// One line of the child's stdout, without its newline; nullopt on end or timeout.
std::optional<std::string> ReadLine(int fd, Clock::duration timeout);
// Waits for the child's end; its exit status, or -1 when it did not exit.
int Reap(Child& child);

// A tolvane-sim process; its first stdout line is the slave's path.
class Sim {
  public:
    explicit Sim(std::vector<std::string> options);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    const std::string& path() const { return path_; }
    pid_t pid() const { return child_.pid; }

  private:
    Child child_;
    std::string path_;
};

// ---------------------------------------------------------------------------
// The table

struct Row {
    std::string figure;
    std::string value;
    std::string goal;
    bool met = false;
};

extern std::vector<Row> rows;
extern std::vector<std::string> notes;

// A group of figures begins: its heading, printed and kept for the notes.
void Group(std::string heading);
void Add(std::string figure, std::string value, std::string goal, bool met);
void Note(std::string text);

// The table and the notes as a Markdown page in `path` (written beside it,
// then renamed over it): when and where they were measured (`groups`, the
// --only list, or empty for all), then the table, then the notes in order.
// False when it cannot be written.
bool WriteMarkdown(const std::string& path, unsigned cores, const std::string& groups,
                   const std::string& loadBefore);
// The machine's load averages (/proc/loadavg: 1, 5 and 15 minutes).
std::string LoadAverages();

// The q-quantile of v (nearest rank); v must not be empty.
double Percentile(std::vector<double> v, double q);
double Median(const std::vector<double>& v);

// ---------------------------------------------------------------------------
// Files and the window

// A file of `bytes` bytes with a pattern that is not all one value.
void WriteFile(const fs::path& path, std::uint64_t bytes);
bool StatusIs(const TForm1& form, const char* text);

// Opens the simulator's port at 115200 and mounts the card through the
// window's handler; ends the run when either fails.
void OpenAndMount(TForm1& form, const Sim& sim);

// Uploads `file` through the window's WRITE: how long the handler took, and
// whether it ended "Command OK" with every sector of the file counted.
struct WindowUpload {
    Clock::duration took;
    bool ok;
};
WindowUpload UploadThroughWindow(TForm1& form, const fs::path& file);
