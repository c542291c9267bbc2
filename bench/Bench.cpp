// tolvane-bench: the console's speed, waiting cost, memory and start-up, side
// by side in one run, each figure printed with its goal.
//
// The simulated device runs as its own process (tolvane-sim), so that what is
// measured here is the console's side alone; where a figure needs the
// device's own clock (reply latency) or an answer the simulator does not give
// (a synthetic 2,047-entry listing at memory speed), a device thread on a
// pseudo-terminal inside this process plays the device. The console's real
// code is driven throughout: TForm1's handlers (offscreen) for the upload and
// the listing, CmdPing for the round trips. The figures of Figures.h (single
// commands on the paced line, the link beside its yardsticks, the start-up
// on X) live in files of their own.
//
// Usage: tolvane-bench            run every figure, print the table; exit 0
//                                 only when every goal is met
//        tolvane-bench --child-upload FILE PORT
//                                 (internal) upload FILE through a fresh
//                                 window on PORT, print "ok peak-KiB seconds"
//        tolvane-bench --child-ping PORT SECONDS | PORT --count N
//                                 (internal) PING through CmdPing, print
//                                 "exchanges seconds cpu-seconds"
#include "BenchSupport.h"
#include "Dialogs.h"
#include "Figures.h"
#include "Serial.h"
#include "Serinterface.h"
#include "Trace.h"
#include "Unit1.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QLabel>
#include <QListWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double WireLimit = 11088.0; // payload B/s: 512 of every 529 + 3 bytes
constexpr std::size_t ListingEntries = 2047;
constexpr std::size_t ListingAnswer = ListingEntries * 32 + 3; // 65,507 bytes

// ---------------------------------------------------------------------------
// A device thread on a pseudo-terminal: answers PING at once and records the
// moment it writes the reply; answers DIR with a given listing; says nothing
// to anything else.

class PeerDevice {
  public:
    explicit PeerDevice(std::vector<std::uint8_t> dirAnswer) : dirAnswer_(std::move(dirAnswer)) {
        char name[64] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            Die("openpty: " + std::string(std::strerror(errno)));
        }
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        path_ = name;
        thread_ = std::thread([this] { serve(); });
    }
    ~PeerDevice() {
        stop_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }
    PeerDevice(const PeerDevice&) = delete;
    PeerDevice& operator=(const PeerDevice&) = delete;

    const std::string& path() const { return path_; }
    // When the last PING reply was handed to write().
    Clock::time_point lastReplyWritten() const {
        return Clock::time_point(Clock::duration(lastReply_.load()));
    }

  private:
    void writeAll(const std::uint8_t* data, std::size_t n) {
        while (n > 0 && !stop_) {
            const ssize_t w = write(master_, data, n);
            if (w > 0) {
                data += w;
                n -= static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                return;
            }
        }
    }

    void serve() {
        std::vector<std::uint8_t> pending;
        std::uint8_t buf[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            pending.insert(pending.end(), buf, buf + n);
            while (pending.size() >= 3) {
                const std::size_t length = pending[1] | (std::size_t{pending[2]} << 8);
                if (length < 4) {
                    pending.erase(pending.begin());
                    continue;
                }
                if (pending.size() < length) {
                    break;
                }
                const std::uint8_t code = pending[0];
                pending.erase(pending.begin(),
                              pending.begin() + static_cast<std::ptrdiff_t>(length));
                if (code == 0xA2) {
                    static constexpr std::uint8_t reply[3] = {0xA2, 0x01, 0xA3};
                    lastReply_ = Clock::now().time_since_epoch().count();
                    writeAll(reply, sizeof reply);
                } else if (code == 0x0B && !dirAnswer_.empty()) {
                    writeAll(dirAnswer_.data(), dirAnswer_.size());
                }
            }
        }
    }

    int master_ = -1;
    int slave_ = -1; // kept open so that the master never reads as hung up
    std::string path_;
    std::vector<std::uint8_t> dirAnswer_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> lastReply_{0};
    std::thread thread_;
};

// 2,047 FAT short entries ("." and "..", then files) and a good reply.
std::vector<std::uint8_t> SyntheticListing() {
    std::vector<std::uint8_t> answer;
    answer.reserve(ListingAnswer);
    for (std::size_t i = 0; i < ListingEntries; ++i) {
        std::uint8_t e[32] = {};
        char name[16];
        if (i < 2) {
            std::memcpy(name, i == 0 ? ".          " : "..         ", 11);
            e[11] = 0x10;
        } else {
            std::snprintf(name, sizeof name, "F%07zuDAT", i % 10000000);
            e[11] = 0x20;
        }
        std::memcpy(e, name, 11);
        const std::uint16_t time = (13 << 11) | (37 << 5);
        const std::uint16_t date = ((2006 - 1980) << 9) | (3 << 5) | 15;
        e[22] = time & 0xFF;
        e[23] = time >> 8;
        e[24] = date & 0xFF;
        e[25] = date >> 8;
        const std::uint32_t size = i < 2 ? 0 : static_cast<std::uint32_t>(i * 977);
        for (int b = 0; b < 4; ++b) {
            e[28 + b] = static_cast<std::uint8_t>(size >> (8 * b));
        }
        answer.insert(answer.end(), e, e + 32);
    }
    answer.insert(answer.end(), {0x0B, 0x01, 0x0A});
    return answer;
}

// ---------------------------------------------------------------------------
// Figures

// 1 and 4b: the upload through WRITE on the paced line; 5b: the whole DIR of a
// 2,047-entry directory on the same line.
void PacedLine(TForm1& form, const fs::path& dir) {
    Group("Paced line (tolvane-sim --pace --baud 115200)");
    Sim sim({"--pace", "--baud", "115200", "--card-size", "4194304", "--big-dir", "2045"});
    OpenAndMount(form, sim);

    constexpr std::uint64_t UploadBytes = 256 * 1024;
    const fs::path file = dir / "UP256K.BIN";
    WriteFile(file, UploadBytes);
    const double cpu0 = ProcessCpuSeconds();
    const WindowUpload upload = UploadThroughWindow(form, file);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const bool uploaded = upload.ok;
    const double wall = SecondsOf(upload.took);
    const double rate = static_cast<double>(UploadBytes) / wall;
    Add("1 upload 256 KiB, paced 115200",
        Format("%.0f B/s = %.4f of 11088", rate, rate / WireLimit), ">= 0.97 of 11088 B/s",
        uploaded && rate / WireLimit >= 0.97);
    Note(Format("WRITE took %.3f s for 512 chunks (wire alone: %.3f s)%s", wall,
                512 * 532 / WireBytesPerSecond, uploaded ? "" : "; UPLOAD FAILED"));
    const double uploadShare = cpu / wall;
    Add("4b CPU while the upload waits", Format("%.3f %% of one core", uploadShare * 100), "< 1 %",
        uploadShare < 0.01);

    // The whole DIR of BIG ("." and ".." and 2,045 files).
    const PackedName big{'B', 'I', 'G', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (CmdChangeDir(big) == 0) {
        Die("CHANGE DIR BIG failed; tolvane-sim without --big-dir?");
    }
    std::optional<Clock::time_point> polled;
    auto reset = QObject::connect(form.ListBox1->model(), &QAbstractItemModel::modelAboutToBeReset,
                                  [&] { polled = polled.value_or(Clock::now()); });
    const auto d0 = Clock::now();
    form.DIRButtonClick();
    QApplication::processEvents(); // the list painted
    const auto d1 = Clock::now();
    QObject::disconnect(reset);
    const int lines = form.ListBox1->count();
    const bool listed = StatusIs(form, "Status: Command OK") && lines == int(ListingEntries);
    const double wire = (4 + ListingAnswer) / WireBytesPerSecond * 1000;
    const double took = MsOf(d1 - d0);
    // The polling counts in whole steps from the request: the step in which
    // the last byte lands sees the count grow, the next one sees it quiet, and
    // there the command ends.
    const double stepEnd = (std::floor(wire / PollStepMs) + 2) * PollStepMs;
    const double pollEnd = polled ? MsOf(*polled - d0) : 0;
    Add("5b whole DIR, 2047 entries, paced",
        Format("polling ended at step end %+.1f ms (%.1f ms in all)", pollEnd - stepEnd, took),
        "within 5 ms of the step end", listed && polled && std::abs(pollEnd - stepEnd) <= 5);
    if (!listed) {
        Note(Format("DIR listed %d lines, status \"%s\"", lines,
                    form.StatusLabel->text().toLatin1().constData()));
    }
    SerialClose();
}

// 7a and 7b: the tolvane program's put and get of 256 KiB on the paced line at
// 115200, each a process of its own; the rate is over the transfer as the
// program times it (OPEN to CLOSE), without its start and port opening.
void CommandLine(const fs::path& dir) {
    Group("Command line (tolvane, tolvane-sim --pace --baud 115200)");
    Sim sim({"--pace", "--baud", "115200", "--card-size", "4194304"});
    constexpr std::uint64_t Bytes = 256 * 1024;
    const fs::path up = dir / "CLI256K.BIN";
    const fs::path back = dir / "cli-back.bin";
    WriteFile(up, Bytes);
    // The device runs at 115200 from the start; each run's --baud 115200 finds
    // it there (after the BAUD sequence's unanswered PING at 9600, 4 s that
    // the process time shows and the transfer time does not).
    auto tolvane = [&](std::vector<std::string> args) {
        std::vector<std::string> all{(ExeDir() / "tolvane").string(), "--port", sim.path(),
                                     "--json"};
        all.insert(all.end(), args.begin(), args.end());
        Child child = Spawn(all, true);
        const auto line = ReadLine(child.out, std::chrono::seconds(300));
        const int status = Reap(child);
        return std::pair{status, line.value_or("")};
    };
    // {"file": ..., "bytes": N, "seconds": S}
    auto seconds = [](const std::string& json) {
        const std::size_t at = json.find("\"seconds\": ");
        return at == std::string::npos ? -1.0 : std::atof(json.c_str() + at + 11);
    };
    if (tolvane({"--baud", "115200", "mount"}).first != 0) {
        Die("tolvane mount failed on the paced simulator");
    }
    const auto rate = [&](const char* what, std::vector<std::string> args, double limit,
                          double goal) {
        args.insert(args.begin(), {"--baud", "115200"});
        const auto t0 = Clock::now();
        const auto [status, json] = tolvane(args);
        const double wall = SecondsOf(Clock::now() - t0);
        const double took = seconds(json);
        const double r = took > 0 ? static_cast<double>(Bytes) / took : 0;
        Add(what, Format("%.0f B/s = %.4f of %.0f", r, r / limit, limit),
            Format(">= %.2f of %.0f B/s", goal, limit), status == 0 && r / limit >= goal);
        Note(Format("%.3f s for the transfer, %.3f s for the process%s", took, wall,
                    status == 0 ? "" : "; FAILED"));
        return status == 0;
    };
    // put: 512 of every 529 + 3 bytes; get: 512 of every 15 + 512 + 3 bytes.
    rate("7a tolvane put 256 KiB, paced 115200", {"put", up.string(), "CLI.BIN"}, WireLimit, 0.97);
    const double readLimit = WireBytesPerSecond * 512 / 530;
    const bool got = rate("7b tolvane get 256 KiB, paced 115200", {"get", "CLI.BIN", back.string()},
                          readLimit, 0.90);
    if (got && fs::file_size(back) != Bytes) {
        Note("GET CAME BACK WITH " + std::to_string(fs::file_size(back)) + " BYTES");
    }
}

// 1t: the same upload with the traffic trace on (text, into a file): the
// trace must not slow the upload below the goal.
void PacedUploadTraced(TForm1& form, const fs::path& dir) {
    Group("Paced line with the trace on (tolvane-sim --pace --baud 115200)");
    Sim sim({"--pace", "--baud", "115200", "--card-size", "4194304"});
    const fs::path trace = dir / "upload-trace.txt";
    std::string error;
    if (!TraceStart(trace.string(), {"tolvane-bench", "", sim.path(), sim.path(), "115200,N,8,1"},
                    error)) {
        Die(error);
    }
    OpenAndMount(form, sim);
    constexpr std::uint64_t UploadBytes = 256 * 1024;
    const fs::path file = dir / "UPTRACE.BIN";
    WriteFile(file, UploadBytes);
    const WindowUpload upload = UploadThroughWindow(form, file);
    SerialClose();
    TraceStop();
    const bool uploaded = upload.ok;
    const double rate = static_cast<double>(UploadBytes) / SecondsOf(upload.took);
    Add("1t upload 256 KiB, paced, traced",
        Format("%.0f B/s = %.4f of 11088", rate, rate / WireLimit), ">= 0.97 of 11088 B/s",
        uploaded && rate / WireLimit >= 0.97);
    // The trace holds every block's request and its reply.
    std::size_t writes = 0, replies = 0;
    if (std::FILE* f = std::fopen(trace.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const char* bar = std::strstr(line, " | ");
            writes += bar != nullptr && std::strncmp(bar, " | WRITE FILE handle", 20) == 0;
            replies += bar != nullptr && std::strncmp(bar, " | WRITE FILE: reply ok", 23) == 0;
        }
        std::fclose(f);
    }
    Note(Format("trace %.0f KiB: %zu WRITE FILE requests, %zu replies ok%s",
                static_cast<double>(fs::file_size(trace)) / 1024, writes, replies,
                uploaded ? "" : "; UPLOAD FAILED"));
}

// 6: peak resident memory of a window uploading 1 MiB and 100 MiB, each in a
// process of its own.
void Memory(const Sim& sim, const fs::path& dir) {
    Group("Memory (upload unpaced, one process each)");
    struct Result {
        bool ok = false;
        long peakKiB = 0;
        double seconds = 0;
    };
    auto run = [&](const char* name, std::uint64_t bytes) {
        const fs::path file = dir / name;
        WriteFile(file, bytes);
        Child child = Spawn(
            {(ExeDir() / "tolvane-bench").string(), "--child-upload", file.string(), sim.path()},
            true);
        const auto line = ReadLine(child.out, std::chrono::minutes(5));
        const int rc = Reap(child);
        fs::remove(file);
        Result r;
        int ok = 0;
        if (line && rc == 0 &&
            std::sscanf(line->c_str(), "%d %ld %lf", &ok, &r.peakKiB, &r.seconds) == 3) {
            r.ok = ok == 1;
        }
        return r;
    };
    const Result small = run("UP1M.BIN", 1 << 20);
    const Result large = run("UP100M.BIN", 100ull << 20);
    const long diff = large.peakKiB - small.peakKiB;
    const bool ok = small.ok && large.ok;
    Add("6 peak RSS, 100 MiB vs 1 MiB upload",
        Format("%+ld KiB (peaks %ld and %ld KiB)", diff, large.peakKiB, small.peakKiB),
        "differ < 1024 KiB", ok && std::labs(diff) < 1024);
    Note(Format("1 MiB upload %.2f s, 100 MiB upload %.2f s (%.0f KiB/s)%s", small.seconds,
                large.seconds, large.seconds > 0 ? 100 * 1024 / large.seconds : 0.0,
                ok ? "" : "; AN UPLOAD FAILED"));
}

// 3: reply latency against the in-process device; 5a: the listing built from
// a 65,507-byte answer; 4a: a command waiting on a silent line.
void InProcess(TForm1& form) {
    Group("In-process device on a pseudo-terminal");
    PeerDevice peer(SyntheticListing());
    if (SerialOpen(peer.path(), "9600,N,8,1") == 0) {
        Die("cannot open " + peer.path());
    }
    for (int i = 0; i < 50; ++i) {
        CmdPing(); // warm up
    }
    std::vector<double> us;
    bool allGood = true;
    for (int i = 0; i < 1000; ++i) {
        allGood = CmdPing() != 0 && allGood;
        const auto back = Clock::now();
        us.push_back(
            std::chrono::duration<double, std::micro>(back - peer.lastReplyWritten()).count());
    }
    const double median = Percentile(us, 0.5) / 1000;
    const double p99 = Percentile(us, 0.99) / 1000;
    Add("3 reply latency, median", Format("%.3f ms", median), "< 0.2 ms", allGood && median < 0.2);
    Add("3 reply latency, 99th percentile", Format("%.3f ms", p99), "< 2 ms", allGood && p99 < 2);

    // The listing: from the end of the quiet-line polling (the handler clears
    // the list right after CmdReadDir has returned) to the list shown.
    form.ListBox1->clear();
    form.ListBox1->addItem(QStringLiteral("before"));
    QApplication::processEvents();
    std::optional<Clock::time_point> cleared;
    Clock::time_point lastAdded{};
    QAbstractItemModel* model = form.ListBox1->model();
    auto c1 = QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset,
                               [&] { cleared = cleared.value_or(Clock::now()); });
    auto c2 = QObject::connect(model, &QAbstractItemModel::rowsInserted,
                               [&] { lastAdded = Clock::now(); });
    const auto d0 = Clock::now();
    form.DIRButtonClick();
    QApplication::processEvents(); // the list painted
    const auto shown = Clock::now();
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    const int lines = form.ListBox1->count();
    const bool listed =
        StatusIs(form, "Status: Command OK") && lines == int(ListingEntries) &&
        form.ListBox1->item(lines - 1)->text().contains(QLatin1String("F0002046.DAT"));
    if (cleared) {
        const double build = MsOf(shown - *cleared);
        Add("5a listing 2047 entries -> shown", Format("%.2f ms", build), "< 50 ms",
            listed && build < 50);
        Note(Format("polling %.1f ms, last line added after %.2f ms, painted after %.2f ms",
                    MsOf(*cleared - d0), MsOf(lastAdded - *cleared), build));
    } else {
        Add("5a listing 2047 entries -> shown", "list never cleared", "< 50 ms", false);
    }
    if (!listed) {
        Note(Format("listing: %d lines, status \"%s\"", lines,
                    form.StatusLabel->text().toLatin1().constData()));
    }
    SerialClose();

    // A silent line: nobody answers MOUNT; the handler waits the full 4000 ms.
    int master = -1;
    int slave = -1;
    char name[64] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        Die("openpty failed");
    }
    if (SerialOpen(name, "9600,N,8,1") == 0) {
        Die("cannot open " + std::string(name));
    }
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    form.MOUNTButtonClick();
    const auto t1 = Clock::now();
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double share = cpu / SecondsOf(t1 - t0);
    Add("4a CPU while waiting 4000 ms silent", Format("%.3f %% of one core", share * 100), "< 1 %",
        share < 0.01 && StatusIs(form, "Status: Command ERROR"));
    Note(Format("MOUNT on a silent line returned after %.1f ms", MsOf(t1 - t0)));
    SerialClose();
    close(master);
    close(slave);
}

// 7: tolvane-console from its start to its window shown (offscreen).
void StartUp() {
    Group("Start-up (tolvane-console --exit-when-shown, offscreen)");
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        Child console = Spawn({(ExeDir() / "tolvane-console").string(), "--exit-when-shown"}, true);
        const auto line = ReadLine(console.out, std::chrono::seconds(10));
        Reap(console);
        long long shownAt = 0;
        if (!line || std::sscanf(line->c_str(), "shown %lld", &shownAt) != 1) {
            Add("7 start-up to window shown", "no \"shown\" line", "< 300 ms", false);
            return;
        }
        ms.push_back(MsOf(Clock::time_point(Clock::duration(shownAt)) - t0));
    }
    const double median = Percentile(ms, 0.5);
    Add("7 start-up to window shown", Format("%.1f ms (median of 5)", median), "< 300 ms",
        median < 300);
    Note(Format("runs: %.1f %.1f %.1f %.1f %.1f ms", ms[0], ms[1], ms[2], ms[3], ms[4]));
}

// This process's own peak resident memory (VmHWM). Not getrusage's
// ru_maxrss: Linux carries that over fork and exec, so in a child it is at
// least the parent's peak at the fork.
long OwnPeakKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib;
}

// The child of figure 6: one window, one upload, its own peak resident memory.
int ChildUpload(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    QApplication app(argc, argv);
    TForm1 form;
    form.show();
    QApplication::processEvents();
    if (SerialOpen(argv[3], "9600,N,8,1") == 0) {
        return 1;
    }
    form.MOUNTButtonClick(); // the card may be mounted already: either way it is
    const WindowUpload upload = UploadThroughWindow(form, argv[2]);
    SerialClose();
    std::printf("%d %ld %.3f\n", upload.ok ? 1 : 0, OwnPeakKiB(), SecondsOf(upload.took));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The window is measured offscreen, wherever the benchmark runs.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "--child-upload") == 0) {
        return ChildUpload(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--child-ping") == 0) {
        return ChildPing(argc, argv);
    }
    // --only GROUP,...: paced, traced, commands, delay, link, memory, inprocess, cli, rate, remote,
    // image, transfers, stations, dialogs, startup, x, python (for working on one). --markdown
    // FILE: the table also as a Markdown page.
    std::string groups;
    std::string markdown;
    for (int i = 1; i < argc; ++i) {
        const bool only = std::strcmp(argv[i], "--only") == 0;
        if ((only || std::strcmp(argv[i], "--markdown") == 0) && i + 1 < argc) {
            (only ? groups : markdown) = argv[++i];
            continue;
        }
        std::printf(
            "Usage: tolvane-bench [--only "
            "paced,traced,commands,delay,link,memory,inprocess,cli,rate,\n"
            "                             remote,image,stations,transfers,dialogs,startup,x]\n"
            "                     [--markdown FILE]\n"
            "Runs the figures and prints the table; exits 0 only when every goal is "
            "met.\n"
            "--markdown FILE also writes the table and the notes to FILE as Markdown.\n");
        return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
    const std::string only = groups.empty() ? "" : "," + groups + ",";
    const std::string loadBefore = LoadAverages();
    const auto wanted = [&only](const char* group) {
        return only.empty() || only.find(std::string(",") + group + ",") != std::string::npos;
    };

    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("tolvane-bench: %u cores, Qt platform offscreen\n", cores);
    std::fflush(stdout);
    char pattern[] = "/tmp/tolvane-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        Die("mkdtemp failed");
    }
    const fs::path dir = pattern;

    QApplication app(argc, argv);
    {
        TForm1 form;
        form.show();
        QApplication::processEvents();

        if (wanted("paced")) {
            PacedLine(form, dir);
        }
        if (wanted("traced")) {
            PacedUploadTraced(form, dir);
        }
        if (wanted("commands")) {
            PacedCommands(form);
        }
        if (wanted("delay")) {
            UploadWithDeviceDelay(form, dir);
        }
        if (wanted("link")) {
            LinkFigures(dir);
        }
        if (wanted("memory")) {
            Sim sim({"--card-size", std::to_string(128u << 20)});
            Memory(sim, dir);
        }
        if (wanted("inprocess")) {
            InProcess(form);
        }
        if (wanted("cli")) {
            CommandLine(dir);
        }
        if (wanted("rate")) {
            RateFindingFigures();
        }
        if (wanted("remote")) {
            RemoteFigures(dir);
        }
        if (wanted("image")) {
            ImageCardFigures(dir);
        }
        // --only stations: eight stations at once, and a lossy line with retries.
        if (wanted("stations")) {
            StationFigures(dir);
        }
        if (wanted("python")) {
            PythonFigures();
        }
        if (wanted("transfers")) {
            TransferFigures(dir);
        }
    }
    if (wanted("startup")) {
        StartUp();
    }
    if (wanted("dialogs")) { // the window's file dialog, in a process of its own
        DialogFigures(dir);
    }
    if (wanted("x")) {
        StartUpOnX();
    }
    fs::remove_all(dir);

    std::printf("\n%-36s | %-44s | %-22s | %s\n", "Figure", "Value", "Goal", "Met");
    std::printf("%s\n", std::string(116, '-').c_str());
    int met = 0;
    for (const Row& r : rows) {
        std::printf("%-36s | %-44s | %-22s | %s\n", r.figure.c_str(), r.value.c_str(),
                    r.goal.c_str(), r.met ? "yes" : "NO");
        met += r.met ? 1 : 0;
    }
    const int total = static_cast<int>(rows.size());
    std::printf("\ntolvane-bench: %d of %d goals met on %u cores%s\n", met, total, cores,
                met == total ? "" : " -- MISSED");
    if (!markdown.empty() && !WriteMarkdown(markdown, cores, groups, loadBefore)) {
        std::printf("tolvane-bench: cannot write %s: %s\n", markdown.c_str(), std::strerror(errno));
        return 1;
    }
    return met == total ? 0 : 1;
}
