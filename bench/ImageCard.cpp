// The image card's figures: the same tolvane transfers on an image card and
// on the in-memory card, unpaced, and the simulator's own peak memory.
#include "Figures.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace {

// A process's peak resident memory (VmHWM) while it runs.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1) {
            return kib;
        }
    }
    return -1;
}

// tolvane --json against the simulator: its status and the transfer's seconds
// as it times it (OPEN to CLOSE), or -1.
std::pair<int, double> Tolvane(const Sim& sim, std::vector<std::string> args) {
    std::vector<std::string> all{(ExeDir() / "tolvane").string(), "--port", sim.path(), "--json"};
    all.insert(all.end(), args.begin(), args.end());
    Child child = Spawn(all, true);
    const auto line = ReadLine(child.out, std::chrono::minutes(30)).value_or("");
    const int status = Reap(child);
    const std::size_t at = line.find("\"seconds\": ");
    return {status, at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + 11)};
}

struct Rates {
    double up = 0, down = 0; // bytes per second, 0 for a failed transfer
};

Rates Transfer(const Sim& sim, const fs::path& file, const fs::path& back, std::uint64_t bytes) {
    Rates r;
    if (Tolvane(sim, {"mount"}).first != 0) {
        return r;
    }
    const auto [upStatus, upSeconds] = Tolvane(sim, {"put", file.string(), "BIG.BIN"});
    if (upStatus == 0 && upSeconds > 0) {
        r.up = static_cast<double>(bytes) / upSeconds;
    }
    const auto [downStatus, downSeconds] =
        Tolvane(sim, {"get", "BIG.BIN", back.string(), "--force"});
    if (downStatus == 0 && downSeconds > 0 && fs::file_size(back) == bytes) {
        r.down = static_cast<double>(bytes) / downSeconds;
    }
    fs::remove(back);
    return r;
}

} // namespace

void ImageCardFigures(const fs::path& dir) {
    Group("Image card (tolvane-sim --image, unpaced; tolvane put and get)");
    constexpr std::uint64_t kBytes = 100ull << 20;
    const fs::path file = dir / "IMG100M.BIN";
    const fs::path back = dir / "img-back.bin";
    WriteFile(file, kBytes);
    Rates memory, image;
    {
        Sim sim({"--empty-card", "--card-size", std::to_string(256ull << 20)});
        memory = Transfer(sim, file, back, kBytes);
    }
    {
        Sim sim({"--image", (dir / "rate.img").string(), "--image-size", "256M"});
        image = Transfer(sim, file, back, kBytes);
    }
    fs::remove(dir / "rate.img");
    fs::remove(file);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    Add("11a upload 100 MiB, image card",
        Format("%.2f of the in-memory card's rate", ratio(image.up, memory.up)), ">= 0.90",
        image.up > 0 && ratio(image.up, memory.up) >= 0.9);
    Add("11b download 100 MiB, image card",
        Format("%.2f of the in-memory card's rate", ratio(image.down, memory.down)), ">= 0.90",
        image.down > 0 && ratio(image.down, memory.down) >= 0.9);
    Note(Format("upload %.0f KiB/s on the image, %.0f KiB/s in memory; download %.0f KiB/s on the "
                "image, %.0f KiB/s in memory",
                image.up / 1024, memory.up / 1024, image.down / 1024, memory.down / 1024));

    // The same small session on an empty in-memory card and on a 2 GiB sparse
    // image: MOUNT (which reads the whole FAT), a listing, 1 MiB up and down.
    const fs::path small = dir / "IMG1M.BIN";
    WriteFile(small, 1 << 20);
    const auto peak = [&](std::vector<std::string> options) {
        Sim sim(std::move(options));
        const Rates r = Transfer(sim, small, back, 1 << 20);
        Tolvane(sim, {"ls"});
        return std::pair{r.up > 0 && r.down > 0, PeakKiB(sim.pid())};
    };
    const auto [memoryOk, memoryKiB] = peak({"--empty-card"});
    const auto [imageOk, imageKiB] =
        peak({"--image", (dir / "big.img").string(), "--image-size", "2G"});
    fs::remove(dir / "big.img");
    fs::remove(small);
    const long diff = imageKiB - memoryKiB;
    Add("11c tolvane-sim peak RSS, 2 GiB image",
        Format("%+ld KiB (peaks %ld and %ld KiB)", diff, imageKiB, memoryKiB), "< 16384 KiB more",
        memoryOk && imageOk && memoryKiB > 0 && imageKiB > 0 && diff < 16384);
}
