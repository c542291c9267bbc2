// The link's figures: PING round trips through CmdPing beside a minimal
// termios loop (ping-loop) and a pyserial client, against the same unpaced
// tolvane-sim.
//
// Each client runs in a child process of its own and reports its own loop:
// the exchanges, the wall time and the CPU time of its process over the loop
// (CLOCK_PROCESS_CPUTIME_ID in C++, time.process_time() in Python), so that
// neither start-up nor this process's work is counted. The three run in
// turn, in a rotating order, over several rounds; the ratios are taken within
// a round, so that a change of the machine's load between rounds touches all
// three alike.
//
// The simulator runs on one CPU of its own and every client, in turn, on
// another: a round trip is a few tens of microseconds, and a process that
// wanders between CPUs, or meets the simulator on one, changes its round by
// 10 % and more. Pinned, the four clients see the same two CPUs.
//
// System calls per exchange come from strace -c -f over a short and a long
// run of the same client: the difference of their totals over the
// difference of their exchanges leaves the start-up out.
#include "Figures.h"

#include "BenchSupport.h"
#include "Serial.h"
#include "Serinterface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace {

constexpr int Rounds = 101; // rounds of a loaded machine vary by 10 % and more
constexpr double RoundSeconds = 0.1;

struct Run {
    bool ok = false;
    double count = 0;
    double seconds = 0;
    double cpu = 0;
    double rate() const { return count / seconds; }
    double cpuPerPing() const { return cpu / count; }
};

enum class Client { Loop, Ours, Python, ProtocolLoop };
constexpr const char* ClientNames[] = {"C loop", "CmdPing", "pyserial", "C loop --protocol"};
constexpr int ClientCount = 4;

fs::path ReferenceScript() {
    fs::path script = ExeDir() / "ping_reference.py";
    return fs::exists(script) ? script : fs::path(TOLVANE_BENCH_SOURCE_DIR) / "ping_reference.py";
}

// The command line of one client; `what` is SECONDS or "--count" N.
std::vector<std::string> ClientArgs(Client client, const std::string& port,
                                    const std::vector<std::string>& what) {
    std::vector<std::string> args;
    switch (client) {
    case Client::Loop:
        args = {(ExeDir() / "ping-loop").string(), port};
        break;
    case Client::Ours:
        args = {(ExeDir() / "tolvane-bench").string(), "--child-ping", port};
        break;
    case Client::Python:
        args = {"/usr/bin/python3", ReferenceScript().string(), port};
        break;
    case Client::ProtocolLoop:
        args = {(ExeDir() / "ping-loop").string(), "--protocol", port};
        break;
    }
    args.insert(args.end(), what.begin(), what.end());
    return args;
}

Run RunClient(Client client, const std::string& port) {
    Child child = Spawn(ClientArgs(client, port, {Format("%.2f", RoundSeconds)}), false);
    const auto line = ReadLine(child.out, std::chrono::seconds(30));
    const int rc = Reap(child);
    Run r;
    r.ok = line && rc == 0 &&
           std::sscanf(line->c_str(), "%lf %lf %lf", &r.count, &r.seconds, &r.cpu) == 3 &&
           r.count > 0 && r.seconds > 0;
    return r;
}

bool HaveStrace() {
    return access("/usr/bin/strace", X_OK) == 0;
}

// Total system calls of `args` and its threads, from strace's summary; -1
// when it could not be counted.
double CountSyscalls(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> traced{"/usr/bin/strace", "-f", "-c", "-o", out.string(), "--"};
    traced.insert(traced.end(), args.begin(), args.end());
    Child child = Spawn(traced, true);
    ReadLine(child.out, std::chrono::seconds(60));
    if (Reap(child) != 0) {
        return -1;
    }
    std::ifstream summary(out);
    std::string line;
    double total = -1;
    while (std::getline(summary, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) {
            f.push_back(w);
        }
        // "100.00  0.001234  3  1234  [errors]  total"
        if (!f.empty() && f.back() == "total" && f.size() >= 5) {
            total = std::atof(f[3].c_str());
        }
    }
    fs::remove(out);
    return total;
}

double SyscallsPerPing(Client client, const std::string& port, const fs::path& dir) {
    constexpr int Short = 200;
    constexpr int Long = 1200;
    const double a = CountSyscalls(ClientArgs(client, port, {"--count", std::to_string(Short)}),
                                   dir / "strace-short.txt");
    const double b = CountSyscalls(ClientArgs(client, port, {"--count", std::to_string(Long)}),
                                   dir / "strace-long.txt");
    return a < 0 || b < 0 ? -1 : (b - a) / (Long - Short);
}

// Interrupts each CPU has handled since boot, from /proc/interrupts; empty
// when it cannot be read.
std::vector<double> InterruptsPerCpu() {
    std::ifstream file("/proc/interrupts");
    std::string line;
    if (!std::getline(file, line)) {
        return {};
    }
    std::istringstream header(line);
    std::vector<int> cpus; // the CPU of each column
    for (std::string name; header >> name;) {
        cpus.push_back(name.rfind("CPU", 0) == 0 ? std::atoi(name.c_str() + 3) : -1);
    }
    std::vector<double> counts;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        for (std::size_t column = 0; column < cpus.size(); ++column) {
            double n = 0;
            if (!(fields >> n)) {
                break;
            }
            const int cpu = cpus[column];
            if (cpu >= 0) {
                counts.resize(std::max(counts.size(), std::size_t(cpu) + 1), 0);
                counts[std::size_t(cpu)] += n;
            }
        }
    }
    return counts;
}

// Pins the calling thread, and so the children it starts from then on, to
// one CPU; the thread's own set comes back at the end. Of the CPUs this
// process may use, the two that have handled the fewest interrupts are
// chosen: a CPU that serves a busy device would stall the round trips it
// carries. With fewer than two CPUs to choose from nothing is pinned.
class Pinning {
  public:
    Pinning() {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        const std::vector<double> interrupts = InterruptsPerCpu();
        const auto load = [&](int cpu) {
            return std::size_t(cpu) < interrupts.size() ? interrupts[std::size_t(cpu)] : 0.0;
        };
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                cpus_.push_back(cpu);
            }
        }
        std::stable_sort(cpus_.begin(), cpus_.end(),
                         [&](int a, int b) { return load(a) < load(b); });
        cpus_.resize(std::min<std::size_t>(cpus_.size(), 2));
    }
    ~Pinning() {
        if (cpus_.size() == 2) {
            sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;

    bool possible() const { return cpus_.size() == 2; }
    int simulatorCpu() const { return cpus_[0]; }
    int clientCpu() const { return cpus_[1]; }
    void To(int cpu) const {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }

  private:
    cpu_set_t saved_;
    std::vector<int> cpus_;
};

std::string Spread(const std::vector<double>& v, const char* format) {
    const std::string lo = Format(format, Percentile(v, 0.0));
    const std::string hi = Format(format, Percentile(v, 1.0));
    return lo + "-" + hi;
}

} // namespace

void LinkFigures(const fs::path& dir) {
    const Pinning pinning;
    if (pinning.possible()) {
        pinning.To(pinning.simulatorCpu());
    }
    const Sim sim({});
    if (pinning.possible()) {
        pinning.To(pinning.clientCpu());
    }
    Group(Format("The link (tolvane-sim unpaced; each client in its own process, %d rounds of "
                 "%.1f s, interleaved; %s)",
                 Rounds, RoundSeconds,
                 pinning.possible() ? Format("the simulator on CPU %d, the clients on CPU %d",
                                             pinning.simulatorCpu(), pinning.clientCpu())
                                          .c_str()
                                    : "not pinned: one CPU"));
    std::vector<double> rateRatio;
    std::vector<double> cpuRatio;
    std::vector<double> pyRatio;
    std::vector<double> loopRates;
    std::vector<double> ourRates;
    std::vector<double> pyRates;
    std::vector<double> protocolRate;
    std::vector<double> protocolCpu;
    bool allRan[ClientCount] = {true, true, true, true};
    for (int round = 0; round < Rounds; ++round) {
        Run runs[ClientCount];
        for (int k = 0; k < ClientCount; ++k) {
            const int c = (round + k) % ClientCount;
            runs[c] = RunClient(static_cast<Client>(c), sim.path());
            if (!runs[c].ok) {
                Note(Format("round %d: the %s client failed", round + 1, ClientNames[c]));
                allRan[c] = false;
            }
        }
        const Run& loop = runs[int(Client::Loop)];
        const Run& ours = runs[int(Client::Ours)];
        const Run& py = runs[int(Client::Python)];
        if (loop.ok && ours.ok) {
            rateRatio.push_back(ours.rate() / loop.rate());
            cpuRatio.push_back(ours.cpuPerPing() / loop.cpuPerPing());
            loopRates.push_back(loop.rate());
            ourRates.push_back(ours.rate());
        }
        if (const Run& plain = runs[int(Client::ProtocolLoop)]; plain.ok && ours.ok) {
            protocolRate.push_back(ours.rate() / plain.rate());
            protocolCpu.push_back(ours.cpuPerPing() / plain.cpuPerPing());
        }
        if (py.ok && ours.ok) {
            pyRatio.push_back(ours.rate() / py.rate());
            pyRates.push_back(py.rate());
        }
    }
    // A figure counts only when both of its clients completed every round.
    const bool loopRan = allRan[int(Client::Loop)] && allRan[int(Client::Ours)];
    const bool pyRan = allRan[int(Client::Python)] && allRan[int(Client::Ours)];
    const auto spread = [](const std::vector<double>& v, const char* format) {
        return v.empty() ? std::string("no round completed")
                         : "x" + Format(format, Median(v)) + " median (" + Spread(v, format) + ")";
    };
    Add("2a PING/s, CmdPing vs C loop", spread(rateRatio, "%.3f"), ">= 0.95 of C loop",
        loopRan && Median(rateRatio) >= 0.95);
    Add("2b CPU per PING vs C loop", spread(cpuRatio, "%.2f"), "<= 1.2 x C loop",
        loopRan && Median(cpuRatio) <= 1.2);
    Add("2d PING/s, CmdPing vs pyserial", spread(pyRatio, "%.2f"), ">= pyserial",
        pyRan && Median(pyRatio) >= 1);
    const auto rate = [](const std::vector<double>& v) { return v.empty() ? 0.0 : Median(v); };
    Note(Format("median rates: C loop %.0f /s, CmdPing %.0f /s, pyserial %.0f /s", rate(loopRates),
                rate(ourRates), rate(pyRates)));
    // What the yardstick leaves out, the look for stray bytes before each
    // frame and a reply wait that ends, costs even plain C: CmdPing beside
    // the same loop doing both says what the project's code itself adds.
    Note("CmdPing vs the C loop with the look and the bounded read (--protocol): rate " +
         spread(protocolRate, "%.3f") + ", CPU " + spread(protocolCpu, "%.2f"));

    if (!HaveStrace()) {
        Add("2c system calls per PING", "not measured: strace is not installed", "<= 3", false);
        return;
    }
    const double ours = SyscallsPerPing(Client::Ours, sim.path(), dir);
    const double loop = SyscallsPerPing(Client::Loop, sim.path(), dir);
    if (ours < 0) {
        Add("2c system calls per PING", "not measured: strace failed", "<= 3", false);
        return;
    }
    Add("2c system calls per PING", Format("%.2f (C loop %.2f)", ours, loop), "<= 3", ours <= 3);
}

// The CmdPing client of the link figures: PORT SECONDS or PORT --count N.
int ChildPing(int argc, char** argv) {
    const bool byCount = argc == 5 && std::strcmp(argv[3], "--count") == 0;
    if (argc != 4 && !byCount) {
        return 2;
    }
    const double seconds = byCount ? 0 : std::atof(argv[3]);
    const long count = byCount ? std::atol(argv[4]) : 0;
    if (SerialOpen(argv[2], "9600,N,8,1") == 0) {
        return 1;
    }
    long done = 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    auto now = t0;
    while (byCount ? done < count : SecondsOf(now - t0) < seconds) {
        if (CmdPing() == 0) {
            std::fprintf(stderr, "tolvane-bench: a PING through CmdPing failed\n");
            return 1;
        }
        ++done;
        now = Clock::now();
    }
    std::printf("%ld %.6f %.6f\n", done, SecondsOf(now - t0), ProcessCpuSeconds() - cpu0);
    SerialClose();
    return 0;
}
