/*
 * Drives a simulator program from both sides: one class talks to it over a serial line, the other
 * runs it as a child process, and free functions build and take apart the bytes exchanged. Request
 * frames are assembled field by field and sealed last, since the length word and check byte depend
 * on everything before them. All waiting on the line goes through poll, because the descriptor is
 * non-blocking. The child's pid and the pipe's reading end are set to -1 once given up, so that
 * stopping or closing twice does no harm.
 */
#include "Wire.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// A failed open does not throw: fd_ stays negative and isOpen() reports it. O_NOCTTY keeps the
// line from becoming the controlling terminal, and O_CLOEXEC keeps the descriptor out of programs
// spawned later.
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
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcsetattr(fd_, TCSANOW, &t);
}

// A write may take only part of the bytes, so `done` marks where the next one starts. The
// one-second limit applies to each wait for room, not to the whole call; when it throws, the bytes
// before `done` have already been written.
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
        // The longer patience holds only until the first byte; after that each chunk restarts the
        // short quiet wait, so an answer arriving in pieces is collected whole if its gaps stay
        // below `quiet`.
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

// One deadline covers all the reads, unlike receive(), where each chunk restarts the wait.
Bytes Wire::receiveCount(std::size_t count, std::chrono::milliseconds limit) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
        // Rounded up, so 0.3 ms left still polls for 1 ms instead of becoming 0 and ending the
        // loop early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::uint8_t buffer[4096];
        // Never asks for more than is still missing, which leaves any following bytes on the line
        // for the next call.
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// Needs at least the code and two length bytes in `f`, without an old check byte. The total counts
// the check byte still to come, and the length must be written before the XOR because the XOR
// covers it.
Bytes Sealed(Bytes f) {
    const std::size_t total = f.size() + 1;
    f[1] = static_cast<std::uint8_t>(total);
    f[2] = static_cast<std::uint8_t>(total >> 8);
    std::uint8_t check = 0;
    for (std::uint8_t b : f) {
        check ^= b;
    }
    f.push_back(check);
    return f;
}

// Example: code 0x10 with the one field U16(0x0102) gives 10 08 00 02 00 02 01 19, where 8 is the
// total length, 2 the field length and 19 the XOR of the seven bytes before it.
Bytes Frame(std::uint8_t code, std::initializer_list<Bytes> fields) {
    Bytes f{code, 0, 0};
    for (const auto& field : fields) {
        f.push_back(static_cast<std::uint8_t>(field.size()));
        f.push_back(static_cast<std::uint8_t>(field.size() >> 8));
        f.insert(f.end(), field.begin(), field.end());
    }
    return Sealed(f);
}

Bytes U8(std::uint8_t v) {
    return {v};
}
Bytes U16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes U32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
Bytes Name(std::string_view eleven) {
    if (eleven.size() != 11) {
        throw std::logic_error("a packed name has 11 bytes");
    }
    return Text(eleven);
}
Bytes StampField(unsigned s, unsigned min, unsigned h, unsigned day, unsigned month,
                 unsigned year) {
    return {static_cast<std::uint8_t>(s),        static_cast<std::uint8_t>(min),
            static_cast<std::uint8_t>(h),        static_cast<std::uint8_t>(day),
            static_cast<std::uint8_t>(month),    static_cast<std::uint8_t>(year),
            static_cast<std::uint8_t>(year >> 8)};
}

// The last byte is the XOR of the first two, so code 0x10 gives 10 01 11; in Fail the zero leaves
// the check equal to the code.
Bytes Ok(std::uint8_t code) {
    return {code, 1, static_cast<std::uint8_t>(code ^ 1)};
}
Bytes Fail(std::uint8_t code) {
    return {code, 0, code};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Low byte first: 34 12 reads as 0x1234. The caller must make sure that at + 1 lies inside the
// span, as indexing is unchecked.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    return Le16(b, at) | (static_cast<std::uint32_t>(Le16(b, at + 2)) << 16);
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", v);
        s += b;
    }
    return s;
}

SimProcess::SimProcess(const std::vector<const char*>& args, std::initializer_list<int> ignored,
                       bool stderrToo) {
    int out[2];
    // Both ends close on exec; the copies made by dup2 below do not carry that flag, so the child
    // keeps only its stdout and, if asked, stderr.
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv{const_cast<char*>(TOLVANE_SIM_PROGRAM)};
    for (const char* a : args) {
        argv.push_back(const_cast<char*>(a));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    if (stderrToo) {
        posix_spawn_file_actions_adddup2(&files, out[1], STDERR_FILENO);
    }
    // The child starts with no signal blocked, the stop signals at their
    // default unless asked to inherit them ignored (an ignored disposition
    // passes through exec; a posix_spawn attribute cannot ask for it).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        if (std::find(ignored.begin(), ignored.end(), sig) == ignored.end()) {
            sigaddset(&defaults, sig);
        }
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Dispositions belong to the whole process, so the test program itself ignores these signals
    // during the spawn; the old ones are kept in list order and put back before any error is
    // thrown.
    std::vector<struct sigaction> saved(ignored.size());
    std::size_t i = 0;
    for (const int sig : ignored) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(sig, &ignore, &saved[i++]);
    }
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, TOLVANE_SIM_PROGRAM, &files, &attr, argv.data(), environ);
    i = 0;
    for (const int sig : ignored) {
        sigaction(sig, &saved[i++], nullptr);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    // With the parent's writing end closed, readLine() can see end of file once the child's copies
    // are gone.
    close(out[1]);
    if (failed != 0) {
        // The destructor does not run when a constructor throws, so the reading end is closed by
        // hand.
        close(out[0]);
        throw std::runtime_error("cannot start " TOLVANE_SIM_PROGRAM);
    }
    pid_ = pid;
    out_ = out[0];
}

SimProcess::~SimProcess() {
    stop();
}

// Reads one byte at a time so that nothing after the newline is consumed. It blocks until a line
// or end of file comes; at end of file it returns what it has, so an empty result may also be a
// blank line.
std::string SimProcess::readLine() {
    std::string text;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') {
        text += c;
    }
    return text;
}

void SimProcess::closeOutput() {
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

void SimProcess::signal(int sig) {
    // The guard matters: kill() with pid -1 would signal every process the caller may signal.
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

std::optional<int> SimProcess::waitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t got = 0;
    // WNOHANG returns 0 while the child runs. A timeout leaves pid_ set, so the wait can be
    // repeated; once the child is reaped pid_ is cleared, and later calls give -1.
    while ((got = waitpid(pid_, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        usleep(5000);
    }
    pid_ = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Closing the pipe first releases a child blocked on writing to it. The wait after SIGTERM has no
// time limit.
int SimProcess::stop() {
    closeOutput();
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    const bool waited = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
