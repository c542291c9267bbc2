/*
 * Answers parsed command frames for a simulated device with a card, a two-line display, a USB side
 * and a 16-bit I/O port. handle() looks the command byte up in one table, checks the card
 * conditions listed there, and runs a handler that fills an Answer with reply data and log text.
 * File and directory handlers share the handle table files_, the directory stack cwd_ and the
 * mounted_ flag, and reach the medium only through the Card interface. A card command therefore
 * works only after a mount, except format, which needs just an inserted card. Card failures arrive
 * as CardFault and become a failed reply.
 */
#include "Device.h"
#include "FatImage.h"

#include <algorithm>
#include <cstdio>

namespace tolvane::sim {
namespace {

// These are bits, joined with | in the handler table and tested one by one in handle(), so each
// new condition needs the next free power of two.
constexpr unsigned kNeedsCard = 1;     // a card must be inserted
constexpr unsigned kNeedsMount = 2;    // the card must be mounted
constexpr unsigned kNeedsWritable = 4; // the card must not be write-protected

// Bytes outside printable ASCII become '?', so a name with control bytes cannot break up the log
// line.
std::string Quoted(const Name83& name) {
    std::string s = "\"";
    for (std::uint8_t c : name) {
        s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return s + "\"";
}

std::string Hex16(std::uint16_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

// Field i must hold at least a whole Name83, because the copy takes n.size() bytes without
// checking the field's length.
Name83 NameField(const ParsedRequest& r, std::size_t i) {
    Name83 n;
    std::copy_n(r.bytes(i).begin(), n.size(), n.begin());
    return n;
}

// True when the name is exactly `dots` dots followed by spaces to its full length. With dots = 1,
// ".." fails at the second character, where a space is expected.
bool IsDotName(const Name83& n, std::size_t dots) {
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] != (i < dots ? '.' : ' ')) {
            return false;
        }
    }
    return true;
}

// A line stores 40 characters but the display shows only the first kDisplayColumns; the rest stay
// in memory unseen.
std::string VisibleText(const std::array<std::uint8_t, 40>& line) {
    return std::string(line.begin(), line.begin() + kDisplayColumns);
}

} // namespace

// One row per command: its code, the conditions handle() checks first, and the handler. OpenFile
// asks only for a mount because just one of its modes writes, so onOpen checks write protection
// itself. Mount has no conditions here and tests for the card in its handler. Unmount needs a
// mounted card, so a second one in a row fails. The table is built once, on first use.
const std::vector<Device::HandlerInfo>& Device::Handlers() {
    static const std::vector<HandlerInfo> table = {
        {Code::Format, kNeedsCard | kNeedsWritable, &Device::onFormat},
        {Code::OpenFile, kNeedsMount, &Device::onOpen},
        {Code::CloseFile, kNeedsMount, &Device::onClose},
        {Code::CreateDir, kNeedsMount | kNeedsWritable, &Device::onCreateDir},
        {Code::ChangeDir, kNeedsMount, &Device::onChangeDir},
        {Code::ReadFile, kNeedsMount, &Device::onRead},
        {Code::WriteFile, kNeedsMount | kNeedsWritable, &Device::onWrite},
        {Code::Seek, kNeedsMount, &Device::onSeek},
        {Code::Rename, kNeedsMount | kNeedsWritable, &Device::onRename},
        {Code::Remove, kNeedsMount | kNeedsWritable, &Device::onRemove},
        {Code::ReadDir, kNeedsMount, &Device::onDir},
        {Code::Tell, kNeedsMount, &Device::onTell},
        {Code::WriteEnable, 0, &Device::onUsb},
        {Code::WriteDisable, 0, &Device::onUsb},
        {Code::UsbConnect, 0, &Device::onUsb},
        {Code::UsbDisconnect, 0, &Device::onUsb},
        {Code::CardAvailable, 0, &Device::onUsb},
        {Code::CardNotAvailable, 0, &Device::onUsb},
        {Code::Mount, 0, &Device::onMount},
        {Code::Unmount, kNeedsMount, &Device::onUnmount},
        {Code::CardStatus, 0, &Device::onCardStatus},
        {Code::DisplayInit, 0, &Device::onDisplayInit},
        {Code::DisplayClear, 0, &Device::onDisplayClear},
        {Code::DisplayWrite, 0, &Device::onDisplayWrite},
        {Code::DisplayPower, 0, &Device::onDisplayPower},
        {Code::SetBaudRate, 0, &Device::onSetBaud},
        {Code::Ping, 0, &Device::onPing},
        {Code::PortDirection, 0, &Device::onPortDirection},
        {Code::PortPullup, 0, &Device::onPortPullup},
        {Code::PortRead, 0, &Device::onPortRead},
        {Code::PortWrite, 0, &Device::onPortWrite},
        {Code::FirmwareVersion, 0, &Device::onFirmware},
    };
    return table;
}

// With an image path the card is a FatImage and memory_ stays null, which volume() relies on.
// Otherwise an in-memory card is built and filled, either freshly formatted or with the demo
// contents.
Device::Device(const Options& options) : options_(options) {
    if (!options_.image.empty()) {
        card_ =
            std::make_unique<FatImage>(options_.image, options_.powerCutAfter, options_.onPowerCut);
        // Protection holds if either the options or the medium asks for it, so a read-only image
        // cannot be made writable by the options.
        options_.writeProtected = options_.writeProtected || card_->readOnly();
    } else {
        auto memory = std::make_unique<MemoryCard>(Volume{}, options_.cardBytes);
        // The plain pointer is taken before the move empties `memory`. card_ owns the object;
        // memory_ only gives access to its Volume.
        memory_ = memory.get();
        card_ = std::move(memory);
        Volume& volume = memory_->volume();
        if (options_.emptyCard) {
            volume.format(ToName83("KORVE"), ToFat(StampNowLocal()));
        } else {
            // This assigns into the card's own volume through the reference and replaces it whole,
            // so the larger directory limit below has to be set afterwards.
            volume = Volume::Demo();
        }
        if (options_.bigDirFiles > 0) {
            // A listing as long as a DIR answer can be: "." and ".." and the files.
            const std::size_t files = std::min(options_.bigDirFiles, kMaxBigDirFiles);
            // The two extra entries are "." and "..": 100 files need a limit of 102. Without
            // raising it first, the adds below could stop at the volume's usual limit.
            volume.setMaxDirEntries(files + 2);
            const FatStamp when = ToFat(Stamp{0, 0, 12, 1, 6, 2006});
            // A null result, when the directory cannot be added, leaves the card without BIG
            // instead of ending the start-up.
            if (Node* big = volume.add(volume.root(), ToName83("BIG"), true, when)) {
                for (std::size_t i = 0; i < files; ++i) {
                    char name[32]; // room for any size_t, though i stays below 2045
                    // Seven digits after the F fill the eight-character base name, so file 12
                    // becomes F0000012.DAT and each name is distinct.
                    std::snprintf(name, sizeof name, "F%07zu.DAT", i);
                    volume.add(*big, ToName83(name), false, when);
                }
            }
        }
    }
    for (auto& line : ddram_) {
        line.fill(' ');
    }
}

// The last flush may throw CardFault, and an exception leaving a destructor would end the program,
// so it is caught here.
Device::~Device() {
    try {
        card_->flush();
    } catch (const CardFault&) {
        // Nothing more can reach the medium.
    }
}

// An image card has no Volume to show, so callers get a shared empty one. It is static so that the
// returned reference stays valid.
const Volume& Device::volume() const {
    static const Volume kNone;
    return memory_ != nullptr ? memory_->volume() : kNone;
}

// The stack holds the path below the root, so an empty stack means the root itself, asked of the
// card each time rather than stored.
EntryRef Device::cwd() {
    return cwd_.empty() ? card_->root() : cwd_.back().first;
}

// Turns one request into reply bytes and a log line. The conditions are tested from the most basic
// up: with no card inserted the answer is "no card", even if the card would also be unmounted or
// protected. A handler reports refusal by returning false with the reason in a.result; its
// arguments stay in the log either way.
Response Device::handle(const ParsedRequest& request) {
    const std::string name(CommandName(request.code));
    const auto it = std::find_if(Handlers().begin(), Handlers().end(), [&](const HandlerInfo& h) {
        return CodeByte(h.code) == request.code;
    });
    // A code with no row never reaches a handler and gets the same failure reply as a bad frame.
    if (it == Handlers().end()) {
        return reject(request.code, "unknown command");
    }

    Answer a;
    bool ok = false;
    if ((it->needs & (kNeedsCard | kNeedsMount)) != 0 && !options_.cardInserted) {
        a.result = "no card";
    } else if ((it->needs & kNeedsMount) != 0 && !mounted_) {
        a.result = "card not mounted";
    } else if ((it->needs & kNeedsWritable) != 0 && options_.writeProtected) {
        a.result = "card write-protected";
    } else {
        try {
            // The handler may already have changed device state when a CardFault comes, and
            // nothing is rolled back here. Handlers must therefore order their steps so that the
            // state left behind is usable.
            ok = (this->*(it->handler))(request, a);
        } catch (const CardFault& fault) {
            ok = false;
            a.result = fault.what();
        }
    }

    Response response;
    // Data and a new baud rate go out only on success; whatever a failing handler had collected is
    // dropped, so the failure reply stands alone.
    if (ok) {
        response.bytes = std::move(a.data);
        response.nextBaud = a.nextBaud;
    }
    const auto reply = EncodeReply(request.code, ok);
    // The reply code follows the data, so a receiver gets the payload first and the verdict last.
    response.bytes.insert(response.bytes.end(), reply.begin(), reply.end());
    response.log = name;
    if (!a.args.empty()) {
        response.log += " " + a.args;
    }
    response.log += ok ? " -> ok" : " -> FAILED";
    if (!a.result.empty()) {
        // The log reads "NAME args -> ok, result" on success and "NAME args -> FAILED (reason)" on
        // failure.
        response.log += ok ? ", " + a.result : " (" + a.result + ")";
    }
    return response;
}

// Builds a failure answer without touching device state, using only the lead byte, so it also
// serves where no command could be recognised.
Response Device::reject(std::uint8_t lead, std::string_view why) const {
    Response response;
    response.bytes = EncodeReply(lead, false);
    char text[32];
    std::snprintf(text, sizeof text, "frame 0x%02X", lead);
    response.log = std::string(text) + " -> FAILED (" + std::string(why) + ")";
    return response;
}

// Built from the names kept beside the references in cwd_, so it needs no card access. Two levels
// A and B give "/A/B"; an empty stack gives "/".
std::string Device::currentDirectory() const {
    std::string path;
    for (const auto& [dir, name] : cwd_) {
        path += "/" + NameText(name);
    }
    return path.empty() ? "/" : path;
}

std::array<std::string, 2> Device::displayLines() const {
    return {VisibleText(ddram_[0]), VisibleText(ddram_[1])};
}

// Works out each pin's level. A direction bit of 1 is an output and reads back output_; an input
// with its pull-up set reads 1; any other input follows externalInputs. With direction 0x00FF,
// output 0x0055, pull-ups 0x0F00 and external 0xA000 the parts are 0x0055, 0x0F00 and 0xA000,
// together 0xAF55.
std::uint16_t Device::portInputs() const {
    const unsigned in = ~static_cast<unsigned>(direction_);
    return static_cast<std::uint16_t>(
        (output_ & direction_) | (in & pullup_) |
        (in & ~static_cast<unsigned>(pullup_) & options_.externalInputs));
}

// Returns the slot for an open handle, or null with the reason already in a.result, so callers
// just return false. The range test must come first, as it guards the array index.
Device::OpenFile* Device::openHandle(std::uint8_t handle, Answer& a) {
    if (handle >= kHandles) {
        a.result = "no such handle";
        return nullptr;
    }
    if (files_[handle].node == kNoEntry) {
        a.result = "handle not open";
        return nullptr;
    }
    return &files_[handle];
}

// Pass a real entry only: free slots hold kNoEntry, so asking about kNoEntry would match them.
bool Device::isOpen(EntryRef node) const {
    return std::any_of(files_.begin(), files_.end(),
                       [node](const OpenFile& f) { return f.node == node; });
}

// Frees every slot without stamping or flushing, unlike onClose. It is for the cases where the
// card's references are about to lose their meaning.
void Device::closeAll() {
    files_.fill(OpenFile{});
}

std::string Device::displayText() const {
    const auto lines = displayLines();
    return std::string("display \"") + lines[0] + "\" / \"" + lines[1] + "\"" +
           (displayOn_ ? "" : " (off)");
}

// --- card -----------------------------------------------------------------

bool Device::onMount(const ParsedRequest&, Answer& a) {
    // Tested here because the table lists no conditions for this command.
    if (!options_.cardInserted) {
        a.result = "no card";
        return false;
    }
    // Mounting a mounted card succeeds and changes nothing, so open handles and the current
    // directory survive it. Otherwise mounted_ is set only after mount() returns, so a CardFault
    // leaves the device unmounted.
    if (!mounted_) {
        card_->mount();
        mounted_ = true;
        cwd_.clear();
    }
    return true;
}

bool Device::onUnmount(const ParsedRequest&, Answer&) {
    // Handles and directory are dropped before the flush. If the flush throws, the command is
    // answered as failed but the device is already unmounted and holds no references.
    mounted_ = false;
    closeAll();
    cwd_.clear();
    card_->flush();
    return true;
}

// Bit 0 means inserted, bit 1 write-protected, bit 2 mounted: an inserted, mounted, writable card
// gives 1 + 4 = 5. Without a card the byte is 0, whatever the other flags say. The command itself
// succeeds in both cases.
bool Device::onCardStatus(const ParsedRequest&, Answer& a) {
    std::uint8_t status = 0;
    if (options_.cardInserted) {
        status |= 1;
        status |= options_.writeProtected ? 2 : 0;
        status |= mounted_ ? 4 : 0;
    }
    a.data.push_back(status);
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%02X", status);
    a.result = text;
    return true;
}

bool Device::onFormat(const ParsedRequest& r, Answer& a) {
    const Name83 label = NameField(r, 0);
    a.args = "label " + Quoted(label);
    // Formatting ends the references held in files_ and cwd_, so both are cleared first. mounted_
    // is left alone: a mounted card stays mounted and starts again at the root.
    closeAll();
    cwd_.clear();
    card_->format(label, ToFat(StampNowLocal()));
    return true;
}

// --- files ----------------------------------------------------------------

bool Device::onOpen(const ParsedRequest& r, Answer& a) {
    const std::uint8_t handle = r.u8(0);
    const Name83 name = NameField(r, 1);
    const std::uint8_t mode = r.u8(2);
    const Stamp stamp = StampFromField(r.bytes(3));
    a.args = "handle " + std::to_string(handle) + " " + Quoted(name) + " mode " +
             std::to_string(mode) + " " + StampText(stamp);
    if (handle >= kHandles) {
        a.result = "no such handle";
        return false;
    }
    if (files_[handle].node != kNoEntry) {
        a.result = "handle in use";
        return false;
    }
    EntryRef node = card_->find(cwd(), name);
    if (node != kNoEntry && card_->isDirectory(node)) {
        a.result = "is a directory";
        return false;
    }
    // Several readers may share a file, but a reader is refused while a writable handle is on it.
    // Free slots cannot match, since `n` is an existing entry.
    const auto openForWriting = [&](EntryRef n) {
        return std::any_of(files_.begin(), files_.end(),
                           [n](const OpenFile& f) { return f.node == n && f.writable; });
    };
    if (mode == 1) {
        if (node == kNoEntry) {
            a.result = "no such file";
            return false;
        }
        if (openForWriting(node)) {
            a.result = "file open for writing";
            return false;
        }
        card_->stampAccessed(node, ToFat(stamp).date);
        files_[handle] = OpenFile{node, 0, false};
        a.result = std::to_string(card_->size(node)) + " bytes";
        return true;
    }
    if (mode == 2) {
        // The table cannot demand this for OpenFile, because reading from a protected card is
        // allowed.
        if (options_.writeProtected) {
            a.result = "card write-protected";
            return false;
        }
        if (node != kNoEntry) {
            // Any open handle, reading or writing, blocks this: truncating would take the contents
            // away under it.
            if (isOpen(node)) {
                a.result = "file is open";
                return false;
            }
            card_->truncate(node, ToFat(stamp));
            a.result = "truncated";
        } else {
            // Only a name about to be created is checked, so a file already on the card opens
            // whatever its name looks like.
            if (!ValidNewName(name)) {
                a.result = "invalid name";
                return false;
            }
            node = card_->add(cwd(), name, false, ToFat(stamp));
            if (node == kNoEntry) {
                a.result = "directory full";
                return false;
            }
            a.result = "created";
        }
        files_[handle] = OpenFile{node, 0, true};
        return true;
    }
    a.result = "unknown mode";
    return false;
}

bool Device::onClose(const ParsedRequest& r, Answer& a) {
    const Stamp stamp = StampFromField(r.bytes(1));
    a.args = "handle " + std::to_string(r.u8(0)) + " " + StampText(stamp);
    OpenFile* f = openHandle(r.u8(0), a);
    if (f == nullptr) {
        return false;
    }
    // The slot is copied and freed before the card is touched, so a CardFault while stamping or
    // flushing still leaves the handle closed.
    const OpenFile closing = *f;
    *f = OpenFile{};
    if (closing.writable) {
        // The stamp goes in before the flush so that it reaches the medium together with the
        // file's data. A handle open for reading only updates the access date and does not flush.
        card_->stampWritten(closing.node, ToFat(stamp));
        card_->flush();
        a.result = "last write stamped";
    } else {
        card_->stampAccessed(closing.node, ToFat(stamp).date);
    }
    return true;
}

bool Device::onRead(const ParsedRequest& r, Answer& a) {
    // Widening the first factor keeps the product out of signed int, where it could overflow. The
    // largest case, 65535 * 65535 = 4294836225, still fits in 32 bits.
    const std::uint32_t wanted = std::uint32_t{r.u16(1)} * r.u16(2);
    a.args = "handle " + std::to_string(r.u8(0)) + " size " + std::to_string(r.u16(1)) + " count " +
             std::to_string(r.u16(2));
    OpenFile* f = openHandle(r.u8(0), a);
    if (f == nullptr) {
        return false;
    }
    // A read near the end succeeds with fewer bytes, and the position moves by what came. With 10
    // bytes in the file and the position at 8, size 4 and count 2 ask for 8 bytes, return 2 and
    // leave the position at 10. Handles open for writing may read too.
    a.data = card_->read(f->node, f->position, wanted);
    const std::size_t n = a.data.size();
    f->position += static_cast<std::uint32_t>(n);
    a.result = std::to_string(n) + " bytes, position " + std::to_string(f->position);
    return true;
}

bool Device::onWrite(const ParsedRequest& r, Answer& a) {
    const auto bytes = r.bytes(3);
    a.args = "handle " + std::to_string(r.u8(0)) + " " + std::to_string(bytes.size()) + " bytes";
    OpenFile* f = openHandle(r.u8(0), a);
    if (f == nullptr) {
        return false;
    }
    if (!f->writable) {
        a.result = "handle open for reading";
        return false;
    }
    // An empty write succeeds without calling the card, so it does not extend the file even when
    // the position lies past its end.
    if (bytes.empty()) {
        a.result = "position " + std::to_string(f->position);
        return true;
    }
    // The position moves only after the card has taken all the bytes; on "card full" nothing was
    // written and the position stays, so the same write can be repeated.
    if (!card_->write(f->node, f->position, bytes)) {
        a.result = "card full";
        return false;
    }
    f->position = static_cast<std::uint32_t>(f->position + bytes.size());
    a.result = "position " + std::to_string(f->position);
    return true;
}

bool Device::onSeek(const ParsedRequest& r, Answer& a) {
    // The field is read as signed so that seeks can go backwards: 0xFFFFFFFC is -4, and with mode
    // 2 on a 100-byte file it leads to position 96.
    const auto offset = static_cast<std::int32_t>(r.u32(1));
    const std::uint16_t mode = r.u16(2);
    a.args = "handle " + std::to_string(r.u8(0)) + " to " + std::to_string(offset) + " mode " +
             std::to_string(mode);
    OpenFile* f = openHandle(r.u8(0), a);
    if (f == nullptr) {
        return false;
    }
    std::int64_t base = 0;
    if (mode == 1) {
        base = f->position;
    } else if (mode == 2) {
        base = static_cast<std::int64_t>(card_->size(f->node));
    } else if (mode != 0) {
        a.result = "unknown mode";
        return false;
    }
    // The sum is made in 64 bits so that a result below 0 or above 0xFFFFFFFF is seen and refused
    // instead of wrapping. A target past the end of the file is accepted; a later write there
    // leaves a gap that reads as zeros.
    const std::int64_t target = base + offset;
    if (target < 0 || target > 0xFFFFFFFF) {
        a.result = "position out of range";
        return false;
    }
    f->position = static_cast<std::uint32_t>(target);
    a.result = "position " + std::to_string(f->position);
    return true;
}

bool Device::onTell(const ParsedRequest& r, Answer& a) {
    a.args = "handle " + std::to_string(r.u8(0));
    OpenFile* f = openHandle(r.u8(0), a);
    if (f == nullptr) {
        return false;
    }
    // Sent low byte first: position 0x00000102 goes out as 02 01 00 00.
    for (int i = 0; i < 4; ++i) {
        a.data.push_back(static_cast<std::uint8_t>(f->position >> (8 * i)));
    }
    a.result = "position " + std::to_string(f->position);
    return true;
}

// --- directories ----------------------------------------------------------

bool Device::onDir(const ParsedRequest&, Answer& a) {
    a.data = card_->listing(cwd());
    a.args = currentDirectory();
    a.result = std::to_string(a.data.size() / kEntrySize) + " entries";
    return true;
}

// Moves one level at a time; the name is a single entry, not a path. "." and ".." are settled on
// the stack before the card is searched, and ".." at the root is a failure, not a silent success.
bool Device::onChangeDir(const ParsedRequest& r, Answer& a) {
    const Name83 name = NameField(r, 0);
    a.args = Quoted(name);
    if (IsDotName(name, 1)) {
        a.result = currentDirectory();
        return true;
    }
    if (IsDotName(name, 2)) {
        if (cwd_.empty()) {
            a.result = "already at the root";
            return false;
        }
        cwd_.pop_back();
        a.result = currentDirectory();
        return true;
    }
    const EntryRef node = card_->find(cwd(), name);
    if (node == kNoEntry || !card_->isDirectory(node)) {
        a.result = "no such directory";
        return false;
    }
    // The card's own spelling of the name is stored, not the request's, because the search ignores
    // case and the path should show the real name.
    cwd_.emplace_back(node, card_->name(node));
    a.result = currentDirectory();
    return true;
}

bool Device::onCreateDir(const ParsedRequest& r, Answer& a) {
    const Name83 name = NameField(r, 0);
    const Stamp stamp = StampFromField(r.bytes(1));
    a.args = Quoted(name) + " " + StampText(stamp);
    if (!ValidNewName(name)) {
        a.result = "invalid name";
        return false;
    }
    // A file of the same name blocks the new directory as well, since the search does not tell the
    // two kinds apart.
    if (card_->find(cwd(), name) != kNoEntry) {
        a.result = "name exists";
        return false;
    }
    if (card_->add(cwd(), name, true, ToFat(stamp)) == kNoEntry) {
        a.result = "directory full";
        return false;
    }
    return true;
}

bool Device::onRename(const ParsedRequest& r, Answer& a) {
    const Name83 from = NameField(r, 0);
    const Name83 to = NameField(r, 1);
    const Stamp stamp = StampFromField(r.bytes(2));
    a.args = Quoted(from) + " to " + Quoted(to) + " " + StampText(stamp);
    const EntryRef node = card_->find(cwd(), from);
    if (node == kNoEntry) {
        a.result = "no such entry";
        return false;
    }
    if (!ValidNewName(to)) {
        a.result = "invalid name";
        return false;
    }
    const EntryRef clash = card_->find(cwd(), to);
    // Finding the entry itself is not a clash, so renaming it to its present name is allowed and
    // still updates the stamp. Open files are not refused: a rename keeps the reference their
    // handles hold.
    if (clash != kNoEntry && clash != node) {
        a.result = "name exists";
        return false;
    }
    card_->rename(cwd(), node, to, ToFat(stamp));
    return true;
}

bool Device::onRemove(const ParsedRequest& r, Answer& a) {
    const Name83 name = NameField(r, 0);
    a.args = Quoted(name);
    const EntryRef node = card_->find(cwd(), name);
    if (node == kNoEntry) {
        a.result = "no such entry";
        return false;
    }
    // A directory has to be emptied first; nothing is removed recursively.
    if (card_->isDirectory(node) && !card_->isEmptyDirectory(node)) {
        a.result = "directory not empty";
        return false;
    }
    // Removal ends the reference, so a handle still holding it would point at an entry that no
    // longer exists.
    if (isOpen(node)) {
        a.result = "file is open";
        return false;
    }
    card_->remove(cwd(), node);
    return true;
}

// --- USB side -------------------------------------------------------------

bool Device::onUsb(const ParsedRequest& r, Answer& a) {
    switch (static_cast<Code>(r.code)) {
    case Code::WriteEnable:
        usb_.writeEnabled = true;
        break;
    case Code::WriteDisable:
        usb_.writeEnabled = false;
        break;
    case Code::UsbConnect:
        usb_.connected = true;
        break;
    case Code::UsbDisconnect:
        usb_.connected = false;
        break;
    case Code::CardAvailable:
        usb_.cardAvailable = true;
        break;
    // CardNotAvailable is the one remaining code the table sends here. A further command routed to
    // this handler needs its own case, or it would land in this one.
    default:
        usb_.cardAvailable = false;
        break;
    }
    a.result = std::string("usb ") + (usb_.connected ? "connected" : "disconnected") + ", card " +
               (usb_.cardAvailable ? "available" : "not available") + ", writes " +
               (usb_.writeEnabled ? "enabled" : "disabled");
    return true;
}

// --- display --------------------------------------------------------------

bool Device::onDisplayInit(const ParsedRequest&, Answer& a) {
    for (auto& line : ddram_) {
        line.fill(' ');
    }
    // This is the difference from onDisplayClear, which blanks the text but leaves the power state
    // as it was.
    displayOn_ = true;
    a.result = displayText();
    return true;
}

bool Device::onDisplayClear(const ParsedRequest&, Answer& a) {
    for (auto& line : ddram_) {
        line.fill(' ');
    }
    a.result = displayText();
    return true;
}

bool Device::onDisplayWrite(const ParsedRequest& r, Answer& a) {
    unsigned address = r.u8(0);
    const auto text = r.bytes(2);
    a.args = "at " + std::to_string(address) + " " + std::to_string(text.size()) + " bytes";
    // The two lines sit at 0x00 to 0x27 and 0x40 to 0x67, 40 characters each, with a gap between.
    // Only the start needs checking, because the stepping below stays inside these ranges.
    const auto valid = [](unsigned addr) { return addr < 0x28 || (addr >= 0x40 && addr < 0x68); };
    if (!valid(address)) {
        a.result = "no such display address";
        return false;
    }
    for (std::uint8_t c : text) {
        ddram_[address >= 0x40 ? 1 : 0][address & 0x3F] = c;
        ++address;
        if (address == 0x28) {
            address = 0x40;
        } else if (address == 0x68) {
            address = 0x00;
        }
    }
    a.result = displayText();
    return true;
}

bool Device::onDisplayPower(const ParsedRequest& r, Answer& a) {
    const std::uint8_t on = r.u8(0);
    a.args = std::to_string(on);
    if (on > 1) {
        a.result = "expected 0 or 1";
        return false;
    }
    // Only the power flag changes; the stored text is kept and can still be written while the
    // display is off.
    displayOn_ = on == 1;
    a.result = displayText();
    return true;
}

// --- link -----------------------------------------------------------------

bool Device::onSetBaud(const ParsedRequest& r, Answer& a) {
    const std::uint16_t value = r.u16(0);
    a.args = std::to_string(value);
    // 1152 is the only accepted value and stands for 115200 baud. The handler does not switch
    // anything itself: the rate travels in the response, and a refused value leaves it out.
    if (value != 1152) {
        a.result = "unsupported rate";
        return false;
    }
    a.nextBaud = 115200;
    a.result = "switching to 115200 baud";
    return true;
}

bool Device::onPing(const ParsedRequest&, Answer&) {
    return true;
}

// --- I/O port -------------------------------------------------------------

bool Device::onPortDirection(const ParsedRequest& r, Answer& a) {
    // The logged inputs are computed after the change, so they show its effect at once.
    direction_ = r.u16(0);
    a.args = Hex16(direction_);
    a.result = "inputs " + Hex16(portInputs());
    return true;
}

bool Device::onPortPullup(const ParsedRequest& r, Answer& a) {
    pullup_ = r.u16(0);
    a.args = Hex16(pullup_);
    a.result = "inputs " + Hex16(portInputs());
    return true;
}

bool Device::onPortWrite(const ParsedRequest& r, Answer& a) {
    // All 16 bits are kept, including those of pins that are inputs now; such a bit appears on its
    // pin once the direction makes it an output.
    output_ = r.u16(0);
    a.args = Hex16(output_);
    a.result = "inputs " + Hex16(portInputs());
    return true;
}

bool Device::onPortRead(const ParsedRequest&, Answer& a) {
    const std::uint16_t value = portInputs();
    // Low byte first, so 0xAF55 is sent as 55 AF.
    a.data = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    a.result = Hex16(value) + " (" + std::to_string(value) + ")";
    return true;
}

bool Device::onFirmware(const ParsedRequest&, Answer& a) {
    // The version goes out as raw bytes, while the log shows the first three as numbers: bytes 1,
    // 2, 3 read "1.2.3".
    a.data.assign(options_.firmware.begin(), options_.firmware.end());
    a.result = std::to_string(options_.firmware[0]) + "." + std::to_string(options_.firmware[1]) +
               "." + std::to_string(options_.firmware[2]);
    return true;
}

} // namespace tolvane::sim
