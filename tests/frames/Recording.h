// The recording of the request frames that the window's actions and the
// tolvane commands send: a device on a pseudo-terminal that answers every
// request as a card with one file and one directory would, the frames it
// got written as text blocks, and the comparison with the committed file.
#pragma once

#include "Bytes.h"
#include "PtyPeer.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

// The card the device plays: the label KORVE, DATA.BIN of DataSize bytes
// (CardData) and the directory SUB, in every directory.
inline constexpr std::size_t DataSize = 700;
std::string CardData();

// A request the device refuses: the n-th of its code (counting from 1) or,
// with n 0, every one.
struct Refusal {
    std::uint8_t code;
    int n = 0;
};

// One request as the device got it, with its answer and the console side's
// line speed when it had come.
struct Exchanged {
    Bytes frame;
    Bytes answer;
    speed_t speed;
};

// Answers every request on `peer` from its own thread until finish().
class AnsweringDevice {
  public:
    AnsweringDevice(PtyPeer& peer, std::vector<Refusal> refusals = {});
    ~AnsweringDevice();
    AnsweringDevice(const AnsweringDevice&) = delete;
    AnsweringDevice& operator=(const AnsweringDevice&) = delete;

    // Once the sender is done: takes what is left on the line, then stops.
    std::vector<Exchanged> finish();

  private:
    void serve();
    Bytes answer(const Bytes& frame);

    PtyPeer& peer_;
    std::vector<Refusal> refusals_;
    std::vector<int> seen_ = std::vector<int>(256, 0);
    std::uint32_t position_ = 0;
    // The files written through it (packed name to size), listed by DIR after
    // its own, so that a put finds what it wrote.
    std::map<std::string, std::uint32_t> written_;
    std::string writing_; // the packed name open for writing ("" for none)
    std::vector<Exchanged> exchanged_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One action's block: its name, then a line per frame ("> " and its bytes,
// 32 a line, "@115200" when the line was not at 9600), a line per answer
// ("< "), and the outcome ("= ").
//
// A date and time field that holds the clock of the action's moment (from
// `from` to `to`, a second either side) reads "ss mm hh DD MM YY YY", and the
// frame's check byte, checked, "ck": the field's position is known for each
// command that carries one (OPEN, CLOSE, CREATE DIR, RENAME). Any other
// stamp, the 1980 one of OPEN among them, stays in hex.
struct Block {
    std::string name;
    std::vector<std::string> lines;
};
Block MakeBlock(const std::string& name, const std::vector<Exchanged>& exchanged, std::time_t from,
                std::time_t to, const std::string& outcome);
// The "> " lines only.
std::vector<std::string> FrameLines(const Block& block);

// The recording in `path` (blocks apart by empty lines, "#" lines a comment)
// against `blocks`: "" when they agree, else a diff that a person can read.
// With TOLVANE_RECORD_FRAMES=1 in the environment, the file is written from
// `blocks` instead (and "" returned).
std::string CompareWithRecording(const std::string& path, const std::string& heading,
                                 const std::vector<Block>& blocks);
// The blocks of a recording file.
std::vector<Block> ReadRecording(const std::string& path);
