// A pseudo-terminal pair for tests: the slave is the console's "serial
// port", the test plays the device on the master.
#pragma once

#include "Bytes.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <termios.h>
#include <vector>

class PtyPeer {
  public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // The slave's path (/dev/pts/N), the name the console opens.
    const std::string& path() const { return path_; }
    int masterFd() const { return master_; }

    void send(std::span<const std::uint8_t> bytes);
    void send(std::initializer_list<std::uint8_t> bytes) { send(Bytes(bytes)); }

    // Reads until n bytes have come or the timeout passed; returns what came.
    Bytes receive(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the line has been quiet for `quiet`; returns what came.
    Bytes receiveUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
    // Discards whatever the console has sent so far.
    void drain() { receiveUntilQuiet(std::chrono::milliseconds(0)); }

    // The line speed the console set on its side.
    speed_t consoleSpeed() const;
    // The console side's termios as the peer sees it.
    termios consoleTermios() const;

    // Closes the device side, as a pulled USB adapter does.
    void hangUp();

  private:
    int master_ = -1;
    int slave_ = -1; // kept open so the master never reads EIO between opens
    std::string path_;
};
