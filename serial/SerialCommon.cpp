// Port table, line-settings parser and the open-error record: the parts of
// the serial link that are the same on every platform.
#include "SerialInternal.h"
#include "SerialTcp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

namespace {

// The port table is the program's, not a session's: every session resolves
// COMn the same way.
std::mutex portTableLock;
// The COM number indexes the table directly, so slot 0 is never used. Reads and writes both take
// portTableLock, as sessions on different threads share the table.
std::array<std::string, 10> portTable; // entries 1..9; empty means the default
std::atomic<DrainObserver> drainObserver{nullptr};

// The session for threads that selected none. It is built on first use, and the language makes
// that first call safe to race.
SerialSession& ProcessSession() {
    // Never destroyed: what runs at exit (the trace's end) may still use it.
    static SerialSession* const session = new SerialSession;
    return *session;
}

// One choice per thread: selecting a session here leaves other threads where they were. nullptr
// stands for the process session.
thread_local SerialSession* selected = nullptr;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

// Reads a whole part as an unsigned decimal. from_chars reports overflow through ec and stops at
// the first character that is no digit, so " 9600 " gives 9600, while "96 00", "8x", "-1" and a
// blank part give nullopt.
std::optional<unsigned> Number(std::string_view s) {
    s = Trim(s);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

struct SerialSession::Slots {
    std::vector<std::unique_ptr<Part>> parts;
};

SerialSession::SerialSession() : slots_(std::make_unique<Slots>()) {}

SerialSession::~SerialSession() {
    {
        // SerialClose takes no session, so this one has to be the current one while it runs.
        SerialSessionScope scope(*this);
        SerialClose();
    }
    // The modules above first (the trace ends before the link's own state).
    while (!slots_->parts.empty()) {
        // Later part ids sit further back, so they are destroyed first. Popping one at a time
        // fixes that order, which the vector's own destructor does not promise.
        slots_->parts.pop_back();
    }
}

// Slots added by the resize hold null until someone fills them. The returned reference holds only
// until a call with a larger id grows the vector.
std::unique_ptr<SerialSession::Part>& SerialSession::Slot(std::size_t id) {
    if (id >= slots_->parts.size()) {
        slots_->parts.resize(id + 1);
    }
    return slots_->parts[id];
}

// Returns the raw earlier choice, nullptr included, so that passing it back restores exactly what
// was there.
SerialSession* SerialSelectSession(SerialSession* session) {
    SerialSession* before = selected;
    selected = session;
    return before;
}

SerialSession& SerialCurrentSession() {
    return selected != nullptr ? *selected : ProcessSession();
}

// Ids are unique across the program, not per session: a part has the same index in every session's
// slots.
std::size_t SerialNewPartId() {
    static std::atomic<std::size_t> next{0};
    return next.fetch_add(1);
}

CommonLinkState& CommonLink() {
    return SerialSessionPart<CommonLinkState>();
}

void SerialSetTraceHook(SerialTraceHook hook) {
    CommonLink().traceHook = hook;
}

// The comparison has to come before openedDevice is overwritten. The device is stored even without
// a hook, so that a hook set later can still tell a reopen from a new port.
void TraceOpened(const std::string& device, std::string_view settings, bool wasOpen) {
    CommonLinkState& link = CommonLink();
    const bool sameDevice = wasOpen && device == link.openedDevice;
    link.openedDevice = device;
    if (link.traceHook == nullptr) {
        return;
    }
    std::string note = sameDevice ? "settings changed to " + std::string(settings)
                                  : "opened " + device + " at " + std::string(settings);
    SerialTrace(SerialTraceKind::Note, {}, note);
}

// The text comes from the open-error record, so the record must be filled before this call.
void TraceOpenFailed(const std::string& device) {
    if (CommonLink().traceHook != nullptr) {
        SerialTrace(SerialTraceKind::Note, {},
                    "cannot open " + device + ": " + OpenErrorRecord().detail);
    }
}

void SetDrainObserver(DrainObserver observer) {
    drainObserver.store(observer);
}

void NotifyDrainPiece(std::size_t piece) {
    // Loaded once, so the pointer tested is the pointer called even if another thread changes it
    // in between. The observer is shared by all sessions, unlike the hooks.
    if (DrainObserver observer = drainObserver.load(); observer != nullptr) {
        observer(piece);
    }
}

void NoteLineSettings(std::string_view settings) {
    const auto parsed = ParseLineSettings(settings);
    // Text that does not parse stores 0, the same value SerialLineSpeed gives for a closed port.
    CommonLink().lineSpeed = parsed ? parsed->baud : 0;
}

std::uint32_t SerialLineSpeed() {
    return SerialIsOpen() ? CommonLink().lineSpeed : 0;
}

// Copies in at most two runs, the second after the wrap. With a ring of 8, head 6, size 5 and room
// for 4, it copies 2 bytes from index 6, then 2 from index 0, and leaves head 2 and size 1. head
// must be below ring.size(); when nothing is held the loop is skipped, and with it the modulo.
std::size_t TakeFromRing(std::span<const std::uint8_t> ring, std::size_t& head, std::size_t& size,
                         std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size);
    for (std::size_t done = 0; done < n;) {
        const std::size_t run = std::min(n - done, ring.size() - head);
        std::copy_n(ring.begin() + static_cast<std::ptrdiff_t>(head), run,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        head = (head + run) % ring.size();
        size -= run;
        done += run;
    }
    return n;
}

void SerialSetWaitHook(SerialWaitHook hook) {
    CommonLink().waitHook = hook;
}

void RunSerialWaitHook() {
    if (SerialWaitHook hook = CommonLink().waitHook; hook != nullptr) {
        hook();
    }
}

SerialOpenError& OpenErrorRecord() {
    return CommonLink().openError;
}

// This is the session's live record, not a copy; a caller that wants to keep the reason must copy
// it.
const SerialOpenError& SerialLastOpenError() {
    return OpenErrorRecord();
}

// An empty device puts COMn back to its default, since SerialResolvePort reads empty as no entry.
// A number outside 1 to 9 changes nothing.
bool SerialSetPortDevice(int n, std::string device) {
    if (n < 1 || n > 9) {
        return false;
    }
    std::lock_guard guard(portTableLock);
    portTable[static_cast<std::size_t>(n)] = std::move(device);
    return true;
}

// Only the exact upper-case names COM1 to COM9 count. "COM10" and "com1" give 0, which
// SerialResolvePort takes as a device name to pass through unchanged.
int SerialComNumber(std::string_view portName) {
    if (portName.size() == 4 && portName.substr(0, 3) == "COM" && portName[3] >= '1' &&
        portName[3] <= '9') {
        return portName[3] - '0';
    }
    return 0;
}

std::string SerialComName(int n) {
    return "COM" + std::to_string(n);
}

std::string SerialResolvePort(std::string_view portName) {
    if (const int n = SerialComNumber(portName); n != 0) {
        std::string entry;
        {
            std::lock_guard guard(portTableLock);
            // Copied under the lock, so that the backend's default lookup runs without holding it.
            entry = portTable[static_cast<std::size_t>(n)];
        }
        return entry.empty() ? DefaultPortDevice(n) : entry;
    }
    return std::string(portName);
}

bool SerialParsePortMapping(std::string_view text, int& number, std::string& device) {
    // At least three characters means the device is never empty: "3=/dev/ttyUSB0" gives 3 and
    // "/dev/ttyUSB0". On false, both outputs keep their old values.
    if (text.size() < 3 || text[1] != '=' || text[0] < '1' || text[0] > '9') {
        return false;
    }
    number = text[0] - '0';
    device = std::string(text.substr(2));
    return true;
}

std::optional<LineSettingsSpec> ParseLineSettings(std::string_view text) {
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    while (true) {
        std::size_t comma = text.find(',');
        // Reached with four parts stored and more text to come, so a fifth part is refused before
        // it could be written past the array. A trailing comma, as in "9600,N,8,1,", counts as an
        // empty fifth part.
        if (count == parts.size()) {
            return std::nullopt;
        }
        parts[count++] = text.substr(0, comma);
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (count != parts.size()) {
        return std::nullopt;
    }
    LineSettingsSpec parsed;
    auto baud = Number(parts[0]);
    auto data = Number(parts[2]);
    auto stop = Number(parts[3]);
    std::string_view parity = Trim(parts[1]);
    if (!baud || *baud == 0 || !data || *data < 5 || *data > 8 || !stop ||
        (*stop != 1 && *stop != 2) || parity.size() != 1) {
        return std::nullopt;
    }
    char p = parity[0];
    // Plain ASCII arithmetic, free of the locale: 'e' becomes 'E'.
    if (p >= 'a' && p <= 'z') {
        p = static_cast<char>(p - 'a' + 'A');
    }
    if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S') {
        return std::nullopt;
    }
    parsed.baud = *baud;
    parsed.parity = p;
    parsed.dataBits = *data;
    parsed.stopBits = *stop;
    return parsed;
}

void SerialPurgeInput() {
    if (!SerialIsOpen()) {
        return;
    }
    // A port on the network also drops what its server holds from the
    // device (RFC 2217), with the next write.
    TcpPurgeServer();
    // The count is taken once: bytes that come while the drain runs stay.
    std::uint32_t n = SerialPending();
    std::uint8_t scratch[256];
    // With 600 bytes pending the pieces are 256, 256 and 88.
    while (n != 0) {
        std::uint32_t piece = std::min<std::uint32_t>(n, sizeof scratch);
        NotifyDrainPiece(piece);
        const std::uint16_t got = SerialRead(std::span(scratch, piece));
        SerialTrace(SerialTraceKind::Drop, std::span(scratch, got));
        // Counts down by the size asked for, not by what was read, so a short read cannot keep the
        // loop going.
        n -= piece;
    }
}

// Walks both names together, comparing digit runs as numbers and other characters one by one.
// Digits are never converted, so a run of any length cannot overflow.
bool NaturalLess(std::string_view a, std::string_view b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && isDigit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && isDigit(b[ej])) {
                ++ej;
            }
            std::string_view x = a.substr(i, ei - i);
            std::string_view y = b.substr(j, ej - j);
            // Without leading zeros, the longer run is the larger number: "2" sorts before "10". A
            // run of zeros finds no other digit, and min turns npos into its length, leaving an
            // empty run that stands for 0.
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) {
                return x.size() < y.size();
            }
            if (x != y) {
                return x < y;
            }
            // Runs equal in value may differ in length ("01" and "1"), so each index moves past
            // its own run.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left comes first: "ttyS" before
    // "ttyS0".
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    return a < b; // equal in value ("ttyS01", "ttyS1"): a fixed order all the same
}
