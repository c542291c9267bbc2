#include "Simulator.h"

#include "FrameAssembler.h"
#include "Request.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tolvane::sim {
namespace {

// Silence after which a partial frame is given up.
constexpr int kQuietGapMs = 50;
// How long an answer may wait for the console to make room before it is dropped.
constexpr auto kWriteGiveUp = std::chrono::seconds(2);

struct Rate {
    unsigned baud;
    speed_t speed;
};
constexpr Rate kRates[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
                           {9600, B9600},   {19200, B19200},   {38400, B38400},
                           {57600, B57600}, {115200, B115200}, {230400, B230400}};

speed_t SpeedOf(unsigned baud) {
    for (const auto& r : kRates) {
        if (r.baud == baud) {
            return r.speed;
        }
    }
    return B0;
}

unsigned BaudOf(speed_t speed) {
    for (const auto& r : kRates) {
        if (r.speed == speed) {
            return r.baud;
        }
    }
    return 0;
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

struct Simulator::Impl {
    explicit Impl(Options o) : options(std::move(o)), device(options), baud(options.initialBaud) {}

    Options options;
    mutable std::mutex mutex; // guards device
    Device device;
    std::atomic<unsigned> baud;
    std::atomic<std::size_t> handled{0};
    std::atomic<bool> stopping{false};
    std::string path;
    std::string linkMade;
    int master = -1;
    int slave = -1; // held open so the master never reads EIO while the console reopens
    int wake[2] = {-1, -1};
    std::thread thread;
    FrameAssembler framer;

    void serve();
    void onBytes(std::span<const std::uint8_t> bytes);
    void onEvent(const FrameEvent& event);
    void transmit(std::span<const std::uint8_t> bytes);
    void log(const std::string& line);
    unsigned consoleBaud() const;
};

void Simulator::Impl::log(const std::string& line) {
    if (options.log != nullptr) {
        *options.log << line << '\n';
        options.log->flush();
    }
}

unsigned Simulator::Impl::consoleBaud() const {
    termios t{};
    if (::tcgetattr(master, &t) != 0) {
        return 0;
    }
    return BaudOf(::cfgetospeed(&t));
}

// Every byte the device sends goes through here. This is the place for wire
// faults and pacing (dropping or corrupting an answer, delaying it, sending it
// at the line's rate) when options for them exist.
void Simulator::Impl::transmit(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (done < bytes.size() && !stopping) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() - lastProgress > kWriteGiveUp) {
            log("answer cut off: the console does not read (" + std::to_string(done) + " of " +
                std::to_string(bytes.size()) + " bytes sent)");
            break;
        }
        pollfd p{master, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
}

void Simulator::Impl::onEvent(const FrameEvent& event) {
    Response response;
    if (!event.complete) {
        std::lock_guard lock(mutex);
        response = device.reject(event.bytes.empty() ? 0 : event.bytes[0], event.why);
    } else {
        ParseError error{};
        const auto request = ParseRequest(event.bytes, &error);
        std::lock_guard lock(mutex);
        if (request) {
            response = device.handle(*request);
        } else {
            response = device.reject(event.bytes[0], ParseErrorText(error));
        }
    }
    // The answer goes out at the old rate. The next bytes are read only after it
    // is written, so the rate may change first; inspection then never sees an
    // answered SET BAUD RATE with the old rate.
    if (response.nextBaud) {
        baud = *response.nextBaud;
    }
    ++handled;
    log(response.log);
    transmit(response.bytes);
}

void Simulator::Impl::onBytes(std::span<const std::uint8_t> bytes) {
    const unsigned line = consoleBaud();
    if (line != baud) {
        // What arrives at another line speed is noise to the device.
        framer.reset();
        log("noise: " + std::to_string(bytes.size()) + " bytes at " + std::to_string(line) +
            " baud ignored (device at " + std::to_string(baud.load()) + ")");
        return;
    }
    framer.push(bytes);
    while (auto event = framer.next()) {
        onEvent(*event);
    }
}

void Simulator::Impl::serve() {
    std::uint8_t buffer[4096];
    while (!stopping) {
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, framer.pending() ? kQuietGapMs : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
        if (ready == 0) {
            if (auto event = framer.quiet()) {
                onEvent(*event);
            }
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                onBytes({buffer, static_cast<std::size_t>(n)});
                continue;
            }
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLIN)) != 0) {
            // Nothing readable after all: do not spin on a line in a bad state.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start() {
    Impl& s = *impl_;
    if (s.master >= 0) {
        return false;
    }
    const speed_t speed = SpeedOf(s.options.initialBaud);
    if (speed == B0) {
        return false;
    }
    if (::openpty(&s.master, &s.slave, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    termios t{};
    bool ok = ::tcgetattr(s.slave, &t) == 0;
    if (ok) {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ok = ::tcsetattr(s.slave, TCSANOW, &t) == 0;
    }
    ok = ok && ::fcntl(s.master, F_SETFL, ::fcntl(s.master, F_GETFL) | O_NONBLOCK) == 0 &&
         ::fcntl(s.master, F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(s.slave, F_SETFD, FD_CLOEXEC) == 0 && ::pipe2(s.wake, O_CLOEXEC) == 0;
    const char* name = ok ? ::ttyname(s.slave) : nullptr;
    if (name != nullptr) {
        s.path = name;
    }
    if (ok && name != nullptr && !s.options.link.empty()) {
        struct stat st {};
        if (::lstat(s.options.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            ::unlink(s.options.link.c_str()); // a stale link from an earlier run
        }
        if (::symlink(s.path.c_str(), s.options.link.c_str()) == 0) {
            s.linkMade = s.options.link;
        } else {
            ok = false;
        }
    }
    if (!ok || name == nullptr) {
        CloseFd(s.master);
        CloseFd(s.slave);
        CloseFd(s.wake[0]);
        CloseFd(s.wake[1]);
        s.path.clear();
        return false;
    }
    s.stopping = false;
    s.thread = std::thread([&s] { s.serve(); });
    return true;
}

void Simulator::stop() {
    Impl& s = *impl_;
    if (s.master < 0) {
        return;
    }
    s.stopping = true;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(s.wake[1], &byte, 1);
    if (s.thread.joinable()) {
        s.thread.join();
    }
    if (!s.linkMade.empty()) {
        char target[4096];
        const ssize_t len = ::readlink(s.linkMade.c_str(), target, sizeof target);
        if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)) == s.path) {
            ::unlink(s.linkMade.c_str());
        }
        s.linkMade.clear();
    }
    CloseFd(s.master);
    CloseFd(s.slave);
    CloseFd(s.wake[0]);
    CloseFd(s.wake[1]);
}

const std::string& Simulator::path() const {
    return impl_->path;
}

unsigned Simulator::baud() const {
    return impl_->baud;
}

std::optional<std::vector<std::uint8_t>> Simulator::fileContents(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    const Node* node = impl_->device.volume().resolve(path);
    if (node == nullptr || node->isDirectory()) {
        return std::nullopt;
    }
    return node->data;
}

std::optional<EntryInfo> Simulator::entry(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    const Node* node = impl_->device.volume().resolve(path);
    if (node == nullptr || node == &impl_->device.volume().root()) {
        return std::nullopt;
    }
    return EntryInfo{node->attr, node->created, node->written, node->accessDate,
                     static_cast<std::uint32_t>(node->data.size())};
}

bool Simulator::mounted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.mounted();
}

std::string Simulator::currentDirectory() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.currentDirectory();
}

std::array<std::string, 2> Simulator::displayLines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.displayLines();
}

bool Simulator::displayOn() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.displayOn();
}

std::uint16_t Simulator::portInputs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.portInputs();
}

UsbState Simulator::usb() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device.usb();
}

std::size_t Simulator::requestsHandled() const {
    return impl_->handled;
}

} // namespace tolvane::sim
