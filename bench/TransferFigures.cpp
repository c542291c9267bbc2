// tolvane get and put on the paced line at 115200, each beside its yardstick
// in the same run: get against the wire's limit for READ blocks, put
// --verify against a plain put of the same file.
#include "Figures.h"

#include <cstdlib>

namespace {

// tolvane --json against the simulator: its status and the transfer's
// seconds as it times them (from the card file's OPEN to the end), or -1.
std::pair<int, double> TimedTolvane(const Sim& sim, std::vector<std::string> args) {
    std::vector<std::string> all{
        (ExeDir() / "tolvane").string(), "--port", sim.path(), "--json", "--baud", "115200"};
    all.insert(all.end(), args.begin(), args.end());
    Child child = Spawn(all, true);
    const std::string line = ReadLine(child.out, std::chrono::seconds(300)).value_or("");
    const int status = Reap(child);
    const std::size_t at = line.find("\"seconds\": ");
    return {status, at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + 11)};
}

} // namespace

void TransferFigures(const fs::path& dir) {
    Group("Transfers (tolvane get, put --verify; tolvane-sim --pace --baud 115200)");
    Sim sim({"--pace", "--baud", "115200", "--card-size", "4194304"});
    constexpr std::uint64_t Bytes = 256 * 1024;
    const fs::path up = dir / "XFER256K.BIN";
    const fs::path back = dir / "xfer-back.bin";
    WriteFile(up, Bytes);
    if (TimedTolvane(sim, {"mount"}).first != 0) {
        Die("tolvane mount failed on the paced simulator");
    }
    // The wire's limit for get: per 512 bytes a READ request (15 bytes) and
    // the block with its reply (515).
    const double readLimit = WireBytesPerSecond * 512 / 530;
    const auto [putStatus, putSeconds] = TimedTolvane(sim, {"put", up.string(), "XFER.BIN"});
    const auto [getStatus, getSeconds] = TimedTolvane(sim, {"get", "XFER.BIN", back.string()});
    const bool got = getStatus == 0 && fs::exists(back) && fs::file_size(back) == Bytes;
    const double rate = got && getSeconds > 0 ? static_cast<double>(Bytes) / getSeconds : 0;
    Add("24a tolvane get 256 KiB, paced 115200",
        Format("%.0f B/s = %.4f of %.0f", rate, rate / readLimit, readLimit),
        ">= 0.99 of the wire limit", got && rate / readLimit >= 0.99);
    const double wire = static_cast<double>(Bytes) / readLimit;
    // Before the OPEN (not timed here) the DIR takes its two polling steps;
    // after the last block come the 20 ms the line is watched, the CLOSE and
    // the local file's commit. A last block asked for by its size ends when
    // its bytes are there, where a READ of 512 waited its whole 500 ms.
    Note(Format("get: %.3f s for the transfer, %.3f s of it on the wire for the blocks; the rest "
                "%.0f ms: the turnaround of 512 READs, the line watched 20 ms after the last "
                "block, the CLOSE and the local file's commit%s",
                getSeconds, wire, (getSeconds - wire) * 1000, got ? "" : "; GET FAILED"));
    const auto [verifyStatus, verifySeconds] =
        TimedTolvane(sim, {"put", up.string(), "XFER.BIN", "--verify"});
    const bool both = putStatus == 0 && verifyStatus == 0 && putSeconds > 0;
    const double ratio = both ? verifySeconds / putSeconds : 0;
    Add("24b tolvane put --verify 256 KiB, paced", Format("%.3f x a plain put", ratio),
        "<= 2.05 x a plain put", both && ratio <= 2.05);
    Note(Format("put %.3f s, put --verify %.3f s%s", putSeconds, verifySeconds,
                both ? "" : "; A PUT FAILED"));
    fs::remove(up);
    fs::remove(back);
}
