// The traffic trace: the serial link's hook, the decoder, and the text and
// pcapng writers; see Trace.h.
#include "Trace.h"

#include "TraceDecoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

// ---------------------------------------------------------------------------
// pcapng, written little-endian whatever the host.

class Block {
  public:
    // Writes the block type and a zero in place of the length, which is not known until WriteTo
    // fills it in at byte 4.
    explicit Block(std::uint32_t type) { U32(type).U32(0); }
    Block& U16(std::uint16_t v) {
        bytes_.push_back(static_cast<std::uint8_t>(v));
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    // Low half first, and U16 puts the low byte first, so 0x1A2B3C4D is stored as 4D 3C 2B 1A on
    // any host.
    Block& U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v)).U16(v >> 16); }
    // Pads with zeros to a multiple of four, counted over the whole block. This works as padding
    // for the data itself because callers have added whole 32-bit units before it. Five bytes of
    // data get three zeros.
    Block& Raw(std::span<const std::uint8_t> b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        while (bytes_.size() % 4 != 0) {
            bytes_.push_back(0);
        }
        return *this;
    }
    // The length field holds the size without padding, which is how a reader tells the value from
    // the zeros behind it. A one-byte value takes 2 + 2 + 1 + 3 = 8 bytes.
    Block& Option(std::uint16_t code, std::span<const std::uint8_t> value) {
        return U16(code).U16(static_cast<std::uint16_t>(value.size())).Raw(value);
    }
    Block& Option(std::uint16_t code, std::string_view text) {
        // The length field has 16 bits, so longer text is cut at 65535 bytes; otherwise the size
        // would wrap and the reader would lose its place.
        text = text.substr(0, 0xFFFF);
        return Option(code,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Ends the options and the block; writes the total length at both ends.
    bool WriteTo(std::FILE* f) {
        U16(0).U16(0); // opt_endofopt
        // Includes the closing length that is about to be added. A block with only its type,
        // length and end of options has 12 bytes here and a total of 16. Since the end is appended
        // to bytes_, a block can be written only once.
        const auto total = static_cast<std::uint32_t>(bytes_.size() + 4);
        U32(total);
        for (int i = 0; i < 4; ++i) {
            bytes_[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (8 * i));
        }
        return std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

constexpr std::uint32_t SectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t InterfaceDescription = 1;
constexpr std::uint32_t EnhancedPacket = 6;
constexpr std::uint16_t LinkTypeUser0 = 147;
// Option codes count within their block type, so IfName and EpbFlags can both be 2; the comment
// option is the same in all blocks.
constexpr std::uint16_t OptComment = 1;
constexpr std::uint16_t ShbUserAppl = 4;
constexpr std::uint16_t IfName = 2;
constexpr std::uint16_t IfDescription = 3;
constexpr std::uint16_t IfTsresol = 9;
constexpr std::uint16_t EpbFlags = 2;

// Empty parts take no glue with them, so a missing program name or setting leaves no stray
// separator: {"", "9600"} gives "9600".
std::string Joined(std::initializer_list<std::string_view> parts, std::string_view glue) {
    std::string s;
    for (std::string_view p : parts) {
        if (!p.empty()) {
            s += (s.empty() ? "" : std::string(glue)) + std::string(p);
        }
    }
    return s;
}

// Names the device in brackets only when it differs from the port, as in "port COM3 (COM12)". With
// just one of them known, or both the same, the result is "port COM3"; with neither it is empty
// and Joined drops it.
std::string PortText(const TraceHeader& h) {
    if (!h.port.empty() && !h.device.empty() && h.port != h.device) {
        return "port " + h.port + " (" + h.device + ")";
    }
    const std::string& p = h.port.empty() ? h.device : h.port;
    return p.empty() ? std::string() : "port " + p;
}

// The section header has to come first, then the one interface, which the packets refer to by its
// index 0.
bool WritePcapngHead(std::FILE* f, const TraceHeader& h) {
    Block shb(SectionHeader);
    shb.U32(0x1A2B3C4D).U16(1).U16(0).U32(0xFFFFFFFF).U32(0xFFFFFFFF); // section length unknown
    shb.Option(ShbUserAppl, Joined({h.program, h.version}, " "));
    if (const std::string about = Joined({PortText(h), h.settings}, ", "); !about.empty()) {
        shb.Option(OptComment, about);
    }
    Block idb(InterfaceDescription);
    idb.U16(LinkTypeUser0).U16(0).U32(0); // no snapshot limit
    idb.Option(IfName, h.port.empty() ? std::string_view(h.device) : std::string_view(h.port));
    if (const std::string about = Joined({h.device, h.settings}, " at "); !about.empty()) {
        idb.Option(IfDescription, about);
    }
    // The exponent of the time unit: 10 to the power of -6 seconds. It has to agree with the
    // microseconds WritePacket stores.
    const std::uint8_t micro[1] = {6};
    idb.Option(IfTsresol, micro);
    return shb.WriteTo(f) && idb.WriteTo(f);
}

bool WritePacket(std::FILE* f, std::int64_t epochMicros, const TraceUnit& unit) {
    // The timestamp field is unsigned, so a time before the epoch is stored as 0 instead of
    // wrapping to a huge value.
    const auto ts = static_cast<std::uint64_t>(std::max<std::int64_t>(epochMicros, 0));
    Block epb(EnhancedPacket);
    // Interface 0, then the timestamp with its high half first, as the format wants it, although
    // each half is little-endian.
    epb.U32(0).U32(static_cast<std::uint32_t>(ts >> 32)).U32(static_cast<std::uint32_t>(ts));
    // The captured and the original length are the same because packets are never shortened. Both
    // count the bytes without the padding Raw adds.
    epb.U32(static_cast<std::uint32_t>(unit.bytes.size()))
        .U32(static_cast<std::uint32_t>(unit.bytes.size()));
    epb.Raw(unit.bytes);
    const std::uint32_t direction = unit.kind == TraceUnitKind::Request ? 2 : 1; // out : in
    const std::uint8_t flags[4] = {static_cast<std::uint8_t>(direction), 0, 0, 0};
    epb.Option(EpbFlags, flags);
    for (const std::string& comment : unit.comments) {
        epb.Option(OptComment, comment);
    }
    return epb.WriteTo(f);
}

// ---------------------------------------------------------------------------
// The running trace

struct Running {
    // May be stderr, which is only borrowed; ownFile says whether to close it.
    std::FILE* file = nullptr;
    bool ownFile = false;
    bool pcapng = false;
    std::string path;
    // Where the last whole line or block ends (-1 when the stream has no
    // position, such as stderr on a pipe), and whether a write failed: the
    // trace then stops there.
    long good = -1;
    bool failed = false;
    Steady::time_point start;
    std::int64_t wallStartMicros = 0; // since the epoch
    TraceDecoder decoder;
    // Points into the TraceState that holds this trace, so the message can still be read after
    // Running has been freed.
    std::string* writeError = nullptr; // the session's record of a write that failed
};

// Ends the trace `t`: judges the open exchange, writes the last line, closes
// the file and frees `t`.
void Finish(Running& t, std::string& writeError);

// A session's trace: the link calls the hook on the thread that is inside
// the session, so that each port's trace goes to its own file.
struct TraceState {
    // Guards running and writeError, which the hook on the link's thread shares with the functions
    // that start, stop and query the trace.
    std::mutex lock;
    Running* running = nullptr;
    std::string writeError; // why the last trace could not be written in full
    // A session that goes away with its trace still running ends it here, so the last lines are
    // written and the file is closed.
    ~TraceState() {
        if (running != nullptr) {
            Finish(*running, writeError);
        }
    }
};

TraceState& State() {
    return SerialSessionPart<TraceState>();
}

// An event stamped before the start counts as 0, since the text format cannot show a negative time
// properly.
std::int64_t MicrosSinceStart(const Running& t, Steady::time_point when) {
    const auto d = std::chrono::duration_cast<std::chrono::microseconds>(when - t.start);
    return std::max<std::int64_t>(d.count(), 0);
}

// Marks the trace failed, so that Write puts out nothing more, and records the reason. A file with
// a known position is then cut back to the end of its last whole line or block, which keeps it
// readable; stderr, with good at -1, is left as it is.
void CutShort(Running& t, int error) {
    t.failed = true;
    std::string& writeError = *t.writeError;
    writeError = "cannot write the trace file " + (t.path == "-" ? std::string("stderr") : t.path) +
                 ": " + std::strerror(error) + "; the trace ends at its last whole " +
                 (t.pcapng ? "packet" : "line");
    if (t.good >= 0) {
        // What a short write left of a line or block goes again.
        std::fflush(t.file);
#ifdef _WIN32
        _chsize_s(_fileno(t.file), t.good);
#else
        if (ftruncate(fileno(t.file), t.good) != 0) {
            writeError += " (and cannot cut it there)";
        }
#endif
    }
}

// Notes a whole line or block written, or cuts the trace where the last one
// ended.
void Written(Running& t, bool whole) {
    // A failed flush counts as a failed write. errno was cleared before the write, so 0 here means
    // that no cause was given, and EIO stands in for it.
    if (!whole || std::fflush(t.file) != 0) {
        CutShort(t, errno != 0 ? errno : EIO);
        return;
    }
    if (t.good >= 0) {
        t.good = std::ftell(t.file);
    }
}

void Write(Running& t, std::int64_t micros, SerialTraceKind kind,
           std::span<const std::uint8_t> bytes, const TraceDecoder::Result& r) {
    if (t.pcapng) {
        // Units are taken from the decoder even after a failure, but then not written. One event
        // may yield none or several, because a unit need not match a single call of the link.
        for (const TraceUnit& unit : t.decoder.TakeUnits()) {
            if (t.failed) {
                continue;
            }
            errno = 0;
            // Wall time at the start plus steady time since then, so setting the computer's clock
            // during a trace does not disturb the order or spacing of packets.
            Written(t, WritePacket(t.file, t.wallStartMicros + unit.micros, unit));
        }
        return;
    }
    if (t.failed) {
        return;
    }
    std::string text;
    // Lines the decoder wants ahead of this event come out as notes with the event's own time.
    for (const std::string& line : r.before) {
        text += TraceTextLine(micros, SerialTraceKind::Note, {}, line) + '\n';
    }
    // A note for which the decoder has nothing to say gets no line, while traffic is shown even
    // without a decoding.
    if (kind != SerialTraceKind::Note || !r.decoding.empty()) {
        text += TraceTextLine(micros, kind, bytes, r.decoding) + '\n';
    }
    if (!text.empty()) {
        errno = 0;
        // All lines of one event go out in a single write, so a failure cuts them off together.
        Written(t, std::fwrite(text.data(), 1, text.size(), t.file) == text.size());
    }
}

void Hook(SerialTraceKind kind, Steady::time_point when, std::span<const std::uint8_t> bytes,
          std::string_view note) {
    TraceState& state = State();
    // Held through decoding and writing, so that the trace cannot be stopped and freed in the
    // middle of an event.
    std::lock_guard guard(state.lock);
    if (state.running == nullptr) {
        return;
    }
    Running& t = *state.running;
    const std::int64_t micros = MicrosSinceStart(t, when);
    const TraceDecoder::Result r = t.decoder.Feed(kind, micros, bytes, note);
    Write(t, micros, kind, bytes, r);
}

void Finish(Running& t, std::string& writeError) {
    const std::int64_t micros = MicrosSinceStart(t, Steady::now());
    const TraceDecoder::Result r = t.decoder.Finish(micros);
    TraceDecoder::Result last = r;
    // Write leaves out a note without decoding, so this text is what makes the final line appear.
    // In a pcapng trace only the units still held by the decoder are written.
    last.decoding = "trace ends";
    Write(t, micros, SerialTraceKind::Note, {}, last);
    errno = 0;
    // Closing can fail too, but an earlier write error is the better explanation and is not
    // overwritten.
    if (t.ownFile && std::fclose(t.file) != 0 && !t.failed) {
        writeError = "cannot write the trace file " + t.path + ": " +
                     std::strerror(errno != 0 ? errno : EIO);
    }
    // The caller must drop its pointer afterwards, as TraceStop does by setting running to null.
    delete &t;
}

// Splits the time into a date and the time since midnight, both rounded down, and prints them like
// "2006-06-17 12:45:30.000000 UTC".
std::string WallClock(System::time_point now) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(now);
    const auto day = std::chrono::floor<std::chrono::days>(micros);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{micros - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%06lld UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<long long>(time.subseconds().count()));
    return text;
}

// Only s is put in lower case, and only for A to Z, so the suffix must be given in lower case:
// "RUN.PCAPNG" ends with ".pcapng".
bool EndsWith(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != suffix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

// Builds one line without its newline. With 1234567 microseconds, a sent A2 04 and the decoding
// "ping" it gives "1.234567 TX   A2 04 | ping". The time must not be negative.
std::string TraceTextLine(std::int64_t micros, SerialTraceKind kind,
                          std::span<const std::uint8_t> bytes, std::string_view decoding) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    // Indexed by the value of the kind, so the names must stay in the order of the enumerators.
    // All are four characters wide to keep the columns aligned.
    static constexpr const char* Names[] = {"TX  ", "RX  ", "DROP", "NOTE"};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld ", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    std::string line = stamp;
    line.reserve(line.size() + 8 + bytes.size() * 3 + decoding.size());
    line += Names[static_cast<int>(kind)];
    for (std::uint8_t b : bytes) {
        line += ' ';
        line += Digits[b >> 4];
        line += Digits[b & 0x0F];
    }
    if (!decoding.empty()) {
        line += " | ";
        line += decoding;
    }
    return line;
}

// Ends any earlier trace, then prepares the new one privately and publishes it only after its head
// has been written. On failure it returns false with the reason in error, and no trace is running.
bool TraceStart(const std::string& path, const TraceHeader& header, std::string& error) {
    TraceStop();
    auto t = std::make_unique<Running>();
    t->pcapng = EndsWith(path, ".pcapng");
    t->path = path;
    TraceState& state = State();
    t->writeError = &state.writeError;
    {
        std::lock_guard guard(state.lock);
        state.writeError.clear();
    }
    if (path == "-") {
        t->file = stderr;
    } else {
        errno = 0;
        // Binary mode for pcapng, because text mode on Windows would turn each 0A byte into 0D 0A
        // and break the blocks.
        t->file = std::fopen(path.c_str(), t->pcapng ? "wb" : "w");
        t->ownFile = true;
        if (t->file == nullptr) {
            error = "cannot write the trace file " + path + ": " +
                    std::strerror(errno != 0 ? errno : EIO);
            return false;
        }
        // Unbuffered: each line or block goes out in one write, and one that
        // fails leaves nothing behind in a buffer to be written later.
        std::setvbuf(t->file, nullptr, _IONBF, 0);
        t->good = 0;
    }
    // The two clocks are read back to back: the wall clock fixes the start, the steady clock
    // measures everything after it.
    const System::time_point wall = System::now();
    t->start = Steady::now();
    t->wallStartMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    t->decoder.CollectUnits(t->pcapng);
    errno = 0; // what a failed write below sets, and nothing older
    bool written;
    if (t->pcapng) {
        written = WritePcapngHead(t->file, header);
    } else {
        const std::string line =
            "# " +
            Joined({Joined({header.program, header.version}, " "), PortText(header),
                    header.settings, "started " + WallClock(wall)},
                   ", ") +
            "\n";
        written = std::fwrite(line.data(), 1, line.size(), t->file) == line.size();
    }
    if (!written || std::fflush(t->file) != 0) {
        error =
            "cannot write the trace file " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
        if (t->ownFile) {
            std::fclose(t->file);
        }
        return false;
    }
    if (t->good >= 0) {
        // The head now counts as written, so a later failure cuts the file no further back than
        // this.
        t->good = std::ftell(t->file);
    }
    {
        std::lock_guard guard(state.lock);
        // Ownership passes from the unique_ptr to the session's state; from here on Finish frees
        // it.
        state.running = t.release();
    }
    // A static initialiser runs once, so repeated starts register the exit handler a single time.
    static const bool registered = std::atexit(TraceStop) == 0;
    (void)registered;
    // Set last, when the running trace is already in place for the hook to find.
    SerialSetTraceHook(Hook);
    return true;
}

void TraceStop() {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    if (state.running == nullptr) {
        return;
    }
    // The hook is removed before Finish frees the trace it would write to.
    SerialSetTraceHook(nullptr);
    Finish(*state.running, state.writeError);
    // Finish has deleted the object; without this the hook or the destructor of TraceState would
    // use it again.
    state.running = nullptr;
}

std::string TraceWriteError() {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    // Returns a copy made under the lock. The message stays after the trace has stopped, until the
    // next TraceStart clears it.
    return state.writeError;
}

bool TraceRunning() {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    // Still true after a failed write: the trace then writes nothing more but remains in place
    // until TraceStop.
    return state.running != nullptr;
}
