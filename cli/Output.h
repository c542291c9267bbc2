// What a command shows: plain lines for people or one JSON document for
// programs, through one small printer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Builds one JSON text. Strings are byte strings: what is valid UTF-8 goes
// out as its characters, each byte that is not as \u00XX (its Latin-1
// reading), so the document is plain ASCII and valid whatever the names
// hold. Names from the device are Latin-1 and made UTF-8 (Latin1ToUtf8)
// where they are taken from its answer.
class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view text);
    JsonWriter& number(std::int64_t value);
    JsonWriter& number(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // A JSON text made elsewhere, taken as one value.
    JsonWriter& raw(std::string_view json);
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

  private:
    void beforeValue();
    std::string text_;
    std::vector<bool> first_; // per open container: no member written yet
    bool afterKey_ = false;
};

std::string JsonQuoted(std::string_view text);

// Latin-1 bytes as UTF-8: for the device's names, once, where they come in.
// The length of the valid UTF-8 sequence at the start of `text` (1 to 4;
// overlong forms, surrogates and code points beyond U+10FFFF are not), or 0.
// `codePoint` receives its value.
std::size_t Utf8SequenceAt(std::string_view text, char32_t& codePoint);
// Bytes as they are, with what could steer a terminal shown as '?': C0
// controls, DEL, C1 controls (U+0080 to U+009F), and bytes 0x80 to 0x9F
// that are not part of a UTF-8 sequence (C1 controls to an 8-bit
// terminal). Other bytes that are not UTF-8 stay, for a terminal that
// reads Latin-1. Local paths, script words and port names print as typed.
std::string Printable(std::string_view text);

// A value a command read from the device (the firmware version, the inputs,
// the card's state, the entries listed), for a script's report: a property
// of its line in the JUnit report and in --json.
struct Measured {
    std::string name;
    std::string value;
};

// A command's result in both forms; the printer shows one of them.
struct Output {
    std::vector<std::string> lines; // bytes (UTF-8 where they are text)
    JsonWriter json;                // empty: {"ok": true}
    bool wroteStdout = false;       // the command's data went to stdout itself
    std::vector<Measured> measured;
    void line(std::string text) { lines.push_back(std::move(text)); }
    void measure(std::string name, std::string value) {
        measured.push_back({std::move(name), std::move(value)});
    }
};

// Adds "measured": {NAME: VALUE, ...} to the object `json` is writing,
// when there is anything measured.
void AddMeasured(JsonWriter& json, const std::vector<Measured>& measured);

// Where the program writes: stdout and stderr, or the files a test gave
// RunTolvane for its run.
extern std::FILE* OutFile;
extern std::FILE* ErrFile;

// Writes the lines (each with `prefix`) or the JSON document to OutFile.
void Print(const Output& output, bool json, std::string_view prefix = {});
// The JSON text of an output (its own document or {"ok": true}).
std::string JsonOf(const Output& output);
