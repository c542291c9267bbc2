// The Python module's figures: PING round trips through tolvane.Device.ping()
// beside CmdPing in C++ and a pyserial client (ping_reference.py), against
// the same unpaced tolvane-sim, and a write of 256 KiB through the module on
// a paced line at 115200 against the wire's limit.
//
// Each client runs in a child process of its own and reports its own loop
// (exchanges, wall time, CPU time), so that neither the interpreter's
// start-up nor this process's work is counted. The three run in turn, in a
// rotating order, over several rounds; each ratio is taken within a round
// and the median of the rounds is the figure.
#include "Figures.h"

#include "BenchSupport.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int Rounds = 31;
constexpr double RoundSeconds = 0.2;

enum Client { Module, Ours, Pyserial, ClientCount };
constexpr const char* ClientNames[] = {"tolvane.Device.ping()", "CmdPing", "pyserial"};

fs::path Script(const char* name) {
    fs::path script = ExeDir() / name;
    return fs::exists(script) ? script : fs::path(TOLVANE_BENCH_SOURCE_DIR) / name;
}

// The package as the build lays it out, for the module's clients.
std::vector<std::string> ModuleEnvironment() {
    return {"PYTHONPATH=" + (ExeDir().parent_path() / "python").string()};
}

std::vector<std::string> Args(Client client, const std::string& port) {
    const std::string seconds = Format("%.2f", RoundSeconds);
    switch (client) {
    case Module:
        return {"/usr/bin/python3", Script("module_client.py").string(), "ping", port, seconds};
    case Ours:
        return {(ExeDir() / "tolvane-bench").string(), "--child-ping", port, seconds};
    case Pyserial:
    case ClientCount:
        break;
    }
    return {"/usr/bin/python3", Script("ping_reference.py").string(), port, seconds};
}

// The client's PINGs per second, 0 when it failed.
double PingRate(Client client, const std::string& port) {
    Child child = Spawn(Args(client, port), false,
                        client == Module ? ModuleEnvironment() : std::vector<std::string>{});
    const auto line = ReadLine(child.out, std::chrono::seconds(60));
    const int rc = Reap(child);
    double count = 0;
    double seconds = 0;
    double cpu = 0;
    if (!line || rc != 0 ||
        std::sscanf(line->c_str(), "%lf %lf %lf", &count, &seconds, &cpu) != 3 || seconds <= 0) {
        return 0;
    }
    return count / seconds;
}

void PingFigures() {
    Sim sim({"--quiet"});
    std::vector<double> rates[ClientCount];
    std::vector<double> moduleRatio;
    std::vector<double> pyserialRatio;
    bool ok = true;
    for (int round = 0; round < Rounds && ok; ++round) {
        double rate[ClientCount] = {};
        for (int k = 0; k < ClientCount; ++k) {
            const auto client = static_cast<Client>((round + k) % ClientCount);
            rate[client] = PingRate(client, sim.path());
            ok = ok && rate[client] > 0;
            rates[client].push_back(rate[client]);
        }
        if (ok) {
            moduleRatio.push_back(rate[Module] / rate[Ours]);
            pyserialRatio.push_back(rate[Pyserial] / rate[Ours]);
        }
    }
    if (!ok) {
        Add("8a PING rate through the module", "FAILED (a client did not run)", ">= 0.90 x CmdPing",
            false);
        return;
    }
    const double module = Median(moduleRatio);
    const double pyserial = Median(pyserialRatio);
    Add("8a PING rate through the module",
        Format("%.0f/s = %.3f x CmdPing (%.0f/s)", Median(rates[Module]), module,
               Median(rates[Ours])),
        ">= 0.90 x CmdPing", module >= 0.90);
    Add("8b PING rate, pyserial client (yardstick)",
        Format("%.0f/s = %.3f x CmdPing; module / pyserial %.2f", Median(rates[Pyserial]), pyserial,
               module / pyserial),
        "below the module", pyserial < module);
    Note(Format("median of %d rounds of %.1f s per client, in a rotating order; ratios within a "
                "round; %s, %s and %s each a process of its own",
                Rounds, RoundSeconds, ClientNames[Module], ClientNames[Ours],
                ClientNames[Pyserial]));
}

void PutFigure() {
    Sim sim({"--quiet", "--pace", "--baud", "115200", "--card-size", "4194304"});
    // A put: 512 of every 529 + 3 bytes on the line.
    const double limit = WireBytesPerSecond * 512 / 532;
    constexpr unsigned Bytes = 256 * 1024;
    Child child = Spawn({"/usr/bin/python3", Script("module_client.py").string(), "put", sim.path(),
                         std::to_string(Bytes)},
                        false, ModuleEnvironment());
    const auto line = ReadLine(child.out, std::chrono::seconds(300));
    const int rc = Reap(child);
    double bytes = 0;
    double seconds = 0;
    double call = 0;
    const bool ok = line && rc == 0 &&
                    std::sscanf(line->c_str(), "%lf %lf %lf", &bytes, &seconds, &call) == 3 &&
                    seconds > 0;
    const double rate = ok ? bytes / seconds : 0;
    Add("8c Device.write 256 KiB, paced 115200",
        ok ? Format("%.0f B/s = %.4f of %.0f", rate, rate / limit, limit) : "FAILED",
        Format(">= 0.97 of %.0f B/s", limit), ok && rate / limit >= 0.97);
    if (ok) {
        Note(Format("the blocks after the first in %.3f s; the whole call (with the listings, "
                    "CLOSE and RENAME of the whole-or-nothing put) %.3f s",
                    seconds, call));
    }
}

} // namespace

void PythonFigures() {
    if (!fs::exists(ExeDir().parent_path() / "python" / "tolvane" / "__init__.py")) {
        Group("Python module (not built: pybind11 not found)");
        return;
    }
    Group("Python module (tolvane, pybind11)");
    PingFigures();
    PutFigure();
}
