// A serial port on another machine: "rfc2217://HOST:PORT" (a telnet
// connection with the COM-PORT-OPTION, which carries the line settings and
// the purge to the port) or "socket://HOST:PORT" (the line's bytes as they
// are, without settings). The platform backends hand every call to these
// while such a port is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// True for a name of the two forms above (the address is checked at open).
bool IsNetworkPort(std::string_view device);

// Opens `device` (a network port name); a connection to the same port that
// is still up is kept and given the new settings. `wasOpen` says whether a
// port was open before (for the trace). SerialOpen's result.
int TcpOpen(const std::string& device, std::string_view settings, bool wasOpen);
int TcpClose();
bool TcpIsOpen();
bool TcpLineDead();
std::uint32_t TcpPending();
std::uint16_t TcpRead(std::span<std::uint8_t> buffer);
std::uint16_t TcpWrite(std::span<const std::uint8_t> data);
bool TcpWaitPending(std::uint32_t count, std::chrono::steady_clock::time_point deadline);
void TcpIdleUntil(std::chrono::steady_clock::time_point deadline);
// RFC 2217: asks the server to drop what it holds from the port, sent ahead
// of the next write. Nothing on a raw socket.
void TcpPurgeServer();
