// The device's command protocol: request frames in TxFrame, the exchange with
// its time limits, and one function per device command.
//
// Waits never spin: a wait for bytes sleeps on the port (SerialWaitPending)
// and a fixed pause sleeps against a steady-clock deadline. Both go through
// HookedWait, which cuts them into slices of at most HookSlice and runs the
// wait hook between slices so that the window can keep itself painted while a
// command runs.
//
// An exchange that ends without its whole, well-formed answer (no reply, a
// reply that fails its check, fewer data bytes than the command expects, a
// frame not written in full) leaves the line unsettled: the rest of that
// answer may still be on its way. The next SendFrame then first waits until
// the line has been quiet for a second, at most two, so that its purge takes
// those bytes and no late answer is read as the next command's: a reply up to
// a second past its limit is discarded. One that comes later still is not
// covered; nothing in a reply says which request it answers.
#include "Serinterface.h"

#include "Codes.h"
#include "Fields.h"

#include "Serial.h"

#include <algorithm>
#include <optional>
#include <utility>

thread_local std::array<std::uint8_t, TxFrameSize> TxFrame{};

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait hook runs while a command waits: often enough for the
// window to stay painted, seldom enough that a wait costs next to no CPU
// (every wake-up of a sleeping thread has its price).
constexpr auto HookSlice = std::chrono::milliseconds(50);

// How long the line must have been quiet, and how long at most to wait for
// that, before a frame follows an exchange that ended without its answer.
constexpr auto SettleQuiet = std::chrono::milliseconds(SettleQuietMs);
constexpr auto SettleLimit = std::chrono::milliseconds(SettleLimitMs);

// The line's state in the protocol's terms, kept in the serial session
// beside its port.
struct ProtocolLine {
    WaitHook waitHook = nullptr;
    std::uint16_t firstByteWaitMs = 0;
    bool lineUnsettled = false;
    // When the wait hook is next due. Each frame sent starts the count
    // afresh, so that the hook keeps its pace across the waits of one
    // command.
    Clock::time_point hookDue{};
};

ProtocolLine& Line() {
    return SerialSessionPart<ProtocolLine>();
}

void RunWaitHook() {
    if (WaitHook hook = Line().waitHook; hook != nullptr) {
        hook();
    }
}

// The one waiting loop: `slice(until)` waits at most until `until` and says
// whether what it waits for has happened; the wait hook runs whenever it is
// due. True when the slice reported success before the deadline. A deadline
// that has passed returns false at once, without a slice. Without a hook
// there is nothing to run between slices, and the wait is one slice.
// `start`, when given, is the clock's reading the deadline was reckoned from
// a moment ago, taken as the time of the first look.
template <class Slice>
bool HookedWait(Clock::time_point deadline, Slice slice,
                std::optional<Clock::time_point> start = std::nullopt) {
    while (true) {
        const auto now = start ? *start : Clock::now();
        start.reset();
        if (now >= deadline) {
            return false;
        }
        if (Line().waitHook == nullptr) {
            if (slice(deadline)) {
                return true;
            }
            continue;
        }
        if (now >= Line().hookDue) {
            RunWaitHook();
            Line().hookDue = Clock::now() + HookSlice;
            continue;
        }
        if (slice(std::min(deadline, Line().hookDue))) {
            return true;
        }
    }
}

// Waits until `count` bytes wait in the receive queue; false at the deadline.
bool WaitPending(std::uint32_t count, Clock::time_point deadline,
                 std::optional<Clock::time_point> start = std::nullopt) {
    return HookedWait(
        deadline, [count](Clock::time_point until) { return SerialWaitPending(count, until); },
        start);
}

// The same for `ms` from now.
bool WaitPendingFor(std::uint32_t count, std::uint16_t ms) {
    const auto now = Clock::now();
    return WaitPending(count, now + std::chrono::milliseconds(ms), now);
}

// A reply whose check byte matches, whatever its status: the device answered
// in full (a refusal is a complete answer too).
bool ReplyIsWellFormed(std::span<const std::uint8_t, 3> reply) {
    return static_cast<std::uint8_t>(reply[0] ^ reply[1]) == reply[2];
}

// Notes whether the bytes received end in a well-formed reply; when they do
// not, the answer may be incomplete and the line is left to settle.
void JudgeTail(std::span<const std::uint8_t> received) {
    if (received.size() < 3 || !ReplyIsWellFormed(received.last<3>())) {
        Line().lineUnsettled = true;
    }
}

// Waits until the line has been quiet for SettleQuiet, but no longer than
// SettleLimit in all.
void SettleLine() {
    const auto limit = Clock::now() + SettleLimit;
    std::uint32_t count = SerialPending();
    auto quietUntil = Clock::now() + SettleQuiet;
    while (WaitPending(count + 1, std::min(quietUntil, limit))) {
        count = SerialPending();
        quietUntil = Clock::now() + SettleQuiet;
    }
}

// The value a command hands over for a field of each kind.
template <FieldKind K> struct FieldValue;
template <> struct FieldValue<FieldKind::Byte> { using Type = std::uint8_t; };
template <> struct FieldValue<FieldKind::Word> { using Type = std::uint16_t; };
template <> struct FieldValue<FieldKind::Long> { using Type = std::int32_t; };
template <> struct FieldValue<FieldKind::Stamp> { using Type = DateTimeStamp; };
template <> struct FieldValue<FieldKind::Name> {
    using Type = std::span<const std::uint8_t, FieldWidth(FieldKind::Name)>;
};
template <> struct FieldValue<FieldKind::Label> {
    using Type = std::span<const std::uint8_t, FieldWidth(FieldKind::Label)>;
};
template <> struct FieldValue<FieldKind::Data> { using Type = std::span<const std::uint8_t>; };
template <> struct FieldValue<FieldKind::Text> { using Type = std::span<const std::uint8_t>; };

// One request in TxFrame: code, length placeholder, fields, then the total
// length (check byte included), and the frame sent. The fields are always
// those of the request's row in RequestLayouts: Send is the only way in.
class Request {
  public:
    // Builds the request of `code` from `values`, one for each field of its
    // row and in that order, and sends it. Each value is taken as its
    // field's type, without narrowing: a command whose values do not match
    // its row does not compile. True when the whole frame went out; a frame
    // not written in full is a failed exchange, and no reply is awaited.
    template <Code code, class... Values> [[nodiscard]] static bool Send(const Values&... values) {
        static_assert(sizeof...(Values) == RequestLayoutOf(code).count,
                      "a value for each field of the request's row in RequestLayouts");
        Request request(code);
        request.PutAll<code>(std::index_sequence_for<Values...>{}, values...);
        return request.Transmit();
    }

  private:
    explicit Request(Code code) {
        TxFrame[0] = CodeByte(code);
        TxFrame[1] = 0;
        TxFrame[2] = 0;
    }

    template <Code code, std::size_t... I, class... Values>
    void PutAll(std::index_sequence<I...>, const Values&... values) {
        constexpr const RequestLayout& layout = RequestLayoutOf(code);
        (Put<layout.slots[I].kind>(values), ...);
    }

    // The value is copy-list-initialised as its field's type: neither a
    // narrowing conversion nor an explicit one (a span of any length taken
    // as a name's eleven bytes) compiles.
    template <FieldKind K, class Value> void Put(const Value& given) {
        const typename FieldValue<K>::Type value = {given};
        if constexpr (K == FieldKind::Byte) {
            const std::uint8_t bytes[1] = {value};
            Field(bytes);
        } else if constexpr (K == FieldKind::Word) {
            const std::uint8_t bytes[2] = {Low(value), High(value)};
            Field(bytes);
        } else if constexpr (K == FieldKind::Long) {
            const auto u = static_cast<std::uint32_t>(value);
            const std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
            Field(bytes);
        } else if constexpr (K == FieldKind::Stamp) {
            Field(PackDateTime(value));
        } else if constexpr (K == FieldKind::Label) {
            Field(LabelLengthWord, value);
        } else {
            Field(value);
        }
    }

    void Field(std::span<const std::uint8_t> value) {
        Field(static_cast<std::uint16_t>(value.size()), value);
    }
    void Field(std::uint16_t lengthWord, std::span<const std::uint8_t> value) {
        Put16(lengthWord);
        std::copy(value.begin(), value.end(), TxFrame.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += value.size();
    }

    bool Transmit() {
        auto total = static_cast<std::uint16_t>(pos_ + 1);
        TxFrame[1] = Low(total);
        TxFrame[2] = High(total);
        if (SendFrame() == total) {
            return true;
        }
        Line().lineUnsettled = true;
        return false;
    }

    static std::uint8_t Low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
    static std::uint8_t High(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
    void Put16(std::uint16_t v) {
        TxFrame[pos_++] = Low(v);
        TxFrame[pos_++] = High(v);
    }

    std::size_t pos_ = 3;
};

// A command without parameters that takes the reply only.
template <Code code> std::uint8_t Simple() {
    if (!Request::Send<code>()) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

// Quiet-line polling, counted from the moment the frame has gone out: take
// the count of waiting bytes, wait one polling step, take it again, and go
// on while it grew; the count taken ahead of the last step is the answer's
// length. An answer whose first byte comes after the first step counts as
// empty (unless the session waits for a first byte: SetFirstByteWait), and
// one that pauses for a whole step in its middle is cut there.
//
// Polling stops early once `most` bytes wait: the caller cannot take more, or
// more cannot be its answer. Either way the polling could only have ended with
// at least that many, so the result is the same.
//
// With `leastPerWindow`, a line that never falls quiet and yet makes no real
// progress is given up (nullopt): once the answer has lasted ProgressSteps
// steps, it ends when those last steps together brought fewer bytes than
// that. An answer that grows by leastPerWindow / ProgressSteps bytes in
// every step is never given up, however slowly it comes in all, so for it
// the result is the one of the plain polling.
constexpr std::size_t ProgressSteps = 10;

std::optional<std::uint32_t> PollUntilQuiet(std::uint32_t most, std::uint32_t leastPerWindow = 0) {
    const auto step = std::chrono::milliseconds(PollStepMs);
    auto stepEnd = Clock::now(); // the frame has just gone out
    // The counts ahead of the last ProgressSteps steps, oldest at steps % ProgressSteps.
    std::array<std::uint32_t, ProgressSteps> counts{};
    std::size_t steps = 0;
    bool waited = false; // for the first byte, beyond the first step
    while (true) {
        const std::uint32_t before = SerialPending();
        if (before >= most) {
            return before;
        }
        // The steps keep to their grid, so that the time spent between them
        // does not add up over a long answer.
        stepEnd += step;
        if (WaitPending(most, stepEnd)) {
            return SerialPending();
        }
        const std::uint32_t after = SerialPending();
        if (after == 0 && steps == 0 && !waited && Line().firstByteWaitMs != 0) {
            // Nothing in the first step: a device that is slow to begin is
            // waited for, and the steps are counted from its first byte.
            waited = true;
            if (WaitPending(1,
                            stepEnd - step + std::chrono::milliseconds(Line().firstByteWaitMs))) {
                stepEnd = Clock::now();
                continue;
            }
        }
        if (after <= before) {
            return before;
        }
        counts[steps % ProgressSteps] = before;
        ++steps;
        if (leastPerWindow != 0 && steps >= ProgressSteps &&
            after - counts[steps % ProgressSteps] < leastPerWindow) {
            return std::nullopt;
        }
    }
}

// The progress a DIR answer must keep up: ten whole entries in the last ten
// steps. A device that lists at least one entry per step is taken as the
// steps take it, however long its listing lasts; a line that dribbles ends
// within two seconds.
constexpr std::uint32_t DirEntryBytes = 32;
constexpr std::uint32_t DirLeastPerWindow = ProgressSteps * DirEntryBytes;

// Waits up to `ms` for a fixed-size answer of `complete` bytes. The wait
// ends early once they are all there: nothing that could still come would
// be read, so what the command takes is the same.
void WaitForFixedAnswer(std::uint32_t complete, std::uint16_t ms) {
    WaitPendingFor(complete, ms);
}

std::uint8_t Upper(char c) {
    auto b = static_cast<std::uint8_t>(c);
    return (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - 'a' + 'A') : b;
}

} // namespace

// ---------------------------------------------------------------------------
// Frames and exchange

void SetFirstByteWait(std::uint16_t ms) {
    Line().firstByteWaitMs = ms;
}

void SetWaitHook(WaitHook hook) {
    Line().waitHook = hook;
    SerialSetWaitHook(hook); // a write that stalls waits too
}

bool LastAnswerWhole() {
    return !Line().lineUnsettled;
}

void SettleUnsettledLine() {
    if (Line().lineUnsettled && SerialIsOpen() && !SerialLineDead()) {
        SettleLine();
    }
    Line().lineUnsettled = false;
}

std::uint16_t SendFrame() {
    SettleUnsettledLine();
    if (Line().waitHook != nullptr) {
        if (const auto now = Clock::now(); Line().hookDue < now) {
            Line().hookDue = now + HookSlice; // a new command: the hook is due a slice from now
        }
    }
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
    if (!WaitPendingFor(3, limitMs)) {
        Line().lineUnsettled = true;
        return 0;
    }
    std::array<std::uint8_t, 3> reply{};
    if (SerialRead(reply) != reply.size() || !ReplyIsWellFormed(reply)) {
        Line().lineUnsettled = true;
        return 0;
    }
    return ReplyIsGood(reply) ? reply[1] : 0;
}

void WaitMs(std::uint16_t ms) {
    HookedWait(Clock::now() + std::chrono::milliseconds(ms), [](Clock::time_point until) {
        SerialIdleUntil(until);
        return false;
    });
}

std::uint8_t CmdPing() {
    return Simple<Code::Ping>();
}

std::uint8_t CmdSetBaudRate(std::uint16_t rateIn100Baud) {
    if (!Request::Send<Code::SetBaudRate>(rateIn100Baud)) {
        return 0;
    }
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
    return Simple<Code::Mount>();
}

std::uint8_t CmdUnmount() {
    return Simple<Code::Unmount>();
}

std::uint8_t CmdCardStatus(std::uint8_t& status) {
    if (!Request::Send<Code::CardStatus>()) {
        return 0;
    }
    if (WaitPendingFor(1, ReplyLimitMs)) {
        std::uint8_t byte[1];
        if (SerialRead(byte) == 1) {
            status = byte[0];
        }
    } else {
        Line().lineUnsettled = true;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdFormat(std::string_view label) {
    if (!Request::Send<Code::Format>(PackVolumeLabel(label))) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdOpenFile(std::uint8_t handle, std::string_view name, std::uint8_t mode,
                         const DateTimeStamp& stamp) {
    if (!Request::Send<Code::OpenFile>(handle, PackName(name), mode, stamp)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdCloseFile(std::uint8_t handle, const DateTimeStamp& stamp) {
    if (!Request::Send<Code::CloseFile>(handle, stamp)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint16_t CmdReadFile(std::uint8_t handle, std::span<std::uint8_t> buffer, std::uint16_t size,
                          std::uint16_t count) {
    if (!Request::Send<Code::ReadFile>(handle, size, count)) {
        return 0;
    }
    // The block and the reply, in 16 bits as the device counts them.
    const auto want = static_cast<std::uint16_t>(std::uint32_t{size} * count + 3u);
    const auto take = buffer.first(std::min<std::size_t>(want, buffer.size()));
    WaitForFixedAnswer(static_cast<std::uint32_t>(take.size()), BlockWaitMs);
    const std::uint16_t got = SerialRead(take);
    JudgeTail(take.first(got));
    return got;
}

std::uint8_t CmdWriteFile(std::uint8_t handle, std::span<const std::uint8_t> data,
                          std::uint16_t size, std::uint16_t count) {
    std::uint32_t amount = std::uint32_t{size} * count;
    if (amount > MaxWriteData || amount > data.size()) {
        return 0;
    }
    if (!Request::Send<Code::WriteFile>(handle, size, count, data.first(amount))) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdSeek(std::uint8_t handle, std::int32_t position, std::uint8_t mode) {
    if (!Request::Send<Code::Seek>(handle, position, mode)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::int32_t CmdTell(std::uint8_t handle) {
    if (!Request::Send<Code::Tell>(handle)) {
        return -1;
    }
    // Seven bytes are the answer; an eighth makes it wrong whatever follows.
    if (PollUntilQuiet(8) != 7u) {
        Line().lineUnsettled = true;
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
    if (!Request::Send<Code::ReadDir>()) {
        return 0;
    }
    const auto most = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), 0xFFFF));
    const std::optional<std::uint32_t> length = PollUntilQuiet(most, DirLeastPerWindow);
    if (!length) {
        // Given up: what came is no listing the caller could use.
        SerialPurgeInput();
        Line().lineUnsettled = true;
        return 0;
    }
    const auto take = buffer.first(std::min<std::size_t>(*length, most));
    const std::uint16_t got = SerialRead(take);
    // A listing is whole 32-byte entries and the reply.
    if (got < 3 || (got - 3) % DirEntryBytes != 0) {
        Line().lineUnsettled = true;
    }
    JudgeTail(take.first(got));
    return got;
}

std::uint8_t CmdChangeDir(std::span<const std::uint8_t, 11> name) {
    if (!Request::Send<Code::ChangeDir>(name)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdCreateDir(std::string_view name, const DateTimeStamp& stamp) {
    if (!Request::Send<Code::CreateDir>(PackDirName(name), stamp)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdRename(std::string_view firstName, std::string_view secondName,
                       const DateTimeStamp& stamp) {
    if (!Request::Send<Code::Rename>(PackName(firstName), PackName(secondName), stamp)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdRemove(std::string_view name) {
    if (!Request::Send<Code::Remove>(PackName(name))) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

// ---------------------------------------------------------------------------
// Device commands: USB side, display, I/O port, firmware

std::uint8_t CmdWriteEnable() {
    return Simple<Code::WriteEnable>();
}

std::uint8_t CmdWriteDisable() {
    return Simple<Code::WriteDisable>();
}

std::uint8_t CmdUsbConnect() {
    return Simple<Code::UsbConnect>();
}

std::uint8_t CmdUsbDisconnect() {
    return Simple<Code::UsbDisconnect>();
}

std::uint8_t CmdCardAvailable() {
    return Simple<Code::CardAvailable>();
}

std::uint8_t CmdCardNotAvailable() {
    return Simple<Code::CardNotAvailable>();
}

std::uint8_t CmdDisplayInit() {
    return Simple<Code::DisplayInit>();
}

std::uint8_t CmdDisplayClear() {
    return Simple<Code::DisplayClear>();
}

std::uint8_t CmdDisplayPower(std::uint8_t on) {
    if (!Request::Send<Code::DisplayPower>(on)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdDisplayWrite(std::uint8_t position, std::uint8_t length,
                             std::span<const std::uint8_t> text) {
    if (length > text.size()) {
        return 0;
    }
    if (!Request::Send<Code::DisplayWrite>(position, length, text.first(length))) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortDirection(std::uint16_t value) {
    if (!Request::Send<Code::PortDirection>(value)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortPullup(std::uint16_t value) {
    if (!Request::Send<Code::PortPullup>(value)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortWrite(std::uint16_t value) {
    if (!Request::Send<Code::PortWrite>(value)) {
        return 0;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdPortRead(std::uint16_t& value) {
    if (!Request::Send<Code::PortRead>()) {
        return 0;
    }
    std::array<std::uint8_t, 2> bytes{};
    WaitForFixedAnswer(bytes.size() + 3, BlockWaitMs);
    std::uint16_t got = SerialRead(bytes);
    if (got >= 1) {
        value = static_cast<std::uint16_t>((value & 0xFF00) | bytes[0]);
    }
    if (got >= 2) {
        value = static_cast<std::uint16_t>((value & 0x00FF) | (bytes[1] << 8));
    }
    if (got < bytes.size()) {
        Line().lineUnsettled = true;
    }
    return AwaitReply(ReplyLimitMs);
}

std::uint8_t CmdFirmwareVersion(std::array<std::uint8_t, 3>& version) {
    if (!Request::Send<Code::FirmwareVersion>()) {
        return 0;
    }
    std::array<std::uint8_t, 3> bytes{};
    WaitForFixedAnswer(bytes.size() + 3, BlockWaitMs);
    std::uint16_t got = SerialRead(bytes);
    std::copy_n(bytes.begin(), std::min<std::size_t>(got, bytes.size()), version.begin());
    if (got < bytes.size()) {
        Line().lineUnsettled = true;
    }
    return AwaitReply(ReplyLimitMs);
}
