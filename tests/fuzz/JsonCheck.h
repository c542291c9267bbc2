// A strict reader of one JSON document (RFC 8259, strings in valid UTF-8),
// for the fuzz targets that look at what `tolvane --json` prints: whether
// the text is one well-formed document, and the top-level "exit" number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Checks a JSON text by recursive descent in one forward pass, building no tree. Exit makes a
// reader whose value() picks a parser from the next character, and object() and array() call
// value() again for what they hold. The methods share at_, the offset of the next unread byte. A
// false result goes straight up without backtracking until Exit turns it into nullopt. Utf8Length
// needs no reader, so it can be called by itself; string() uses it to step over unescaped
// characters.
class JsonCheck {
  public:
    // The document's "exit" member (a top-level object's), -1 when it has
    // none; nullopt when the text is not exactly one well-formed document
    // (blanks around it allowed).
    static std::optional<long> Exit(std::string_view text) {
        JsonCheck reader(text);
        reader.blanks();
        if (!reader.value(0)) {
            return std::nullopt;
        }
        reader.blanks();
        // Anything left after the first value fails here: for "01", number() stops after the 0 and
        // the 1 remains.
        if (reader.at_ != text.size()) {
            return std::nullopt;
        }
        return reader.exit_;
    }

  private:
    explicit JsonCheck(std::string_view text) : text_(text) {}

    bool more() const { return at_ < text_.size(); }
    // The end of the text reads as '\0', the same as a real NUL byte, which is why take() also
    // asks more().
    char peek() const { return more() ? text_[at_] : '\0'; }
    bool take(char c) {
        if (peek() != c || !more()) {
            return false;
        }
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) {
            return false;
        }
        at_ += w.size();
        return true;
    }
    void blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    bool value(int depth) {
        // Bounds the recursion, and so the stack, on deeply nested input: the outermost value has
        // depth 0, and one at depth 65 is refused.
        if (depth > 64) {
            return false;
        }
        switch (peek()) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string(nullptr);
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            // Whatever cannot start another kind of value lands here, the end of the text
            // included; number() refuses it for want of a digit.
            return number(nullptr);
        }
    }

    bool object(int depth) {
        take('{');
        blanks();
        if (take('}')) {
            return true;
        }
        for (;;) {
            std::string key;
            blanks();
            // A key is required after every comma, so {"a":1,} is refused.
            if (!string(&key)) {
                return false;
            }
            blanks();
            if (!take(':')) {
                return false;
            }
            blanks();
            long number = 0;
            // Depth 0 means the outermost object, so an "exit" inside a nested one is read as an
            // ordinary member. If the key is repeated, the last number wins.
            if (depth == 0 && key == "exit" && peek() != '{' && peek() != '[') {
                if (!this->number(&number)) {
                    return false;
                }
                exit_ = number;
            } else if (!value(depth + 1)) {
                return false;
            }
            blanks();
            if (take('}')) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    bool array(int depth) {
        take('[');
        blanks();
        if (take(']')) {
            return true;
        }
        for (;;) {
            blanks();
            if (!value(depth + 1)) {
                return false;
            }
            blanks();
            if (take(']')) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    static bool Digit(char c) { return c >= '0' && c <= '9'; }

    bool number(long* integer) {
        const std::size_t start = at_;
        take('-');
        // A leading 0 must stand alone as the integer part, so further digits are left unread for
        // the caller to trip over.
        if (take('0')) {
        } else if (Digit(peek())) {
            while (Digit(peek())) {
                ++at_;
            }
        } else {
            return false;
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (!Digit(peek())) {
                return false;
            }
            while (Digit(peek())) {
                ++at_;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            whole = false;
            ++at_;
            // At most one sign is taken: '-' is tried only when there was no '+'.
            if (!take('+')) {
                take('-');
            }
            if (!Digit(peek())) {
                return false;
            }
            while (Digit(peek())) {
                ++at_;
            }
        }
        if (integer != nullptr) {
            // A caller that wants the integer gets a failure for a fraction, an exponent or more
            // than 18 characters, sign included. Eighteen digits stay below 2^63, so std::stol
            // cannot overflow a 64-bit long.
            if (!whole || at_ - start > 18) {
                return false;
            }
            *integer = std::stol(std::string(text_.substr(start, at_ - start)));
        }
        return true;
    }

    // A string; its text (escapes of ASCII taken, others kept) in `out`.
    bool string(std::string* out) {
        if (!take('"')) {
            return false;
        }
        while (more()) {
            // Unsigned, so that bytes from 0x80 up do not turn negative and get caught by the
            // control character test below.
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                ++at_;
                const char e = peek();
                // After a backslash that ends the text, this moves at_ past the end; e is then
                // '\0', which is refused below before anything else is read.
                ++at_;
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        const char h = peek();
                        if (!Digit(h) && !(h >= 'a' && h <= 'f') && !(h >= 'A' && h <= 'F')) {
                            return false;
                        }
                        ++at_;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos ||
                           e == '\0') {
                    return false;
                } else if (out != nullptr) {
                    out->push_back(e);
                }
                continue;
            }
            const std::size_t length = Utf8Length(text_.substr(at_));
            if (length == 0) {
                return false;
            }
            if (out != nullptr) {
                out->append(text_.substr(at_, length));
            }
            at_ += length;
        }
        // The text ended before the closing quote.
        return false;
    }

  public:
    // The length of the valid UTF-8 sequence at the start of `text` (no
    // overlong forms, no surrogates, at most U+10FFFF); 0 for none.
    static std::size_t Utf8Length(std::string_view text) {
        if (text.empty()) {
            return 0;
        }
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = b(0);
        std::size_t length = 0;
        std::uint32_t point = 0;
        // Leads 0xC0 and 0xC1 match no branch, as they could only begin overlong two-byte forms;
        // hence the check further down covers lengths 3 and 4 only.
        if (lead < 0x80) {
            return 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return 0;
        }
        // Must come before the loop, which reads text[i] unchecked.
        if (text.size() < length) {
            return 0;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((b(i) & 0xC0) != 0x80) {
                return 0;
            }
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            point = (point << 6) | (b(i) & 0x3F);
        }
        const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        // The lead byte alone cannot rule these out: ED A0 80 decodes to the surrogate 0xD800, and
        // F4 90 80 80 to 0x110000.
        if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return 0;
        }
        return length;
    }

  private:
    // A view, not a copy: the caller's text must outlive the reader, which exists only during
    // Exit.
    std::string_view text_;
    std::size_t at_ = 0;
    long exit_ = -1;
};
