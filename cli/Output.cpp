/*
 * Builds JSON text piece by piece, cleans strings for JSON or for a terminal, and prints a
 * command's result in one of those two forms. The writer keeps a stack with one flag per open
 * object or array, plus a mark for a key that waits for its value; from these it places the
 * commas, while balanced begin and end calls are left to the caller. Both string cleaners step
 * through their input with the same UTF-8 decoder and differ in what they do with bytes it
 * rejects.
 */
#include "Output.h"

#include <cmath>
#include <cstdio>

JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    text_ += '{';
    first_.push_back(true);
    return *this;
}

// Needs a matching beginObject, since taking a flag from an empty stack is undefined. The
// enclosing level was already marked as used when the object began.
JsonWriter& JsonWriter::endObject() {
    text_ += '}';
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    text_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    text_ += ']';
    first_.pop_back();
    return *this;
}

// The key takes the comma, if one is due, and afterKey_ then keeps its value from getting another.
JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    text_ += JsonQuoted(name);
    text_ += ": ";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    beforeValue();
    text_ += JsonQuoted(value);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
    beforeValue();
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    beforeValue();
    if (!std::isfinite(value)) {
        text_ += "null"; // JSON has no infinity or NaN
        return *this;
    }
    char buffer[32];
    // Six significant digits: 1234567.0 is written as 1.23457e+06, which is valid JSON but
    // rounded.
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    text_ += buffer;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    beforeValue();
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    text_ += "null";
    return *this;
}

// The text goes in unchecked, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
    beforeValue();
    text_ += json;
    return *this;
}

// For {"a": 1, "b": 2}, key a finds the flag true, writes no comma and clears it; the value 1 only
// uses up afterKey_; key b finds the flag false and writes ", ". At the top level nothing is
// written.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) {
            text_ += ", ";
        }
        first_.back() = false;
    }
}

// Returns the length in bytes of the first character, or 0 for empty or malformed text; on 0
// codePoint is left as it was.
std::size_t Utf8SequenceAt(std::string_view text, char32_t& codePoint) {
    if (text.empty()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 for 0, as well as surrogates and values past the
    // end of Unicode, none of which is valid UTF-8.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    codePoint = value;
    return length;
}

namespace {

// Writes exactly four digits, so unit must fit in 16 bits; JsonQuoted splits larger values first.
void AppendUnicodeEscape(std::string& out, char32_t unit) {
    static constexpr char Hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += Hex[(unit >> shift) & 0x0F];
    }
}

} // namespace

std::string JsonQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const char c = text.front();
        switch (c) {
        case '"':
            out += "\\\"";
            text.remove_prefix(1);
            // Inside the switch, continue goes on with the while loop, so each case must remove
            // its character first or the loop would never end.
            continue;
        case '\\':
            out += "\\\\";
            text.remove_prefix(1);
            continue;
        case '\n':
            out += "\\n";
            text.remove_prefix(1);
            continue;
        case '\r':
            out += "\\r";
            text.remove_prefix(1);
            continue;
        case '\t':
            out += "\\t";
            text.remove_prefix(1);
            continue;
        default:
            break;
        }
        char32_t codePoint = 0;
        std::size_t length = Utf8SequenceAt(text, codePoint);
        if (length == 0) {
            // Not UTF-8: the byte's Latin-1 reading, escaped.
            codePoint = static_cast<unsigned char>(c);
            length = 1;
        }
        // What is not printable ASCII is escaped, so the result is pure ASCII whatever the input's
        // encoding.
        if (codePoint >= 0x20 && codePoint < 0x7F) {
            out += c;
        } else if (codePoint < 0x10000) {
            AppendUnicodeEscape(out, codePoint);
        } else {
            // JSON escapes hold 16 bits, so larger values become a surrogate pair: for 0x1F600,
            // above is 0xF600, giving d83d and de00.
            const char32_t above = codePoint - 0x10000;
            AppendUnicodeEscape(out, 0xD800 + (above >> 10));
            AppendUnicodeEscape(out, 0xDC00 + (above & 0x3FF));
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t codePoint = 0;
        std::size_t length = Utf8SequenceAt(text, codePoint);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(text.front());
            // A stray byte from 0xA0 up is a printable Latin-1 character and passes unchanged;
            // lower ones would be control characters.
            out += byte >= 0xA0 ? text.front() : '?';
            text.remove_prefix(1);
            continue;
        }
        // Line breaks, tabs and the escape character are replaced too, so a text from the card
        // cannot move the cursor or break a line in two.
        if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) {
            out += '?';
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

// Output goes through these two pointers, so pointing them at another stream redirects it.
std::FILE* OutFile = stdout;
std::FILE* ErrFile = stderr;

std::string JsonOf(const Output& output) {
    // A command that wrote no JSON still yields a complete document.
    return output.json.empty() ? std::string("{\"ok\": true}") : output.json.text();
}

// Writes a key, so the caller must have an object open; with no values the key is left out
// altogether.
void AddMeasured(JsonWriter& json, const std::vector<Measured>& measured) {
    if (measured.empty()) {
        return;
    }
    json.key("measured").beginObject();
    for (const Measured& m : measured) {
        json.key(m.name).string(m.value);
    }
    json.endObject();
}

// In JSON mode the lines and the prefix are not used.
void Print(const Output& output, bool json, std::string_view prefix) {
    if (json) {
        std::string text = JsonOf(output);
        text += '\n';
        std::fputs(text.c_str(), OutFile);
        return;
    }
    for (const std::string& line : output.lines) {
        // One write per line, so that the lines of stations running side by
        // side on one stdout do not interleave inside a line.
        std::string text(prefix);
        text += Printable(line);
        text += '\n';
        std::fputs(text.c_str(), OutFile);
        std::fflush(OutFile);
    }
    std::fflush(OutFile);
}
