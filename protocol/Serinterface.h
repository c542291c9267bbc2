// The device's command protocol over the serial link.
//
// Every command is one exchange: a request frame built in the buffer TxFrame
// (each thread's own), then the device's three-byte reply (lead, status, lead ^ status),
// for some commands after data of their own. Commands return the reply code:
// the nonzero status byte of a valid reply, or 0 for failure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

// ---------------------------------------------------------------------------
// Frames and exchange

inline constexpr std::size_t TxFrameSize = 1024;
extern thread_local std::array<std::uint8_t, TxFrameSize> TxFrame;

inline constexpr std::uint16_t ReplyLimitMs = 4000;
inline constexpr std::uint16_t BlockWaitMs = 500;
inline constexpr std::uint16_t PollStepMs = 200;
// After an exchange without its whole answer, the next frame waits until the
// line has been quiet for SettleQuietMs, but no longer than SettleLimitMs.
inline constexpr std::uint16_t SettleQuietMs = 1000;
inline constexpr std::uint16_t SettleLimitMs = 2000;
inline constexpr std::uint16_t MaxWriteData = 1007; // 17 + 1007 = 1024

// Drains stale input, places the check byte at TxFrame[L-1] (L from bytes 1
// and 2) and writes the L bytes. Returns the number written. A length of 0 or
// one beyond TxFrame sends nothing and returns 0.
std::uint16_t SendFrame();

// Waits up to limitMs for three waiting bytes, reads them and returns the
// status byte when it is nonzero and the check matches, else 0.
std::uint8_t AwaitReply(std::uint16_t limitMs);

// Waits ms milliseconds.
void WaitMs(std::uint16_t ms);

// True when the last exchange took its whole, well-formed answer (whatever
// the reply's status): every data byte the command expects and a reply whose
// check matches. False when it ended short, late or garbled, which also
// leaves the line unsettled for the next frame.
bool LastAnswerWhole();
// After an exchange that did not take its whole answer: waits, as the next
// SendFrame would, until the line has been quiet for a second (two at the
// most), so that a late answer is not left for whoever opens the port next.
// Returns at once otherwise.
void SettleUnsettledLine();

// True when the three bytes are a valid reply: status nonzero and
// reply[2] == reply[0] ^ reply[1].
bool ReplyIsGood(std::span<const std::uint8_t, 3> reply);

// A function called about every 50 ms while a command waits (the
// window uses it to keep itself painted). nullptr for none.
using WaitHook = void (*)();
void SetWaitHook(WaitHook hook);

// How long after their frame DIR and TELL wait for their answer's first
// byte when none came in their first polling step: 0 (the window's way)
// takes such an answer as empty; tolvane waits up to ReplyLimitMs, as for
// any other reply, and polls in whole steps from the first byte on. An
// answer that begins within the first step is taken the same either way.
void SetFirstByteWait(std::uint16_t ms);

std::uint8_t CmdPing();
std::uint8_t CmdSetBaudRate(std::uint16_t rateIn100Baud);

// ---------------------------------------------------------------------------
// Card and file system commands

// Date and time as the device takes it; the field order is the PC side's.
struct DateTimeStamp {
    std::uint8_t seconds = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t day = 0;
    std::uint8_t month = 0;
    std::uint16_t year = 0;
    friend bool operator==(const DateTimeStamp&, const DateTimeStamp&) = default;
};

using PackedName = std::array<std::uint8_t, 11>;

// 8.3 packing with upper-casing (OPEN, RENAME, REMOVE). The text is read as if
// eleven blanks followed it; bytes are taken as they stand (Latin-1).
PackedName PackName(std::string_view name);
// First eight characters upper-cased, full stops kept, 8..10 blank (CREATE DIR).
PackedName PackDirName(std::string_view name);
// Name packing, then 8..10 blank (FORMAT).
PackedName PackVolumeLabel(std::string_view label);
// Seconds, minutes, hours, day, month, year low, year high.
std::array<std::uint8_t, 7> PackDateTime(const DateTimeStamp& stamp);

inline constexpr std::uint8_t CardInserted = 0x01;
inline constexpr std::uint8_t CardWriteProtected = 0x02;
inline constexpr std::uint8_t CardMounted = 0x04;

std::uint8_t CmdMount();
std::uint8_t CmdUnmount();
// status is written only when the device sent a byte.
std::uint8_t CmdCardStatus(std::uint8_t& status);
std::uint8_t CmdFormat(std::string_view label);
std::uint8_t CmdOpenFile(std::uint8_t handle, std::string_view name, std::uint8_t mode,
                         const DateTimeStamp& stamp);
std::uint8_t CmdCloseFile(std::uint8_t handle, const DateTimeStamp& stamp);
// Asks for size * count bytes (16-bit arithmetic); after 500 ms reads up to
// size * count + 3 bytes, never more than buffer.size(). Returns the number of
// bytes received, the reply's three included.
std::uint16_t CmdReadFile(std::uint8_t handle, std::span<std::uint8_t> buffer, std::uint16_t size,
                          std::uint16_t count);
// Sends size * count bytes of data. When that product (taken in full, not
// wrapped to 16 bits) is more than MaxWriteData or more than data holds,
// sends nothing and returns 0.
std::uint8_t CmdWriteFile(std::uint8_t handle, std::span<const std::uint8_t> data,
                          std::uint16_t size, std::uint16_t count);
std::uint8_t CmdSeek(std::uint8_t handle, std::int32_t position, std::uint8_t mode);
// The position, or -1 (also as soon as more than seven bytes came).
std::int32_t CmdTell(std::uint8_t handle);
// Reads the whole answer (never more than buffer.size() bytes; polling stops
// once that many wait); returns the number of bytes received, the reply's
// three included. An answer that has lasted ten polling steps and brought
// fewer than ten 32-byte entries in its last ten is a line that babbles: it
// is discarded and 0 returned. One that grows by an entry in every step is
// taken whole, however long it lasts.
std::uint16_t CmdReadDir(std::span<std::uint8_t> buffer);
// The eleven bytes go out exactly as given.
std::uint8_t CmdChangeDir(std::span<const std::uint8_t, 11> name);
std::uint8_t CmdCreateDir(std::string_view name, const DateTimeStamp& stamp);
std::uint8_t CmdRename(std::string_view firstName, std::string_view secondName,
                       const DateTimeStamp& stamp);
std::uint8_t CmdRemove(std::string_view name);

// ---------------------------------------------------------------------------
// Device commands: USB side, display, I/O port, firmware

std::uint8_t CmdUsbConnect();
std::uint8_t CmdUsbDisconnect();
std::uint8_t CmdCardAvailable();
std::uint8_t CmdCardNotAvailable();
std::uint8_t CmdWriteEnable();
std::uint8_t CmdWriteDisable();
std::uint8_t CmdDisplayInit();
std::uint8_t CmdDisplayClear();
std::uint8_t CmdDisplayPower(std::uint8_t on);
// Sends the first `length` bytes of text; when text holds fewer, sends
// nothing and returns 0.
std::uint8_t CmdDisplayWrite(std::uint8_t position, std::uint8_t length,
                             std::span<const std::uint8_t> text);
std::uint8_t CmdPortDirection(std::uint16_t value);
std::uint8_t CmdPortPullup(std::uint16_t value);
std::uint8_t CmdPortWrite(std::uint16_t value);
// value receives the bytes that came (low byte first) before the reply is awaited.
std::uint8_t CmdPortRead(std::uint16_t& value);
// version receives the bytes that came, in order, before the reply is awaited.
std::uint8_t CmdFirmwareVersion(std::array<std::uint8_t, 3>& version);
