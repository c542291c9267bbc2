/*
 * Decodes a request frame from the outside in: size, length word, check byte, command code, then
 * the fields, with the first failure deciding the error reported. A table of commands gives each
 * one's name and field widths, and both the name lookup and the field check go through it.
 * Relations between fields, which widths cannot express, are tested last. Replies are encoded here
 * as well.
 */
#include "Request.h"

#include <array>

namespace tolvane::sim {
namespace {

constexpr int kAny = -1; // a field of any width

struct CommandInfo {
    Code code;
    std::string_view name;
    std::vector<int> widths; // value widths of the fields, in order
};

// The table is built at the first call and lives until the program ends, so pointers into it from
// Find stay valid. A field marked kAny gets no width check; its length is compared with other
// fields in ParseRequest.
const std::vector<CommandInfo>& Commands() {
    static const std::vector<CommandInfo> table = {
        {Code::Format, "FORMAT", {11}},
        {Code::OpenFile, "OPEN", {1, 11, 1, 7}},
        {Code::CloseFile, "CLOSE", {1, 7}},
        {Code::CreateDir, "CREATE DIR", {11, 7}},
        {Code::ChangeDir, "CHANGE DIR", {11}},
        {Code::ReadFile, "READ", {1, 2, 2}},
        {Code::WriteFile, "WRITE", {1, 2, 2, kAny}},
        {Code::Seek, "SEEK", {1, 4, 2}},
        {Code::Rename, "RENAME", {11, 11, 7}},
        {Code::Remove, "REMOVE", {11}},
        {Code::ReadDir, "DIR", {}},
        {Code::Tell, "TELL", {1}},
        {Code::WriteEnable, "USB WRITE ENABLE", {}},
        {Code::WriteDisable, "USB WRITE DISABLE", {}},
        {Code::UsbConnect, "USB CONNECT", {}},
        {Code::UsbDisconnect, "USB DISCONNECT", {}},
        {Code::CardAvailable, "CARD AVAILABLE", {}},
        {Code::CardNotAvailable, "CARD NOT AVAILABLE", {}},
        {Code::Mount, "MOUNT", {}},
        {Code::Unmount, "UNMOUNT", {}},
        {Code::CardStatus, "CARD STATUS", {}},
        {Code::DisplayInit, "DISPLAY INIT", {}},
        {Code::DisplayClear, "DISPLAY CLEAR", {}},
        {Code::DisplayWrite, "DISPLAY WRITE", {1, 1, kAny}},
        {Code::DisplayPower, "DISPLAY ON/OFF", {1}},
        {Code::SetBaudRate, "SET BAUD RATE", {2}},
        {Code::Ping, "PING", {}},
        {Code::PortDirection, "PORT DIRECTION", {2}},
        {Code::PortPullup, "PORT PULLUP", {2}},
        {Code::PortRead, "PORT READ INPUT", {}},
        {Code::PortWrite, "PORT WRITE OUTPUT", {2}},
        {Code::FirmwareVersion, "FIRMWARE VERSION", {}},
    };
    return table;
}

const CommandInfo* Find(std::uint8_t code) {
    for (const auto& info : Commands()) {
        if (CodeByte(info.code) == code) {
            return &info;
        }
    }
    return nullptr;
}

// Does no bounds check: the caller must know that at + 1 lies inside b. Bytes 00 04 give 1024.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::optional<ParsedRequest> Fail(ParseError* out, ParseError error) {
    if (out != nullptr) {
        *out = error;
    }
    return std::nullopt;
}

} // namespace

std::string_view ParseErrorText(ParseError error) {
    switch (error) {
    case ParseError::TooShort:
        return "frame too short";
    case ParseError::LengthMismatch:
        return "length word does not match the frame";
    case ParseError::BadCheck:
        return "bad check byte";
    case ParseError::UnknownCommand:
        return "unknown command";
    case ParseError::BadFields:
        return "fields do not fit the command";
    }
    return "?";
}

std::uint16_t ParsedRequest::u16(std::size_t i) const {
    const auto& f = fields.at(i);
    return static_cast<std::uint16_t>(f.at(0) | (f.at(1) << 8));
}

std::uint32_t ParsedRequest::u32(std::size_t i) const {
    const auto& f = fields.at(i);
    // Each byte is widened before its shift, since a plain byte would be promoted to a signed int
    // and a high top byte shifted by 24 would not fit it.
    return static_cast<std::uint32_t>(f.at(0)) | (static_cast<std::uint32_t>(f.at(1)) << 8) |
           (static_cast<std::uint32_t>(f.at(2)) << 16) |
           (static_cast<std::uint32_t>(f.at(3)) << 24);
}

std::string_view CommandName(std::uint8_t code) {
    const CommandInfo* info = Find(code);
    return info != nullptr ? info->name : std::string_view{};
}

std::optional<ParsedRequest> ParseRequest(std::span<const std::uint8_t> frame, ParseError* error) {
    // Must come first: four bytes guarantee that the length word at 1 and 2 can be read.
    if (frame.size() < kMinFrame) {
        return Fail(error, ParseError::TooShort);
    }
    const std::size_t total = Le16(frame, 1);
    // Once total equals the real size, it can stand for it in every index below.
    if (total != frame.size() || total > kMaxFrame) {
        return Fail(error, ParseError::LengthMismatch);
    }
    std::uint8_t check = 0;
    // Stops one short of the end, leaving out the check byte itself. A frame 10 04 00 needs the
    // check byte 10 ^ 04 ^ 00 = 14 (hex).
    for (std::size_t i = 0; i + 1 < total; ++i) {
        check ^= frame[i];
    }
    if (check != frame[total - 1]) {
        return Fail(error, ParseError::BadCheck);
    }
    const CommandInfo* info = Find(frame[0]);
    if (info == nullptr) {
        return Fail(error, ParseError::UnknownCommand);
    }

    ParsedRequest request;
    request.code = frame[0];
    const std::size_t end = total - 1; // the check byte
    std::size_t at = 3;

    // Handled apart because the general loop would take a length of 8 literally and trip over the
    // three bytes left. Whichever length was sent, the stored field has all eleven bytes.
    if (request.code == CodeByte(Code::Format)) {
        // FORMAT: the console's length word says 8 while the packed label's
        // eleven bytes follow; a sender that says 11 is taken as well.
        if (end - at != 2 + 11) {
            return Fail(error, ParseError::BadFields);
        }
        const std::uint16_t n = Le16(frame, at);
        if (n != 8 && n != 11) {
            return Fail(error, ParseError::BadFields);
        }
        request.fields.emplace_back(frame.begin() + 5, frame.begin() + 16);
        return request;
    }

    // Here at never passes end, so end - at cannot wrap. For DISPLAY WRITE with a two-byte text,
    // at goes 3, 6, 9, 13, and 13 is the check byte of a 14-byte frame. A zero length yields an
    // empty field.
    while (at < end) {
        if (end - at < 2) {
            return Fail(error, ParseError::BadFields);
        }
        const std::size_t n = Le16(frame, at);
        at += 2;
        if (n > end - at) {
            return Fail(error, ParseError::BadFields);
        }
        request.fields.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                    frame.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }

    // The count is settled before the widths, so that indexing fields by the table's positions
    // below stays in range.
    if (request.fields.size() != info->widths.size()) {
        return Fail(error, ParseError::BadFields);
    }
    for (std::size_t i = 0; i < info->widths.size(); ++i) {
        if (info->widths[i] != kAny &&
            request.fields[i].size() != static_cast<std::size_t>(info->widths[i])) {
            return Fail(error, ParseError::BadFields);
        }
    }
    // Fields that state the length of another must agree with it.
    if (request.code == CodeByte(Code::WriteFile)) {
        // WRITE: the data field holds size x count bytes (16-bit product, as sent).
        const auto n = static_cast<std::uint16_t>(std::uint32_t{request.u16(1)} * request.u16(2));
        // The product wraps at 65536, so 256 x 256 asks for an empty data field. Multiplying as
        // 32-bit unsigned avoids signed overflow.
        if (request.fields[3].size() != n) {
            return Fail(error, ParseError::BadFields);
        }
    } else if (request.code == CodeByte(Code::DisplayWrite)) {
        // DISPLAY WRITE: the length byte repeats the text's length.
        if (request.fields[2].size() != request.u8(1)) {
            return Fail(error, ParseError::BadFields);
        }
    }
    return request;
}

// For lead 10 (hex), success is 10 01 11 and failure 10 00 10.
std::vector<std::uint8_t> EncodeReply(std::uint8_t lead, bool ok) {
    const std::uint8_t status = ok ? 1 : 0;
    return {lead, status, static_cast<std::uint8_t>(lead ^ status)};
}

} // namespace tolvane::sim
