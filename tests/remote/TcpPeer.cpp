/*
 * Plays the far end of a TCP link in tests, at the level of raw bytes. The constructor binds and
 * listens, then a thread waits for one client and hands its connection to the script. Failures in
 * setting up throw; later ones show as short reads or a false send. The functions at the end give
 * both sides' telnet bytes, to send or to compare.
 */
#include "TcpPeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A hang-up or an error also counts as readable: poll reports both, and the recv that follows then
// returns 0 or less and ends the caller's loop.
bool Readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

Bytes Baud(std::uint32_t baud) {
    return {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
            static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
}

} // namespace

int BindLoopback(sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // The port is still 0 here, so bind picks a free one and getsockname writes it back into
    // `address` for the caller.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    return fd;
}

Bytes TcpConnection::read(std::size_t n, std::chrono::milliseconds limit) {
    Bytes got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !Readable(fd_, left)) {
            break;
        }
        std::uint8_t buffer[4096];
        // Asks for no more than is still missing, so that later bytes stay queued for the next
        // read.
        const ssize_t r = recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (r <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

Bytes TcpConnection::readUntilQuiet(std::chrono::milliseconds quiet) {
    Bytes got;
    while (Readable(fd_, quiet)) {
        std::uint8_t buffer[4096];
        const ssize_t r = recv(fd_, buffer, sizeof buffer, 0);
        if (r <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

bool TcpConnection::send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL a write to a client that has gone would raise SIGPIPE and end the
        // test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void TcpConnection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TcpPeer::TcpPeer(std::function<void(TcpConnection&)> script) {
    sockaddr_in a{};
    listener_ = BindLoopback(a);
    if (listen(listener_, 4) != 0) {
        throw std::runtime_error("cannot listen on the loopback");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
        // Without this limit a test whose client does not come would hang in join().
        if (!Readable(listener_, std::chrono::seconds(10))) {
            return;
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        TcpConnection connection(fd);
        script(connection);
        connection.close();
    });
}

TcpPeer::~TcpPeer() {
    // The thread polls and accepts on `listener_`, so it must end before that is closed.
    join();
    ::close(listener_);
}

void TcpPeer::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

Bytes ServerAgrees() {
    return FromHex("FF FD 2C FF FD 00 FF FB 00");
}

// Each answer carries the setting's value under the client's command number plus 100, so 01 comes
// back as 65 hex. The rate goes highest byte first: 9600 is 0x2580, sent as 00 00 25 80.
Bytes SettingsAnswered(std::uint32_t baud) {
    return Concat({FromHex("FF FA 2C 65"), Baud(baud), FromHex("FF F0"),
                   FromHex("FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 FF FA 2C 68 01 FF F0")});
}

Bytes ClientOpening() {
    return FromHex("FF FB 2C FF FB 00 FF FD 00");
}

Bytes ClientSettings(std::uint32_t baud) {
    return Concat({FromHex("FF FA 2C 01"), Baud(baud), FromHex("FF F0"),
                   FromHex("FF FA 2C 02 08 FF F0 FF FA 2C 03 01 FF F0 FF FA 2C 04 01 FF F0")});
}
