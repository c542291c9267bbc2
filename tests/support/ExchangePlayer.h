// A scripted device on a pseudo-terminal that checks the console side's
// exact bytes: for a program in a process of its own (tests/cli) and for
// the device layer's code in the test's own process (tests/device).
#pragma once

#include "PtyPeer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// One request the device must receive and the answer it gives. In `frame`,
// "??" matches any byte and "CK" is the check byte (the XOR of the bytes
// before it).
struct Exchange {
    std::string frame;
    std::string answer;                 // hex; may be empty (no answer at all)
    speed_t speed = B9600;              // the line speed the console side must have set by then
    int signal = 0;                     // raised once the frame has come, before the answer
    std::chrono::milliseconds delay{0}; // before the answer
};

// Compares what came with the pattern; "" when it matches, else why not.
std::string Mismatch(const std::string& pattern, const Bytes& got);

// Plays one exchange on `peer`: takes the frame (a test failure when it does
// not match, and false), checks the line speed, raises the signal through
// `raise`, waits the delay and answers.
bool PlayExchange(PtyPeer& peer, const Exchange& exchange, const std::function<void(int)>& raise,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// Plays the exchanges in turn on a thread of its own while the test's code
// is the console side; a frame that does not match ends the play (a test
// failure).
class ExchangePlayer {
  public:
    ExchangePlayer(PtyPeer& peer, std::vector<Exchange> exchanges);
    ~ExchangePlayer();
    ExchangePlayer(const ExchangePlayer&) = delete;
    ExchangePlayer& operator=(const ExchangePlayer&) = delete;

    // Waits for the play to end; a test failure when anything came after
    // the last exchange or an exchange was not played.
    void finish();
    // The signal of the last exchange played that raises one (0 before).
    int raised() const { return raised_.load(); }

  private:
    PtyPeer& peer_;
    std::vector<Exchange> exchanges_;
    std::atomic<int> raised_{0};
    std::atomic<std::size_t> played_{0};
    std::thread thread_;
};

// The bytes of a text as hex, each after a space: " 41 42".
std::string SpacedHex(std::string_view text);
// The three bytes of a reply to `code`, good or failed, as hex.
std::string Reply(std::uint8_t code, bool good = true);
// A directory entry: name (11 bytes), attribute, date and time words, size.
std::string Entry(std::string_view name, std::uint8_t attr, std::uint16_t date, std::uint16_t time,
                  std::uint32_t size);
// Distinct bytes, so that a shifted or repeated block shows.
std::string Pattern(std::size_t size);
