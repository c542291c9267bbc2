// The transfers against a device whose every answer the input chooses:
// DownloadFile (`tolvane get`), PutFile (`tolvane put`, whole or nothing,
// with --verify, 0 to 3 retries and a stop at a chosen moment as the input
// says) and UploadFile (the window's upload) on the scripted link. The
// device is a small model of a card that answers each frame as the input
// says: rightly, refused, not at all (carried out or not), late, cut, split
// by a pause, with a bad check byte, with bytes after it or ahead of it,
// with a block of another size, twice, with raw bytes, by hanging up or not
// taking the frame whole, and for put's WRITE with a good reply and bytes
// lost or (with --verify) changed. For get it holds one file of the listed
// size; for put the target's directory: files of others, the target with
// its old content, missing or a directory, and what an earlier put left
// under its temporary and ready names. Every DIR lists that directory as it
// stands, in 32-byte entries, with decoys by the input (the label, long
// names' parts, free and deleted slots); OPEN, CLOSE, WRITE, READ, RENAME
// and REMOVE act on it as a card would: a file written holds its bytes once
// it is closed, an open file is neither renamed nor removed, a name in use
// is not given twice. Whatever the answers, what the transfers promise must
// hold:
//  - every frame is well formed (its length, its check byte, the fields of
//    its command) and on the transfer's handle, the CLOSE with the OPEN's
//    stamp, put's OPEN for writing and RENAMEs with its one stamp; names are
//    8.3 names, CHANGE DIR goes only into the target's directory, and OPEN,
//    DIR, RENAME and REMOVE are sent only there; put opens, renames and
//    removes only its target, temporary and ready names (RENAME temporary to
//    ready, ready to target); READ and WRITE only on a file opened since the
//    last CLOSE in their mode, no READ past the listed size, and no command
//    a transfer has no use for;
//  - get keeps the local file as it was on any failure (and leaves no
//    temporary beside it), never counts more than the listed size, and
//    succeeds only with exactly the listed size: the card file's bytes;
//  - the upload succeeds only with every byte of the local file on the card
//    file, in order, and sends nothing after a refused OPEN;
//  - put succeeds only with exactly the local file's bytes under the target
//    name and neither of its own names left; at every moment the target
//    holds its old content (or an earlier put's checked file it finished),
//    or the whole new file, the ready name only a checked file, and the
//    target goes missing only while the ready name holds the whole new
//    file; a failure leaves the target as it was, or missing with the new
//    file whole under the ready name only when the message names that
//    moment; what the message says of the card's files is true ("X is left
//    on the card", "X is removed", "X is not on the card", "X is left as it
//    was", where the new content is whole), a temporary or ready file it
//    leaves is named, and no other file changes; after a failure, a second
//    put with right answers finishes or replaces the file;
//  - a card file the device opened has had a CLOSE sent before the transfer
//    returns, unless the line is gone;
//  - nothing succeeds once a stop was asked for.
// Where an answer carried bytes from the input, or the console read bytes
// of an earlier answer as part of a later one (a reply that came too late
// to be told from the next), what the console saw may be forged, and the
// checks that rest on the device's real state are left out for that input;
// a listing with such bytes in it leaves out the checks of the listed size.
#include "ScriptedSerial.h"

#include "CardPath.h"
#include "Constants.h"
#include "FuzzSupport.h"
#include "Link.h"
#include "LocalFile.h"
#include "Serial.h"
#include "Serinterface.h"
#include "Transfer.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// FUZZ_TRANSFER_TRACE=1 shows each frame and the answer it was given.
const bool Tracing = std::getenv("FUZZ_TRANSFER_TRACE") != nullptr;

[[noreturn]] void Broken(const std::string& what) {
    std::fprintf(stderr, "fuzz_transfer: %s\n", what.c_str());
    std::abort();
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char piece[4];
    for (std::size_t i = 0; i < bytes.size() && i < 48; ++i) {
        std::snprintf(piece, sizeof piece, "%02X ", bytes[i]);
        text += piece;
    }
    return bytes.size() > 48 ? text + "..." : text;
}

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
    bool empty() const { return at_ >= data_.size(); }
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    std::uint32_t number(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            value |= std::uint32_t{byte()} << (8 * i);
        }
        return value;
    }
    Bytes bytes(std::size_t count) {
        const std::size_t n = std::min(count, data_.size() - std::min(at_, data_.size()));
        Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(at_),
                  data_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// The card file a download reads: bytes that change with their place, each
// from 0x40 to 0x7F, so that no three of them in a row are a well-formed
// reply (the XOR of two of them is below 0x40).
std::uint8_t CardByte(std::uint64_t at) {
    return static_cast<std::uint8_t>(0x40 | ((at * 7 + (at >> 9)) & 0x3F));
}

// The local file put and the upload send.
std::uint8_t LocalByte(std::uint64_t at) {
    return static_cast<std::uint8_t>(at * 13 + (at >> 8) * 5 + 1);
}

// The commands' codes and their fields' widths, written out here as the
// device knows them (the independent check of the frames).
constexpr std::uint8_t Open = 0x02, Close = 0x03, ChangeDir = 0x05, Read = 0x06, Write = 0x07,
                       Seek = 0x08, Rename = 0x09, Remove = 0x0A, Dir = 0x0B, Tell = 0x0C;
constexpr std::size_t AnyWidth = 0; // WRITE's data

std::optional<std::vector<std::size_t>> Widths(std::uint8_t code) {
    switch (code) {
    case Open:
        return std::vector<std::size_t>{1, 11, 1, 7};
    case Close:
        return std::vector<std::size_t>{1, 7};
    case ChangeDir:
        return std::vector<std::size_t>{11};
    case Read:
        return std::vector<std::size_t>{1, 2, 2};
    case Write:
        return std::vector<std::size_t>{1, 2, 2, AnyWidth};
    case Seek:
        return std::vector<std::size_t>{1, 4, 2};
    case Rename:
        return std::vector<std::size_t>{11, 11, 7};
    case Remove:
        return std::vector<std::size_t>{11};
    case Dir:
        return std::vector<std::size_t>{};
    case Tell:
        return std::vector<std::size_t>{1};
    }
    return std::nullopt;
}

std::uint32_t Le(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
        value |= std::uint32_t{bytes[i]} << (8 * i);
    }
    return value;
}

// CHANGE DIR's name for the directory above.
const Bytes Up = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Whether a name field is an 8.3 name as a card's directory holds it: name
// and extension blank-padded, upper-case letters, digits and the marks a
// short name may hold, the name not blank.
bool IsShortName(const Bytes& field) {
    static constexpr std::string_view Marks = "!#$%&'()-@^_`{}~";
    if (field.size() != 11 || field[0] == ' ') {
        return false;
    }
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 8}, {8, 11}}) {
        bool padding = false;
        for (std::size_t i = from; i < to; ++i) {
            const char c = static_cast<char>(field[i]);
            if (c == ' ') {
                padding = true;
            } else if (padding || !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    Marks.find(c) != std::string_view::npos)) {
                return false;
            }
        }
    }
    return true;
}

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A name as its field holds it: eleven bytes, each part blank-padded.
std::string Packed(std::string_view name) {
    const std::size_t dot = name.find('.');
    std::string base(name.substr(0, dot));
    std::string extension(dot == std::string_view::npos ? "" : name.substr(dot + 1));
    base.resize(8, ' ');
    extension.resize(3, ' ');
    return base + extension;
}

Bytes Reply(std::uint8_t code, bool good) {
    const std::uint8_t status = good ? 1 : 0;
    return {code, status, static_cast<std::uint8_t>(code ^ status)};
}

// The fields of a well-formed frame; aborts on any other.
std::vector<Bytes> FieldsOf(std::span<const std::uint8_t> frame) {
    const auto broken = [&](const std::string& why) {
        Broken("a malformed frame (" + why + "): " + Hex(frame));
    };
    if (frame.size() < 4 || frame.size() > 1024) {
        broken("its size");
    }
    if (Le(frame.subspan(1, 2)) != frame.size()) {
        broken("its length field");
    }
    std::uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        check ^= frame[i];
    }
    if (check != frame.back()) {
        broken("its check byte");
    }
    const auto widths = Widths(frame[0]);
    if (!widths) {
        broken("no file command");
    }
    std::vector<Bytes> fields;
    std::size_t at = 3;
    for (const std::size_t width : *widths) {
        if (at + 2 > frame.size() - 1) {
            broken("too few fields");
        }
        const std::size_t length = Le(frame.subspan(at, 2));
        at += 2;
        if ((width != AnyWidth && length != width) || at + length > frame.size() - 1) {
            broken("a field's width");
        }
        fields.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                            frame.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    if (at != frame.size() - 1) {
        broken("bytes after its fields");
    }
    return fields;
}

enum class Transfer { Get, Put, Upload };

struct PathCase {
    std::vector<std::string> dirs;
    std::string name;
    std::string packed; // the name as OPEN sends it
};

const std::array<PathCase, 4> Paths = {{
    {{}, "DATA.BIN", "DATA    BIN"},
    {{"SUB"}, "DATA.BIN", "DATA    BIN"},
    {{"A", "B"}, "C.TXT", "C       TXT"},
    {{"LOGS"}, "RUN1", "RUN1       "},
}};

// The pauses an answer may make (late, split, a second reply), in ms: on
// both sides of the protocol's waits (500 for a block, 4000 for a reply,
// 200 a polling step, 1000 and 2000 to settle a line).
constexpr std::array<int, 16> Pauses = {1,   50,  99,   101,  199,  201,  450,  499,
                                        501, 900, 1001, 1999, 2001, 3999, 4001, 6000};
// The errors in a block's size an answer may make.
constexpr std::array<int, 16> SizeErrors = {-513, -512, -511, -100, -4,  -3,  -2,  -1,
                                            1,    2,    3,    4,    100, 509, 512, 513};

// What the input makes of an answer: the low four bits of its byte; the
// high four are its parameter.
enum Kind : std::uint8_t {
    Right = 0,       // the answer a device gives (a listing with other entries by the parameter)
    Refused = 1,     // a refusal, not carried out
    Silent = 2,      // nothing; carried out (the reply lost) when the parameter is odd
    Raw = 3,         // a count byte and that many bytes from the input
    RunOn = 4,       // the right answer, then parameter + 1 bytes from the input
    Noise = 5,       // parameter + 1 bytes from the input, then the right answer
    Cut = 6,         // the right answer without its last parameter + 1 bytes
    Late = 7,        // the right answer after a pause
    Split = 8,       // the right answer in two pieces with a pause between
    Garbled = 9,     // the right answer with a wrong check byte
    Resized = 10,    // READ: a block of another size, then a good reply
    HangUp = 11,     // the device goes away, the frame unanswered
    ShortWrite = 12, // the line takes the frame but its last byte, after 2 s
    Twice = 13,      // the right answer, and its reply again after a pause
    // put's WRITE only (any other frame has the right answer): a good reply
    Dropped = 14,   // and the block's last parameter + 1 bytes not written
    Corrupted = 15, // and a byte of the block written wrong (with --verify alone)
};

// An entry of the card's directory that put works in.
struct CardEntry {
    Bytes data;
    bool directory = false;
    friend bool operator==(const CardEntry&, const CardEntry&) = default;
};
// The target's directory by packed name (the order a listing gives).
using Card = std::map<std::string, CardEntry>;

class Device {
  public:
    Device(Input& input, Transfer transfer, const PathCase& path, std::uint64_t listed,
           std::uint8_t handle, microseconds pace)
        : in_(input), transfer_(transfer), path_(path), listed_(listed), handle_(handle),
          pace_(pace), temporary_(Packed(TemporaryName(path.name))),
          ready_(Packed(ReadyName(path.name))) {}

    std::size_t answer(std::span<const std::uint8_t> frame);

    // What became of the card file and what the transfer sent.
    Bytes written;          // the card file the upload wrote, as the device holds it
    Card card;              // put: the target's directory, as the device holds it
    bool dead = false;      // the device hung up
    bool forged = false;    // an answer carried bytes from the input
    bool sizeKnown = true;  // no forged answer or stray bytes reached a listing
    bool allRight = false;  // every answer is the right one, whatever the input holds
    bool verifying = false; // put reads its file back: a block may be written wrong
    // Whether the device's real state is what the console could know: no
    // forged answer, no stray bytes read.
    bool trusted() const { return !forged && scripted::Counted().strayReads == 0; }
    // After the transfer: whether stray bytes reached the last listing.
    void ended() { listed(); }
    // Whether the card file is left open by an OPEN after which no CLOSE
    // was sent (the upload's only when its OPEN had the right answer: the
    // window's upload sends nothing after an OPEN it takes as refused).
    bool leftOpen() const {
        return open_ && !closeSent_ && (transfer_ != Transfer::Upload || uploadOpenAnswered_);
    }

    // put: the card as a put to `source` begins, and the first moment the
    // card broke one of put's promises (empty while none).
    void beginPut(const Bytes& source);
    std::string brokenPromise;
    const CardEntry* find(const std::string& packed) const {
        const auto at = card.find(packed);
        return at == card.end() ? nullptr : &at->second;
    }
    std::size_t depth() const { return depth_; }
    bool handleOpen() const { return open_; }
    const std::string& temporary() const { return temporary_; }
    const std::string& ready() const { return ready_; }
    const Card& before() const { return before_; }
    // What the target may hold once put is done with it and the new file is
    // not whole under it: its content before put, or an earlier put's
    // ready file that put renamed into place first.
    bool oldContent(const CardEntry* target) const;
    const Bytes& source() const { return source_; }

  private:
    Bytes right(std::uint8_t code, const std::vector<Bytes>& fields, bool carried, int sizeError,
                unsigned decoys);
    Bytes listing(unsigned decoys) const;
    void check(std::uint8_t code, const std::vector<Bytes>& fields);
    Bytes onCard(std::uint8_t code, const std::vector<Bytes>& fields, bool carried, int sizeError,
                 bool& good);
    void watch();

    Input& in_;
    Transfer transfer_;
    const PathCase& path_;
    std::uint64_t listed_;
    std::uint8_t handle_;
    microseconds pace_;
    // The device's side.
    bool open_ = false;
    std::uint8_t mode_ = 0;
    std::uint64_t pos_ = 0;
    std::string openName_; // put: the file open on the handle
    Bytes pending_;        // put: what is written to it, on the card once it is closed
    Kind fault_ = Right;   // put: how the WRITE being answered is carried out
    unsigned faultParameter_ = 0;
    std::size_t depth_ = 0;
    bool closeSent_ = true; // a CLOSE went out after the OPEN that opened the file
    // The console's side, as its frames show it.
    bool consoleOpen_ = false;      // an OPEN went out since the last CLOSE
    std::uint8_t consoleMode_ = 0;  // its mode
    Bytes stamp_;                   // the last OPEN's
    std::optional<Bytes> putStamp_; // put: the stamp of its OPEN for writing and RENAMEs
    std::uint64_t readFrom_ = 0;
    std::uint64_t reads_ = 0;                 // READs since the OPEN or SEEK that set readFrom_
    bool openRefused_ = false;                // the upload's OPEN had no answer or a plain refusal
    bool uploadOpenAnswered_ = false;         // the upload's OPEN had the right answer
    std::optional<unsigned> straysAtListing_; // while a DIR's answer is being read
    // put's names, packed, and the card as the put began.
    std::string temporary_;
    std::string ready_;
    Card before_;
    Bytes source_;
    void listed() {
        if (straysAtListing_ && scripted::Counted().strayReads != *straysAtListing_) {
            sizeKnown = false;
        }
        straysAtListing_.reset();
    }
};

void Device::beginPut(const Bytes& source) {
    before_ = card;
    source_ = source;
    brokenPromise.clear();
}

bool Device::oldContent(const CardEntry* target) const {
    const CardEntry* was = nullptr;
    if (const auto at = before_.find(path_.packed); at != before_.end()) {
        was = &at->second;
    }
    if (was != nullptr) {
        return target != nullptr && *target == *was;
    }
    if (target == nullptr) {
        return true;
    }
    const auto earlier = before_.find(ready_);
    return earlier != before_.end() && *target == earlier->second;
}

// After every command put's device carried out: the target holds its old
// content, an earlier put's checked file, or the whole new file, never
// anything else; the ready name holds a checked file (the new one whole,
// or an earlier put's); and the target goes missing only while the ready
// name holds the whole new file.
void Device::watch() {
    if (transfer_ != Transfer::Put || !brokenPromise.empty()) {
        return;
    }
    const CardEntry* target = find(path_.packed);
    const CardEntry* ready = find(ready_);
    const CardEntry whole{source_, false};
    const auto earlierReady = before_.find(ready_);
    if (target != nullptr && !oldContent(target) && *target != whole) {
        brokenPromise = "the target holds " + std::to_string(target->data.size()) +
                        " bytes, neither its old content nor the new file";
    } else if (ready != nullptr && *ready != whole &&
               (earlierReady == before_.end() || *ready != earlierReady->second)) {
        brokenPromise = "the ready name holds " + std::to_string(ready->data.size()) +
                        " bytes, not the whole new file";
    } else if (target == nullptr && before_.contains(path_.packed) &&
               (ready == nullptr || *ready != whole)) {
        brokenPromise = "the target is gone while the ready name does not hold the new file";
    }
}

void Device::check(std::uint8_t code, const std::vector<Bytes>& fields) {
    const bool trusted = this->trusted();
    if (transfer_ == Transfer::Upload) {
        if (code != Open && code != Write && code != Close) {
            Broken("the upload sent a command other than OPEN, WRITE and CLOSE");
        }
        if (openRefused_ && trusted) {
            Broken("the upload went on after its OPEN was refused");
        }
    }
    if ((transfer_ == Transfer::Get && (code == Write || code == Rename || code == Remove)) ||
        (transfer_ == Transfer::Upload && code == Read) ||
        (transfer_ == Transfer::Put && code == Tell)) {
        Broken("a command the transfer has no use for: " + std::to_string(code));
    }
    if (code != ChangeDir && code != Dir && code != Rename && code != Remove &&
        fields[0] != Bytes{handle_}) {
        Broken("a frame on another handle than the transfer's");
    }
    // The names of the card's files and directories.
    const bool named = code == Open || code == Rename || code == Remove;
    if (named && !IsShortName(code == Open ? fields[1] : fields[0])) {
        Broken("a name that is no 8.3 name: " + Hex(code == Open ? fields[1] : fields[0]));
    }
    if (code == Rename && !IsShortName(fields[1])) {
        Broken("a RENAME to a name that is no 8.3 name: " + Hex(fields[1]));
    }
    if ((named || code == Dir) && transfer_ != Transfer::Upload && trusted &&
        depth_ != path_.dirs.size()) {
        Broken("a file command outside the target's directory (" + std::to_string(depth_) +
               " levels down)");
    }
    const std::string put = path_.packed;
    switch (code) {
    case Open: {
        const std::string name = Text(fields[1]);
        if (name != (transfer_ == Transfer::Put ? temporary_ : put)) {
            Broken("OPEN of another name: " + name);
        }
        const std::uint8_t mode = fields[2].at(0);
        if ((transfer_ == Transfer::Get && mode != 1) ||
            (transfer_ == Transfer::Upload && mode != 2) || (mode != 1 && mode != 2)) {
            Broken("OPEN with the wrong mode");
        }
        if (transfer_ == Transfer::Put && mode == 2) {
            if (putStamp_ && fields[3] != *putStamp_) {
                Broken("OPEN for writing with another stamp than put's");
            }
            putStamp_ = fields[3];
        }
        consoleOpen_ = true;
        consoleMode_ = mode;
        stamp_ = fields[3];
        readFrom_ = 0;
        reads_ = 0;
        break;
    }
    case Close:
        if (fields[1] != stamp_) {
            Broken("CLOSE with another stamp than its OPEN");
        }
        consoleOpen_ = false;
        closeSent_ = true;
        break;
    case Read: {
        const std::uint32_t amount = Le(fields[1]) * Le(fields[2]);
        if (!consoleOpen_ || consoleMode_ != 1 || amount == 0 || amount > 512) {
            Broken("a READ without a file open for reading or of " + std::to_string(amount) +
                   " bytes");
        }
        ++reads_;
        std::uint64_t size = listed_;
        if (transfer_ == Transfer::Put) {
            const CardEntry* file = open_ ? find(openName_) : nullptr;
            size = file != nullptr ? file->data.size() : 0;
        }
        if (sizeKnown && trusted && size >= readFrom_ && reads_ > (size - readFrom_) / 512 + 1) {
            Broken("a READ past the listed size " + std::to_string(size));
        }
        break;
    }
    case Write: {
        const std::uint32_t amount = Le(fields[1]) * Le(fields[2]);
        if (!consoleOpen_ || consoleMode_ != 2 || amount == 0 || amount > 512 ||
            amount != fields[3].size()) {
            Broken("a WRITE without a file open for writing, or its counts not its data's");
        }
        break;
    }
    case Seek:
        if (!consoleOpen_ || consoleMode_ != 1) {
            Broken("a SEEK without a file open for reading");
        }
        readFrom_ = Le(fields[1]);
        reads_ = 0;
        break;
    case Rename: {
        const std::string from = Text(fields[0]);
        const std::string to = Text(fields[1]);
        if (!((from == temporary_ && to == ready_) || (from == ready_ && to == put))) {
            Broken("a RENAME put has no use for: " + from + " to " + to);
        }
        if (putStamp_ && fields[2] != *putStamp_) {
            Broken("a RENAME with another stamp than put's");
        }
        putStamp_ = fields[2];
        break;
    }
    case Remove: {
        const std::string name = Text(fields[0]);
        if (name != temporary_ && name != ready_ && name != put) {
            Broken("a REMOVE of a name put has no use for: " + name);
        }
        break;
    }
    case ChangeDir:
        if (fields[0] == Up) {
            if (depth_ == 0 && trusted) {
                Broken("CHANGE DIR .. above the directory the transfer started in");
            }
        } else if (trusted &&
                   (depth_ >= path_.dirs.size() || Text(fields[0]) != Packed(path_.dirs[depth_]))) {
            Broken("CHANGE DIR into another directory than the target's: " + Text(fields[0]));
        }
        break;
    }
}

Bytes Device::listing(unsigned decoys) const {
    Bytes out;
    const auto entry = [&](std::string_view name, std::uint8_t attributes, std::uint32_t size) {
        Bytes e(32, 0);
        std::copy(name.begin(), name.end(), e.begin());
        e[11] = attributes;
        // 4 May 2026, 10:20:30: the last-write time and date words.
        e[22] = 0x8F;
        e[23] = 0x52;
        e[24] = 0xA4;
        e[25] = 0x5C;
        for (int i = 0; i < 4; ++i) {
            e[static_cast<std::size_t>(28 + i)] = static_cast<std::uint8_t>(size >> (8 * i));
        }
        out.insert(out.end(), e.begin(), e.end());
    };
    const std::string& name = path_.packed;
    const std::string tail = name.substr(1);
    if (decoys & 1) {
        entry("KORVE      ", 0x08, 0);
    }
    if (decoys & 2) {
        entry(name, 0x0F, 0x1234); // a long name's part with the same bytes
        entry(name, 0x28, 0x4321); // the label bit set
    }
    if (decoys & 4) {
        entry("\xE5" + tail, 0x20, 77);               // deleted
        entry(std::string(1, '\0') + tail, 0x20, 78); // free
        if (transfer_ == Transfer::Put) {
            entry("\xE5" + temporary_.substr(1), 0x20, 79);
            entry(ready_, 0x0F, 0x1234);
        }
    }
    if (transfer_ == Transfer::Put) {
        for (const auto& [packed, file] : card) {
            entry(packed, file.directory ? 0x10 : 0x20,
                  file.directory ? 0 : static_cast<std::uint32_t>(file.data.size()));
        }
        return out;
    }
    if (decoys & 8) {
        entry("OTHER   TXT", 0x20, 1000);
        entry("SUB        ", 0x10, 0);
    }
    entry(name, 0x20, static_cast<std::uint32_t>(listed_));
    return out;
}

// put's device: the commands on the card's directory.
Bytes Device::onCard(std::uint8_t code, const std::vector<Bytes>& fields, bool carried,
                     int sizeError, bool& good) {
    Bytes data;
    const auto isFile = [&](const std::string& name) {
        const CardEntry* file = find(name);
        return file != nullptr && !file->directory;
    };
    const auto inUse = [&](const std::string& name) { return open_ && openName_ == name; };
    switch (code) {
    case Open: {
        const std::string name = Text(fields[1]);
        const std::uint8_t mode = fields[2][0];
        good = !open_ && (mode == 2 ? isFile(name) || find(name) == nullptr : isFile(name));
        if (good && carried) {
            open_ = true;
            mode_ = mode;
            pos_ = 0;
            closeSent_ = false;
            openName_ = name;
            if (mode == 2) {
                card[name] = CardEntry{};
                pending_.clear();
            }
        }
        break;
    }
    case Read: {
        good = open_ && mode_ == 1;
        if (!good) {
            break;
        }
        const Bytes& file = card.at(openName_).data;
        const std::uint64_t left = file.size() - std::min<std::uint64_t>(pos_, file.size());
        const std::uint64_t wanted = Le(fields[1]) * Le(fields[2]);
        const auto size = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::min(wanted, left)) + sizeError, 0, 2048));
        for (std::uint64_t i = 0; i < size; ++i) {
            // Past the file's end, a block that runs over holds other bytes.
            data.push_back(pos_ + i < file.size() ? file[pos_ + i] : CardByte(pos_ + i));
        }
        if (carried) {
            pos_ += std::min(size, left);
        }
        break;
    }
    case Write: {
        good = open_ && mode_ == 2 && pos_ + fields[3].size() <= (1u << 20);
        if (good && carried) {
            Bytes block = fields[3];
            if (fault_ == Dropped) {
                block.resize(block.size() -
                             std::min<std::size_t>(block.size(), faultParameter_ + 1));
            } else if (fault_ == Corrupted) {
                block[faultParameter_ * 37 % block.size()] ^= 0x20;
            }
            if (pending_.size() < pos_ + block.size()) {
                pending_.resize(pos_ + block.size());
            }
            std::copy(block.begin(), block.end(),
                      pending_.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ += block.size();
        }
        break;
    }
    case Rename: {
        const std::string from = Text(fields[0]);
        const std::string to = Text(fields[1]);
        // An open file keeps its name; a name in use is not given twice.
        good = find(from) != nullptr && find(to) == nullptr && !inUse(from);
        if (good && carried) {
            card[to] = card[from];
            card.erase(from);
        }
        break;
    }
    case Remove: {
        const std::string name = Text(fields[0]);
        good = isFile(name) && !inUse(name);
        if (good && carried) {
            card.erase(name);
        }
        break;
    }
    }
    return data;
}

Bytes Device::right(std::uint8_t code, const std::vector<Bytes>& fields, bool carried,
                    int sizeError, unsigned decoys) {
    Bytes data;
    bool good = true;
    const bool put = transfer_ == Transfer::Put;
    switch (code) {
    case Open:
        if (put) {
            data = onCard(code, fields, carried, sizeError, good);
            break;
        }
        good = !open_; // a handle in use is refused
        if (good && carried) {
            open_ = true;
            mode_ = fields[2][0];
            pos_ = 0;
            closeSent_ = false;
            if (mode_ == 2) {
                written.clear();
            }
        }
        break;
    case Close:
        good = open_;
        if (good && carried) {
            open_ = false;
            // A file written is on the card, size and all, once it is closed.
            if (put && mode_ == 2) {
                card.at(openName_).data = pending_;
            }
        }
        break;
    case ChangeDir:
        if (carried) {
            if (fields[0] != Up) {
                ++depth_;
            } else if (depth_ > 0) {
                --depth_;
            }
        }
        break;
    case Dir:
        data = listing(decoys);
        break;
    case Rename:
    case Remove:
        data = onCard(code, fields, carried, sizeError, good);
        break;
    case Read: {
        if (put) {
            data = onCard(code, fields, carried, sizeError, good);
            break;
        }
        good = open_ && mode_ == 1;
        if (!good) {
            break;
        }
        const std::uint64_t left = listed_ - std::min(pos_, listed_);
        const std::uint64_t wanted = Le(fields[1]) * Le(fields[2]);
        const auto size = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::min(wanted, left)) + sizeError, 0, 2048));
        for (std::uint64_t i = 0; i < size; ++i) {
            data.push_back(CardByte(pos_ + i));
        }
        if (carried) {
            pos_ += std::min(size, left);
        }
        break;
    }
    case Write:
        if (put) {
            data = onCard(code, fields, carried, sizeError, good);
            break;
        }
        good = open_ && mode_ == 2 && pos_ + fields[3].size() <= (1u << 20);
        if (good && carried) {
            if (written.size() < pos_ + fields[3].size()) {
                written.resize(pos_ + fields[3].size());
            }
            std::copy(fields[3].begin(), fields[3].end(),
                      written.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ += fields[3].size();
        }
        break;
    case Seek:
        good = open_ && fields[2] == Bytes{0, 0};
        if (good && carried) {
            pos_ = Le(fields[1]);
        }
        break;
    case Tell:
        good = open_;
        if (good) {
            for (int i = 0; i < 4; ++i) {
                data.push_back(static_cast<std::uint8_t>(pos_ >> (8 * i)));
            }
        }
        break;
    }
    if (carried) {
        watch();
    }
    const Bytes reply = Reply(code, good);
    if (!good) {
        return reply;
    }
    data.insert(data.end(), reply.begin(), reply.end());
    return data;
}

std::size_t Device::answer(std::span<const std::uint8_t> frame) {
    const std::vector<Bytes> fields = FieldsOf(frame);
    const std::uint8_t code = frame[0];
    listed();
    check(code, fields);
    // An input that has ended leaves the device silent.
    const std::uint8_t op = allRight ? Right : in_.empty() ? Silent : in_.byte();
    const auto kind = static_cast<Kind>(op & 0x0F);
    const unsigned parameter = op >> 4;
    if (Tracing) {
        std::fprintf(stderr, "frame %s-> answer %u (parameter %u)%s\n", Hex(frame).c_str(),
                     static_cast<unsigned>(kind), parameter, in_.empty() ? ", input ended" : "");
    }
    const auto pause = milliseconds(Pauses[parameter]);
    if (code == Open && transfer_ == Transfer::Upload) {
        openRefused_ = kind == Refused || kind == Silent || kind == ShortWrite;
        uploadOpenAnswered_ = kind == Right || kind > Twice;
    }
    const bool forging = kind == Raw || kind == RunOn || kind == Noise;
    forged = forged || forging;
    if (code == Dir) {
        sizeKnown = sizeKnown && !forging;
        straysAtListing_ = scripted::Counted().strayReads;
    }
    if (kind == HangUp) {
        scripted::HangUp();
        dead = true;
        return 0;
    }
    if (kind == ShortWrite) {
        scripted::Pass(std::chrono::seconds(2));
        return frame.size() - 1;
    }
    if (kind == Refused) {
        scripted::Arrive(Reply(code, false), milliseconds(1), pace_);
        return frame.size();
    }
    if (kind == Raw) {
        scripted::Arrive(in_.bytes(in_.byte()), milliseconds(1), pace_);
        return frame.size();
    }
    if (kind == Silent) {
        if (parameter & 1) {
            right(code, fields, true, 0, 0);
        }
        return frame.size();
    }
    if (code == Write && transfer_ == Transfer::Put &&
        (kind == Dropped || (kind == Corrupted && verifying))) {
        fault_ = kind;
        faultParameter_ = parameter;
    }
    Bytes bytes = right(code, fields, true, kind == Resized ? SizeErrors[parameter] : 0,
                        kind == Right ? parameter : 0);
    fault_ = Right;
    const microseconds first = milliseconds(1);
    const auto after = [&](std::size_t count) { return first + pace_ * static_cast<long>(count); };
    switch (kind) {
    case RunOn: {
        const Bytes more = in_.bytes(parameter + 1);
        bytes.insert(bytes.end(), more.begin(), more.end());
        break;
    }
    case Noise: {
        Bytes noise = in_.bytes(parameter + 1);
        noise.insert(noise.end(), bytes.begin(), bytes.end());
        bytes = std::move(noise);
        break;
    }
    case Cut:
        bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), parameter + 1));
        break;
    case Late:
        scripted::Arrive(bytes, pause, pace_);
        return frame.size();
    case Split: {
        const std::size_t at = in_.byte() % (bytes.size() + 1);
        scripted::Arrive(std::span(bytes).first(at), first, pace_);
        scripted::Arrive(std::span(bytes).subspan(at), after(at) + pause, pace_);
        return frame.size();
    }
    case Garbled:
        bytes.back() ^= static_cast<std::uint8_t>(parameter + 1);
        break;
    case Twice:
        scripted::Arrive(std::span(bytes).last(3), after(bytes.size()) + pause, pace_);
        break;
    default:
        break;
    }
    scripted::Arrive(bytes, first, pace_);
    return frame.size();
}

// The wait hook `tolvane` runs with: a wait on a line that has gone ends.
void EndWaitOnDeadLine() {
    if (SerialLineDead()) {
        throw LineGone{};
    }
}

fs::path Scratch;

// The files in the scratch folder, by name.
std::vector<std::string> ScratchFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Scratch)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<Bytes> Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        Broken("cannot write " + file.string());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!scripted::ClockIsScripted()) {
        Broken("the steady clock is not the scripted link's (no --wrap of steady_clock::now)");
    }
    Scratch = MakeScratch("fuzz_transfer");
    if (Scratch.empty()) {
        Broken("cannot make a scratch folder");
    }
    return 0;
}

// put's choices: the options, and what the card holds as it begins.
struct PutChoices {
    bool verify;
    unsigned retries;
    bool target;          // the target is on the card
    bool targetDirectory; // as a directory
    bool staleTemporary;  // an earlier put's temporary file, cut short
    bool staleReady;      // an earlier put's checked file under the ready name
    bool again;           // after a failure, a second put with right answers
};

PutChoices ChoosePut(std::uint8_t byte) {
    return {(byte & 1) != 0,    (byte >> 1) & 3u,   (byte & 8) != 0,   (byte & 0x88) == 0x88,
            (byte & 0x10) != 0, (byte & 0x20) != 0, (byte & 0x40) != 0};
}

// The bytes of a card file as an earlier put or another program left it.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 3 + (i >> 7));
    }
    return bytes;
}

// The card put begins with: two files of others, the target with its old
// content (oldSize bytes) or as a directory, and what an earlier put left.
Card PutCard(const PutChoices& put, const PathCase& path, std::size_t oldSize) {
    Card card;
    card["README  TXT"] = {Pattern(40, 0x21), false};
    card["SUB        "] = {{}, true};
    if (put.target) {
        card[path.packed] =
            put.targetDirectory ? CardEntry{{}, true} : CardEntry{Pattern(oldSize, 0x90), false};
    }
    if (put.staleTemporary) {
        card[Packed(TemporaryName(path.name))] = {Pattern(100, 0x33), false};
    }
    if (put.staleReady) {
        card[Packed(ReadyName(path.name))] = {Pattern(300, 0x55), false};
    }
    return card;
}

bool Says(const std::string& message, const std::string& text) {
    return message.find(text) != std::string::npos;
}

// What put's failure says of the card's files is what the card holds: a
// file "left on the card" is there, one "removed" or "not on the card" is
// not, one "left as it was" holds what it held, the new content is whole
// where the message says; and a temporary or ready file this put leaves
// behind is named.
void CheckPutClaims(const Device& device, const PathCase& path, const std::string& message) {
    const std::string name = path.name;
    const std::string temporary = TemporaryName(name);
    const std::string ready = ReadyName(name);
    const CardEntry whole{device.source(), false};
    const auto broken = [&](const std::string& what) {
        Broken("put's failure says " + what + ": " + message);
    };
    // The moment between REMOVE and RENAME.
    const bool cut = Says(message, "new content is whole under " + ready);
    const CardEntry* target = device.find(path.packed);
    const bool inTarget = target != nullptr && *target == whole;
    for (const std::string& shown : {name, temporary, ready}) {
        const CardEntry* file = device.find(Packed(shown));
        if (Says(message, shown + " is left on the card") && file == nullptr) {
            broken(shown + " is left on the card, and it is not");
        }
        if (Says(message, shown + " is not on the card") && file != nullptr) {
            broken(shown + " is not on the card, and it is");
        }
        if (Says(message, shown + " is removed") && file != nullptr && !(cut && shown == name)) {
            broken(shown + " is removed, and it is not");
        }
        if (Says(message, shown + " is left as it was")) {
            const auto was = device.before().find(Packed(shown));
            if (shown == name ? !device.oldContent(file)
                              : (was == device.before().end()) != (file == nullptr) ||
                                    (file != nullptr && *file != was->second)) {
                broken(shown + " is left as it was, and it is not");
            }
        }
        const auto was = device.before().find(Packed(shown));
        const bool left = file != nullptr && (was == device.before().end() || *file != was->second);
        if (shown != name && left && !Says(message, shown)) {
            broken("nothing of " + shown + ", which is left on the card");
        }
    }
    if (cut) {
        const CardEntry* file = device.find(Packed(ready));
        const bool orTarget =
            Says(message, "if the RENAME was carried out all the same, under " + name);
        if (!((file != nullptr && *file == whole) || (orTarget && inTarget))) {
            broken("the new content is whole under " + ready + ", and it is not");
        }
        if (Says(message, name + " is removed;") && target != nullptr && !(orTarget && inTarget)) {
            broken(name + " is removed, and it is not");
        }
    }
    if (Says(message, "after " + name + " was replaced: it holds the new content") && !inTarget) {
        broken(name + " holds the new content, and it does not");
    }
}

// What put leaves on the card: on success the new file under the target's
// name and neither of its own names; on a failure the target as it was, or
// the new file whole (under the ready name alone when the failure names the
// moment between REMOVE and RENAME). Nothing else on the card changes.
void CheckPutCard(const Device& device, const PathCase& path, bool ok, bool gone,
                  const std::string& message) {
    if (!device.brokenPromise.empty()) {
        Broken("put broke a promise on the card: " + device.brokenPromise);
    }
    const CardEntry whole{device.source(), false};
    const CardEntry* target = device.find(path.packed);
    const CardEntry* ready = device.find(device.ready());
    for (const auto& [packed, file] : device.card) {
        const auto was = device.before().find(packed);
        if (packed != path.packed && packed != device.temporary() && packed != device.ready() &&
            (was == device.before().end() || was->second != file)) {
            Broken("put changed another file: " + packed);
        }
    }
    if (ok) {
        if (target == nullptr || *target != whole) {
            Broken("put succeeded, and the target does not hold the local file's bytes");
        }
        if (ready != nullptr || device.find(device.temporary()) != nullptr) {
            Broken("put succeeded and left its temporary or ready file on the card");
        }
        return;
    }
    const bool cut = gone || Says(message, "new content is whole under " + ReadyName(path.name));
    if (target == nullptr && !device.oldContent(target) &&
        !(cut && ready != nullptr && *ready == whole)) {
        Broken("a failed put left the target missing: " + message);
    }
    if (target != nullptr && !device.oldContent(target) && *target != whole) {
        Broken("a failed put left other content under the target: " + message);
    }
    if (!gone) {
        CheckPutClaims(device, path, message);
    }
}

// The input: a byte of choices (the transfer, the card path, whether the
// local file of a download exists, the wait hook, the line's pace), the
// stop check that asks to stop (0 for none), three bytes of size (get: the
// listed size; put and upload: two of the local file's size, and the
// upload's handle or a third of the size of put's old target), for put a
// byte of PutChoices, then one answer per frame the transfer sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t choices = in.byte();
    const std::uint8_t stopAt = in.byte();
    const std::uint32_t sizes = in.number(3);
    const Transfer transfer = (choices & 3) == 1   ? Transfer::Put
                              : (choices & 3) == 2 ? Transfer::Upload
                                                   : Transfer::Get;
    const PutChoices put = ChoosePut(transfer == Transfer::Put ? in.byte() : 0);
    const PathCase& path = Paths[(choices >> 2) & 3];
    const bool existed = (choices & 0x10) != 0;
    const bool hook = (choices & 0x20) != 0;
    // Between bytes: none, 115200 and 9600 baud, and a pace that brings a
    // byte between two looks at the queue (each look takes 20 us).
    const std::array<microseconds, 4> paces = {microseconds(0), microseconds(87),
                                               microseconds(1042), microseconds(50)};
    const microseconds pace = paces[choices >> 6];
    const std::uint64_t listed = sizes;
    const std::uint64_t localSize = sizes & 0xFFFF;
    const std::uint8_t handle = transfer == Transfer::Upload ? (sizes >> 16) & 3 : TransferHandle;

    Device device(in, transfer, path, listed, handle, pace);
    if (transfer == Transfer::Put) {
        device.card = PutCard(put, path, ((sizes >> 16) & 0xFF) * 3);
        device.verifying = put.verify;
    }
    scripted::Reset([&device](std::span<const std::uint8_t> frame) { return device.answer(frame); },
                    false);
    // Nothing of the last input: its unsettled line, its wait hook's timing.
    SettleUnsettledLine();
    scripted::Pass(std::chrono::seconds(1));
    SetWaitHook(hook ? &EndWaitOnDeadLine : nullptr);
    if (SerialOpen("scripted", Settings9600) != 1) {
        Broken("the scripted link did not open");
    }
    for (const std::string& name : ScratchFiles()) {
        fs::remove(Scratch / name);
    }
    const fs::path local = Scratch / (transfer == Transfer::Get ? "out.bin" : "in.bin");
    const Bytes before = {'o', 'l', 'd', '\n'};
    Bytes source;
    if (transfer == Transfer::Get) {
        if (existed) {
            WriteFile(local, before);
        }
    } else {
        source.resize(localSize);
        for (std::uint64_t i = 0; i < localSize; ++i) {
            source[i] = LocalByte(i);
        }
        WriteFile(local, source);
    }
    device.beginPut(source);

    int stopChecks = 0;
    bool stopAsked = false;
    const StopCheck stop = [&]() -> int {
        if (stopAt != 0 && ++stopChecks >= stopAt) {
            stopAsked = true;
            return SIGINT;
        }
        return 0;
    };
    const std::uint64_t whole = transfer == Transfer::Get ? listed : localSize;
    bool told = false;
    const TransferProgress progress = [&](TransferStep step, std::uint64_t done,
                                          std::uint64_t total) {
        if (!told && step != TransferStep::Opened) {
            Broken("progress told before the card file was opened");
        }
        told = true;
        if ((transfer != Transfer::Get || device.sizeKnown) && total != whole) {
            Broken("progress told another whole size than " + std::to_string(whole));
        }
        if (done > total && (transfer != Transfer::Get || device.sizeKnown)) {
            Broken("progress told more done than the whole");
        }
    };

    const CardPath card{path.dirs, path.name};
    Failure failure;
    bool gone = false;
    std::uint64_t moved = 0;
    const OpenLocalInput openLocal = [&](LocalInput& again) { return again.open(local.string()); };
    const DateTimeStamp stamp{1, 2, 3, 4, 5, 2026};
    TransferOptions putOptions;
    putOptions.verify = put.verify;
    putOptions.retries = put.retries;
    TransferReport report;
    try {
        if (transfer == Transfer::Get) {
            LocalOutput output;
            if (output.open(local.string(), false)) {
                Broken("cannot open the local file of the download");
            }
            TransferReport report;
            failure = DownloadFile(card, output, TransferOptions{}, progress, stop, report);
            moved = report.bytes;
        } else {
            LocalInput input;
            if (input.open(local.string())) {
                Broken("cannot open the local file of the upload");
            }
            if (transfer == Transfer::Put) {
                failure = PutFile(card, openLocal, stamp, putOptions, progress, stop, report);
                moved = report.bytes;
            } else {
                failure = UploadFile(handle, path.name, DateTimeStamp{1, 2, 3, 4, 5, 2026}, input,
                                     progress, stop);
                moved = failure ? 0 : localSize;
            }
        }
    } catch (const LineGone&) {
        gone = true;
        if (!hook || !device.dead) {
            Broken("LineGone without a dead line");
        }
    }
    const bool ok = !failure && !gone;
    if (ok && stopAsked) {
        Broken("a success after a stop was asked for");
    }
    device.ended();
    const bool trusted = device.trusted();
    if (trusted && !device.dead && device.leftOpen()) {
        Broken("the card file was left open without a CLOSE");
    }
    const std::vector<std::string> files = ScratchFiles();
    if (transfer == Transfer::Get) {
        const std::optional<Bytes> now = Contents(local);
        if (files.size() > 1 || (files.size() == 1 && files[0] != "out.bin")) {
            Broken("a temporary file was left beside the download's");
        }
        if (device.sizeKnown && moved > listed) {
            Broken("more bytes came than the listed " + std::to_string(listed));
        }
        if (!ok) {
            if (existed ? now != before : now.has_value()) {
                Broken("a failed download changed the local file: " + failure.message);
            }
        } else {
            if (!now || now->size() != moved) {
                Broken("the download's local file does not hold the bytes it counted");
            }
            if (device.sizeKnown && moved != listed) {
                Broken("a download succeeded with " + std::to_string(moved) + " of the listed " +
                       std::to_string(listed) + " bytes");
            }
            if (device.sizeKnown && trusted) {
                for (std::uint64_t i = 0; i < now->size(); ++i) {
                    if ((*now)[i] != CardByte(i)) {
                        Broken("the download's byte " + std::to_string(i) +
                               " is not the card file's");
                    }
                }
            }
        }
    } else {
        if (moved > localSize) {
            Broken("put counted more bytes sent than the local file has");
        }
        if (ok && moved != localSize) {
            Broken("put succeeded with " + std::to_string(moved) + " of " +
                   std::to_string(localSize) + " bytes");
        }
        if (transfer == Transfer::Upload && ok && trusted && device.written != source) {
            Broken("an upload succeeded, and the card file holds " +
                   std::to_string(device.written.size()) + " bytes, not the local file's " +
                   std::to_string(source.size()));
        }
    }
    if (transfer == Transfer::Put) {
        if (report.retries.size() > put.retries) {
            Broken("put tried again more often than it was allowed");
        }
        if (ok && put.verify && !report.verified) {
            Broken("put with --verify succeeded without its read-back");
        }
        if (trusted) {
            CheckPutCard(device, path, ok, gone, failure.message);
        }
        // After a failure, the next put with right answers finishes or
        // replaces the file, whatever the first one left (with the device
        // in the directory it started in and the handle closed: a failure
        // that leaves it open says so).
        const CardEntry* target = device.find(path.packed);
        if (put.again && !ok && trusted && !device.dead && device.depth() == 0 &&
            !device.handleOpen() && !(target != nullptr && target->directory)) {
            scripted::Pass(std::chrono::seconds(10));
            SerialPurgeInput();
            device.allRight = true;
            device.beginPut(source);
            TransferReport second;
            const Failure again = PutFile(card, openLocal, stamp, putOptions, {}, {}, second);
            if (device.trusted()) {
                if (again) {
                    Broken("a second put with right answers failed: " + again.message);
                }
                CheckPutCard(device, path, true, false, "");
            }
        }
    }
    SerialClose();
    SetWaitHook(nullptr);
    return 0;
}
