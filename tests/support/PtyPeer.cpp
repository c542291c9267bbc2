/*
 * Opens a pseudo-terminal pair and works its master side, so that a test can trade raw bytes with
 * code that opens the slave by its path. The master is non-blocking: sending and receiving try the
 * call first and wait in poll when it yields nothing. Hanging up sets both descriptors to -1, and
 * the loops test the master before each pass, so later calls return at once.
 */
#include "PtyPeer.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>

PtyPeer::PtyPeer() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    path_ = name;
    termios raw{};
    tcgetattr(slave_, &raw);
    // Raw mode turns off echo and line translation, so bytes such as 0x0D arrive unchanged.
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PtyPeer::~PtyPeer() {
    hangUp();
}

void PtyPeer::hangUp() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
    if (slave_ >= 0) {
        close(slave_);
        slave_ = -1;
    }
}

void PtyPeer::send(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && master_ >= 0) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            // A write may take only part of the data; the next pass goes on from `done`.
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 10);
        } else {
            return;
        }
    }
}

Bytes PtyPeer::receive(std::size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && master_ >= 0) {
        std::uint8_t buf[4096];
        ssize_t got = read(master_, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{master_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    return out;
}

Bytes PtyPeer::receiveUntilQuiet(std::chrono::milliseconds quiet) {
    Bytes out;
    while (master_ >= 0) {
        std::uint8_t buf[4096];
        ssize_t got = read(master_, buf, sizeof buf);
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
            continue;
        }
        pollfd p{master_, POLLIN, 0};
        // A quiet time of 0 makes poll return at once, so drain() takes only what is already
        // there. A hang-up event without POLLIN also ends the loop.
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0 || (p.revents & POLLIN) == 0) {
            break;
        }
    }
    return out;
}

termios PtyPeer::consoleTermios() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
}

speed_t PtyPeer::consoleSpeed() const {
    termios t = consoleTermios();
    return cfgetospeed(&t);
}
