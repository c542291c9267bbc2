#include "Wire.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

Wire::Wire(const std::string& path, speed_t speed) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
        setSpeed(speed);
    }
}

Wire::~Wire() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Wire::setSpeed(speed_t speed) {
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcsetattr(fd_, TCSANOW, &t);
}

void Wire::send(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                throw std::runtime_error("cannot write to the simulator");
            }
        }
    }
}

Bytes Wire::receive(std::chrono::milliseconds first, std::chrono::milliseconds quiet) {
    Bytes out;
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const auto wait = out.empty() ? first : quiet;
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return out;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return out;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

Bytes Wire::receiveCount(std::size_t count, std::chrono::milliseconds limit) {
    Bytes out;
    const auto end = Clock::now() + limit;
    while (out.size() < count) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

Bytes Name(std::string_view eleven) {
    if (eleven.size() != 11) {
        throw std::logic_error("a packed name has 11 bytes");
    }
    return Text(eleven);
}

Bytes Ok(std::uint8_t code) {
    return {code, 1, static_cast<std::uint8_t>(code ^ 1)};
}
Bytes Fail(std::uint8_t code) {
    return {code, 0, code};
}

namespace {

ChildOptions SimOptions(std::initializer_list<int> ignored, bool stderrToo) {
    ChildOptions options;
    options.err = stderrToo ? ChildOptions::Stream::Out : ChildOptions::Stream::Inherit;
    options.ignored = ignored;
    return options;
}

std::vector<std::string> SimArgv(const std::vector<const char*>& args) {
    std::vector<std::string> argv{TOLVANE_SIM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

SimProcess::SimProcess(const std::vector<const char*>& args, std::initializer_list<int> ignored,
                       bool stderrToo)
    : child_(SimArgv(args), SimOptions(ignored, stderrToo)) {
    if (!child_.started()) {
        throw std::runtime_error(child_.error());
    }
}

SimProcess::~SimProcess() {
    stop();
}

std::string SimProcess::readLine() {
    return child_.readLine(std::chrono::seconds(30)).value_or("");
}

void SimProcess::closeOutput() {
    child_.closeOutput();
}

void SimProcess::signal(int sig) {
    child_.signal(sig);
}

std::optional<int> SimProcess::waitExit(std::chrono::milliseconds limit) {
    return child_.waitExit(limit);
}

int SimProcess::stop() {
    return child_.stop();
}
