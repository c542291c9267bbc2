// The simulated device served over TCP, as a serial device server serves a
// port: one client at a time, its bytes relayed to and from the simulator's
// line; raw, or telnet with the COM-PORT-OPTION (RFC 2217), whose line
// settings go to the line (so that the device sees the speed the client
// asked for) and whose purge empties the line's input.
#pragma once

#include <memory>
#include <string>

namespace tolvane::sim {

class Listener {
  public:
    // Serves the line `device` (the simulator's slave) at `address`:
    // "PORT" (on 127.0.0.1) or "HOST:PORT"; port 0 takes a free one.
    Listener(std::string device, bool rfc2217, unsigned initialBaud);
    ~Listener(); // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and serves on a thread of its own; false with `error` the
    // reason when the address cannot be had.
    bool start(const std::string& address, std::string& error);
    // "rfc2217://127.0.0.1:PORT" or "socket://...": the port a client opens.
    std::string url() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvane::sim
