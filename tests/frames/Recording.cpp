/*
 * Plays the device at the far end of a pseudo-terminal, notes each frame with its answer, and
 * turns the exchange into text blocks that are compared with a recording or written as a new one.
 * A thread in AnsweringDevice collects the frames until finish() joins it; MakeBlock then formats
 * them, and CompareWithRecording matches the blocks by name. Writing, reading and frame extraction
 * share one text layout, so its line prefixes and blank lines have to change in step.
 */
#include "Recording.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// A directory entry: name (11 bytes), attributes, time and date words, size.
Bytes Entry(std::string_view name, std::uint8_t attributes, std::uint32_t size) {
    Bytes entry(32, 0);
    std::copy(name.begin(), name.end(), entry.begin());
    entry[11] = attributes;
    // Hours start at bit 11 and minutes at bit 5, so 14:07 is 0x70E0, stored low byte first as E0
    // 70. Fixed values keep the listing the same in each run.
    const std::uint16_t time = (14 << 11) | (7 << 5);                // 14:07
    const std::uint16_t date = ((2006 - 1980) << 9) | (3 << 5) | 15; // 15.03.2006
    entry[22] = static_cast<std::uint8_t>(time);
    entry[23] = static_cast<std::uint8_t>(time >> 8);
    entry[24] = static_cast<std::uint8_t>(date);
    entry[25] = static_cast<std::uint8_t>(date >> 8);
    for (int i = 0; i < 4; ++i) {
        entry[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return entry;
}

Bytes Reply(std::uint8_t code, bool good) {
    const std::uint8_t status = good ? 1 : 0;
    // The check byte is the XOR of the two before it: DIR accepted is 0B 01 0A, DIR refused 0B 00
    // 0B.
    return {code, status, static_cast<std::uint8_t>(code ^ status)};
}

std::string Speed(speed_t speed) {
    switch (speed) {
    case B9600:
        return "";
    case B115200:
        return " @115200";
    default:
        return " @speed" + std::to_string(speed);
    }
}

// Where each command's date and time field starts; it is the frame's last
// field, after its length word 07 00.
std::size_t StampOffset(std::uint8_t code) {
    // Code and frame length take three bytes, then each field follows its own two-byte length
    // word. For OPEN that is 3 + (2+1) + (2+11) + (2+1) + 2 = 24. The result 0 means no such
    // field, as byte 0 is the code.
    switch (code) {
    case 0x02: // OPEN: handle, name, mode, stamp
        return 24;
    case 0x03: // CLOSE: handle, stamp
        return 8;
    case 0x04: // CREATE DIR: name, stamp
        return 18;
    case 0x09: // RENAME: old name, new name, stamp
        return 31;
    default:
        return 0;
    }
}

// The stamp's moment as the PC's local time.
std::time_t StampTime(const Bytes& frame, std::size_t at) {
    std::tm tm{};
    tm.tm_sec = frame[at];
    tm.tm_min = frame[at + 1];
    tm.tm_hour = frame[at + 2];
    tm.tm_mday = frame[at + 3];
    tm.tm_mon = frame[at + 4] - 1;
    tm.tm_year = ReadLe16(frame, at + 5) - 1900;
    // Lets mktime work out daylight saving for that date; a fixed value could shift the result by
    // an hour and out of the accepted range.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::vector<std::string> FrameTokens(const Bytes& frame, std::time_t from, std::time_t to) {
    std::vector<std::string> tokens;
    for (std::uint8_t byte : frame) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", byte);
        tokens.emplace_back(text);
    }
    const std::size_t at = StampOffset(frame.empty() ? 0 : frame[0]);
    // The order of these tests keeps the indexing in bounds. The frame has to end eight bytes
    // after the offset: seven for the stamp, one for the check byte.
    if (at == 0 || frame.size() != at + 8 || frame[at - 2] != 7 || frame[at - 1] != 0) {
        return tokens;
    }
    std::uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        check ^= frame[i];
    }
    const std::time_t stamp = StampTime(frame, at);
    // A wrong check byte or a time outside the run leaves the hex digits in place, so the mistake
    // shows as a difference instead of vanishing behind the placeholders.
    if (check != frame.back() || stamp < from - 1 || stamp > to + 1) {
        return tokens;
    }
    const char* const clock[] = {"ss", "mm", "hh", "DD", "MM", "YY", "YY"};
    std::copy(std::begin(clock), std::end(clock), tokens.begin() + static_cast<long>(at));
    tokens.back() = "ck";
    return tokens;
}

void AddHexLines(std::vector<std::string>& lines, const std::string& lead,
                 const std::vector<std::string>& tokens, const std::string& tail) {
    constexpr std::size_t PerLine = 32;
    std::string line = lead;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // A frame of 40 bytes becomes a line of 32 and a line of 8. FrameLines recognises the
        // second by its two leading spaces.
        if (i > 0 && i % PerLine == 0) {
            lines.push_back(line);
            line = "  ";
        } else if (i > 0) {
            line += ' ';
        }
        line += tokens[i];
    }
    lines.push_back(line + tail);
}

std::string AnswerLine(const Bytes& answer) {
    if (answer.empty()) {
        return "< (none)";
    }
    if (answer.size() <= 8) {
        return "< " + Hex(answer);
    }
    // Only the length and the three reply bytes are kept: a DIR answer with three entries counts
    // 99 bytes. Changed data of the same length would not show.
    return "< " + std::to_string(answer.size()) + " bytes, the last " +
           Hex(std::span(answer).last(3));
}

// A line diff (longest common subsequence): "  " kept, "- " recorded only,
// "+ " sent now only.
std::string LineDiff(const std::vector<std::string>& was, const std::vector<std::string>& now) {
    const std::size_t n = was.size();
    const std::size_t m = now.size();
    // Each cell holds the longest common subsequence of the lines left from was[i] and now[j]. It
    // is filled from the ends, so the cells it depends on are ready; the extra row and column
    // stand for nothing left.
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            common[i][j] = was[i] == now[j] ? common[i + 1][j + 1] + 1
                                            : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::string out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && was[i] == now[j]) {
            out += "    " + was[i++] + "\n";
            ++j;
        } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
            out += "  - " + was[i++] + "\n";
        } else {
            out += "  + " + now[j++] + "\n";
        }
    }
    return out;
}

void WriteRecording(const std::string& path, const std::string& heading,
                    const std::vector<Block>& blocks) {
    std::ofstream file(path, std::ios::trunc);
    std::istringstream lines(heading);
    for (std::string line; std::getline(lines, line);) {
        file << "# " << line << "\n";
    }
    for (const Block& block : blocks) {
        file << "\n" << block.name << "\n";
        for (const std::string& line : block.lines) {
            file << line << "\n";
        }
    }
}

} // namespace

std::string CardData() {
    std::string data(DataSize, '\0');
    for (std::size_t i = 0; i < DataSize; ++i) {
        // The first term repeats every 256 bytes, so the second shifts each block: byte 0 is 1,
        // byte 256 is 8. Blocks read twice or out of order therefore don't match.
        data[i] = static_cast<char>((i * 31 + (i >> 8) * 7 + 1) & 0xFF);
    }
    return data;
}

AnsweringDevice::AnsweringDevice(PtyPeer& peer, std::vector<Refusal> refusals)
    : peer_(peer), refusals_(std::move(refusals)) {
    thread_ = std::thread([this] { serve(); });
}

AnsweringDevice::~AnsweringDevice() {
    finish();
}

std::vector<Exchanged> AnsweringDevice::finish() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // The thread has ended by now, so the list can be read without a lock. A second call, as from
    // the destructor, finds nothing to join.
    return exchanged_;
}

void AnsweringDevice::serve() {
    for (;;) {
        Bytes frame = peer_.receive(3, 50ms);
        if (frame.empty()) {
            // Tested only after 50 ms without a byte, so frames already waiting are still answered
            // once finish() has been called.
            if (stop_) {
                return;
            }
            continue;
        }
        if (frame.size() < 3) {
            const Bytes rest = peer_.receive(3 - frame.size(), 2s);
            frame.insert(frame.end(), rest.begin(), rest.end());
        }
        // The length word counts its own three-byte head, so only a value above 3 may reach the
        // subtraction.
        if (frame.size() == 3 && ReadLe16(frame, 1) > 3) {
            const Bytes rest = peer_.receive(ReadLe16(frame, 1) - 3, 2s);
            frame.insert(frame.end(), rest.begin(), rest.end());
        }
        const bool whole = frame.size() >= 3 && frame.size() == ReadLe16(frame, 1);
        // The speed is read before the answer goes out, since the console may change its rate once
        // it has the answer. A frame cut short is noted with an empty answer.
        Exchanged exchanged{frame, whole ? answer(frame) : Bytes{}, peer_.consoleSpeed()};
        peer_.send(exchanged.answer);
        exchanged_.push_back(std::move(exchanged));
    }
}

Bytes AnsweringDevice::answer(const Bytes& frame) {
    const std::uint8_t code = frame[0];
    // Refused requests count too: {0x02, 1} refuses the first OPEN and accepts the second, while
    // an n of 0 refuses each one.
    const int n = ++seen_[code];
    const bool refused = std::any_of(refusals_.begin(), refusals_.end(), [&](const Refusal& r) {
        return r.code == code && (r.n == 0 || r.n == n);
    });
    Bytes data;
    switch (code) {
    case 0x0B: // DIR
        data = Concat({Entry("KORVE      ", 0x08, 0), Entry("DATA    BIN", 0x20, DataSize),
                       Entry("SUB        ", 0x10, 0)});
        for (const auto& [name, size] : written_) {
            data = Concat({data, Entry(name, 0x20, size)});
        }
        break;
    case 0x02: // OPEN: handle, name, mode
        position_ = 0;
        // An accepted OPEN in mode 2 makes the eleven name bytes the target of later WRITEs,
        // starting again at size 0. Any other OPEN clears the target.
        writing_ = frame[21] == 2 && !refused ? std::string(frame.begin() + 8, frame.begin() + 19)
                                              : std::string();
        if (!writing_.empty()) {
            written_[writing_] = 0;
        }
        break;
    case 0x07: // WRITE: handle, size, count, data
        if (!writing_.empty() && !refused) {
            written_[writing_] += std::uint32_t{ReadLe16(frame, 8)} * ReadLe16(frame, 12);
        }
        break;
    case 0x09: // RENAME: from, to
        if (const auto from = written_.find(std::string(frame.begin() + 5, frame.begin() + 16));
            from != written_.end() && !refused) {
            written_[std::string(frame.begin() + 18, frame.begin() + 29)] = from->second;
            written_.erase(from);
        }
        break;
    case 0x0A: // REMOVE: name
        if (!refused) {
            written_.erase(std::string(frame.begin() + 5, frame.begin() + 16));
        }
        break;
    case 0x06: { // READ: handle, size, count
        const std::string card = CardData();
        const std::size_t size = std::size_t{ReadLe16(frame, 8)} * ReadLe16(frame, 12);
        // SEEK can leave the position past the end, where substr would throw. From position 600, a
        // READ of 512 bytes gets the last 100.
        const std::size_t from = std::min<std::size_t>(position_, card.size());
        const std::size_t count = std::min(size, card.size() - from);
        data = Text(std::string_view(card).substr(from, count));
        position_ += static_cast<std::uint32_t>(count);
        break;
    }
    case 0x08: // SEEK: handle, position, mode (from the start)
        position_ = ReadLe32(frame, 8);
        break;
    case 0x0C: // TELL
        data = Le32(position_);
        break;
    case 0x43: // CARD STATUS: inserted, not write-protected, mounted
        data = {0x05};
        break;
    case 0xC3: // PORT READ INPUT
        data = {0x02, 0x01};
        break;
    case 0xFF: // FIRMWARE
        data = {1, 4, 2};
        break;
    default:
        break;
    }
    // In the answer a refusal changes only the status and check bytes; data for READ or DIR still
    // comes ahead of them.
    return Concat({data, Reply(code, !refused)});
}

Block MakeBlock(const std::string& name, const std::vector<Exchanged>& exchanged, std::time_t from,
                std::time_t to, const std::string& outcome) {
    Block block{name, {}};
    for (const Exchanged& e : exchanged) {
        AddHexLines(block.lines, "> ", FrameTokens(e.frame, from, to), Speed(e.speed));
        block.lines.push_back(AnswerLine(e.answer));
    }
    if (exchanged.empty()) {
        block.lines.emplace_back("(no frame)");
    }
    block.lines.push_back("= " + outcome);
    return block;
}

std::vector<std::string> FrameLines(const Block& block) {
    std::vector<std::string> lines;
    bool inFrame = false;
    for (const std::string& line : block.lines) {
        // An answer or outcome line ends the frame, so a line with two leading spaces counts only
        // directly after frame text.
        inFrame = line.starts_with("> ") || (inFrame && line.starts_with("  "));
        if (inFrame) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<Block> ReadRecording(const std::string& path) {
    std::ifstream file(path);
    std::vector<Block> blocks;
    bool open = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("#")) {
            continue;
        }
        if (line.empty()) {
            open = false;
        } else if (!open) {
            blocks.push_back({line, {}});
            open = true;
        } else {
            blocks.back().lines.push_back(line);
        }
    }
    return blocks;
}

std::string CompareWithRecording(const std::string& path, const std::string& heading,
                                 const std::vector<Block>& blocks) {
    const char* record = std::getenv("TOLVANE_RECORD_FRAMES");
    if (record != nullptr && std::string(record) == "1") {
        WriteRecording(path, heading, blocks);
        return "";
    }
    const std::vector<Block> recorded = ReadRecording(path);
    // A missing file and one without blocks both count as a failure, so an absent recording can't
    // pass as agreement.
    if (recorded.empty()) {
        return "no recording in " + path + " (TOLVANE_RECORD_FRAMES=1 writes it)\n";
    }
    std::map<std::string, const Block*> now;
    for (const Block& block : blocks) {
        now[block.name] = &block;
    }
    std::map<std::string, const Block*> was;
    std::string diff;
    for (const Block& block : recorded) {
        was[block.name] = &block;
        // Matching goes by name, so a changed order of blocks is no difference. The second loop
        // finds the blocks that only this run has.
        const auto found = now.find(block.name);
        if (found == now.end()) {
            diff += block.name + ": recorded, not run now\n";
        } else if (found->second->lines != block.lines) {
            diff += block.name + ": differs (- recorded, + sent now)\n" +
                    LineDiff(block.lines, found->second->lines);
        }
    }
    for (const Block& block : blocks) {
        if (!was.contains(block.name)) {
            diff += block.name + ": run now, not in the recording\n" + LineDiff({}, block.lines);
        }
    }
    return diff.empty() ? "" : "against " + path + ":\n" + diff;
}
