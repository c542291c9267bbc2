// The expectations of the commands that read a value; see Expect.h.
#include "Expect.h"

#include "Serinterface.h"
#include "TextPieces.h"

#include <cstdio>

namespace {

// The pointer refers into inv's own option map, so it is good only while inv lives. Null means the
// option was not given, which the callers take as nothing to check; a given but empty value is not
// null and is judged like other values.
const std::string* Expected(const Invocation& inv) {
    const auto found = inv.options.find("--expect");
    return found == inv.options.end() ? nullptr : &found->second;
}

Failure Usage(std::string message) {
    return {FailureKind::Usage, std::move(message)};
}

// Exit 1 as a refusal is, with a reason of its own.
Failure NotMet(std::string message) {
    // The kind decides the exit status, and the reason tells an unmet expectation apart from other
    // Device failures.
    Failure failure(FailureKind::Device, std::move(message));
    failure.reason = "not as expected";
    return failure;
}

// Empty pieces are kept: "a,,b" gives three parts and "" gives one empty part, so the checkers see
// a stray comma as a bad word or name instead of losing it.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // In the last round comma is npos; the difference is then still at least what remains, and
        // substr stops at the end of the text. After a trailing comma start equals the size, which
        // substr allows and answers with an empty part.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

// Changes a to z only and leaves other bytes alone, so the result does not depend on the locale.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// A 16-bit value of an option, by the edit fields' number rule.
Failure WordOption(const std::string& name, const std::string& text, std::uint16_t& value) {
    const auto number = StrToInt(text);
    if (!number || *number < 0 || *number > 0xFFFF) {
        return Usage("io read " + name + ": \"" + text +
                     "\" is not a 16-bit number (0 to 65535, or hex after $ or 0x)");
    }
    value = static_cast<std::uint16_t>(*number);
    return {};
}

// A word claims one state of one bit: set tells whether the bit must be 1 or 0 for the word to be
// true.
struct StatusWord {
    const char* word;
    std::uint8_t bit;
    bool set;
};
// Each bit needs both of its words here, because StatusText looks for the one that fits the bit's
// state. A new pair also has to go into the bit list of StatusText and the message of
// CheckStatusExpectation.
constexpr StatusWord StatusWords[] = {
    {"inserted", CardInserted, true},
    {"not-inserted", CardInserted, false},
    {"write-protected", CardWriteProtected, true},
    {"writable", CardWriteProtected, false},
    {"mounted", CardMounted, true},
    {"not-mounted", CardMounted, false},
};

// Null for an unknown word, the empty one included. A result points into the constant table and
// stays valid.
const StatusWord* FindStatusWord(const std::string& word) {
    for (const StatusWord& w : StatusWords) {
        if (word == w.word) {
            return &w;
        }
    }
    return nullptr;
}

// Names the state of all three bits, the clear ones too: with CardInserted alone set the text is
// "inserted,writable,not-mounted".
std::string StatusText(std::uint8_t status) {
    std::string text;
    for (std::uint8_t bit : {CardInserted, CardWriteProtected, CardMounted}) {
        for (const StatusWord& w : StatusWords) {
            if (w.bit == bit && w.set == ((status & bit) != 0)) {
                text += text.empty() ? "" : ",";
                text += w.word;
                break;
            }
        }
    }
    return text;
}

} // namespace

std::string HexWord(std::uint16_t value) {
    // "0x", four digits and the ending zero take 7 of the 8 bytes; 255 becomes 0x00FF.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

Failure CheckFirmwareExpectation(const Invocation& inv) {
    const std::string* expected = Expected(inv);
    if (expected == nullptr) {
        return {};
    }
    unsigned a = 0, b = 0, c = 0;
    char end = 0;
    if (std::sscanf(expected->c_str(), "%3u.%3u.%3u%c", &a, &b, &c, &end) != 3 || a > 255 ||
        b > 255 || c > 255 || expected->find_first_not_of("0123456789.") != std::string::npos) {
        return Usage("firmware --expect " + *expected + ": a version is A.B.C (each 0 to 255)");
    }
    return {};
}

Failure ExpectFirmware(const Invocation& inv, const std::string& version) {
    const std::string* expected = Expected(inv);
    if (expected == nullptr) {
        return {};
    }
    unsigned a = 0, b = 0, c = 0;
    // Relies on CheckFirmwareExpectation having passed: three numbers are there and each fits the
    // narrowing to 8 bits below.
    std::sscanf(expected->c_str(), "%u.%u.%u", &a, &b, &c);
    // Going through the numbers evens out the spelling, so "01.2.3" asks for the same text as
    // "1.2.3".
    const std::string wanted = FirmwareText(
        {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)});
    if (version == wanted) {
        return {};
    }
    return NotMet("FIRMWARE VERSION: " + version + ", expected " + wanted);
}

Failure CheckInputExpectation(const Invocation& inv, const std::string& action) {
    const std::string* expected = Expected(inv);
    const bool mask = inv.options.contains("--mask");
    // For the other io actions the options are refused rather than ignored, so a script cannot
    // believe it checked something.
    if (action != "read") {
        if (expected != nullptr || mask) {
            return Usage("io " + action + ": --expect and --mask are for io read");
        }
        return {};
    }
    if (expected == nullptr) {
        return mask ? Usage("io read: --mask goes with --expect") : Failure{};
    }
    std::uint16_t value = 0;
    // All bits count unless --mask narrows them; with this default the test for bits outside the
    // mask cannot fail.
    std::uint16_t bits = 0xFFFF;
    if (Failure failure = WordOption("--expect", *expected, value)) {
        return failure;
    }
    if (mask) {
        if (Failure failure = WordOption("--mask", inv.options.at("--mask"), bits)) {
            return failure;
        }
    }
    // With --expect 5 and --mask 4, 5 & ~4 leaves 1: that bit is always 0 in the masked inputs, so
    // equality is impossible.
    if ((value & ~bits) != 0) {
        return Usage("io read: --expect " + HexWord(value) + " has bits outside --mask " +
                     HexWord(bits) + ": it could never be met");
    }
    return {};
}

Failure ExpectInputs(const Invocation& inv, std::uint16_t inputs) {
    const std::string* expected = Expected(inv);
    if (expected == nullptr) {
        return {};
    }
    const std::uint16_t value = PortValue(*expected);
    const bool masked = inv.options.contains("--mask");
    const std::uint16_t bits = masked ? PortValue(inv.options.at("--mask")) : 0xFFFF;
    // Only the inputs are masked, since CheckInputExpectation has made sure that value has no bit
    // outside the mask. Inputs 0x1234 under mask 0x00FF give 0x0034 and meet an expected 0x0034.
    if ((inputs & bits) == value) {
        return {};
    }
    std::string message = "PORT READ INPUT: " + HexWord(inputs);
    if (masked) {
        message += " (" + HexWord(static_cast<std::uint16_t>(inputs & bits)) + " under the mask " +
                   HexWord(bits) + ")";
    }
    return NotMet(message + ", expected " + HexWord(value));
}

Failure CheckStatusExpectation(const Invocation& inv) {
    const std::string* expected = Expected(inv);
    if (expected == nullptr) {
        return {};
    }
    // An empty list or a doubled comma yields an empty word, which is not in the table and ends
    // here as a usage error.
    for (const std::string& word : Split(*expected)) {
        if (FindStatusWord(word) == nullptr) {
            return Usage("status --expect: \"" + word +
                         "\" is none of inserted, not-inserted, write-protected, writable, "
                         "mounted, not-mounted");
        }
    }
    return {};
}

Failure ExpectStatus(const Invocation& inv, std::uint8_t status) {
    const std::string* expected = Expected(inv);
    if (expected == nullptr) {
        return {};
    }
    for (const std::string& word : Split(*expected)) {
        // Not tested for null: CheckStatusExpectation must have accepted the same option first,
        // which proves every word is in the table.
        const StatusWord* w = FindStatusWord(word);
        // Both sides are truth values, so the bit's position does not matter. For "writable" set
        // is false, and the word holds while the CardWriteProtected bit is 0. The first word that
        // fails ends the check, but the message gives the whole state.
        if (((status & w->bit) != 0) != w->set) {
            return NotMet("CARD STATUS: " + StatusText(status) + ", expected " + *expected);
        }
    }
    return {};
}

Failure CheckListingExpectation(const Invocation& inv) {
    const std::string* expected = Expected(inv);
    if (expected == nullptr) {
        return {};
    }
    for (const std::string& name : Split(*expected)) {
        // Eight characters, the dot and three more make 12. Only the length is judged here, not
        // the form of the name.
        if (name.empty() || name.size() > 12) {
            return Usage("ls --expect: \"" + name +
                         "\" is no card name (8.3, up to 12 characters)");
        }
    }
    return {};
}

Failure ExpectListed(const Invocation& inv, const std::vector<std::string>& names) {
    const std::string* expected = Expected(inv);
    if (expected == nullptr) {
        return {};
    }
    // Gathers every name that is absent instead of stopping at the first, so one message lists
    // them all; an empty directory listing reports the whole expectation.
    std::string missing;
    for (const std::string& name : Split(*expected)) {
        bool found = false;
        for (const std::string& listed : names) {
            found = found || Upper(listed) == Upper(name);
        }
        if (!found) {
            missing += missing.empty() ? "" : ",";
            missing += name;
        }
    }
    if (missing.empty()) {
        return {};
    }
    return NotMet("DIR: " + missing + " not listed (" + std::to_string(names.size()) +
                  " entries), expected " + *expected);
}
