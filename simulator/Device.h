// The simulated Tolvane's inner working: card and file system, file handles,
// USB side, display, I/O port, firmware. It turns one parsed request into the
// bytes the device answers (data, then the three-byte reply) and a log line.
// Not thread-safe; the wire layer serialises access.
#pragma once

#include "Card.h"
#include "FatVolume.h"
#include "Options.h"
#include "Request.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::sim {

inline constexpr std::size_t kHandles = 4;
inline constexpr unsigned kDisplayColumns = 16;

struct Response {
    std::vector<std::uint8_t> bytes;  // data (on success only) followed by the reply
    std::string log;                  // one line, no newline
    std::optional<unsigned> nextBaud; // the rate to switch to once the reply is out
};

struct UsbState {
    bool connected = false;
    bool cardAvailable = false;
    bool writeEnabled = false;
};

class Device {
  public:
    explicit Device(const Options& options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Response handle(const ParsedRequest& request);
    // The failure reply to a frame that could not be read as a request.
    Response reject(std::uint8_t lead, std::string_view why) const;

    // Inspection.
    // The in-memory card (an empty one while the card is an image file).
    const Volume& volume() const;
    Card& card() { return *card_; }
    bool mounted() const { return mounted_; }
    std::string currentDirectory() const; // "/SUB/DEEPER", "/" for the root
    std::array<std::string, 2> displayLines() const;
    bool displayOn() const { return displayOn_; }
    std::uint16_t portInputs() const;
    UsbState usb() const { return usb_; }

  private:
    struct Answer {
        std::vector<std::uint8_t> data;
        std::string args;   // the request's arguments, for the log
        std::string result; // what came of it, for the log (or why it failed)
        std::optional<unsigned> nextBaud;
    };
    using Handler = bool (Device::*)(const ParsedRequest&, Answer&);
    struct HandlerInfo {
        Code code;
        unsigned needs; // kNeedsMount, kNeedsWritable, kNeedsCard
        Handler handler;
    };
    static const std::vector<HandlerInfo>& Handlers();

    struct OpenFile {
        EntryRef node = kNoEntry;
        std::uint32_t position = 0;
        bool writable = false;
    };

    bool onFormat(const ParsedRequest&, Answer&);
    bool onOpen(const ParsedRequest&, Answer&);
    bool onClose(const ParsedRequest&, Answer&);
    bool onCreateDir(const ParsedRequest&, Answer&);
    bool onChangeDir(const ParsedRequest&, Answer&);
    bool onRead(const ParsedRequest&, Answer&);
    bool onWrite(const ParsedRequest&, Answer&);
    bool onSeek(const ParsedRequest&, Answer&);
    bool onRename(const ParsedRequest&, Answer&);
    bool onRemove(const ParsedRequest&, Answer&);
    bool onDir(const ParsedRequest&, Answer&);
    bool onTell(const ParsedRequest&, Answer&);
    bool onUsb(const ParsedRequest&, Answer&);
    bool onMount(const ParsedRequest&, Answer&);
    bool onUnmount(const ParsedRequest&, Answer&);
    bool onCardStatus(const ParsedRequest&, Answer&);
    bool onDisplayInit(const ParsedRequest&, Answer&);
    bool onDisplayClear(const ParsedRequest&, Answer&);
    bool onDisplayWrite(const ParsedRequest&, Answer&);
    bool onDisplayPower(const ParsedRequest&, Answer&);
    bool onSetBaud(const ParsedRequest&, Answer&);
    bool onPing(const ParsedRequest&, Answer&);
    bool onPortDirection(const ParsedRequest&, Answer&);
    bool onPortPullup(const ParsedRequest&, Answer&);
    bool onPortRead(const ParsedRequest&, Answer&);
    bool onPortWrite(const ParsedRequest&, Answer&);
    bool onFirmware(const ParsedRequest&, Answer&);

    OpenFile* openHandle(std::uint8_t handle, Answer& a);
    bool isOpen(EntryRef node) const;
    EntryRef cwd();
    void closeAll();
    std::string displayText() const;

    Options options_;
    std::unique_ptr<Card> card_;
    MemoryCard* memory_ = nullptr; // card_ when it is the in-memory card
    bool mounted_ = false;
    // The current directory: the directories from the root down, with their names.
    std::vector<std::pair<EntryRef, Name83>> cwd_;
    std::array<OpenFile, kHandles> files_{};
    UsbState usb_;
    // Display memory as a two-line character display keeps it: addresses 0x00-0x27
    // and 0x40-0x67, of which the first 16 of each line are visible.
    std::array<std::array<std::uint8_t, 40>, 2> ddram_{};
    bool displayOn_ = true;
    std::uint16_t direction_ = 0, pullup_ = 0, output_ = 0;
};

} // namespace tolvane::sim
