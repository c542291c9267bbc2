// A scripted server on a free loopback port: it takes one client and plays
// the test's part on its own thread, so that the link's own code runs in the
// test and the server checks the exact bytes that come.
#pragma once

#include "Bytes.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

struct sockaddr_in;

// A TCP socket bound to 127.0.0.1 at a free port, with its address; throws
// when there is none.
int BindLoopback(sockaddr_in& address);

class TcpConnection {
  public:
    explicit TcpConnection(int fd) : fd_(fd) {}
    // Exactly `n` bytes, or what came before `limit` passed or the client closed.
    Bytes read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // What comes until the client has been quiet for `quiet`.
    Bytes readUntilQuiet(std::chrono::milliseconds quiet);
    // Sends all of `bytes`; false when the client has gone.
    bool send(const Bytes& bytes);
    // Ends the connection (the client reads the end).
    void close();

  private:
    int fd_;
};

class TcpPeer {
  public:
    // Listens on 127.0.0.1 at a free port; `script` runs once a client came.
    explicit TcpPeer(std::function<void(TcpConnection&)> script);
    // Waits for the script to end.
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    // Waits for the script to end.
    void join();

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The telnet answers a good RFC 2217 server gives to the client's opening
// (DO COM-PORT-OPTION, BINARY both ways) and to the settings 9600,N,8,1.
Bytes ServerAgrees();
Bytes SettingsAnswered(std::uint32_t baud);
// What the client sends first, and its settings for a rate with N,8,1.
Bytes ClientOpening();
Bytes ClientSettings(std::uint32_t baud);
