// The telnet side of a serial port on a network (RFC 854/855 framing with the
// COM-PORT-OPTION of RFC 2217), without any I/O: what the client sends to
// open the option and set the line, and a receiver that takes the server's
// bytes apart into the serial line's data, the answers the client owes and a
// note for each option exchanged. Portable, so that the fuzz target runs it
// on any input.
//
// The receiver is bounded whatever the server sends: a subnegotiation longer
// than SubLimit bytes is a protocol error (the link gives up on the server),
// an option asked for again in the state it has is not answered (so that two
// sides cannot talk each other into a loop, and a storm of requests costs no
// more than reading it), and the notes it keeps are capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace telnet {

inline constexpr std::uint8_t Iac = 255;
inline constexpr std::uint8_t Dont = 254;
inline constexpr std::uint8_t Do = 253;
inline constexpr std::uint8_t Wont = 252;
inline constexpr std::uint8_t Will = 251;
inline constexpr std::uint8_t Sb = 250;
inline constexpr std::uint8_t Se = 240;

inline constexpr std::uint8_t Binary = 0;
inline constexpr std::uint8_t SuppressGoAhead = 3;
inline constexpr std::uint8_t ComPortOption = 44;

// COM-PORT-OPTION commands, client to server; the server answers with the
// same code plus ServerOffset.
inline constexpr std::uint8_t SetBaudRate = 1;
inline constexpr std::uint8_t SetDataSize = 2;
inline constexpr std::uint8_t SetParity = 3;
inline constexpr std::uint8_t SetStopSize = 4;
inline constexpr std::uint8_t NotifyLineState = 6;
inline constexpr std::uint8_t NotifyModemState = 7;
inline constexpr std::uint8_t PurgeData = 12;
inline constexpr std::uint8_t ServerOffset = 100;
// PURGE-DATA's value: the server's buffer of bytes received from the device.
inline constexpr std::uint8_t PurgeReceiveBuffer = 1;

// A subnegotiation longer than this is not a server's answer.
inline constexpr std::size_t SubLimit = 256;
// The notes kept until they are taken.
inline constexpr std::size_t NoteLimit = 64;

// Appends `data` with every 255 doubled.
void AppendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
// Appends IAC SB COM-PORT-OPTION command value IAC SE (the value escaped).
void AppendComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value,
                          std::vector<std::uint8_t>& out);

// The line as RFC 2217 names it.
struct ComPortSettings {
    std::uint32_t baud = 9600;
    std::uint8_t dataSize = 8;
    std::uint8_t parity = 1;   // 1 none, 2 odd, 3 even, 4 mark, 5 space
    std::uint8_t stopSize = 1; // 1 one, 2 two
};
// From a parity letter N, O, E, M, S; 0 for another.
std::uint8_t ParityCode(char letter);

// SET-BAUDRATE, SET-DATASIZE, SET-PARITY and SET-STOPSIZE for `settings`.
void AppendSettings(const ComPortSettings& settings, std::vector<std::uint8_t>& out);

// The server's side of the connection as the receiver has seen it.
class Receiver {
  public:
    // What the client sends when it connects: WILL COM-PORT-OPTION, and
    // BINARY both ways (so that no byte of the line is taken for a telnet
    // control character and CR goes through as it is). The server's answers
    // to these are taken as answers, not answered again.
    std::vector<std::uint8_t> opening();

    // Takes `bytes` as they came from the server and leaves in place, at
    // their front, the serial line's data among them; returns how many
    // there are. Answers the server is owed go to answers().
    std::size_t take(std::span<std::uint8_t> bytes);

    // Bytes to send the server (answers to its option requests); cleared by
    // the caller once sent.
    std::vector<std::uint8_t>& answers() { return answers_; }
    // "server WILL BINARY", "server set baud rate 115200", ...: one for each
    // option exchanged, at most NoteLimit until taken.
    std::vector<std::string> takeNotes();

    // Set once the server broke the framing beyond repair (a subnegotiation
    // without end); the text says how. Nothing more is taken then.
    const std::string& error() const { return error_; }
    // The server's answer to WILL COM-PORT-OPTION: true DO, false DONT;
    // empty while it has not answered.
    std::optional<bool> comPort() const { return comPort_; }
    // The server's answers to the four settings, counted; and the baud rate
    // it last reported.
    unsigned settingsAnswered() const { return settingsAnswered_; }
    std::uint32_t reportedBaud() const { return reportedBaud_; }
    // Data bytes (outside telnet framing) seen so far.
    std::uint64_t dataBytes() const { return dataBytes_; }
    // Option commands the server sent that changed nothing (a storm is
    // counted here, not answered).
    std::uint64_t ignoredRequests() const { return ignoredRequests_; }

  private:
    enum class State { Data, Iac, Command, Sub, SubIac, Broken };
    void command(std::uint8_t verb, std::uint8_t option);
    void subnegotiation();
    void note(std::string text);

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
    std::vector<std::uint8_t> answers_;
    std::vector<std::string> notes_;
    std::string error_;
    std::optional<bool> comPort_;
    // What we have agreed to: the server's WILL we answered DO, its DO we
    // answered WILL, by option.
    bool serverWill_[256] = {};
    bool weWill_[256] = {};
    // Our requests not answered yet, and how often each option was answered.
    bool pendingUs_[256] = {};
    bool pendingServer_[256] = {};
    unsigned answered_[256] = {};
    bool lastWasCr_ = false;
    std::uint8_t lineState_ = 0;
    std::uint8_t modemState_ = 0;
    unsigned settingsAnswered_ = 0;
    std::uint32_t reportedBaud_ = 0;
    std::uint64_t dataBytes_ = 0;
    std::uint64_t ignoredRequests_ = 0;
};

// The name of an option for notes: "BINARY", "COM-PORT-OPTION", "option 37".
std::string OptionName(std::uint8_t option);

} // namespace telnet
