// Network sockets on Winsock. Winsock is started with the first connect and
// left running for the program's life.
#include "SerialSocket.h"

#include "SerialInternal.h"

#include <algorithm>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

namespace {

using Clock = std::chrono::steady_clock;

bool Started() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string ErrorText(int code) {
    return WindowsErrorText(static_cast<unsigned long>(code));
}

// A recv or send of at most 1 MiB: the byte count, -1 when it would wait,
// -2 on an error (with its text).
template <class Call> long Transfer(Call call, std::string& error) {
    const int n = call();
    if (n >= 0) {
        return n;
    }
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        return -1;
    }
    error = ErrorText(err);
    return -2;
}

int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now() + std::chrono::microseconds(999));
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// As on POSIX: no delay for small writes, a silent loss found within about
// two seconds (keepalive after 1 s idle, probes a second apart).
void Tune(SOCKET s) {
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive keep{1, 1000, 1000};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned, nullptr, nullptr);
    // Every piece acknowledged at once, not 200 ms later: a server that holds
    // its next small piece until the last is acknowledged (Nagle's rule)
    // sends the device's reply after its answer to a purge without delay.
    DWORD everyPiece = 1;
    WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &everyPiece, sizeof everyPiece, nullptr, 0, &returned,
             nullptr, nullptr);
}

} // namespace

NetSocket SocketConnect(const std::string& host, const std::string& port,
                        std::chrono::milliseconds limit, std::string& error) {
    if (!Started()) {
        error = "Winsock did not start";
        return NoSocket;
    }
    const auto deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); r != 0) {
        error =
            r == WSAHOST_NOT_FOUND || r == WSANO_DATA || r == WSATRY_AGAIN || r == WSANO_RECOVERY
                ? "no such host"
                : ErrorText(r);
        return NoSocket;
    }
    error = "no such host";
    SOCKET result = INVALID_SOCKET;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            error = ErrorText(WSAGetLastError());
            continue;
        }
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        int err = 0;
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                WSAPOLLFD p{s, POLLWRNORM, 0};
                const int r = WSAPoll(&p, 1, MsUntil(deadline));
                if (r == 0) {
                    err = WSAETIMEDOUT;
                } else {
                    int len = sizeof err;
                    err = 0;
                    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
                    if (err == 0 && (p.revents & (POLLERR | POLLHUP)) != 0) {
                        err = WSAECONNREFUSED;
                    }
                }
            }
        }
        if (err == 0) {
            Tune(s);
            result = s;
            break;
        }
        closesocket(s);
        error = err == WSAETIMEDOUT
                    ? "timed out after " + std::to_string(limit.count() / 1000) + " s"
                : err == WSAECONNREFUSED ? "connection refused"
                                         : ErrorText(err);
        if (Clock::now() >= deadline) {
            break;
        }
    }
    freeaddrinfo(found);
    if (result == INVALID_SOCKET) {
        return NoSocket;
    }
    error.clear();
    return static_cast<NetSocket>(result);
}

long SocketReceive(NetSocket s, std::uint8_t* buffer, std::size_t size, std::string& error) {
    return Transfer(
        [&] {
            return recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(buffer),
                        static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        },
        error);
}

long SocketSend(NetSocket s, const std::uint8_t* data, std::size_t size, std::string& error) {
    return Transfer(
        [&] {
            return send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(data),
                        static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        },
        error);
}

bool SocketWait(NetSocket s, bool forWrite, Clock::time_point deadline) {
    while (true) {
        const int ms = MsUntil(deadline);
        if (ms <= 0 && Clock::now() >= deadline) {
            return false;
        }
        WSAPOLLFD p{static_cast<SOCKET>(s), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM),
                    0};
        const int r = WSAPoll(&p, 1, ms);
        if (r != 0) {
            return true; // ready, or an error the call that follows meets
        }
    }
}

void SocketClose(NetSocket s) {
    if (s != NoSocket) {
        closesocket(static_cast<SOCKET>(s));
    }
}
