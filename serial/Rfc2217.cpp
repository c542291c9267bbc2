/*
 * Builds the telnet messages the client sends and runs the server's bytes through a state machine,
 * one byte at a time. take() keeps the line's data, hands each completed option request to
 * command() and each completed subnegotiation to subnegotiation(), and these two record the
 * outcome, queue answers and leave notes. The parse position lives in the Receiver, so a sequence
 * may be split between two calls at any byte. opening() has to run before the server's replies are
 * taken, because the pending flags it sets are what tells a reply from a new request.
 */
#include "Rfc2217.h"

#include <algorithm>

namespace telnet {

namespace {

// The options the client takes on for itself, and those it lets the server
// take on: BINARY (every byte is data) and SUPPRESS-GO-AHEAD (no half
// duplex). ECHO and the rest are refused.
bool WeTake(std::uint8_t option) {
    // COM-PORT-OPTION is not listed: command() admits it separately, and only for the client's
    // side, so a server offering WILL 44 for itself is answered DONT.
    return option == Binary || option == SuppressGoAhead;
}

bool ServerMayTake(std::uint8_t option) {
    return option == Binary || option == SuppressGoAhead;
}

// Answers about one option: a server that turns an option on and off again
// and again is answered this many times, then ignored.
constexpr unsigned AnswersPerOption = 4;

std::string VerbName(std::uint8_t verb) {
    switch (verb) {
    case Will:
        return "WILL";
    case Wont:
        return "WONT";
    case Do:
        return "DO";
    default:
        return "DONT";
    }
}

const char* ParityName(std::uint8_t code) {
    switch (code) {
    case 1:
        return "none";
    case 2:
        return "odd";
    case 3:
        return "even";
    case 4:
        return "mark";
    case 5:
        return "space";
    default:
        return "unknown";
    }
}

} // namespace

std::string OptionName(std::uint8_t option) {
    switch (option) {
    case Binary:
        return "BINARY";
    case 1:
        return "ECHO";
    case SuppressGoAhead:
        return "SUPPRESS-GO-AHEAD";
    case ComPortOption:
        return "COM-PORT-OPTION";
    default:
        return "option " + std::to_string(option);
    }
}

void AppendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    for (const std::uint8_t b : data) {
        out.push_back(b);
        if (b == Iac) {
            out.push_back(Iac);
        }
    }
}

void AppendComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value,
                          std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {Iac, Sb, ComPortOption, command});
    // Only the value is escaped, since the framing around it needs its single 255s. A rate of
    // 65280 is 00 00 FF 00 and goes out as 00 00 FF FF 00.
    AppendEscaped(value, out);
    out.insert(out.end(), {Iac, Se});
}

// The inverse of ParityName's codes. Only capitals match, so 'n' gives 0, which ParityName would
// show as "unknown".
std::uint8_t ParityCode(char letter) {
    switch (letter) {
    case 'N':
        return 1;
    case 'O':
        return 2;
    case 'E':
        return 3;
    case 'M':
        return 4;
    case 'S':
        return 5;
    default:
        return 0;
    }
}

std::vector<std::uint8_t> Receiver::opening() {
    // One flag for each request returned below, by side: the server's DO or DONT settles
    // pendingUs_, its WILL or WONT settles pendingServer_. BINARY needs both, as each direction is
    // agreed on its own.
    pendingUs_[ComPortOption] = true;
    pendingUs_[Binary] = true;
    pendingServer_[Binary] = true;
    return {Iac, Will, ComPortOption, Iac, Will, Binary, Iac, Do, Binary};
}

void AppendSettings(const ComPortSettings& settings, std::vector<std::uint8_t>& out) {
    // Most significant byte first, whatever the machine's byte order; each cast keeps the low
    // eight bits. 9600 is 0x2580 and becomes 00 00 25 80.
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(settings.baud >> 24),
                                  static_cast<std::uint8_t>(settings.baud >> 16),
                                  static_cast<std::uint8_t>(settings.baud >> 8),
                                  static_cast<std::uint8_t>(settings.baud)};
    AppendComPortCommand(SetBaudRate, baud, out);
    AppendComPortCommand(SetDataSize, std::span(&settings.dataSize, 1), out);
    AppendComPortCommand(SetParity, std::span(&settings.parity, 1), out);
    AppendComPortCommand(SetStopSize, std::span(&settings.stopSize, 1), out);
}

std::vector<std::string> Receiver::takeNotes() {
    std::vector<std::string> notes;
    // The swap leaves notes_ empty, which makes room under NoteLimit again.
    notes.swap(notes_);
    return notes;
}

void Receiver::note(std::string text) {
    // When full, the newest note is dropped and the earlier ones stay.
    if (notes_.size() < NoteLimit) {
        notes_.push_back(std::move(text));
    }
}

std::size_t Receiver::take(std::span<std::uint8_t> bytes) {
    // Write position for the data. Each input byte yields at most one data byte, so it never
    // passes i and compacting in place overwrites nothing unread.
    std::size_t data = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
        case State::Broken:
            return data;
        case State::Data:
            if (b == Iac) {
                state_ = State::Iac;
            } else if (b == 0 && lastWasCr_ && !serverWill_[Binary]) {
                // Outside binary mode a bare CR goes as CR NUL.
                lastWasCr_ = false;
            } else {
                // Remembered across calls, for a NUL that arrives in the next read. Outside binary
                // mode CR NUL NUL gives CR NUL: the first NUL is dropped and clears the flag, the
                // second is data.
                lastWasCr_ = b == '\r';
                bytes[data++] = b;
            }
            break;
        case State::Iac:
            // The default for IAC IAC and for two-byte commands, which end here; the branches for
            // option verbs and SB override it.
            state_ = State::Data;
            if (b == Iac) {
                lastWasCr_ = false;
                bytes[data++] = b;
            } else if (b == Will || b == Wont || b == Do || b == Dont) {
                verb_ = b;
                state_ = State::Command;
            } else if (b == Sb) {
                // Drops what the previous subnegotiation left, whether it was completed or cut
                // off.
                sub_.clear();
                state_ = State::Sub;
            } else {
                ++ignoredRequests_; // NOP, GA, a stray SE, ...
            }
            break;
        case State::Command:
            state_ = State::Data;
            command(verb_, b);
            break;
        case State::Sub:
            if (b == Iac) {
                state_ = State::SubIac;
            } else if (sub_.size() >= SubLimit) {
                // Nothing leaves Broken again. Data already moved to the front is still returned
                // by this call; later calls return 0.
                state_ = State::Broken;
                error_ = "the server sent a telnet subnegotiation longer than " +
                         std::to_string(SubLimit) + " bytes";
                return data;
            } else {
                sub_.push_back(b);
            }
            break;
        case State::SubIac:
            if (b == Iac) {
                sub_.push_back(b);
                state_ = State::Sub;
            } else if (b == Se) {
                state_ = State::Data;
                subnegotiation();
            } else {
                // IAC and a command inside a subnegotiation: the
                // subnegotiation is cut off, the command stands.
                ++ignoredRequests_;
                state_ = State::Iac;
                // Steps back so that the loop reads this byte again, now as the one after IAC: in
                // IAC SB 44 101 IAC WILL 0 the WILL is still obeyed. At i == 0 the unsigned index
                // wraps and the loop's increment brings it back to 0.
                --i;
            }
            break;
        }
    }
    dataBytes_ += data;
    return data;
}

void Receiver::command(std::uint8_t verb, std::uint8_t option) {
    const bool asked = verb == Will || verb == Do; // the server wants it on
    const bool forUs = verb == Do || verb == Dont; // about our side
    // References into the tables, so the assignments below change the stored state for this side
    // of the option.
    bool& agreed = forUs ? weWill_[option] : serverWill_[option];
    bool& pending = forUs ? pendingUs_[option] : pendingServer_[option];
    const bool mayTake = forUs ? WeTake(option) : ServerMayTake(option);
    const bool comPort = forUs && option == ComPortOption;

    if (pending) {
        // The answer to our own request: agreed or refused, not answered.
        pending = false;
        // After our WILL 44, a DO 44 ends here with weWill_[44] and comPort_ true, a DONT 44 with
        // both false. Answering it would start a needless exchange, and it does not count towards
        // AnswersPerOption.
        agreed = asked;
        if (comPort) {
            comPort_ = asked;
        }
        note("server " + VerbName(verb) + " " + OptionName(option));
        return;
    }
    // The count is needed besides the state test: a refused WILL ECHO leaves agreed false, so each
    // repeat looks new. Four get DONT, the fifth is ignored. Both sides of an option share one
    // count.
    if (agreed == asked || answered_[option] >= AnswersPerOption) {
        ++ignoredRequests_; // in that state already, or asked too often
        // Tests for an empty optional, not for false: an answer already recorded is kept.
        if (comPort && !comPort_) {
            comPort_ = asked;
        }
        return;
    }
    ++answered_[option];
    std::uint8_t answer = 0;
    if (asked && (mayTake || comPort)) {
        agreed = true;
        answer = forUs ? Will : Do;
    } else if (asked) {
        answer = forUs ? Wont : Dont; // refused; our state stays off
    } else {
        // Turning an option off is always accepted, whether or not it is one we would take.
        agreed = false; // the server turns it off: acknowledged
        answer = forUs ? Wont : Dont;
    }
    if (comPort) {
        comPort_ = agreed;
    }
    note("server " + VerbName(verb) + " " + OptionName(option) + ", answered " + VerbName(answer));
    answers_.insert(answers_.end(), {Iac, answer, option});
}

void Receiver::subnegotiation() {
    if (sub_.size() < 2 || sub_[0] != ComPortOption) {
        ++ignoredRequests_;
        return;
    }
    const std::uint8_t code = sub_[1];
    // Escapes were already undone in take(), so sizes here count real bytes. The span is empty
    // when only option and code came.
    const std::span<const std::uint8_t> value = std::span(sub_).subspan(2);
    // A missing value reads as 0. The result is an int, so std::to_string prints it as a number.
    const auto one = [&value]() { return value.empty() ? 0 : value[0]; };
    switch (code) {
    case ServerOffset + SetBaudRate:
        if (value.size() == 4) {
            // Widened before shifting, as a top byte of 128 or more would not fit a signed int. 00
            // 01 C2 00 gives 115200.
            reportedBaud_ = static_cast<std::uint32_t>(value[0]) << 24 |
                            static_cast<std::uint32_t>(value[1]) << 16 |
                            static_cast<std::uint32_t>(value[2]) << 8 | value[3];
            ++settingsAnswered_;
            note("server set baud rate " + std::to_string(reportedBaud_));
        } else {
            ++ignoredRequests_;
        }
        break;
    case ServerOffset + SetDataSize:
        ++settingsAnswered_;
        note("server set data size " + std::to_string(one()));
        break;
    case ServerOffset + SetParity:
        ++settingsAnswered_;
        note(std::string("server set parity ") + ParityName(one()));
        break;
    case ServerOffset + SetStopSize:
        ++settingsAnswered_;
        note("server set stop size " + std::to_string(one()));
        break;
    case ServerOffset + NotifyLineState:
    case ServerOffset + NotifyModemState:
        // Reported only when it changes: a server may report every byte.
        if (std::uint8_t& last = code == ServerOffset + NotifyLineState ? lineState_ : modemState_;
            last != one()) {
            // Both states start at 0, so a first report of 0 leaves no note. 0x60 is split into
            // its high and low four bits, 6 and 0, to form the text "0x60".
            last = one();
            char hex[8];
            static const char digits[] = "0123456789abcdef";
            hex[0] = '0';
            hex[1] = 'x';
            hex[2] = digits[last >> 4];
            hex[3] = digits[last & 15];
            hex[4] = '\0';
            note(std::string(code == ServerOffset + NotifyLineState ? "server line state "
                                                                    : "server modem state ") +
                 hex);
        }
        break;
    case ServerOffset: { // SIGNATURE
        std::string text;
        // The text is the server's choice: at most 64 bytes are kept and anything outside
        // printable ASCII becomes '?', so a note stays short and holds no control characters.
        for (const std::uint8_t c : value.first(std::min<std::size_t>(value.size(), 64))) {
            text += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
        }
        note("server signature \"" + text + "\"");
        break;
    }
    default:
        ++ignoredRequests_; // a purge answered, a command this client does not use
        break;
    }
}

} // namespace telnet
