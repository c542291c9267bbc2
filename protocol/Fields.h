// The parameter fields of every request, in order: the one description of
// the request layouts. The protocol builds its frames from it and the
// traffic trace takes frames apart with it. The simulated device keeps a
// table of its own, as the independent check of this one.
//
// On the wire each field is a 16-bit length word, low byte first, and that
// many value bytes; the one exception is FORMAT's volume label (see
// FieldKind::Label).
#pragma once

#include "Codes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

// What a field holds, and so how its value goes on the wire.
enum class FieldKind : std::uint8_t {
    Byte,  // one byte
    Word,  // 16 bits, low byte first
    Long,  // 32 bits, signed, low byte first
    Stamp, // date and time: seconds, minutes, hours, day, month, 16-bit year
    Name,  // a packed 8.3 name: eleven bytes, blank-padded, no full stop
    Label, // FORMAT's volume label: eleven bytes behind a length word of LabelLengthWord
    Data,  // file data, any length
    Text,  // display characters, any length
};

// The length word ahead of a volume label: it says 8 while the eleven bytes
// of the packed label follow, as the device takes it.
inline constexpr std::uint16_t LabelLengthWord = 8;

// Code, length word and check byte: the frame without its fields.
inline constexpr std::size_t FrameOverhead = 4;

// The value bytes of a field of that kind; 0 for a field of any length.
constexpr std::size_t FieldWidth(FieldKind kind) {
    switch (kind) {
    case FieldKind::Byte:
        return 1;
    case FieldKind::Word:
        return 2;
    case FieldKind::Long:
        return 4;
    case FieldKind::Stamp:
        return 7;
    case FieldKind::Name:
    case FieldKind::Label:
        return 11;
    case FieldKind::Data:
    case FieldKind::Text:
        return 0;
    }
    return 0;
}

struct RequestField {
    std::string_view name; // "handle", "first name", "stamp"
    FieldKind kind = FieldKind::Byte;

    constexpr std::size_t Width() const { return FieldWidth(kind); }
};

inline constexpr std::size_t MaxRequestFields = 4;

// One request: its code and its fields in the order they go out.
struct RequestLayout {
    Code code;
    std::array<RequestField, MaxRequestFields> slots{};
    std::size_t count = 0;

    constexpr RequestLayout(Code c, std::initializer_list<RequestField> fields)
        : code(c), count(fields.size()) {
        std::size_t i = 0;
        for (const RequestField& field : fields) {
            slots[i++] = field; // more than MaxRequestFields do not compile
        }
    }

    constexpr std::span<const RequestField> Fields() const { return std::span(slots).first(count); }

    // The whole frame's length when every field has a fixed width, else 0.
    constexpr std::size_t FrameLength() const {
        std::size_t length = FrameOverhead;
        for (const RequestField& field : Fields()) {
            if (field.Width() == 0) {
                return 0;
            }
            length += 2 + field.Width();
        }
        return length;
    }
};

inline constexpr RequestLayout RequestLayouts[] = {
    // File system
    {Code::Format, {{"label", FieldKind::Label}}},
    {Code::OpenFile,
     {{"handle", FieldKind::Byte},
      {"name", FieldKind::Name},
      {"mode", FieldKind::Byte},
      {"stamp", FieldKind::Stamp}}},
    {Code::CloseFile, {{"handle", FieldKind::Byte}, {"stamp", FieldKind::Stamp}}},
    {Code::CreateDir, {{"name", FieldKind::Name}, {"stamp", FieldKind::Stamp}}},
    {Code::ChangeDir, {{"name", FieldKind::Name}}},
    {Code::ReadFile,
     {{"handle", FieldKind::Byte}, {"size", FieldKind::Word}, {"count", FieldKind::Word}}},
    {Code::WriteFile,
     {{"handle", FieldKind::Byte},
      {"size", FieldKind::Word},
      {"count", FieldKind::Word},
      {"data", FieldKind::Data}}},
    {Code::Seek,
     {{"handle", FieldKind::Byte}, {"position", FieldKind::Long}, {"mode", FieldKind::Word}}},
    {Code::Rename,
     {{"first name", FieldKind::Name},
      {"second name", FieldKind::Name},
      {"stamp", FieldKind::Stamp}}},
    {Code::Remove, {{"name", FieldKind::Name}}},
    {Code::ReadDir, {}},
    {Code::Tell, {{"handle", FieldKind::Byte}}},
    // USB side
    {Code::WriteEnable, {}},
    {Code::WriteDisable, {}},
    {Code::UsbConnect, {}},
    {Code::UsbDisconnect, {}},
    {Code::CardAvailable, {}},
    {Code::CardNotAvailable, {}},
    // Card
    {Code::Mount, {}},
    {Code::Unmount, {}},
    {Code::CardStatus, {}},
    // Display
    {Code::DisplayInit, {}},
    {Code::DisplayClear, {}},
    {Code::DisplayWrite,
     {{"position", FieldKind::Byte}, {"length", FieldKind::Byte}, {"text", FieldKind::Text}}},
    {Code::DisplayPower, {{"on", FieldKind::Byte}}},
    // Link
    {Code::SetBaudRate, {{"rate", FieldKind::Word}}},
    {Code::Ping, {}},
    // I/O port
    {Code::PortDirection, {{"value", FieldKind::Word}}},
    {Code::PortPullup, {{"value", FieldKind::Word}}},
    {Code::PortRead, {}},
    {Code::PortWrite, {{"value", FieldKind::Word}}},
    // Firmware
    {Code::FirmwareVersion, {}},
};

// The layout of a command code, or nullptr for a byte that is no command code.
constexpr const RequestLayout* FindRequestLayout(std::uint8_t code) {
    for (const RequestLayout& layout : RequestLayouts) {
        if (CodeByte(layout.code) == code) {
            return &layout;
        }
    }
    return nullptr;
}

// Every command code has exactly one layout, and nothing else has one.
constexpr bool EveryCodeHasOneLayout() {
    for (unsigned byte = 0; byte <= 0xFF; ++byte) {
        std::size_t rows = 0;
        for (const RequestLayout& layout : RequestLayouts) {
            rows += CodeByte(layout.code) == byte ? 1 : 0;
        }
        if (rows != (CodeName(static_cast<std::uint8_t>(byte)).empty() ? 0 : 1)) {
            return false;
        }
    }
    return true;
}
static_assert(EveryCodeHasOneLayout(), "RequestLayouts needs one row for every command code");

constexpr const RequestLayout& RequestLayoutOf(Code code) {
    return *FindRequestLayout(CodeByte(code));
}
