/*
 * Starts the helper processes, collects the results and drives the window for the benchmark's
 * figures. Spawn and ReadLine give a child's standard output line by line, and Reap ends that
 * exchange; Sim wraps the three around one simulator, whose first output line is the port to open.
 * Group, Add and Note print progress as it happens and also store it in shared lists, which the
 * closing table and WriteMarkdown read at the end, so Group has to come before the notes that
 * belong to it. Failures that make a figure meaningless go through Die and end the whole run.
 */
#include "BenchSupport.h"

#include "Unit1.h"

#include <QLabel>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::vector<Row> rows;
std::vector<std::string> notes;

double SecondsOf(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double MsOf(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double WireMs(double bytes) {
    return bytes / WireBytesPerSecond * 1000;
}

// CPU time of all threads of this process, but not of child processes, so the simulator's work
// does not count. Callers take the difference of two readings.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The sibling programs are looked up next to this executable; the current directory serves only
// when the link cannot be read.
fs::path ExeDir() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

// Exit code 2 keeps a run that could not be measured apart from one that missed a goal, for which
// main returns 1.
void Die(const std::string& why) {
    std::fprintf(stderr, "tolvane-bench: %s\n", why.c_str());
    std::exit(2);
}

// ---------------------------------------------------------------------------
// Child processes

Child Spawn(const std::vector<std::string>& args, bool silenceStderr,
            const std::vector<std::string>& env) {
    // Both pipe ends are close-on-exec, so the child keeps only the copy that dup2 puts on its
    // standard output. A stray write end in it, or in a later child, would hold back the end of
    // file.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        Die("pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (silenceStderr) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The pointers refer to the strings in args, which outlive the call to posix_spawn.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // This process's environment, with the given entries in place of any of
    // the same name.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(env.begin(), env.end(), [entry](const std::string& n) {
            // The name is compared with its '=' included, so that "LANG=C" replaces "LANG=de" but
            // leaves "LANGUAGE=de" alone. Every given entry must therefore contain a '='.
            const auto name = n.substr(0, n.find('=') + 1);
            return entry.substr(0, name.size()) == name;
        });
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    Child child;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH,
    // so args[0] has to be a path.
    const int err = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end; otherwise ReadLine would never see the end of file when
    // the child exits.
    close(pipeFds[1]);
    if (err != 0) {
        close(pipeFds[0]);
        Die("cannot start " + args[0] + ": " + std::strerror(err));
    }
    child.out = pipeFds[0];
    return child;
}

// Returns the line without its newline, or nothing on timeout, on a read error or when the output
// ends first; a partial line is then dropped.
std::optional<std::string> ReadLine(int fd, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll both go back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // One byte at a time, so that nothing after the newline is taken from the pipe and lost to
        // the next call.
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

// Blocks until the child has ended. Returns its exit code, or -1 when a signal ended it. Both
// fields are set to -1, so a second call neither waits nor closes again, and returns 0.
int Reap(Child& child) {
    int status = 0;
    if (child.pid > 0) {
        waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
    if (child.out >= 0) {
        close(child.out);
        child.out = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Sim::Sim(std::vector<std::string> options) {
    std::vector<std::string> args{(ExeDir() / "tolvane-sim").string(), "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    child_ = Spawn(args, false);
    auto line = ReadLine(child_.out, std::chrono::seconds(10));
    if (!line || line->empty()) {
        Die("tolvane-sim did not print its port");
    }
    path_ = *line;
}

Sim::~Sim() {
    // The signal goes first, because Reap waits for the process to end.
    kill(child_.pid, SIGTERM);
    Reap(child_);
}

// ---------------------------------------------------------------------------
// The table

namespace {

// The headings of the groups, each with the number of notes before it.
std::vector<std::pair<std::string, std::size_t>> groupStarts;

} // namespace

void Group(std::string heading) {
    std::printf("%s:\n", heading.c_str());
    std::fflush(stdout);
    // A group's notes run from this index to the next group's. With starts 0, 2, 2 and three notes
    // in all, the first group has notes 0 and 1, the second none, the third note 2.
    groupStarts.emplace_back(std::move(heading), notes.size());
}

void Add(std::string figure, std::string value, std::string goal, bool met) {
    rows.push_back({std::move(figure), std::move(value), std::move(goal), met});
    // The arguments have been moved into the row, so the text is printed from there.
    std::printf("  %-34s %s%s\n", rows.back().figure.c_str(), rows.back().value.c_str(),
                met ? "" : "  [goal missed]");
    std::fflush(stdout);
}

void Note(std::string text) {
    std::printf("    %s\n", text.c_str());
    std::fflush(stdout);
    notes.push_back(std::move(text));
}

namespace {

// A table cell: a | would end it.
std::string Cell(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '|') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string CpuModel() {
    std::FILE* file = std::fopen("/proc/cpuinfo", "r");
    if (file == nullptr) {
        return "";
    }
    char line[512];
    std::string model;
    // Stops at the first "model name" line, since the other cores repeat the entry. The text after
    // the colon still has its blanks and newline, trimmed below; without such a line the result is
    // empty.
    while (model.empty() && std::fgets(line, sizeof line, file) != nullptr) {
        const char* colon = std::strchr(line, ':');
        if (std::strncmp(line, "model name", 10) == 0 && colon != nullptr) {
            model = colon + 1;
        }
    }
    std::fclose(file);
    const auto first = model.find_first_not_of(" \t");
    const auto last = model.find_last_not_of(" \t\n");
    return first == std::string::npos ? "" : model.substr(first, last - first + 1);
}

} // namespace

std::string LoadAverages() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    double one = 0;
    double five = 0;
    double fifteen = 0;
    const bool read =
        file != nullptr && std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3;
    if (file != nullptr) {
        std::fclose(file);
    }
    return read ? Format("%.2f, %.2f, %.2f", one, five, fifteen) : "unknown";
}

bool WriteMarkdown(const std::string& path, unsigned cores, const std::string& groups,
                   const std::string& loadBefore) {
    // The page is written beside its target and renamed when complete, so a failed run leaves an
    // earlier page as it was.
    const std::string partial = path + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const int met = static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.met; }));
    const std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    const std::string model = CpuModel();
    std::fprintf(file, "# Performance figures\n\n");
    std::fprintf(file,
                 "Written by `scripts/bench` (`tolvane-bench --markdown FILE`) from one run; a\n"
                 "new run replaces it. The goals, what each figure measures and how to run it:\n"
                 "the README's \"Performance\" section.\n\n");
    std::fprintf(file, "- Measured: %s\n", when);
    std::fprintf(file, "- Machine: %u cores%s%s\n", cores, model.empty() ? "" : ", ",
                 model.c_str());
    std::fprintf(file, "- Load average (1, 5, 15 minutes): %s before the run, %s after\n",
                 loadBefore.c_str(), LoadAverages().c_str());
    std::fprintf(file, "- Figures: %s\n", groups.empty() ? "all" : ("only " + groups).c_str());
    std::fprintf(file, "- Goals met: %d of %zu\n\n", met, rows.size());
    std::fprintf(file, "| Figure | Value | Goal | Met |\n|---|---|---|---|\n");
    for (const Row& r : rows) {
        std::fprintf(file, "| %s | %s | %s | %s |\n", Cell(r.figure).c_str(), Cell(r.value).c_str(),
                     Cell(r.goal).c_str(), r.met ? "yes" : "**no**");
    }
    // The notes under the heading of their group.
    for (std::size_t g = 0; g < groupStarts.size(); ++g) {
        const std::size_t first = groupStarts[g].second;
        const std::size_t end =
            g + 1 < groupStarts.size() ? groupStarts[g + 1].second : notes.size();
        // A group without notes gets no heading.
        if (first == end) {
            continue;
        }
        std::fprintf(file, "\n## %s\n\n", groupStarts[g].first.c_str());
        for (std::size_t n = first; n < end; ++n) {
            std::fprintf(file, "- %s\n", notes[n].c_str());
        }
    }
    // The error flag must be read before fclose ends the stream; fclose can itself fail while
    // flushing the rest, and then the rename is not tried.
    const bool written = std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

// Nearest rank, without interpolation: for 5 values and q = 0.5, ceil(2.5) = 3 picks the third
// smallest. v must not be empty; it is a copy, so the caller's order stays.
double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double rank = std::ceil(q * static_cast<double>(v.size()));
    const std::size_t at = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return v[std::min(at, v.size() - 1)];
}

// Unlike Percentile, averages the middle pair of an even count: 1, 2, 3, 10 gives 2.5, where
// Percentile at 0.5 gives 2. v must not be empty.
double Median(const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// ---------------------------------------------------------------------------
// Files and the window

void WriteFile(const fs::path& path, std::uint64_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        Die("cannot write " + path.string());
    }
    std::vector<std::uint8_t> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // i * 31 alone repeats every 256 bytes, which would make all 512-byte sectors alike. The
        // shift adds one per sector: byte 0 is 0, byte 512 is 1. The pattern starts over after 128
        // KiB.
        block[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    }
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        std::fwrite(block.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

bool StatusIs(const TForm1& form, const char* text) {
    return form.StatusLabel->text() == QLatin1String(text);
}

// Leaves the port open for the commands that follow; PacedLine and PacedUploadTraced close it with
// SerialClose.
void OpenAndMount(TForm1& form, const Sim& sim) {
    if (SerialOpen(sim.path(), "115200,N,8,1") == 0) {
        Die("cannot open " + sim.path());
    }
    form.MOUNTButtonClick();
    if (!StatusIs(form, "Status: Command OK")) {
        Die("MOUNT failed on the paced simulator");
    }
}

// Needs an open port and a mounted card. The time covers the whole click handler, which returns
// when the upload is over.
WindowUpload UploadThroughWindow(TForm1& form, const fs::path& file) {
    // The label text expected after a full upload: 262,144 bytes give "Sector : 512".
    const auto sectors = QStringLiteral("Sector : %1").arg(fs::file_size(file) / 512);
    // Answers the file question without a dialog. The path is captured by copy, as the function
    // stays in the form after this call.
    form.OpenDialog1 = [file] { return QString::fromStdString(file.string()); };
    const auto t0 = Clock::now();
    form.WRITEButtonClick();
    const auto took = Clock::now() - t0;
    // A successful MOUNT already leaves "Status: Command OK", so the sector count has to match as
    // well.
    return {took, StatusIs(form, "Status: Command OK") && form.SectorLabel->text() == sectors};
}
