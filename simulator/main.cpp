// tolvane-sim: a simulated Tolvane on a pseudo-terminal.
#include "FatImage.h"
#include "Listen.h"
#include "Simulator.h"
#include "Version.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// PrintHelp prints the help in this order: this text, the kOptions table, kFaultIntro, the
// kFaultOptions table, kMore. In a raw string a backslash and a line break stand as typed, and a
// closing parenthesis directly followed by a double quote would end the text early.
constexpr const char* kIntro = R"(Usage: tolvane-sim [options]

A simulated Tolvane on a pseudo-terminal pair. Prints the slave's path
(/dev/pts/N) as the first line on stdout; point the console's port at it
(tolvane-console --com 1=/dev/pts/N) or use --link. Serves until SIGINT,
SIGTERM, SIGHUP or SIGQUIT, then removes its link and exits 0 (also when
started with those signals ignored); SIGPIPE is ignored. One line per handled
request goes to stderr. Like a real port, the slave is free again once the
program that held it exclusively (TIOCEXCL) has gone, even a killed one: the
flag is lifted when no program holds a flock on it.

)";

constexpr const char* kFaultIntro =
    R"(Fault injection (per answer, reproducible: every random choice comes from the
seed; F is a fraction 0 to 1; each injected fault is noted in the request's
log line):
)";

// Describes the device's behaviour in prose, with limits and defaults written out as plain text.
// Nothing ties these words to the code that carries them out, so a change of behaviour needs a
// matching change here.
constexpr const char* kMore =
    R"(  A dropped, corrupted, noisy, delayed, cut or paused answer belongs to a
  command that was carried out (the line lost or spoilt the answer); a refused
  command was not. A deaf device answers first; what the console sends
  meanwhile is taken, and answered, when the time is up. A dropped answer
  gets no other fault; a cut one is not also corrupted or paused. There is one
  hang-up at most.

The device on the wire:
  Requests: code, 16-bit LE total length, fields (16-bit LE length + value),
  XOR check byte. Every request is answered by three bytes: the request's code,
  status 1 (success) or 0 (failure), their XOR. Data comes ahead of the reply
  and only on success: CARD STATUS 1 byte, READ the bytes read, DIR the 32-byte
  entries, TELL 4 bytes LE, PORT READ INPUT 2 bytes LE, FIRMWARE VERSION 3.
  A bad check byte, an unknown code, a length below 4 or above 1024, or fields
  that do not add up to the frame or do not fit the command get a failure
  reply. After an impossible length the device drops what it has received so
  far and reads what comes next as a new frame; a frame still incomplete after
  50 ms of quiet gets a failure reply and is dropped.
  Line speed: when the console's port runs at another rate than the device,
  what it sends is noise: it gets no answer, is not acted on and is dropped at
  once, together with any frame begun at the device's rate, so the next
  request at the device's rate is answered as it comes. Bytes are judged by
  the rate the console's port has when the device reads them, as a rule
  within a millisecond of their write. SET BAUD RATE 1152 answers at the old
  rate and switches to 115200; any other value fails.

  Card: CARD STATUS bit 0 inserted, bit 1 write-protected, bit 2 mounted.
  MOUNT needs a card; every other card and file command fails while the card
  is not mounted (UNMOUNT too), except FORMAT, which needs only an inserted
  card. Writes (FORMAT, OPEN mode 2, WRITE, CREATE DIR, RENAME, REMOVE) fail on
  a write-protected card. UNMOUNT and FORMAT close every handle and go back to
  the root. FORMAT takes the 11 label bytes after its length word (which says 8,
  or 11) and leaves an empty root with that label; a blank label gives none.
  Demo card: label KORVE; README.TXT, DATA.BIN (2500 bytes), EMPTY.TXT, a file
  with the long name "Measurement log 2006.txt" (MEASUR~1.TXT), SUB with
  NOTES.TXT, CONFIG.INI and DEEPER/LEAF.TXT. The card holds 16 MiB unless
  --card-size says otherwise.
  Image card (--image FILE): MOUNT reads the boot sector (that of the first
  FAT partition of an MBR disk) and checks every chain reachable from the
  root: a damaged file system (a cross-linked or looping chain, a directory
  inside itself, a chain into free space, a file longer than its chain, an
  image file shorter than its file system) fails MOUNT with the reason in the
  log, and nothing is written. Files and directories are real cluster chains:
  free clusters are taken from where the last allocation ended, both FATs are
  written, a full directory grows by a zeroed cluster (a FAT12/16 root
  cannot), a WRITE that does not fit fails with the file as it was. Every
  write goes to the file at once, in an order that leaves the file system
  sound after each command (clusters are allocated before data goes into them
  and before an entry points at them); CLOSE, UNMOUNT and the end of the
  program flush the file. RENAME and REMOVE delete a long name's entries as
  well. FORMAT writes a fresh file system of the image's size and FAT type.
  A write-protected image is never written to, not even a last-access date.
  Names: 8.3 bytes as sent, compared without regard to case. New names must
  not start with a blank and hold no control character or "*+,./:;<=>?[\]|.
  DIR: the current directory's FAT short entries; in the root the volume label
  first, in a subdirectory "." and ".." first; then entries in creation order,
  a long name's entries (attribute 0x0F) just ahead of its short entry.
  On an image card: the used 32-byte entries as they stand in the image, in
  its order (the label, "." and "..", long-name parts); free and deleted
  entries are skipped; more than 2047 of them (no 16-bit count holds the
  answer) fail.
  CHANGE DIR: the 11 bytes as sent; "." stays, ".." goes up (fails in the
  root), else a subdirectory of the current one.
  Handles 0 to 3. OPEN on a handle in use fails. Mode 1 opens an existing file
  for reading (not one open for writing); mode 2 creates or truncates a file
  for writing and reading (not one open elsewhere); other modes fail.
  READ sends up to size x count bytes from the position (fewer at the end).
  WRITE writes at the position (a gap past the end reads as zeros).
  SEEK mode 0 from the start, 1 from the position, 2 from the end; other modes
  and positions below 0 fail; beyond the end is allowed.
  Stamps: OPEN mode 2 sets a new file's creation and last-write stamps (a
  truncated file's last-write stamp); CLOSE of a handle opened for writing
  sets the last-write stamp, of one opened for reading the last-access date,
  as does OPEN mode 1; CREATE DIR sets a directory's stamps; RENAME sets the
  last-write stamp. Field values out of range are cut to the FAT words' widths.
  RENAME: first name the present one, second the new (must not exist); a long
  name is dropped. REMOVE: a file not open, or an empty directory.

  USB commands switch connected, card available and write enabled (all off at
  start) and always succeed. Display: 2 x 16 characters at DDRAM 0x00 and 0x40
  (addresses 0x00-0x27 and 0x40-0x67 exist; writing runs on from 0x27 to 0x40
  and from 0x67 to 0x00); INIT clears and switches on, CLEAR clears, ON/OFF
  takes 1 or 0. I/O port: direction bit 1 = output; an input reads its output
  bit for an output, 1 for a pulled-up input, the --inputs bit otherwise.
)";

// Leaves `out` untouched unless the whole text is valid, so a rejected value does not disturb the
// default version.
bool ParseFirmware(std::string_view text, std::array<std::uint8_t, 3>& out) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    // The trailing %c catches anything after the third number: "1.4.2" converts three items and
    // passes, "1.4.2x" converts four and "1.4" two, and both of those fail. The numbers are read
    // as unsigned and checked against 255 before the casts below, which would otherwise cut 256
    // down to 0.
    if (std::sscanf(std::string(text).c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 ||
        b > 255 || c > 255) {
        return false;
    }
    out = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
           static_cast<std::uint8_t>(c)};
    return true;
}

// Reads the whole text as one number up to and including `max`. `out` is written even when the
// result is false, so a caller must not use it before looking at the result.
bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "12" is decimal, "0x0C" is hex, and a leading 0
    // means octal, so "010" gives 8.
    out = std::strtoul(text, &end, 0);
    // errno has to be cleared before the call, because strtoul sets it to ERANGE on overflow but
    // does not reset it on success. `end != text` refuses a text without digits, and the test for
    // the terminating zero refuses trailing characters such as in "12x".
    return errno == 0 && end != text && *end == '\0' && out <= max && text[0] != '-';
}

bool ParseFraction(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    // Both bounds are tested in the positive, so "nan", which strtod accepts, fails them, as "inf"
    // fails the upper one. The ends 0 and 1 are allowed.
    return errno == 0 && end != text && *end == '\0' && out >= 0 && out <= 1;
}

// "F:MS": a fraction and a time in milliseconds.
bool ParseFractionAndTime(const char* text, double& fraction, std::chrono::milliseconds& time) {
    const std::string s = text;
    const auto colon = s.find(':');
    unsigned long ms = 0;
    // The find result is tested first because the pieces are cut at the colon. "0.1:500" gives the
    // fraction 0.1 and 500 ms; the time may be at most one day, 86,400,000 ms. A bad time returns
    // false with `fraction` already changed, which does no harm in main, since it ends the program
    // on a false result.
    if (colon == std::string::npos || !ParseFraction(s.substr(0, colon).c_str(), fraction) ||
        !ParseNumber(s.c_str() + colon + 1, 24ul * 3600 * 1000, ms)) {
        return false;
    }
    time = std::chrono::milliseconds(ms);
    return true;
}

// "0x07,0xA2,12": command codes.
bool ParseCodes(const char* text, std::vector<std::uint8_t>& out) {
    std::string s = text;
    std::size_t at = 0;
    for (;;) {
        // Without a further comma this is npos, and `comma - at` below is then a huge count that
        // substr cuts to the end of the text, so the last code needs no special case.
        const auto comma = s.find(',', at);
        unsigned long code = 0;
        // An empty piece is not a number, so "7,,3" and "7," both fail. For "7," `at` equals the
        // length of the text, where substr still returns an empty string instead of throwing.
        if (!ParseNumber(s.substr(at, comma - at).c_str(), 0xFF, code)) {
            return false;
        }
        // Codes are appended, so a second --refuse adds to the first one's list instead of
        // replacing it. Codes read before a bad one stay in `out` when the result is false.
        out.push_back(static_cast<std::uint8_t>(code));
        if (comma == std::string::npos) {
            return true;
        }
        at = comma + 1;
    }
}

constexpr const char* kFractionAndTime = "F:MS, a fraction 0 to 1 and milliseconds";

// The power is gone: no answer, no cleanup, as with a pulled card.
void PowerCut() {
    // _Exit runs no destructors, no atexit handlers and no flushing of stdio buffers, so what was
    // still unwritten stays unwritten. It also bypasses the cleanup in main, so the --link symlink
    // stays behind; a later run may replace it, as LinkRefusal allows for a link to a
    // pseudo-terminal.
    std::_Exit(3);
}

// The image card: created when asked, and opened once here so that a path that
// cannot be served is told at start. 0 to go on, else the exit status.
int PrepareImage(tolvane::sim::Options& options) {
    if (options.image.empty()) {
        // Zero stands for "not given" in both members; ParseImageSize and the --power-cut-after
        // entry refuse 0, so an explicit value cannot be mistaken for a missing one.
        if (options.imageSize != 0 || options.powerCutAfter != 0) {
            std::cerr << "tolvane-sim: --image-size and --power-cut-after need --image\n";
            return 2;
        }
        return 0;
    }
    // The options for the in-memory card are recognised by values that differ from the defaults,
    // not by their presence on the command line: --card-size 16777216 or --big-dir 0 together with
    // --image passes this test.
    if (options.emptyCard || options.bigDirFiles != 0 ||
        options.cardBytes != tolvane::sim::Options{}.cardBytes) {
        std::cerr << "tolvane-sim: --empty-card, --big-dir and --card-size are for the in-memory "
                     "card, not --image\n";
        return 2;
    }
    // Creation comes before the probe below, so a new image goes through the same opening test as
    // one that was there already.
    if (options.imageSize != 0) {
        std::string why;
        if (!tolvane::sim::FatImage::Create(options.image, options.imageSize,
                                            tolvane::sim::ToName83("KORVE"), why)) {
            std::cerr << "tolvane-sim: cannot create the image: " << why << "\n";
            return 2;
        }
    }
    // The probe is local and is destroyed on return; it serves to report a bad path with its
    // reason and status 2, ahead of the pseudo-terminal and the link.
    const tolvane::sim::FatImage probe(options.image);
    if (!probe.openError().empty()) {
        std::cerr << "tolvane-sim: cannot open the image: " << probe.openError() << "\n";
        return 2;
    }
    // Set for every image, with or without --power-cut-after; the write count itself is in
    // `powerCutAfter`.
    options.onPowerCut = PowerCut;
    return 0;
}

// Returns the exit status so that main can report and leave in one statement. Status 2 stands for
// a command line or path that cannot be used, 1 for a failure while starting or listening, and 3
// for the power cut.
int Usage(const std::string& why) {
    std::cerr << "tolvane-sim: " << why << "\nTry tolvane-sim --help.\n";
    return 2;
}

} // namespace

namespace {

using tolvane::sim::Options;

// One command-line option: its name, the placeholder of its value (nullptr
// for a switch), its lines in --help, what a bad value is told, and how it
// changes the options (false for a bad value; nullptr for --help and
// --version, which print and end the program).
struct Option {
    const char* name;
    // Also decides the parsing: when this is not null, main takes the next argument as the value,
    // whatever it looks like, so "--link --quiet" makes "--quiet" the path.
    const char* value;
    // Lines are separated by newlines without indentation; PrintOption puts the blanks in front of
    // the second and later lines.
    const char* help;
    // Completes the message "<option> needs ...". It may be null only where `apply` cannot return
    // false, as with the switches, because main appends it to a string without a test.
    const char* needs;
    // A plain function pointer, so a lambda in the tables must not capture anything. For a switch
    // it is called with a null `value`.
    bool (*apply)(const char* value, Options& o);
};

// A switch: sets the member to the value.
template <auto Member, auto Value> bool Set(const char*, Options& o) {
    o.*Member = Value;
    return true;
}

// A text that is not empty.
template <auto Member> bool SetText(const char* v, Options& o) {
    o.*Member = v;
    return *v != '\0';
}

// A number up to `max` into `out` (of whatever type holds it).
template <typename T> bool SetNumber(const char* v, unsigned long max, T& out) {
    unsigned long n = 0;
    if (!ParseNumber(v, max, n)) {
        return false;
    }
    out = static_cast<T>(n);
    return true;
}

bool SetImage(const char* v, Options& o) {
    o.image = v;
    return true;
}

// "8M", "1G", "65536": a size in bytes, with K, M or G for KiB, MiB, GiB.
bool ParseImageSize(const char* v, Options& o) {
    std::string text = v;
    unsigned shift = 0;
    if (!text.empty()) {
        // The cast to unsigned char is required: toupper is undefined for a negative value other
        // than EOF, which a plain char outside ASCII can be. Because of toupper, "8m" works like
        // "8M".
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
        // Any other last character gives shift 0 and stays in the text, so "65536" is read whole
        // and "8X" is refused by ParseNumber. K, M and G are not hex digits, so a hex number
        // cannot lose its last digit here.
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
        if (shift != 0) {
            text.pop_back();
        }
    }
    unsigned long n = 0;
    // Shifting there and back shows whether bits were lost at the top. "8M" is 8 << 20 = 8388608
    // and returns to 8; "2199023255552G" is 2^41 << 30, which leaves 0 in 64 bits and so differs
    // from the number read.
    if (!ParseNumber(text.c_str(), 1ul << 41, n) || (n << shift) >> shift != n) {
        return false;
    }
    o.imageSize = std::uint64_t{n} << shift;
    // Both ends are allowed: "1M" and "2048G" (2^41 bytes) pass, "512K" (524288 bytes) does not.
    // The member is already set when the result is false.
    return o.imageSize >= (1u << 20) && o.imageSize <= (std::uint64_t{2} << 40);
}

// What --baud takes, for its usage line.
const char* RatesNeeded() {
    // The static string is built once and keeps the returned pointer valid for the table. kOptions
    // calls this during its own initialization, ahead of main, so deviceRatesText must not depend
    // on another source file's objects that are initialized at run time.
    static const std::string text = "one of the rates " + tolvane::sim::deviceRatesText();
    return text.c_str();
}

// The order here is the order in --help. Limits and defaults appear as words in `help` and `needs`
// and again as numbers in `apply` or in Options, so both places must change together.
const Option kOptions[] = {
    {"--link", "PATH",
     "create a symlink PATH to the slave (removed at exit); a\n"
     "symlink to a pseudo-terminal (/dev/pts/N) already at\n"
     "PATH is replaced, anything else there is left alone and\n"
     "the program exits 2",
     "a path",
     [](const char* v, Options& o) {
         o.link = v;
         return true;
     }},
    {"--baud", "N", "the device's rate at start (default 9600)", RatesNeeded(),
     [](const char* v, Options& o) {
         // The order matters: SetNumber stores the number, and isDeviceRate then judges the stored
         // member. A number that is not a rate of the device is thus refused although it is in
         // range.
         return SetNumber(v, 4000000, o.initialBaud) && tolvane::sim::isDeviceRate(o.initialBaud);
     }},
    {"--no-card", nullptr, "no card inserted: MOUNT fails, CARD STATUS reports 0", nullptr,
     Set<&Options::cardInserted, false>},
    {"--write-protected", nullptr, "the card is write-protected", nullptr,
     Set<&Options::writeProtected, true>},
    {"--empty-card", nullptr, "start with an empty card labelled KORVE", nullptr,
     Set<&Options::emptyCard, true>},
    {"--firmware", "A.B.C", "firmware version to report (default 1.4.2)",
     "A.B.C with numbers 0 to 255",
     [](const char* v, Options& o) { return ParseFirmware(v, o.firmware); }},
    {"--inputs", "N",
     "level of input pins neither outputs nor pulled up\n"
     "(16 bits, decimal or 0x hex; default 0)",
     "a number 0 to 65535",
     [](const char* v, Options& o) { return SetNumber(v, 0xFFFF, o.externalInputs); }},
    {"--card-size", "BYTES", "bytes of file contents the card holds (default 16777216)",
     "a number of bytes",
     [](const char* v, Options& o) { return SetNumber(v, ~0ul, o.cardBytes); }},
    {"--big-dir", "N",
     "add a directory BIG to the root holding N empty files\n"
     "F0000000.DAT ... (N at most 2045: with \".\" and \"..\"\n"
     "its listing is 2047 entries, a 65,507-byte answer)",
     "a number 0 to 2045",
     [](const char* v, Options& o) {
         return SetNumber(v, tolvane::sim::kMaxBigDirFiles, o.bigDirFiles);
     }},
    {"--pace", nullptr,
     "the line runs at the device's rate like a serial line:\n"
     "every byte takes 10 bit times, both ways; a request is\n"
     "acted on when its last byte has arrived, the answer\n"
     "leaves at that rate",
     nullptr, Set<&Options::pace, true>},
    {"--image", "FILE",
     "the card is the FAT12/16/32 image FILE (a bare file\n"
     "system or an MBR disk: its first FAT partition) instead\n"
     "of the in-memory card; a file without write permission\n"
     "is a write-protected card",
     "a file", SetImage},
    {"--image-size", "SIZE",
     "create the --image file first (it must not exist) with a\n"
     "fresh file system labelled KORVE: SIZE in bytes or with\n"
     "K, M or G (KiB, MiB, GiB); FAT12 below 16M, FAT16 below\n"
     "512M, FAT32 from there",
     "a size like 8M, 1 MiB to 2 TiB", ParseImageSize},
    {"--power-cut-after", "N",
     "the power goes after the N-th write to the image: the\n"
     "program ends at once with status 3, no answer sent, as\n"
     "pulling the card's power would",
     "a number of writes 1 or more",
     [](const char* v, Options& o) {
         // 0 is refused because PrepareImage reads a zero count as "no power cut asked for".
         return SetNumber(v, ~0ul, o.powerCutAfter) && o.powerCutAfter > 0;
     }},
    {"--quiet", nullptr, "no request log", nullptr, Set<&Options::log, nullptr>},
    {"--listen", "[HOST:]PORT",
     "also serve the device over TCP, one client at a time, as\n"
     "a serial device server does (raw bytes); on 127.0.0.1\n"
     "unless HOST is given; port 0 takes a free one. Prints\n"
     "the port's URL (socket://HOST:PORT) as the second line",
     "[HOST:]PORT", SetText<&Options::listen>},
    {"--rfc2217", nullptr,
     "with --listen: telnet with RFC 2217 (rfc2217://HOST:PORT),\n"
     "whose line settings reach the device's line",
     nullptr, Set<&Options::rfc2217, true>},
    {"--help", nullptr, "this text", nullptr, nullptr},
    {"--version", nullptr, "the program's version", nullptr, nullptr},
};

// A table of its own so that PrintHelp can put kFaultIntro ahead of these entries; for parsing,
// FindOption treats both tables alike.
const Option kFaultOptions[] = {
    {"--seed", "N", "seed of the random choices (default 1)", "a number",
     [](const char* v, Options& o) { return SetNumber(v, ~0ul, o.faults.seed); }},
    {"--drop", "F", "answers not sent at all", "a fraction 0 to 1",
     [](const char* v, Options& o) { return ParseFraction(v, o.faults.dropReply); }},
    {"--corrupt", "F", "answers whose reply check byte is wrong", "a fraction 0 to 1",
     [](const char* v, Options& o) { return ParseFraction(v, o.faults.corruptCheck); }},
    {"--noise", "F", "answers preceded by 1 to 8 random bytes", "a fraction 0 to 1",
     [](const char* v, Options& o) { return ParseFraction(v, o.faults.noise); }},
    {"--delay", "F:MS", "answers sent MS milliseconds late", kFractionAndTime,
     [](const char* v, Options& o) {
         return ParseFractionAndTime(v, o.faults.delay, o.faults.delayBy);
     }},
    {"--cut", "F", "DIR and READ answers cut short: a random prefix, no rest", "a fraction 0 to 1",
     [](const char* v, Options& o) { return ParseFraction(v, o.faults.cutShort); }},
    {"--pause", "F:MS", "DIR and READ answers that stop for MS milliseconds halfway",
     kFractionAndTime,
     [](const char* v, Options& o) {
         return ParseFractionAndTime(v, o.faults.pauseMidway, o.faults.pauseBy);
     }},
    {"--deaf", "F:MS",
     "requests after whose answer the device stops reading for\n"
     "MS milliseconds and holds the line (flow control, as a\n"
     "full receive buffer): the console's writes stall",
     kFractionAndTime,
     [](const char* v, Options& o) {
         return ParseFractionAndTime(v, o.faults.deaf, o.faults.deafFor);
     }},
    {"--refuse", "CODE,...",
     "commands (0x07 hex or decimal) never carried out, always\n"
     "answered with a failure reply",
     "command codes 0 to 255, separated by commas",
     [](const char* v, Options& o) { return ParseCodes(v, o.faults.refuse); }},
    {"--hang-up-after", "N",
     "close the pseudo-terminal after N requests, as a pulled\n"
     "USB adapter: the console's end reads as dead (POLLHUP, EIO)",
     "a number of requests",
     [](const char* v, Options& o) { return SetNumber(v, ~0ul, o.faults.hangUpAfter); }},
    {"--come-back-after", "MS",
     "after a hang-up, open a new pseudo-terminal after MS\n"
     "milliseconds, print its path on stdout and re-point\n"
     "--link to it; the device keeps its state and rate",
     "milliseconds",
     [](const char* v, Options& o) {
         return SetNumber(v, 24ul * 3600 * 1000, o.faults.comeBackAfter);
     }},
};

// The option's lines in --help: name and value in a column of 20 (or two
// blanks after a longer one), the help beside and under it.
void PrintOption(const Option& option) {
    std::string head = std::string("  ") + option.name;
    if (option.value != nullptr) {
        head += std::string(" ") + option.value;
    }
    // The help starts in column 22, counted from 0: "  --link PATH" has 13 characters and gets 9
    // blanks. "  --come-back-after MS" has exactly 22, so it takes the other branch and gets 2
    // blanks, which keeps the name apart from its help.
    head += std::string(head.size() < 22 ? 22 - head.size() : 2, ' ');
    std::string_view help = option.help;
    std::cout << head;
    for (;;) {
        const auto newline = help.find('\n');
        // For the last line `newline` is npos, and substr then gives all that is left.
        std::cout << help.substr(0, newline) << '\n';
        if (newline == std::string_view::npos) {
            break;
        }
        help.remove_prefix(newline + 1);
        std::cout << std::string(22, ' ');
    }
}

void PrintHelp() {
    std::cout << kIntro << "Options:\n";
    for (const Option& option : kOptions) {
        PrintOption(option);
    }
    std::cout << '\n' << kFaultIntro;
    for (const Option& option : kFaultOptions) {
        PrintOption(option);
    }
    std::cout << kMore;
}

const Option* FindOption(std::string_view name) {
    // The spans give two arrays of different lengths one type, so a single loop serves both. Names
    // must match in full, so neither abbreviations nor "--name=value" are found. The returned
    // pointer stays valid for the whole run, since the tables are static.
    for (const std::span<const Option> table :
         {std::span<const Option>(kOptions), std::span<const Option>(kFaultOptions)}) {
        for (const Option& option : table) {
            if (name == option.name) {
                return &option;
            }
        }
    }
    return nullptr;
}

// --listen: serves the line over TCP too and prints the port's URL.
bool Listen(const Options& options, const std::string& device,
            std::unique_ptr<tolvane::sim::Listener>& listener) {
    // The caller's pointer is filled before the start is tried, so after a failure it still holds
    // the listener that did not start, and the caller destroys it.
    listener =
        std::make_unique<tolvane::sim::Listener>(device, options.rfc2217, options.initialBaud);
    std::string error;
    if (!listener->start(options.listen, error)) {
        std::cerr << "tolvane-sim: cannot listen on " << error << "\n";
        return false;
    }
    // endl flushes, which matters when stdout is a pipe: a program waiting for the URL would
    // otherwise not see it while this one keeps running.
    std::cout << listener->url() << std::endl;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // A closed standard descriptor would be handed out again by the next
    // open: the pseudo-terminal's master would become stdout or stderr, and
    // the path line or the request log would go onto the line.
    for (int fd = 0; fd <= 2; ++fd) {
        // The loop goes upwards on purpose: open returns the lowest free descriptor, and the lower
        // ones are filled by then, so the new descriptor is normally `fd` itself and must stay
        // open.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = open("/dev/null", O_RDWR | O_NOCTTY);
            // Covers the case that open returned another number: the descriptor is copied to `fd`
            // and the spare one closed.
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    tolvane::sim::Options options;
    // Set before the arguments are read, because --quiet works by setting this pointer to null.
    options.log = &std::cerr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const Option* option = FindOption(arg == "-h" ? "--help" : arg);
        if (option == nullptr) {
            return Usage("unknown option " + std::string(arg));
        }
        // Acts as soon as the option is met: a mistake ahead of it is still reported, later
        // arguments are not looked at, and no image, link or pseudo-terminal has been made yet.
        if (option->apply == nullptr) {
            if (std::string_view(option->name) == "--version") {
                std::cout << "tolvane-sim " TOLVANE_VERSION "\n";
            } else {
                PrintHelp();
            }
            return 0;
        }
        const char* value = nullptr;
        if (option->value != nullptr) {
            value = i + 1 < argc ? argv[++i] : nullptr;
        }
        // The null test must come first, since the functions for options with a value read the
        // text without checking it. A missing value and a bad one get the same message.
        if ((option->value != nullptr && value == nullptr) || !option->apply(value, options)) {
            return Usage(std::string(arg) + " needs " + option->needs);
        }
    }

    // Runs after the whole command line is read, so the checks on combinations do not depend on
    // the order in which the options were given.
    if (const int status = PrepareImage(options); status != 0) {
        return status;
    }
    if (!options.link.empty()) {
        if (const std::string why = tolvane::sim::LinkRefusal(options.link); !why.empty()) {
            std::cerr << "tolvane-sim: will not replace the link: " << why << "\n";
            return 2;
        }
    }

    // Every signal that ends the program ends it through the cleanup below (the
    // link removed): blocked in every thread and taken by main with sigwait. An
    // ignored signal is discarded even while blocked, and a program started in
    // the background of a non-interactive shell inherits SIGINT and SIGQUIT
    // ignored, so their handling is reset first. A reader of stdout that goes
    // away must not kill the device: SIGPIPE is ignored (the write fails).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    // The default action is restored before the signals are blocked, so one that arrives in
    // between ends the program at once; no link or pseudo-terminal exists at that point.
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(stop, SIG_DFL);
        sigaddset(&stopSignals, stop);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before the simulator and the listener: a new thread inherits the mask of the one
    // that creates it. A thread started earlier would have these signals unblocked, and one
    // delivered there would kill the process with the link still in place.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    tolvane::sim::Simulator simulator(options);
    if (!simulator.start()) {
        std::cerr << "tolvane-sim: cannot start (pseudo-terminal, rate " << options.initialBaud
                  << (options.link.empty() ? "" : " or link " + options.link) << ")\n";
        return 1;
    }
    // Printed before Listen is called, because readers of stdout rely on the path being the first
    // line and the URL the second. The flush by endl hands it over at once even through a pipe.
    std::cout << simulator.path() << std::endl;
    std::unique_ptr<tolvane::sim::Listener> listener;
    if (!options.listen.empty() && !Listen(options, simulator.path(), listener)) {
        simulator.stop();
        return 1;
    }

    int signal = 0;
    // Without a come-back the path cannot change, so the other branch can simply sleep until a
    // signal arrives. With one, main has to wake up now and then to look for it.
    if (options.faults.comeBackAfter) {
        // Print the new path once the device has come back.
        std::size_t comeBacks = 0;
        // 50 ms, so a new path is noticed about that long after the come-back at the latest.
        const timespec step{0, 50'000'000};
        // sigtimedwait returns the signal's number, which ends the loop, or -1 when the time is
        // up, which leads to another look at the counts.
        while (sigtimedwait(&stopSignals, nullptr, &step) < 0) {
            // The count is compared, not the path: the system may give a new pseudo-terminal the
            // number of one that was closed, and the path would then look unchanged.
            if (simulator.faultCounts().comeBacks != comeBacks) {
                comeBacks = simulator.faultCounts().comeBacks;
                std::cout << simulator.path() << std::endl;
                std::unique_ptr<tolvane::sim::Listener> listener;
                if (!options.listen.empty() && !Listen(options, simulator.path(), listener)) {
                    simulator.stop();
                    return 1;
                }
            }
        }
    } else {
        // sigwait needs the signals blocked in this thread, as done above. Which of them came
        // makes no difference: each leads to the same stop and to status 0.
        sigwait(&stopSignals, &signal);
    }
    simulator.stop();
    return 0;
}
