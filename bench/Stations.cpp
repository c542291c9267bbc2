// Stations side by side and transfers under a lossy line: one `tolvane run`
// on eight paced simulators beside the same run on one, and a hundred
// uploads and downloads with the simulator corrupting reply checks beside
// the same hundred on a clean line.
#include "Figures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// tolvane --json `before` --port P... `after`: its status and its one line.
struct RunResult {
    int status = -1;
    std::string json;
};

Child StartTolvane(const std::vector<std::string>& ports, const std::vector<std::string>& before,
                   const std::vector<std::string>& after) {
    std::vector<std::string> all{(ExeDir() / "tolvane").string(), "--json"};
    all.insert(all.end(), before.begin(), before.end());
    for (const std::string& port : ports) {
        all.insert(all.end(), {"--port", port});
    }
    all.insert(all.end(), after.begin(), after.end());
    return Spawn(all, true);
}

RunResult Finish(Child& child) {
    RunResult result;
    result.json = ReadLine(child.out, std::chrono::seconds(1800)).value_or("");
    result.status = Reap(child);
    return result;
}

RunResult RunTolvane(const std::vector<std::string>& ports, const std::vector<std::string>& before,
                     const std::vector<std::string>& after) {
    Child child = StartTolvane(ports, before, after);
    return Finish(child);
}

// The "seconds" of every transfer's object ({"file": ..., "seconds": S}).
std::vector<double> TransferSeconds(const std::string& json) {
    std::vector<double> all;
    std::size_t at = 0;
    while ((at = json.find("{\"file\"", at)) != std::string::npos) {
        const std::size_t close = json.find('}', at);
        const std::size_t key = json.find("\"seconds\": ", at);
        if (key != std::string::npos && key < close) {
            all.push_back(std::atof(json.c_str() + key + 11));
        }
        at = close;
    }
    return all;
}

// Whether `tolvane HELP...` mentions `option`.
bool HelpMentions(const std::vector<std::string>& help, const std::string& option) {
    std::vector<std::string> args{(ExeDir() / "tolvane").string()};
    args.insert(args.end(), help.begin(), help.end());
    Child child = Spawn(args, true);
    bool found = false;
    while (const auto line = ReadLine(child.out, std::chrono::seconds(10))) {
        found = found || line->find(option) != std::string::npos;
    }
    Reap(child);
    return found;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    const std::string ca((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    const std::string cb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    return fa.good() == fb.good() && !ca.empty() && ca == cb;
}

// S1: 128 KiB put by each of eight stations at once, each on a simulator
// of its own paced at 115200, against one station alone in the same run.
void EightStations(const fs::path& dir) {
    constexpr std::size_t Stations = 8;
    constexpr double Bytes = 128 * 1024;
    const fs::path up = dir / "station.bin";
    WriteFile(up, static_cast<std::uint64_t>(Bytes));
    const fs::path script = dir / "station.tolvane";
    std::ofstream(script) << "mount\nput " << up.string() << " S.BIN\n";
    const std::vector<std::string> run{"run", script.string()};
    const std::vector<std::string> baud{"--baud", "115200"};

    Sim alone({"--pace", "--card-size", "4194304"});
    const RunResult one = RunTolvane({alone.path()}, baud, run);
    const std::vector<double> oneSeconds = TransferSeconds(one.json);
    const double oneRate =
        one.status == 0 && oneSeconds.size() == 1 && oneSeconds[0] > 0 ? Bytes / oneSeconds[0] : 0;

    std::vector<std::unique_ptr<Sim>> sims;
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < Stations; ++i) {
        sims.push_back(
            std::make_unique<Sim>(std::vector<std::string>{"--pace", "--card-size", "4194304"}));
        ports.push_back(sims.back()->path());
    }
    const RunResult all = RunTolvane(ports, baud, run);
    const std::vector<double> seconds = TransferSeconds(all.json);
    double slowest = seconds.size() == Stations ? 1e300 : 0;
    for (const double s : seconds) {
        slowest = std::min(slowest, s > 0 ? Bytes / s : 0);
    }
    const double share = oneRate > 0 ? slowest / oneRate : 0;
    Add("S1 tolvane run on 8 paced ports", Format("slowest %.0f B/s = %.4f of one", slowest, share),
        ">= 0.95 of one station", all.status == 0 && share >= 0.95);
    Note(Format("S1: 8 simulators paced at 115200, one tolvane run with 8 --port, 128 KiB put "
                "each (%zu transfers timed); one station alone in the same run %.0f B/s; the "
                "eight%s",
                seconds.size(), oneRate, all.status == 0 ? " ok" : " FAILED"));
}

// S2: 100 uploads and 100 downloads of 256 KiB with --retries 3 on
// simulators paced at 115200 that corrupt 1 in 10,000 replies' check byte,
// against the same on clean ones: every card file read back must equal the
// local one. The line runs at the device's own rate because what a
// corrupted reply costs is counted in time (the line left to settle for a
// second, an upload begun again): on an unpaced pseudo-terminal, many times
// faster than any serial line, the same second weighs a hundred times more.
// The two hundred are shared by fifty lines side by side (a simulator and a
// tolvane run each) so that the group stays short; the throughput is the
// bytes over the sum of the transfers' own seconds, so that it does not
// hang on which line the few corrupted replies happen to fall.
void LossyLine(const fs::path& dir) {
    constexpr int Lanes = 50;
    constexpr int PerLane = 2;
    constexpr int Transfers = Lanes * PerLane;
    constexpr std::uint64_t Bytes = 256 * 1024;
    const std::string figure = "S2 100 x 256 KiB paced, corrupt 1e-4";
    const std::string goal = ">= 0.90 clean, exact";
    // The option may be a command's or a global one; without it there is
    // nothing to measure.
    const bool perCommand = HelpMentions({"put", "--help"}, "--retries");
    const bool global = !perCommand && HelpMentions({"--help"}, "--retries");
    if (!perCommand && !global) {
        Add(figure, "not measurable: tolvane has no --retries", goal, false);
        return;
    }
    const fs::path up = dir / "lossy.bin";
    WriteFile(up, Bytes);
    const std::string retries = perCommand ? " --retries 3" : "";
    std::vector<std::string> before{"--baud", "115200"};
    if (global) {
        before.insert(before.end(), {"--retries", "3"});
    }
    // The 200 transfers' throughput; `exact` counts the files that came back
    // equal to the one sent.
    const auto measure = [&](const std::vector<std::string>& faults, const std::string& name,
                             int& exact) {
        const fs::path back = dir / ("back-" + name);
        fs::create_directories(back);
        std::vector<std::unique_ptr<Sim>> sims;
        std::vector<Child> runs;
        const auto t0 = Clock::now();
        for (int lane = 0; lane < Lanes; ++lane) {
            const fs::path script = dir / Format("%s%d.tolvane", name.c_str(), lane);
            std::ofstream out(script);
            out << "mount\n";
            for (int i = 0; i < PerLane; ++i) {
                out << "put " << up.string() << " " << Format("F%03d.BIN", i) << retries << "\n";
            }
            for (int i = 0; i < PerLane; ++i) {
                out << "get " << Format("F%03d.BIN", i) << " "
                    << (back / Format("f%d-%03d.bin", lane, i)).string() << retries << "\n";
            }
            out.close();
            std::vector<std::string> options{"--pace",
                                             "--baud",
                                             "115200",
                                             "--card-size",
                                             "4194304",
                                             "--seed",
                                             std::to_string(7 + lane)};
            options.insert(options.end(), faults.begin(), faults.end());
            sims.push_back(std::make_unique<Sim>(options));
            runs.push_back(StartTolvane({sims.back()->path()}, before,
                                        {"run", script.string(), "--keep-going"}));
        }
        int failed = 0;
        double busy = 0;
        std::size_t timed = 0;
        for (Child& run : runs) {
            const RunResult result = Finish(run);
            failed += result.status == 0 ? 0 : 1;
            for (const double s : TransferSeconds(result.json)) {
                busy += s;
                ++timed;
            }
        }
        const double seconds = SecondsOf(Clock::now() - t0);
        exact = 0;
        for (int lane = 0; lane < Lanes; ++lane) {
            for (int i = 0; i < PerLane; ++i) {
                exact += SameBytes(up, back / Format("f%d-%03d.bin", lane, i)) ? 1 : 0;
            }
        }
        const bool whole = failed == 0 && timed == 2 * Transfers && busy > 0;
        const double rate = whole ? 2.0 * Transfers * Bytes / busy : 0;
        Note(Format("S2 %s: %zu transfers timed, %.1f s of transfers in all (%.0f B/s each), "
                    "%.1f s on %d lines side by side, %d runs failed, %d of %d read back exact",
                    name.c_str(), timed, busy, rate, seconds, Lanes, failed, exact, Transfers));
        return rate;
    };
    int cleanExact = 0;
    int lossyExact = 0;
    const double clean = measure({}, "clean", cleanExact);
    const double lossy = measure({"--corrupt", "0.0001"}, "lossy", lossyExact);
    const double share = clean > 0 ? lossy / clean : 0;
    Add(figure, Format("%.4f of %.0f B/s, %d of %d exact", share, clean, lossyExact, Transfers),
        goal, share >= 0.90 && lossyExact == Transfers && cleanExact == Transfers);
}

} // namespace

void StationFigures(const fs::path& dir) {
    Group("Stations and a lossy line (tolvane run, tolvane-sim)");
    EightStations(dir);
    LossyLine(dir);
}
