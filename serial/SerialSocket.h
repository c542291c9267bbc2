// The few socket calls a serial port on the network needs, one source per
// platform (BSD sockets, Winsock). Every socket is non-blocking; waits are
// against a steady-clock deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using NetSocket = std::intptr_t;
inline constexpr NetSocket NoSocket = -1;

// Connects to HOST:PORT within `limit`, trying each address the name has.
// The socket sends each write at once (TCP_NODELAY) and finds a silent loss
// of the other side within about two seconds (keepalive, and a time limit on
// unacknowledged bytes). NoSocket on failure, with `error` the reason:
// "connection refused", "no such host", "timed out after N s", or the
// system's text.
NetSocket SocketConnect(const std::string& host, const std::string& port,
                        std::chrono::milliseconds limit, std::string& error);

// Receives what is there, without waiting: the byte count; 0 when the other
// side closed the connection; -1 when nothing is there; -2 on an error (the
// connection is lost), with `error` the system's text.
long SocketReceive(NetSocket s, std::uint8_t* buffer, std::size_t size, std::string& error);

// Sends what the system takes now: the byte count; -1 when it takes nothing
// now; -2 on an error, with `error` the system's text.
long SocketSend(NetSocket s, const std::uint8_t* data, std::size_t size, std::string& error);

// Sleeps until the socket is readable (or writable), has an error, or the
// deadline passes; false at the deadline.
bool SocketWait(NetSocket s, bool forWrite, std::chrono::steady_clock::time_point deadline);

void SocketClose(NetSocket s);
