// A simulated Tolvane on a pseudo-terminal pair: the slave (path()) is the
// console's serial port, the device serves the master on its own thread.
//
// Layers: ParseRequest (Request.h) reads one frame; Device (Device.h) carries
// out a request and builds the answer; this class owns the pty, cuts the byte
// stream into frames (FrameAssembler.h), applies the line-speed rule and
// writes the answers.
#pragma once

#include "Device.h"
#include "Options.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sim {

// Faults injected so far, by kind (see Faults in Options.h).
struct FaultCounts {
    std::size_t dropped = 0;
    std::size_t corrupted = 0;
    std::size_t noisy = 0;
    std::size_t delayed = 0;
    std::size_t refused = 0;
    std::size_t cutShort = 0;
    std::size_t paused = 0;
    std::size_t deaf = 0;
    std::size_t hangUps = 0;
    std::size_t comeBacks = 0;
};

// One handled request and what became of its answer, for judging what a
// console made of it: whether the reply it took was this request's own.
struct AnswerRecord {
    std::size_t index = 0;                           // 0 for the first request handled
    std::vector<std::uint8_t> request;               // the bytes taken as the request's frame
    std::chrono::steady_clock::time_point handledAt; // when the device acted on it
    bool success = false; // the device's reply said success (the command was carried out)
    bool lost = false;    // dropped, its check corrupted or cut short: no reply to take
    bool noisy = false;   // random bytes went ahead of it
    bool delayed = false;
    // When the write of its last bytes began (a reader has them no sooner);
    // empty until then, and for ever when they were never written.
    std::optional<std::chrono::steady_clock::time_point> lastBytesAt;
};

// What a directory entry holds, for tests and tools.
struct EntryInfo {
    std::uint8_t attr = 0;
    FatStamp created;
    FatStamp written;
    std::uint16_t accessDate = 0;
    std::uint32_t size = 0;
};

// The rates a simulated device can run at (Options::initialBaud), and their
// list as a text: "1200, 2400, ... or 230400".
bool isDeviceRate(unsigned baud);
std::string deviceRatesText();

// Why a symlink to the slave may not be put at `link`: something other than a
// symlink to a pseudo-terminal (a "/dev/pts/N" path) is there, which the
// simulator must not replace. Empty when the path is free or holds such a link
// (one left behind by an earlier run).
std::string LinkRefusal(const std::string& link);

class Simulator {
  public:
    explicit Simulator(Options options = {});
    ~Simulator(); // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the pty pair, creates the link if asked, and serves on its own thread.
    // False (with nothing left open) when the pty or the link cannot be made,
    // or when LinkRefusal refuses the link's path.
    bool start();
    void stop();
    // The slave's /dev/pts/N path; a new one after a come-back (see Faults).
    std::string path() const;
    std::string linkPath() const; // Options::link: the symlink to the current slave ("" for none)

    // Inspection, thread-safe:
    unsigned baud() const; // the device's current rate
    // "/SUB/FILE.TXT" (8.3 names) on the in-memory card; nullopt for no such
    // file, and always with an image card (look at the image with its tools).
    std::optional<std::vector<std::uint8_t>> fileContents(std::string_view path) const;
    std::optional<EntryInfo> entry(std::string_view path) const;
    bool mounted() const;
    std::string currentDirectory() const;
    std::array<std::string, 2> displayLines() const;
    bool displayOn() const;
    std::uint16_t portInputs() const; // what READ INPUT would answer
    UsbState usb() const;
    std::size_t requestsHandled() const;
    FaultCounts faultCounts() const;
    // The records of the requests from number `index` on, as far as they are
    // kept (the last kKeptAnswers).
    std::vector<AnswerRecord> answersSince(std::size_t index) const;
    static constexpr std::size_t kKeptAnswers = 256;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvane::sim
