// The console's end of the line for the simulator's tests: the slave opened
// raw at a chosen speed, and hand-built request frames. Stands alone on
// termios so these tests depend on nothing but the simulator.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class Wire {
  public:
    explicit Wire(const std::string& path, speed_t speed = B9600);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void setSpeed(speed_t speed);
    void send(std::span<const std::uint8_t> bytes);
    // Everything that comes until the line has been quiet for `quiet` after the
    // last byte (or, with nothing at all, for `first`).
    Bytes receive(std::chrono::milliseconds first = 1000ms, std::chrono::milliseconds quiet = 40ms);
    // Exactly `count` bytes, or fewer when `limit` passes first.
    Bytes receiveCount(std::size_t count, std::chrono::milliseconds limit = 1000ms);
    int fd() const { return fd_; }
    // Sends a frame and returns the whole answer.
    Bytes exchange(std::span<const std::uint8_t> frame) {
        send(frame);
        return receive();
    }

  private:
    int fd_ = -1;
};

// The tolvane-sim program in a child process, its stdout (and with
// `stderrToo` its stderr) on a pipe.
class SimProcess {
  public:
    // `ignored`: signals the program starts with ignored, as it inherits them
    // from a shell that put it in the background.
    explicit SimProcess(const std::vector<const char*>& args,
                        std::initializer_list<int> ignored = {}, bool stderrToo = false);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next line the program printed (without its newline).
    std::string readLine();
    // Closes the reading end of the pipe: the program's next line meets EPIPE.
    void closeOutput();
    void signal(int sig);
    // The exit status once the program has ended (-1 when a signal ended it),
    // or nullopt when it still runs after `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 5000ms);
    // SIGTERM, then the exit status; -1 when it did not exit normally.
    int stop();

  private:
    int pid_ = -1;
    int out_ = -1;
};

// A request frame: code, total length, fields (each given as its value bytes,
// its 16-bit length is prefixed here), XOR check byte.
Bytes Frame(std::uint8_t code, std::initializer_list<Bytes> fields = {});
// A frame as it stands with its length word and check byte recomputed over it.
Bytes Sealed(Bytes frameWithoutCheck);

Bytes U8(std::uint8_t v);
Bytes U16(std::uint16_t v);
Bytes U32(std::uint32_t v);
Bytes Text(std::string_view s);           // raw bytes of s
Bytes Name(std::string_view elevenBytes); // exactly 11 bytes, as given
Bytes StampField(unsigned s, unsigned min, unsigned h, unsigned day, unsigned month, unsigned year);

Bytes Ok(std::uint8_t code);   // the success reply to `code`
Bytes Fail(std::uint8_t code); // the failure reply to `code`
Bytes Cat(std::initializer_list<Bytes> parts);

std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at);
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at);
std::string Hex(std::span<const std::uint8_t> bytes);
