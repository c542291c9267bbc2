// The trace's protocol decoder; see TraceDecoder.h.
#include "TraceDecoder.h"

#include "Codes.h"
#include "Fields.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace {

constexpr std::size_t MaxNotes = 32; // notes kept for the next unit

// Text is cut at 127 characters: snprintf returns the length it wanted, not the length it wrote,
// so the clamp keeps the string inside the buffer. A negative result, an encoding error, gives an
// empty string.
template <class... Args> std::string Format(const char* format, Args... args) {
    char text[128];
    const int n = std::snprintf(text, sizeof text, format, args...);
    return std::string(text, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof text) - 1)));
}

// "1 byte", "2 bytes".
std::string Count(std::size_t n, const std::string& what) {
    // Only an s is added for the plural, so the last word of what must take one; zero counts as
    // plural, "0 bytes".
    return std::to_string(n) + ' ' + what + (n == 1 ? "" : "s");
}

// The caller must know that at + 1 lies inside b; nothing is checked here.
unsigned Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (unsigned{b[at + 1]} << 8);
}

// Each byte is widened before its shift so that a top byte of 0x80 or more does not run into the
// sign bit of an int. The caller vouches for four bytes from at.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

// Bytes as quoted text: printable ASCII as it is, the rest as \xNN.
std::string Quoted(std::span<const std::uint8_t> bytes) {
    std::string s = "\"";
    for (std::uint8_t b : bytes) {
        // The quote and the backslash are escaped too, so a \xNN in the output cannot be mistaken
        // for text that was sent. The bytes 41 5C 0A come out as "A\\\x0A".
        if (b == '"' || b == '\\') {
            s += '\\';
            s += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F) {
            s += static_cast<char>(b);
        } else {
            s += Format("\\x%02X", b);
        }
    }
    return s + "\"";
}

// The 7-byte date and time field: seconds, minutes, hours, day, month, year.
std::string Stamp(std::span<const std::uint8_t> f) {
    // The field runs from the smallest unit up, with the year as a little-endian word at offset 5:
    // E8 07 gives 2024. Values are printed as sent, with no range check, and f must hold seven
    // bytes.
    return Format("%04u-%02u-%02u %02u:%02u:%02u", Le16(f, 5), f[4], f[3], f[2], f[1], f[0]);
}

std::string Value16(std::span<const std::uint8_t> f) {
    const unsigned v = Le16(f, 0);
    return Format("value %u (0x%04X)", v, v);
}

// The parameter fields of a frame: each a 16-bit length and that many bytes.
std::optional<std::vector<std::span<const std::uint8_t>>>
Fields(std::span<const std::uint8_t> params) {
    // No parameters give an empty list, which differs from nullopt: that means a length cut short
    // or one that runs past the end. 01 00 05 02 00 41 42 gives the fields 05 and 41 42. The spans
    // point into params and live only as long as its bytes.
    std::vector<std::span<const std::uint8_t>> fields;
    std::size_t pos = 0;
    while (pos < params.size()) {
        if (params.size() - pos < 2) {
            return std::nullopt;
        }
        const std::size_t n = Le16(params, pos);
        // The test above leaves at least two bytes after pos, so this unsigned subtraction cannot
        // wrap.
        if (params.size() - pos - 2 < n) {
            return std::nullopt;
        }
        fields.push_back(params.subspan(pos + 2, n));
        pos += 2 + n;
    }
    return fields;
}

// Describe and FieldText index into fields without looking at their sizes, so this check has to
// pass before they are called. A wanted width of 0 accepts a field of any length, an empty one
// included.
bool Fits(const RequestLayout& layout, const std::vector<std::span<const std::uint8_t>>& fields) {
    const auto wanted = layout.Fields();
    if (fields.size() != wanted.size()) {
        return false;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].Width() != 0 && fields[i].size() != wanted[i].Width()) {
            return false;
        }
    }
    return true;
}

// One field as its kind shows it, named: "handle 1", "name \"README  TXT\"",
// "3 data bytes"; a date and time as it stands.
std::string FieldText(const RequestField& field, std::span<const std::uint8_t> value) {
    const std::string name(field.name);
    switch (field.kind) {
    case FieldKind::Byte:
        return name + ' ' + std::to_string(value[0]);
    case FieldKind::Word:
        return name + ' ' + std::to_string(Le16(value, 0));
    case FieldKind::Long:
        // Shown as signed: FF FF FF FF reads as -1.
        return name + ' ' + std::to_string(static_cast<std::int32_t>(Le32(value, 0)));
    case FieldKind::Stamp:
        return Stamp(value);
    case FieldKind::Name:
    case FieldKind::Label:
    case FieldKind::Text:
        return name + ' ' + Quoted(value);
    case FieldKind::Data:
        return Count(value.size(), name + " byte");
    }
    return {};
}

// The fields of a request that fits its layout, as text: each field by its
// kind, but for the values that read better otherwise, and with a note where
// one field's length disagrees with what another says.
std::string Describe(const RequestLayout& layout,
                     const std::vector<std::span<const std::uint8_t>>& f) {
    // These codes return early with a reading of their own; the others fall through to the generic
    // list of named fields.
    switch (layout.code) {
    case Code::DisplayPower:
        return f[0][0] == 1 ? "on" : f[0][0] == 0 ? "off" : Format("value %u", f[0][0]);
    case Code::SetBaudRate: {
        // The word counts hundreds of baud: 96 reads as "96 (9600 baud)".
        const unsigned v = Le16(f[0], 0);
        return Format("%u (%u baud)", v, v * 100);
    }
    case Code::PortDirection:
    case Code::PortPullup:
    case Code::PortWrite:
        return Value16(f[0]);
    default:
        break;
    }
    std::string s;
    for (std::size_t i = 0; i < f.size(); ++i) {
        s += (i == 0 ? "" : ", ") + FieldText(layout.Fields()[i], f[i]);
    }
    // A disagreement between lengths is only noted, since the frame itself is well formed. A WRITE
    // FILE with size 1, count 10 and 8 bytes of data gets "(size * count is 10)".
    if (layout.code == Code::WriteFile) {
        const unsigned size = Le16(f[1], 0), count = Le16(f[2], 0);
        if (std::size_t{size} * count != f[3].size()) {
            s += Format(" (size * count is %u)", size * count);
        }
    } else if (layout.code == Code::DisplayWrite && f[1][0] != f[2].size()) {
        s += " (" + Count(f[2].size(), "byte") + ")";
    }
    return s;
}

std::string Sizes(const std::vector<std::span<const std::uint8_t>>& fields) {
    std::string s;
    for (const auto& f : fields) {
        s += (s.empty() ? "" : ", ") + std::to_string(f.size());
    }
    return s.empty() ? "none" : s;
}

// The result is never empty for an unknown code, so every line and packet built from it still says
// which code was sent.
std::string NameOf(std::uint8_t code) {
    const std::string_view name = TraceCommandName(code);
    return name.empty() ? Format("unknown code 0x%02X", code) : std::string(name);
}

// A reply: its check matches and its lead byte is the request's code. The
// console relies on the check alone; the lead byte only tells where an
// answer of open length ends.
bool Recognisable(std::uint8_t code, std::span<const std::uint8_t> tail) {
    // The tail must hold three bytes: code, status, and the XOR of the two, as in 41 01 40. The
    // status is not looked at, so a refusal ends an answer as well as an acceptance does.
    return tail[0] == code && static_cast<std::uint8_t>(tail[0] ^ tail[1]) == tail[2];
}

// substr shortens itself when s is shorter than the prefix, so a short note compares unequal
// instead of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

std::string_view TraceCommandName(std::uint8_t code) {
    // Callers take an empty result to mean a code the table does not know.
    return CodeName(code);
}

std::string TraceDescribeRequest(std::span<const std::uint8_t> frame) {
    if (frame.empty()) {
        return "nothing written";
    }
    const std::uint8_t code = frame[0];
    std::string s = NameOf(code);
    // The smallest frame is four bytes: the code, a two-byte length and the check. Below that, the
    // subspan further down would wrap.
    if (frame.size() < 4) {
        return s + ": incomplete frame, " + Count(frame.size(), "byte");
    }
    const auto params = frame.subspan(3, frame.size() - 4);
    std::string fields;
    const RequestLayout* layout = FindRequestLayout(code);
    // FORMAT has to be caught before the general parser, which would take eight bytes as the label
    // and read the last three as the start of another field. It is matched by its total size
    // instead.
    if (code == CodeByte(Code::Format)) {
        // FORMAT: the length word says 8, the eleven bytes of the label follow.
        if (params.size() == layout->FrameLength() - FrameOverhead) {
            fields = FieldText(layout->Fields()[0], params.subspan(2));
            if (Le16(params, 0) != LabelLengthWord) {
                fields += Format(" (length word %u)", Le16(params, 0));
            }
        } else {
            fields = Format("fields do not fit: %zu parameter bytes", params.size());
        }
    } else if (const auto parsed = Fields(params); !parsed) {
        fields = Format("fields do not fit: %zu parameter bytes", params.size());
    } else if (layout == nullptr) {
        // With no layout to name the fields, their sizes are the most that can be told.
        fields = parsed->empty() ? "" : "field sizes " + Sizes(*parsed);
    } else if (!Fits(*layout, *parsed)) {
        fields = "fields do not fit: sizes " + Sizes(*parsed);
    } else {
        fields = Describe(*layout, *parsed);
    }
    if (!fields.empty()) {
        s += ' ' + fields;
    }
    // The check is the XOR of all bytes before the last one: for 41 04 00 45 it is 41 ^ 04 ^ 00 =
    // 45.
    std::uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        check ^= frame[i];
    }
    if (check == frame.back()) {
        s += ", check ok";
    } else {
        s += Format(", bad check 0x%02X (should be 0x%02X)", frame.back(), check);
    }
    return s;
}

// Handles one event of the link. The text for that event's own line goes into out.decoding, while
// judgements on an exchange that this event ends go into out.before, to be written ahead of it.
// Packets gather in units_ until TakeUnits.
TraceDecoder::Result TraceDecoder::Feed(SerialTraceKind kind, std::int64_t micros,
                                        std::span<const std::uint8_t> bytes,
                                        std::string_view note) {
    Result out;
    switch (kind) {
    case SerialTraceKind::Tx:
        Send(out, micros, bytes);
        break;
    case SerialTraceKind::Rx:
        if (!bytes.empty()) {
            Receive(out, micros, bytes);
        }
        break;
    case SerialTraceKind::Drop:
        out.decoding = "discarded " + Count(bytes.size(), "byte");
        if (notes_.size() < MaxNotes) {
            notes_.push_back(Count(bytes.size(), "byte") + " discarded unread");
        }
        // Comes after decoding is set, because Dropped appends to it.
        Dropped(out, micros, bytes.size());
        break;
    case SerialTraceKind::Note:
        // A port opened or closed ends the exchange that was open on it.
        if (StartsWith(note, "opened") || StartsWith(note, "settings changed") ||
            StartsWith(note, "closed")) {
            // Closing comes before the note is stored, so that the note goes to the next packet
            // and not to the answer of the exchange that just ended.
            Close(out, micros);
        }
        out.decoding = std::string(note.substr(0, 256));
        if (notes_.size() < MaxNotes) {
            notes_.push_back(out.decoding);
        }
        break;
    }
    return out;
}

// Judges the exchange still open and sends out its answer and any stray bytes as units, so
// TakeUnits has to be called once more afterwards.
TraceDecoder::Result TraceDecoder::Finish(std::int64_t micros) {
    Result out;
    Close(out, micros);
    return out;
}

// The swap leaves units_ empty, so each unit is handed over once.
std::vector<TraceUnit> TraceDecoder::TakeUnits() {
    std::vector<TraceUnit> taken;
    taken.swap(units_);
    return taken;
}

void TraceDecoder::Send(Result& out, std::int64_t micros, std::span<const std::uint8_t> bytes) {
    // An empty write leaves the open exchange as it is; it may still be answered.
    if (bytes.empty()) {
        out.decoding = "nothing written";
        return;
    }
    // One write is normally one frame; take apart whatever it holds.
    while (!bytes.empty()) {
        // A frame whose length cannot be used takes all the remaining bytes, which ends the loop.
        std::size_t length = bytes.size();
        std::string text;
        if (bytes.size() >= 3) {
            const std::size_t said = Le16(bytes, 1);
            // Four is the size of a frame without parameters. Accepting less would also let a
            // length of 0 through, and the loop would never advance.
            if (said < 4) {
                text = NameOf(bytes[0]) + Format(": bad length %zu, ", said) +
                       Count(bytes.size(), "byte");
            } else if (said > bytes.size()) {
                text = NameOf(bytes[0]) +
                       Format(": incomplete frame, %zu of %zu bytes", bytes.size(), said);
            } else {
                length = said;
                text = TraceDescribeRequest(bytes.first(length));
            }
        } else {
            text = TraceDescribeRequest(bytes);
        }
        const auto frame = bytes.first(length);
        // The old exchange must be judged and emitted before x_ is overwritten. With two frames in
        // one write, the first is closed here at once as "no reply after 0.000 ms".
        Close(out, micros);
        x_ = Exchange{};
        x_.active = true;
        x_.code = frame[0];
        x_.name = NameOf(frame[0]);
        x_.sentAt = micros;
        x_.lastAt = micros;
        // dataLength is the number of bytes expected ahead of the three-byte reply. Codes that set
        // neither it nor the form keep what a fresh Exchange holds.
        switch (x_.code) {
        case CodeByte(Code::CardStatus):
            x_.dataLength = 1;
            break;
        case CodeByte(Code::PortRead):
            x_.dataLength = 2;
            break;
        case CodeByte(Code::FirmwareVersion):
            x_.dataLength = 3;
            break;
        case CodeByte(Code::Tell):
            x_.dataLength = 4;
            break;
        case CodeByte(Code::ReadDir):
            x_.form = Form::Listing;
            break;
        case CodeByte(Code::ReadFile): {
            // size * count bytes, when the frame is the request its layout says
            const RequestLayout& read = RequestLayoutOf(Code::ReadFile);
            const bool whole = frame.size() == read.FrameLength();
            if (whole) {
                const auto fields = Fields(frame.subspan(3, frame.size() - FrameOverhead));
                if (fields && Fits(read, *fields)) {
                    // A size of 32 and a count of 4 give 128 data bytes, so the answer is complete
                    // at 131.
                    x_.dataLength = std::size_t{Le16((*fields)[1], 0)} * Le16((*fields)[2], 0);
                }
            }
            // Receive keeps no more than MaxAnswer bytes, so a longer fixed answer would never be
            // seen as complete. It is followed as an open one, whose end is found by its reply.
            if (!whole || x_.dataLength + 3 > MaxAnswer) {
                x_.form = Form::Open;
            }
            break;
        }
        default:
            if (TraceCommandName(x_.code).empty()) {
                x_.form = Form::Open;
            }
            break;
        }
        // A "no reply" note from the exchange just closed had no answer to travel with, so it goes
        // out as a comment on this request.
        Emit(TraceUnitKind::Request, micros, frame, x_.name, {});
        out.decoding += (out.decoding.empty() ? "" : "; ") + text;
        bytes = bytes.subspan(length);
    }
}

// Adds the bytes to the open answer and decides whether it is complete. judged means a verdict has
// been written for the bytes held so far; settled means the answer can take no more, and whatever
// follows is stray.
void TraceDecoder::Receive(Result& out, std::int64_t micros, std::span<const std::uint8_t> bytes) {
    if (!x_.active || x_.settled) {
        Stray(micros, bytes);
        out.decoding =
            Count(bytes.size(), "byte") + (!x_.active   ? " no request awaits"
                                           : x_.givenUp ? " after the answer was given up"
                                                        : " after the answer");
        return;
    }
    const std::size_t room = MaxAnswer - x_.answer.size();
    const auto kept = bytes.first(std::min(room, bytes.size()));
    x_.answer.insert(x_.answer.end(), kept.begin(), kept.end());
    x_.lastAt = micros;
    const std::size_t size = x_.answer.size();
    const bool wasJudged = x_.judged;
    std::string extra;
    if (x_.form == Form::Fixed && size >= x_.dataLength + 3) {
        const std::size_t whole = x_.dataLength + 3;
        if (size > whole) {
            // The surplus must be copied out before the resize, since the span points into the
            // answer itself.
            Stray(micros, std::span(x_.answer).subspan(whole));
            extra = "; " + Count(size - whole, "byte") + " after the answer";
            x_.answer.resize(whole);
        }
        out.decoding = x_.name + ": " + Judge(x_.dataLength, micros) + extra;
        x_.judged = x_.settled = true;
    } else if (size >= 3 && Recognisable(x_.code, std::span(x_.answer).last(3)) &&
               (x_.form != Form::Listing || (size - 3) % 32 == 0)) {
        out.decoding =
            x_.name + ": " + (wasJudged ? "the answer went on: " : "") + Judge(size - 3, micros);
        x_.judged = true;
    } else {
        // The new bytes void an earlier verdict, so Close will give one if nothing completes the
        // answer.
        x_.judged = false;
        out.decoding = x_.name + Format(" answer: %zu", size) +
                       (x_.form == Form::Fixed ? Format(" of %zu", x_.dataLength + 3) : "") +
                       " bytes so far";
    }
    if (kept.size() < bytes.size()) {
        // Longer than any answer can be: the rest is no part of it.
        Stray(micros, bytes.subspan(kept.size()));
        x_.settled = true;
        out.decoding +=
            "; " + Count(bytes.size() - kept.size(), "byte") + " beyond the longest answer";
    }
}

// Ends the open exchange, if there is one, and writes a verdict only where Receive has not given
// one that still stands. Stray bytes are flushed even when no exchange is open.
void TraceDecoder::Close(Result& out, std::int64_t micros) {
    if (x_.active) {
        const std::size_t size = x_.answer.size();
        std::string line;
        const double ms = static_cast<double>(micros - x_.sentAt) / 1000.0;
        if (size == 0) {
            // One or two bytes cannot hold a reply, so they count as none, and the time runs to
            // the closing. From three bytes on, the last three are judged as the reply, timed by
            // the last byte received.
            line = x_.name + Format(": no reply after %.3f ms", ms);
        } else if (size < 3) {
            line =
                x_.name + Format(": no reply after %.3f ms (", ms) + Count(size, "byte") + " came)";
        } else if (!x_.judged) {
            line = x_.name + ": " + (x_.form == Form::Fixed ? "short answer, " : "") +
                   Judge(size - 3, x_.lastAt);
        }
        if (!line.empty()) {
            out.before.push_back(line);
            if (notes_.size() < MaxNotes) {
                // Stored before EmitAnswer so that the verdict becomes a comment on this answer's
                // own packet.
                notes_.push_back(line);
            }
        }
        EmitAnswer();
        x_ = Exchange{};
    }
    FlushStray();
}

// Marks a listing as given up when a purge discards at least as many bytes as the answer already
// holds. With 35 bytes held, a purge of 34 changes nothing.
void TraceDecoder::Dropped(Result& out, std::int64_t micros, std::size_t dropped) {
    const std::size_t size = x_.answer.size();
    if (!x_.active || x_.form != Form::Listing || x_.settled || size == 0 || dropped < size) {
        return;
    }
    const double ms = static_cast<double>(micros - x_.sentAt) / 1000.0;
    const std::string line =
        x_.name + Format(": given up after %.3f ms, ", ms) + Count(size, "byte") + " discarded";
    out.decoding += "; " + line;
    if (notes_.size() < MaxNotes) {
        notes_.push_back(line);
    }
    // judged keeps Close from writing a second verdict, settled sends later bytes to the stray
    // run, and givenUp makes EmitAnswer treat everything held as data.
    x_.judged = x_.settled = x_.givenUp = true;
}

// Takes the first n bytes as data and the next three as the reply, so the answer must hold at
// least n + 3. The time at is passed in because Close judges later than the last byte came.
std::string TraceDecoder::Judge(std::size_t n, std::int64_t at) const {
    const auto data = std::span(x_.answer).first(n);
    const auto reply = std::span(x_.answer).subspan(n, 3);
    std::string s;
    const bool exact = x_.form != Form::Fixed || n == x_.dataLength;
    // The data part is left out for a command that expects no data and got none.
    if (n > 0 || x_.dataLength > 0 || x_.form == Form::Listing) {
        if (n == 0) {
            s = x_.form == Form::Listing ? "no entries" : "no data";
        } else if (!exact) {
            // A short answer is only counted, as in "3 data bytes of 128". The cases below index
            // data freely because the length is known to be right there.
            s = Count(n, "data byte") + Format(" of %zu", x_.dataLength);
        } else {
            switch (x_.code) {
            case CodeByte(Code::CardStatus): {
                const std::uint8_t v = data[0];
                std::string bits;
                for (auto [bit, what] :
                     {std::pair{0x01, "inserted"}, {0x02, "write-protected"}, {0x04, "mounted"}}) {
                    if ((v & bit) != 0) {
                        bits += std::string(bits.empty() ? "" : ", ") + what;
                    }
                }
                // 0x05 reads as "inserted, mounted"; "no card" stands for none of the three bits
                // being set.
                s = Format("card status 0x%02X (", v) + (bits.empty() ? "no card" : bits) + ")";
                break;
            }
            case CodeByte(Code::PortRead):
                s = "input " + Value16(data);
                break;
            case CodeByte(Code::FirmwareVersion):
                s = Format("version %u.%u.%u", data[0], data[1], data[2]);
                break;
            case CodeByte(Code::Tell):
                s = Format("position %d", static_cast<std::int32_t>(Le32(data, 0)));
                break;
            case CodeByte(Code::ReadDir):
                // Receive does not judge a listing with a broken entry, but Close does when the
                // exchange ends that way.
                s = n % 32 != 0 ? Count(n, "byte") + ", not whole 32-byte entries"
                    : n == 32   ? "1 entry, 32 bytes"
                                : Format("%zu entries, %zu bytes", n / 32, n);
                break;
            case CodeByte(Code::ReadFile):
                s = Count(n, "data byte");
                break;
            default:
                s = Count(n, "byte") + " ahead of the reply";
                break;
            }
        }
        s += ", ";
    }
    // The check comes first, since the status of a damaged reply means nothing. Status 0 is a
    // refusal and any other an acceptance, with values besides 1 shown: 41 03 42 is "reply ok
    // (status 0x03)".
    if (static_cast<std::uint8_t>(reply[0] ^ reply[1]) != reply[2]) {
        s += Format("reply bad check (%02X %02X %02X)", reply[0], reply[1], reply[2]);
    } else if (reply[1] == 0) {
        s += "reply refused";
    } else {
        s += "reply ok";
        if (reply[1] != 1) {
            s += Format(" (status 0x%02X)", reply[1]);
        }
    }
    return s + Format(" after %.3f ms", static_cast<double>(at - x_.sentAt) / 1000.0);
}

void TraceDecoder::EmitAnswer() {
    const std::span<const std::uint8_t> answer(x_.answer);
    if (answer.empty()) {
        return;
    }
    if (x_.givenUp) {
        Emit(TraceUnitKind::Data, x_.lastAt, answer, x_.name, "data of " + x_.name + ", given up");
        return;
    }
    // Splits the answer as Judge does: 131 bytes become 128 of data and 3 of reply. Fewer than
    // three go out whole as the reply. Waiting notes attach to the first unit emitted, which is
    // the data when there is any.
    const std::size_t n = answer.size() >= 3 ? answer.size() - 3 : 0;
    if (n > 0) {
        Emit(TraceUnitKind::Data, x_.lastAt, answer.first(n), x_.name, "data of " + x_.name);
    }
    Emit(TraceUnitKind::Reply, x_.lastAt, answer.subspan(n), x_.name, "reply to " + x_.name);
}

// Gathers unexpected bytes, across several reads if need be, into one unit stamped with the time
// of the latest. A full buffer is flushed at once, so there is always room on the next pass and
// the loop advances.
void TraceDecoder::Stray(std::int64_t micros, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t room = MaxAnswer - stray_.size();
        const auto part = bytes.first(std::min(room, bytes.size()));
        stray_.insert(stray_.end(), part.begin(), part.end());
        strayAt_ = micros;
        bytes = bytes.subspan(part.size());
        if (stray_.size() == MaxAnswer) {
            FlushStray();
        }
    }
}

void TraceDecoder::FlushStray() {
    if (!stray_.empty()) {
        // Emit copies the bytes, so the buffer can be cleared right after.
        Emit(TraceUnitKind::Unexpected, strayAt_, stray_, {}, "unexpected bytes");
        stray_.clear();
    }
}

void TraceDecoder::Emit(TraceUnitKind kind, std::int64_t micros,
                        std::span<const std::uint8_t> bytes, std::string command,
                        std::string first) {
    // Notes are dropped even when no units are collected; otherwise they would pile up to the
    // limit and stay.
    if (!collect_) {
        notes_.clear();
        return;
    }
    TraceUnit unit;
    unit.kind = kind;
    unit.micros = micros;
    unit.bytes.assign(bytes.begin(), bytes.end());
    unit.command = std::move(command);
    // The description goes ahead of the notes, because readers of an inbound packet expect its
    // first comment to say what it is.
    if (!first.empty()) {
        unit.comments.push_back(std::move(first));
    }
    unit.comments.insert(unit.comments.end(), notes_.begin(), notes_.end());
    notes_.clear();
    units_.push_back(std::move(unit));
}
