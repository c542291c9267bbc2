// Network sockets on POSIX.
#include "SerialSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A silent loss (a cable pulled, a machine gone) shows after a second without
// an answer to a keepalive probe, or two seconds with bytes unacknowledged.
constexpr int KeepIdleSeconds = 1;
constexpr int KeepIntervalSeconds = 1;
// With a single probe allowed, one unanswered interval ends the connection: 1 s idle plus 1 s of
// waiting.
constexpr int KeepProbes = 1;
// Keepalive probes are for an idle connection; this limit covers the case where sent bytes are
// still waiting for their acknowledgement.
constexpr unsigned UnacknowledgedLimitMs = 2000;

// A deadline already passed becomes a zero wait, because ppoll refuses a negative time. A span of
// 1.5 s becomes 1 s and 500000000 ns.
timespec Timespec(Clock::duration span) {
    if (span < Clock::duration::zero()) {
        span = Clock::duration::zero();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Results are not looked at: an option the system refuses leaves the connection in use without it.
void Tune(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepIdleSeconds, sizeof KeepIdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepIntervalSeconds, sizeof KeepIntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepProbes, sizeof KeepProbes);
#endif
#ifdef TCP_USER_TIMEOUT
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &UnacknowledgedLimitMs,
               sizeof UnacknowledgedLimitMs);
#endif
}

std::string ConnectError(int err) {
    switch (err) {
    // The header promises this wording. A timeout is worded in SocketConnect, which knows the
    // limit.
    case ECONNREFUSED:
        return "connection refused";
    default:
        return std::strerror(err);
    }
}

// A recv or send, again after a signal: the byte count, -1 when it would
// wait, -2 on an error (with its text).
template <class Call> long Transfer(Call call, std::string& error) {
    while (true) {
        const ssize_t n = call();
        if (n >= 0) {
            // Zero passes through as it is; for a receive it means that the other side closed the
            // connection.
            return static_cast<long>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -1;
        }
        error = std::strerror(errno);
        return -2;
    }
}

} // namespace

// Tries the addresses in the order the lookup gives them and returns the first that connects. One
// deadline, set before the lookup, covers them all, so a slow address leaves less time for the
// next.
NetSocket SocketConnect(const std::string& host, const std::string& port,
                        std::chrono::milliseconds limit, std::string& error) {
    const auto deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); r != 0) {
        error = r == EAI_NONAME || r == EAI_FAIL || r == EAI_NODATA || r == EAI_AGAIN
                    ? "no such host"
                    : gai_strerror(r);
        return NoSocket;
    }
    // Each failed address overwrites this, so the caller sees the reason of the last one tried.
    error = "no such host";
    int result = -1;
    for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            // A non-blocking connect normally reports EINPROGRESS, and one cut short by a signal
            // goes on in the background, so both are waited for instead of calling connect again.
            // A signal during ppoll sets EINTR and goes round again with the time left; another
            // ppoll error ends the loop as the reason.
            while (err == EINPROGRESS || err == EINTR) {
                pollfd p{fd, POLLOUT, 0};
                const timespec ts = Timespec(deadline - Clock::now());
                const int r = ppoll(&p, 1, &ts, nullptr);
                if (r == 0) {
                    err = ETIMEDOUT;
                    break;
                }
                if (r < 0) {
                    err = errno;
                    continue;
                }
                // Writable only means the attempt is over. SO_ERROR tells how it ended: 0 for
                // connected, otherwise the error, and either one leaves the loop.
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err == 0) {
            Tune(fd);
            result = fd;
            break;
        }
        close(fd);
        // A limit of 3000 ms reads "timed out after 3 s".
        error = err == ETIMEDOUT ? "timed out after " + std::to_string(limit.count() / 1000) + " s"
                                 : ConnectError(err);
        // A quick refusal leaves time for the next address; once the deadline has passed, the rest
        // are not tried.
        if (Clock::now() >= deadline) {
            break;
        }
    }
    freeaddrinfo(found);
    // Clears the reason left by addresses that failed before the one that connected.
    if (result >= 0) {
        error.clear();
    }
    return result;
}

long SocketReceive(NetSocket s, std::uint8_t* buffer, std::size_t size, std::string& error) {
    const long n = Transfer([&] { return recv(static_cast<int>(s), buffer, size, 0); }, error);
#ifdef TCP_QUICKACK
    // What came is acknowledged at once, not 40 ms later: a server that
    // holds its next small piece until the last one is acknowledged
    // (Nagle's rule) sends the device's reply that follows its answer to a
    // purge without delay.
    if (n > 0) {
        // Linux does not keep this option set, so it is renewed after each receive that brought
        // bytes.
        const int on = 1;
        setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
#endif
    return n;
}

// MSG_NOSIGNAL turns a send on a broken connection into an error return; otherwise SIGPIPE would
// by default end the program. The count may be less than size, and the caller has to send the
// rest.
long SocketSend(NetSocket s, const std::uint8_t* data, std::size_t size, std::string& error) {
    return Transfer([&] { return send(static_cast<int>(s), data, size, MSG_NOSIGNAL); }, error);
}

// The time left is worked out anew each round, so signals do not stretch the wait. A deadline
// already passed gives false without looking at the socket, even if it is ready.
bool SocketWait(NetSocket s, bool forWrite, Clock::time_point deadline) {
    while (true) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const timespec ts = Timespec(left);
        const int r = ppoll(&p, 1, &ts, nullptr);
        // Errors and hang-ups also wake ppoll, so true means the next call will not wait for
        // nothing, not that it will succeed.
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return true; // the call that follows meets the error
        }
    }
}

void SocketClose(NetSocket s) {
    // NoSocket is accepted and ignored, so the result of a failed connect can be passed here.
    if (s != NoSocket) {
        close(static_cast<int>(s));
    }
}
