// Devices on another machine: the same work on a pseudo-terminal and through
// Debian's ser2net (RFC 2217, on the loopback) in the same run.
#include "Figures.h"

#include "Serial.h"
#include "Serinterface.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr double UploadLimit = 11088.0; // payload B/s at 115200: 512 of every 529 + 3 bytes

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        Die("no free loopback port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool ListensOn(int port) {
    std::ifstream table("/proc/net/tcp");
    const std::string wanted = Format("0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

// ser2net serving each of `devices` with RFC 2217 on a port of its own, as
// the README's configuration does (chardelay off).
class Ser2net {
  public:
    Ser2net(const std::vector<std::string>& devices, const fs::path& dir) {
        const fs::path config = dir / "ser2net.yaml";
        std::ofstream yaml(config);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            ports_.push_back(FreePort());
            yaml << "connection: &port" << i << "\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                 << ports_.back() << "\n  connector: serialdev,"
                 << fs::canonical(devices[i]).string()
                 << ",9600n81,local\n  options:\n    chardelay: false\n";
        }
        yaml.close();
        child_ = Spawn({"/usr/sbin/ser2net", "-n", "-d", "-c", config.string(), "-P",
                        (dir / "ser2net.pid").string()},
                       true);
        for (int i = 0; i < 500; ++i) {
            if (std::all_of(ports_.begin(), ports_.end(), ListensOn)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Die("ser2net did not listen (is Debian's ser2net installed?)");
    }
    ~Ser2net() {
        kill(child_.pid, SIGTERM);
        Reap(child_);
    }
    std::string url(std::size_t i) const {
        return "rfc2217://127.0.0.1:" + std::to_string(ports_[i]);
    }

  private:
    std::vector<int> ports_;
    Child child_;
};

// Median PING round trip in ms over `port`, in this process (CmdPing).
double PingMedian(const std::string& port, int count) {
    if (SerialOpen(port, "9600,N,8,1") == 0) {
        Die("cannot open " + port + ": " + SerialLastOpenError().detail);
    }
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (CmdPing() == 0) {
            Die("PING failed on " + port);
        }
        ms.push_back(MsOf(Clock::now() - t0));
    }
    SerialClose();
    return Median(ms);
}

// tolvane --json with `ports` and `args`: the exit status and the document.
std::pair<int, std::string> TolvaneJson(const std::vector<std::string>& ports,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> all{(ExeDir() / "tolvane").string(), "--json"};
    for (const std::string& port : ports) {
        all.insert(all.end(), {"--port", port});
    }
    all.insert(all.end(), args.begin(), args.end());
    Child child = Spawn(all, true);
    const auto line = ReadLine(child.out, std::chrono::seconds(600));
    const int status = Reap(child);
    return {status, line.value_or("")};
}

// The transfer's own seconds of each put in a document, in order.
std::vector<double> PutSeconds(const std::string& json) {
    std::vector<double> seconds;
    for (std::size_t at = json.find("{\"file\""); at != std::string::npos;
         at = json.find("{\"file\"", at + 1)) {
        const std::size_t s = json.find("\"seconds\": ", at);
        if (s != std::string::npos) {
            seconds.push_back(std::atof(json.c_str() + s + 11));
        }
    }
    return seconds;
}

} // namespace

void RemoteFigures(const fs::path& dir) {
    Group("Devices on another machine (ser2net RFC 2217 on the loopback, tolvane-sim)");
    {
        // The link alone: an unpaced device, direct and through ser2net.
        Sim direct({});
        Sim behind({});
        Ser2net server({behind.path()}, dir);
        constexpr int Pings = 400;
        const double d = PingMedian(direct.path(), Pings);
        const double r = PingMedian(server.url(0), Pings);
        Add("R1 PING round trip through ser2net", Format("%.3f ms (direct %.3f ms)", r, d),
            "<= direct + 0.3 ms", r <= d + 0.3);
        Note(Format("median of %d PINGs each, in-process CmdPing", Pings));
    }
    // Half a MiB: a put's own steps around its upload (two listings, each
    // ended by a quiet polling step, and the RENAMEs that make it whole or
    // nothing) take about half a second whatever the link; on a short file
    // they would hide what ser2net costs the upload itself.
    constexpr std::uint64_t Bytes = 512 * 1024;
    const fs::path up = dir / "REMOTE.BIN";
    WriteFile(up, Bytes);
    const std::vector<std::string> put = {"--baud", "115200", "put", up.string(), "R.BIN"};
    double oneRate = 0;
    {
        // The paced upload at 115200, the switch made through RFC 2217.
        Sim direct({"--pace", "--card-size", "4194304"});
        Sim behind({"--pace", "--card-size", "4194304"});
        Ser2net server({behind.path()}, dir);
        for (const auto& [name, port] :
             {std::pair{"direct", direct.path()}, std::pair{"ser2net", server.url(0)}}) {
            if (TolvaneJson({port}, {"mount"}).first != 0) {
                Die(std::string("tolvane mount failed ") + name);
            }
        }
        const auto [ds, djson] = TolvaneJson({direct.path()}, put);
        const auto [rs, rjson] = TolvaneJson({server.url(0)}, put);
        const std::vector<double> dt = PutSeconds(djson);
        const std::vector<double> rt = PutSeconds(rjson);
        const double dRate = ds == 0 && !dt.empty() && dt[0] > 0 ? Bytes / dt[0] : 0;
        oneRate = rs == 0 && !rt.empty() && rt[0] > 0 ? Bytes / rt[0] : 0;
        Add("R2 tolvane put 512 KiB via ser2net",
            Format("%.0f B/s = %.4f of %.0f", oneRate, oneRate / UploadLimit, UploadLimit),
            Format(">= 0.97 of %.0f B/s", UploadLimit), oneRate / UploadLimit >= 0.97);
        Note(Format("paced 115200 after the switch; on the pseudo-terminal in the same run "
                    "%.0f B/s = %.4f of the wire",
                    dRate, dRate / UploadLimit));
    }
    {
        // tolvane run on 8 ports at once, each behind ser2net.
        constexpr std::size_t Stations = 8;
        std::vector<std::unique_ptr<Sim>> sims;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < Stations; ++i) {
            sims.push_back(std::make_unique<Sim>(
                std::vector<std::string>{"--pace", "--card-size", "4194304"}));
            paths.push_back(sims.back()->path());
        }
        Ser2net server(paths, dir);
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < Stations; ++i) {
            urls.push_back(server.url(i));
        }
        const fs::path script = dir / "remote.tolvane";
        std::ofstream(script) << "mount\nput " << up.string() << " R.BIN\n";
        const auto [status, json] = TolvaneJson(urls, {"--baud", "115200", "run", script.string()});
        const std::vector<double> seconds = PutSeconds(json);
        double worst = seconds.size() == Stations ? 1e300 : 0;
        for (const double s : seconds) {
            worst = std::min(worst, s > 0 ? Bytes / s : 0);
        }
        const double share = oneRate > 0 ? worst / oneRate : 0;
        Add("R3 tolvane run on 8 RFC 2217 ports",
            Format("slowest %.0f B/s = %.4f of one port", worst, share), ">= 0.95 of one port",
            status == 0 && share >= 0.95);
        Note(Format("%zu stations, one ser2net, each its own paced simulator; one port alone "
                    "%.0f B/s (R2)",
                    seconds.size(), oneRate));
    }
}
