// Debian's ser2net in front of a pseudo-terminal, started by a test with a
// configuration of its own on free loopback ports: one RFC 2217 port and
// one raw port for the same device.
#pragma once

#include "ChildProcess.h"

#include <optional>
#include <string>

class Ser2net {
  public:
    // Serves `device` (a pty path, or a link to one) at 9600,N,8,1.
    explicit Ser2net(const std::string& device);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    std::string rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(telnetPort_); }
    std::string raw() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }
    // Ends the server at once, as a crash or a pulled network cable would.
    void kill();

  private:
    std::string dir_;
    int telnetPort_ = 0;
    int rawPort_ = 0;
    std::optional<ChildProcess> process_;
};

// A loopback port nobody listens on now (bound to port 0 and let go).
int FreeLoopbackPort();
// Whether something listens on the loopback port.
bool Listening(int port);
