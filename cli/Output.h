// What a command shows: plain lines for people or one JSON document for
// programs, through one small printer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Builds one JSON text. Strings are byte strings as the device and the
// console hand them over (Latin-1): bytes from 0x80 go out as \u00XX, so the
// document is plain ASCII and valid whatever the names hold.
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

// Latin-1 bytes as UTF-8, for a terminal or an XML file.
std::string Latin1ToUtf8(std::string_view text);
// Control characters (C0, DEL, C1) as '?': a name from the device cannot
// move the cursor or recolour a terminal.
std::string Printable(std::string_view text);

// A command's result in both forms; the printer shows one of them.
struct Output {
    std::vector<std::string> lines; // Latin-1
    JsonWriter json;                // empty: {"ok": true}
    bool wroteStdout = false;       // the command's data went to stdout itself
    void line(std::string text) { lines.push_back(std::move(text)); }
};

// Writes the lines (each with `prefix`) or the JSON document to stdout.
void Print(const Output& output, bool json, std::string_view prefix = {});
// The JSON text of an output (its own document or {"ok": true}).
std::string JsonOf(const Output& output);
