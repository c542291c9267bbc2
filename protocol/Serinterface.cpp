// The device's command protocol: request frames in TxFrame, the exchange with
// its time limits, and one function per device command.
//
// Waits never spin: a wait for bytes sleeps on the port (SerialWaitPending)
// and a fixed pause sleeps against a steady-clock deadline. Both are cut into
// slices of at most HookSlice, and the wait hook runs between slices so that
// the window can keep itself painted while a command runs.
#include "Serinterface.h"

#include "Serial.h"

#include <algorithm>
#include <thread>

std::array<std::uint8_t, TxFrameSize> TxFrame{};

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait hook runs while a command waits: often enough for the
// window to stay painted, seldom enough that a wait costs next to no CPU
// (every wake-up of a sleeping thread has its price).
constexpr auto HookSlice = std::chrono::milliseconds(50);

WaitHook waitHook = nullptr;

void RunWaitHook() {
    if (waitHook != nullptr) {
        waitHook();
    }
}

// Builds one request in TxFrame: code, length placeholder, fields; Send()
// writes the total length (check byte included) and sends the frame.
class Request {
  public:
    explicit Request(std::uint8_t code) {
        TxFrame[0] = code;
        TxFrame[1] = 0;
        TxFrame[2] = 0;
    }

    Request& Field(std::span<const std::uint8_t> value) {
        Put16(static_cast<std::uint16_t>(value.size()));
        std::copy(value.begin(), value.end(), TxFrame.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += value.size();
        return *this;
    }
    Request& Byte(std::uint8_t value) {
        const std::uint8_t bytes[1] = {value};
        return Field(bytes);
    }
    Request& Word(std::uint16_t value) {
        const std::uint8_t bytes[2] = {Low(value), High(value)};
        return Field(bytes);
    }
    Request& Long(std::int32_t value) {
        auto u = static_cast<std::uint32_t>(value);
        const std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
        return Field(bytes);
    }
    Request& Stamp(const DateTimeStamp& stamp) { return Field(PackDateTime(stamp)); }

    // A field whose length word is given apart from the bytes behind it
    // (FORMAT's label: the word says 8, eleven bytes follow).
    Request& RawField(std::uint16_t lengthWord, std::span<const std::uint8_t> value) {
        Put16(lengthWord);
        std::copy(value.begin(), value.end(), TxFrame.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += value.size();
        return *this;
    }

    void Send() {
        auto total = static_cast<std::uint16_t>(pos_ + 1);
        TxFrame[1] = Low(total);
        TxFrame[2] = High(total);
        SendFrame();
    }

  private:
    static std::uint8_t Low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
    static std::uint8_t High(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
    void Put16(std::uint16_t v) {
        TxFrame[pos_++] = Low(v);
        TxFrame[pos_++] = High(v);
    }

    std::size_t pos_ = 3;
};

// A command without parameters that takes the reply only.
std::uint8_t Simple(std::uint8_t code) {
    Request(code).Send();
    return AwaitReply(ReplyLimitMs);
}

// Quiet-line polling: the answer is complete once the line has been quiet for
// a whole polling step, no byte having come in the PollStepMs since the last
// one (or since the request, when none came); the count then waiting is the
// answer's length. The quiet step is measured from the last byte itself, not
// on a grid of steps from the request, so the command ends one step after the
// answer, not up to two. Polling stops once `most` bytes wait: the caller
// cannot take more, or more cannot be its answer, so a line that babbles on
// does not hold the command for ever.
std::uint32_t PollUntilQuiet(std::uint32_t most) {
    const auto step = std::chrono::milliseconds(PollStepMs);
    std::uint32_t count = SerialPending();
    auto quietUntil = Clock::now() + step;
    auto nextHook = Clock::now() + HookSlice;
    while (count < most) {
        if (Clock::now() >= quietUntil) {
            break;
        }
        // Wakes for the next byte, so that the quiet step starts at the last one.
        if (SerialWaitPending(count + 1, std::min(quietUntil, nextHook))) {
            count = SerialPending();
            quietUntil = Clock::now() + step;
        }
        const auto now = Clock::now();
        if (now >= nextHook && now < quietUntil) {
            RunWaitHook();
            nextHook = Clock::now() + HookSlice;
        }
    }
    return count;
}

std::uint8_t Upper(char c) {
    auto b = static_cast<std::uint8_t>(c);
    return (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - 'a' + 'A') : b;
}

} // namespace

// ---------------------------------------------------------------------------
// Frames and exchange

void SetWaitHook(WaitHook hook) {
    waitHook = hook;
}

std::uint16_t SendFrame() {
    SerialPurgeInput();
    std::size_t length = static_cast<std::size_t>(TxFrame[1]) | (std::size_t{TxFrame[2]} << 8);
    if (length == 0 || length > TxFrame.size()) {
        return 0; // no check byte position inside TxFrame: nothing to send
    }
    std::uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < length; ++i) {
        check ^= TxFrame[i];
    }
    TxFrame[length - 1] = check;
    return SerialWrite(std::span<const std::uint8_t>(TxFrame.data(), length));
}

bool ReplyIsGood(std::span<const std::uint8_t, 3> reply) {
    return reply[1] != 0 && static_cast<std::uint8_t>(reply[0] ^ reply[1]) == reply[2];
}

std::uint8_t AwaitReply(std::uint16_t limitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        auto now = Clock::now();
        if (now >= deadline) {
            return 0;
        }
        if (SerialWaitPending(3, std::min(deadline, now + HookSlice))) {
            break;
        }
        RunWaitHook();
    }
    std::array<std::uint8_t, 3> reply{};
    if (SerialRead(reply) != reply.size()) {
        return 0;
    }
    return ReplyIsGood(reply) ? reply[1] : 0;
}

void WaitMs(std::uint16_t ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        auto now = Clock::now();
        if (now >= deadline) {
            return;
        }
        SerialIdleUntil(std::min(deadline, now + HookSlice));
        if (Clock::now() < deadline) {
            RunWaitHook();
        }
    }
}

std::uint8_t CmdPing() {
    return Simple(0xA2);
}

std::uint8_t CmdSetBaudRate(std::uint16_t rateIn100Baud) {
    Request(0xA1).Word(rateIn100Baud).Send();
    return AwaitReply(ReplyLimitMs);
}

// ---------------------------------------------------------------------------
// Packings

PackedName PackName(std::string_view name) {
    PackedName field;
    field.fill(' ');
    std::size_t pos = 0;
    std::size_t next = 0;
    while (pos < field.size()) {
        char c = next < name.size() ? name[next] : ' ';
        ++next;
        if (c == '.') {
            pos = 8;
        } else {
            field[pos++] = Upper(c);
        }
    }
    return field;
}

PackedName PackDirName(std::string_view name) {
    PackedName field;
    field.fill(' ');
    for (std::size_t i = 0; i < 8 && i < name.size(); ++i) {
        field[i] = Upper(name[i]);
    }
    return field;
}

PackedName PackVolumeLabel(std::string_view label) {
    PackedName field = PackName(label);
    std::fill(field.begin() + 8, field.end(), std::uint8_t{' '});
    return field;
}

std::array<std::uint8_t, 7> PackDateTime(const DateTimeStamp& stamp) {
    return {stamp.seconds,
            stamp.minute,
            stamp.hour,
            stamp.day,
            stamp.month,
            static_cast<std::uint8_t>(stamp.year & 0xFF),
            static_cast<std::uint8_t>(stamp.year >> 8)};
}

// ---------------------------------------------------------------------------
// Card and file system commands

std::uint8_t CmdMount() {
    return Simple(0x41);
}

std::uint8_t CmdUnmount() {
    return Simple(0x42);
}

std::uint8_t CmdCardStatus(std::uint8_t& status) {
    Request(0x43).Send();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ReplyLimitMs);
    while (true) {
        auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        if (SerialWaitPending(1, std::min(deadline, now + HookSlice))) {
            std::uint8_t byte[1];
            if (SerialRead(byte) == 1) {
                status = byte[0];
            }
            break;
        }
        RunWaitHook();
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdFormat(std::string_view label) {
    Request(0x01).RawField(8, PackVolumeLabel(label)).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdOpenFile(std::uint8_t handle, std::string_view name, std::uint8_t mode,
                         const DateTimeStamp& stamp) {
    Request(0x02).Byte(handle).Field(PackName(name)).Byte(mode).Stamp(stamp).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdCloseFile(std::uint8_t handle, const DateTimeStamp& stamp) {
    Request(0x03).Byte(handle).Stamp(stamp).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint16_t CmdReadFile(std::uint8_t handle, std::span<std::uint8_t> buffer, std::uint16_t size,
                          std::uint16_t count) {
    Request(0x06).Byte(handle).Word(size).Word(count).Send();
    WaitMs(BlockWaitMs);
    auto want = static_cast<std::uint16_t>(size * count + 3);
    return SerialRead(buffer.first(std::min<std::size_t>(want, buffer.size())));
}

std::uint8_t CmdWriteFile(std::uint8_t handle, std::span<const std::uint8_t> data,
                          std::uint16_t size, std::uint16_t count) {
    std::uint32_t amount = std::uint32_t{size} * count;
    if (amount > MaxWriteData || amount > data.size()) {
        return 0;
    }
    Request(0x07).Byte(handle).Word(size).Word(count).Field(data.first(amount)).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdSeek(std::uint8_t handle, std::int32_t position, std::uint8_t mode) {
    Request(0x08).Byte(handle).Long(position).Word(mode).Send();
    return AwaitReply(ReplyLimitMs);
}

std::int32_t CmdTell(std::uint8_t handle) {
    Request(0x0C).Byte(handle).Send();
    // Seven bytes are the answer; an eighth makes it wrong whatever follows.
    if (PollUntilQuiet(8) != 7) {
        return -1;
    }
    std::array<std::uint8_t, 4> bytes{};
    SerialRead(bytes);
    if (AwaitReply(ReplyLimitMs) == 0) {
        return -1;
    }
    return static_cast<std::int32_t>(std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                                     (std::uint32_t{bytes[2]} << 16) |
                                     (std::uint32_t{bytes[3]} << 24));
}

std::uint16_t CmdReadDir(std::span<std::uint8_t> buffer) {
    Request(0x0B).Send();
    const std::uint32_t length = PollUntilQuiet(static_cast<std::uint32_t>(buffer.size()));
    return SerialRead(buffer.first(std::min<std::size_t>(length, buffer.size())));
}

std::uint8_t CmdChangeDir(std::span<const std::uint8_t, 11> name) {
    Request(0x05).Field(name).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdCreateDir(std::string_view name, const DateTimeStamp& stamp) {
    Request(0x04).Field(PackDirName(name)).Stamp(stamp).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdRename(std::string_view firstName, std::string_view secondName,
                       const DateTimeStamp& stamp) {
    Request(0x09).Field(PackName(firstName)).Field(PackName(secondName)).Stamp(stamp).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdRemove(std::string_view name) {
    Request(0x0A).Field(PackName(name)).Send();
    return AwaitReply(ReplyLimitMs);
}

// ---------------------------------------------------------------------------
// Device commands: USB side, display, I/O port, firmware

std::uint8_t CmdWriteEnable() {
    return Simple(0x21);
}

std::uint8_t CmdWriteDisable() {
    return Simple(0x22);
}

std::uint8_t CmdUsbConnect() {
    return Simple(0x23);
}

std::uint8_t CmdUsbDisconnect() {
    return Simple(0x24);
}

std::uint8_t CmdCardAvailable() {
    return Simple(0x25);
}

std::uint8_t CmdCardNotAvailable() {
    return Simple(0x26);
}

std::uint8_t CmdDisplayInit() {
    return Simple(0x61);
}

std::uint8_t CmdDisplayClear() {
    return Simple(0x62);
}

std::uint8_t CmdDisplayPower(std::uint8_t on) {
    Request(0x65).Byte(on).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdDisplayWrite(std::uint8_t position, std::uint8_t length,
                             std::span<const std::uint8_t> text) {
    if (length > text.size()) {
        return 0;
    }
    Request(0x64).Byte(position).Byte(length).Field(text.first(length)).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortDirection(std::uint16_t value) {
    Request(0xC1).Word(value).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortPullup(std::uint16_t value) {
    Request(0xC2).Word(value).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortWrite(std::uint16_t value) {
    Request(0xC4).Word(value).Send();
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortRead(std::uint16_t& value) {
    Request(0xC3).Send();
    WaitMs(BlockWaitMs);
    std::array<std::uint8_t, 2> bytes{};
    std::uint16_t got = SerialRead(bytes);
    if (got >= 1) {
        value = static_cast<std::uint16_t>((value & 0xFF00) | bytes[0]);
    }
    if (got >= 2) {
        value = static_cast<std::uint16_t>((value & 0x00FF) | (bytes[1] << 8));
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdFirmwareVersion(std::array<std::uint8_t, 3>& version) {
    Request(0xFF).Send();
    WaitMs(BlockWaitMs);
    std::array<std::uint8_t, 3> bytes{};
    std::uint16_t got = SerialRead(bytes);
    std::copy_n(bytes.begin(), std::min<std::size_t>(got, bytes.size()), version.begin());
    return AwaitReply(ReplyLimitMs);
}
