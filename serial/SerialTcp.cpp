// The serial link to a port on another machine, over TCP.
//
// The link's promises are the same as on a local port: a read ends after
// 100 ms in total, waits sleep on the socket (poll), and a line whose other
// side went away (the server closed the connection, or a loss the socket's
// keepalive found) is dead and reads as silence. As on POSIX, the link keeps
// a receive queue of its own; the queue holds the serial line's bytes, taken
// out of the telnet framing on the way in. Writes double every 255 (IAC) on
// an RFC 2217 port. The trace sees the line's bytes, never the framing, and
// a note for each option exchanged.
#include "SerialTcp.h"

#include "Rfc2217.h"
#include "SerialInternal.h"
#include "SerialSocket.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view RawScheme = "socket://";
constexpr std::string_view TelnetScheme = "rfc2217://";
constexpr auto ReadLimit = std::chrono::milliseconds(100);
constexpr auto ConnectLimit = std::chrono::seconds(3);
// How long the server may take to answer the option and the settings.
constexpr auto NegotiationLimit = std::chrono::seconds(2);
// A server that refuses a second client (ser2net's "Port already in use")
// says so at once and closes: a raw port is watched this long after the
// connect for that.
constexpr auto RefusalWatch = std::chrono::milliseconds(100);
constexpr auto WriteStallLimit = std::chrono::milliseconds(2000);
constexpr auto WaitHookSlice = std::chrono::milliseconds(50);

struct Address {
    bool telnet = false;
    std::string host;
    std::string port;
};

// "rfc2217://HOST:PORT", "socket://[::1]:PORT"; the reason when it is not.
std::optional<Address> ParseAddress(std::string_view device, std::string& why) {
    Address a;
    if (device.starts_with(TelnetScheme)) {
        a.telnet = true;
        device.remove_prefix(TelnetScheme.size());
    } else {
        device.remove_prefix(RawScheme.size());
    }
    std::string_view host;
    std::string_view port;
    if (device.starts_with('[')) {
        const auto close = device.find(']');
        if (close == std::string_view::npos || device.substr(close + 1, 1) != ":") {
            why = "not HOST:PORT";
            return std::nullopt;
        }
        host = device.substr(1, close - 1);
        port = device.substr(close + 2);
    } else {
        const auto colon = device.rfind(':');
        if (colon == std::string_view::npos) {
            why = "no port number: HOST:PORT";
            return std::nullopt;
        }
        host = device.substr(0, colon);
        port = device.substr(colon + 1);
    }
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        number == 0 || number > 65535) {
        why = "not HOST:PORT with a port number 1 to 65535";
        return std::nullopt;
    }
    a.host = std::string(host);
    a.port = std::to_string(number);
    return a;
}

constexpr std::size_t QueueCapacity = 1 << 17;

// One session's network port.
struct NetPort {
    NetSocket sock = NoSocket;
    std::string openDevice; // the port's name as it was opened
    bool telnetMode = false;
    bool lineDead = false;
    bool opening = false; // notes wait until the open has been traced
    std::vector<std::string> heldNotes;
    telnet::Receiver receiver;
    std::vector<std::uint8_t> outgoing; // the next send: held commands, then data
    std::size_t heldCommands = 0;       // bytes of commands at the front of outgoing
    std::array<std::uint8_t, QueueCapacity> queue;
    std::size_t queueHead = 0;
    std::size_t queueSize = 0;
};

NetPort& Net() {
    return SerialSessionPart<NetPort>();
}

void Note(std::string text) {
    if (Net().opening) {
        Net().heldNotes.push_back(std::move(text));
    } else {
        SerialTrace(SerialTraceKind::Note, {}, text);
    }
}

void MarkDead(const std::string& why) {
    if (!Net().lineDead) {
        Net().lineDead = true;
        Note(why);
        Note("hung up");
    }
}

// Sends all of `bytes` now, waiting at most the stall limit; false (the
// line dead) when they cannot go.
bool SendAll(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    const auto stallDeadline = Clock::now() + WriteStallLimit;
    while (done < bytes.size() && !Net().lineDead) {
        std::string error;
        const long n = SocketSend(Net().sock, bytes.data() + done, bytes.size() - done, error);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == -2) {
            MarkDead("connection lost: " + error);
        } else if (!SocketWait(Net().sock, true, stallDeadline)) {
            MarkDead("the server took nothing for 2 s");
        }
    }
    return done == bytes.size();
}

void TakeReceiverNews() {
    for (std::string& note : Net().receiver.takeNotes()) {
        Note(std::move(note));
    }
    if (!Net().receiver.answers().empty()) {
        std::vector<std::uint8_t> answers;
        answers.swap(Net().receiver.answers());
        SendAll(answers);
    }
    if (!Net().receiver.error().empty()) {
        MarkDead(Net().receiver.error());
    }
}

// Moves what the socket holds into the queue, without waiting; `after`
// also once the line is dead (what the server said before it closed).
void Pull(bool after = false) {
    while (Net().sock != NoSocket && (!Net().lineDead || after) &&
           Net().queueSize < QueueCapacity) {
        const std::size_t tail = (Net().queueHead + Net().queueSize) % QueueCapacity;
        const std::size_t room = std::min(QueueCapacity - Net().queueSize, QueueCapacity - tail);
        std::string error;
        const long n = SocketReceive(Net().sock, Net().queue.data() + tail, room, error);
        if (n == -1) {
            return;
        }
        if (n == 0) {
            MarkDead("the server closed the connection");
            return;
        }
        if (n < 0) {
            MarkDead("connection lost: " + error);
            return;
        }
        if (!Net().receiver.error().empty()) {
            return;
        }
        std::size_t data = static_cast<std::size_t>(n);
        if (Net().telnetMode) {
            data = Net().receiver.take(std::span(Net().queue.data() + tail, data));
        }
        if (data != 0) {
            SerialTrace(SerialTraceKind::Rx, std::span(Net().queue.data() + tail, data));
            Net().queueSize += data;
        }
        TakeReceiverNews();
        if (static_cast<std::size_t>(n) < room) {
            return;
        }
    }
}

std::size_t Take(std::span<std::uint8_t> out) {
    return TakeFromRing(Net().queue, Net().queueHead, Net().queueSize, out);
}

// Waits for more from the server until the deadline; false at the deadline
// or on a dead line, which a read or a wait sleeps out (it is silence) and
// an open does not.
bool AwaitMore(Clock::time_point deadline, bool sleepWhenDead = true) {
    if (Net().lineDead || !SocketWait(Net().sock, false, deadline)) {
        if (Net().lineDead && sleepWhenDead) {
            std::this_thread::sleep_until(deadline);
        }
        return false;
    }
    Pull();
    return true;
}

// What the queue holds, as text for a refusal ("Port already in use").
std::string QueueText() {
    std::string text;
    for (std::size_t i = 0; i < Net().queueSize && text.size() < 80; ++i) {
        const char c = static_cast<char>(Net().queue[(Net().queueHead + i) % QueueCapacity]);
        if (c >= 32 && c < 127) {
            text += c;
        }
    }
    return text;
}

std::string SettingsNote(const telnet::ComPortSettings& s) {
    static const char* const parities[] = {"?", "none", "odd", "even", "mark", "space"};
    return "sent baud rate " + std::to_string(s.baud) + ", data size " +
           std::to_string(s.dataSize) + ", parity " + parities[s.parity < 6 ? s.parity : 0] +
           ", stop size " + std::to_string(s.stopSize);
}

// RFC 2217: sends the line settings of `text` and waits for the server to
// answer them. A text that does not parse sends nothing.
void SendSettings(std::string_view text) {
    const auto parsed = ParseLineSettings(text);
    if (!parsed) {
        Note("settings not sent: \"" + std::string(text) + "\" is not BAUD,PARITY,DATA,STOP");
        return;
    }
    telnet::ComPortSettings s;
    s.baud = parsed->baud;
    s.dataSize = static_cast<std::uint8_t>(parsed->dataBits);
    s.parity = telnet::ParityCode(parsed->parity);
    s.stopSize = static_cast<std::uint8_t>(parsed->stopBits);
    std::vector<std::uint8_t> bytes;
    telnet::AppendSettings(s, bytes);
    const unsigned answeredBefore = Net().receiver.settingsAnswered();
    Note(SettingsNote(s));
    if (!SendAll(bytes)) {
        return;
    }
    const auto deadline = Clock::now() + NegotiationLimit;
    while (Net().receiver.settingsAnswered() < answeredBefore + 4 && AwaitMore(deadline, false)) {
    }
    if (Net().receiver.settingsAnswered() < answeredBefore + 4 && !Net().lineDead) {
        Note("the server did not answer the settings within 2 s");
    }
}

void Reset() {
    SocketClose(Net().sock);
    Net().sock = NoSocket;
    Net().openDevice.clear();
    Net().lineDead = false;
    Net().receiver = telnet::Receiver();
    Net().outgoing.clear();
    Net().heldCommands = 0;
    Net().queueHead = 0;
    Net().queueSize = 0;
}

// Gives up an open: records why (the failure and its text), closes the
// connection and traces the notes and the failure. SerialOpen's 0.
int FailOpen(const std::string& device, SerialOpenFailure failure, const std::string& detail) {
    SerialOpenError& e = OpenErrorRecord();
    e = SerialOpenError{failure, 0, device, detail, {}, {}};
    Reset();
    Net().opening = false;
    for (std::string& note : Net().heldNotes) {
        SerialTrace(SerialTraceKind::Note, {}, note);
    }
    Net().heldNotes.clear();
    TraceOpenFailed(device);
    return 0;
}

// An open that met the line dead: a server that refuses a second client
// says so in a line of text before it closes.
int FailDead(const std::string& device) {
    Pull(true);
    const std::string text = QueueText();
    if (!text.empty()) {
        return FailOpen(device, SerialOpenFailure::Busy, text);
    }
    return FailOpen(device, SerialOpenFailure::Other,
                    Net().receiver.error().empty() ? "the server closed the connection"
                                                   : Net().receiver.error());
}

// After the connect: the option and the settings (RFC 2217), or a short
// watch for a refusal (raw). SerialOpen's result.
int Negotiate(const std::string& device, std::string_view settings) {
    if (!Net().telnetMode) {
        const auto deadline = Clock::now() + RefusalWatch;
        while (!Net().lineDead && AwaitMore(deadline, false)) {
        }
        return Net().lineDead ? FailDead(device) : 1;
    }
    const std::vector<std::uint8_t> requests = Net().receiver.opening();
    Note("sent WILL COM-PORT-OPTION, WILL BINARY, DO BINARY");
    if (!SendAll(requests)) {
        return FailDead(device);
    }
    const auto deadline = Clock::now() + NegotiationLimit;
    while (!Net().receiver.comPort() && AwaitMore(deadline, false)) {
    }
    if (Net().lineDead) {
        return FailDead(device);
    }
    if (!Net().receiver.comPort()) {
        return FailOpen(device, SerialOpenFailure::Other,
                        "no RFC 2217 answer within 2 s (a raw TCP port is socket://HOST:PORT)");
    }
    if (!*Net().receiver.comPort()) {
        return FailOpen(device, SerialOpenFailure::Other,
                        "the server refused COM-PORT-OPTION: not an RFC 2217 port (a raw TCP "
                        "port is socket://HOST:PORT)");
    }
    SendSettings(settings);
    return Net().lineDead ? FailDead(device) : 1;
}

} // namespace

bool IsNetworkPort(std::string_view device) {
    return device.starts_with(RawScheme) || device.starts_with(TelnetScheme);
}

int TcpOpen(const std::string& device, std::string_view settings, bool wasOpen) {
    if (Net().sock != NoSocket && device == Net().openDevice && !Net().lineDead) {
        // The same port again, at other settings: the connection stays (a
        // new one would start with the server's settings, and a server that
        // lets one client in may not have let go of the old one yet).
        TraceOpened(device, settings, true);
        if (Net().telnetMode) {
            SendSettings(settings);
        } else {
            Note("settings not sent: a raw socket has no line settings");
        }
        NoteLineSettings(settings);
        SerialPurgeInput();
        return 1;
    }
    TcpClose();
    std::string why;
    const std::optional<Address> address = ParseAddress(device, why);
    if (!address) {
        return FailOpen(device, SerialOpenFailure::NoSuchDevice, why);
    }
    const NetSocket s = SocketConnect(address->host, address->port, ConnectLimit, why);
    if (s == NoSocket) {
        return FailOpen(device, SerialOpenFailure::Other, why);
    }
    Net().sock = s;
    Net().openDevice = device;
    Net().telnetMode = address->telnet;
    Net().opening = true;
    if (Negotiate(device, settings) == 0) {
        return 0;
    }
    OpenErrorRecord() = SerialOpenError{SerialOpenFailure::None, 0, device, {}, {}, {}};
    NoteLineSettings(settings);
    TraceOpened(device, settings, wasOpen);
    Net().opening = false;
    for (std::string& note : Net().heldNotes) {
        SerialTrace(SerialTraceKind::Note, {}, note);
    }
    Net().heldNotes.clear();
    if (!Net().telnetMode) {
        Note("a raw socket has no line settings: " + std::string(settings) + " not sent");
    }
    SerialPurgeInput();
    return 1;
}

int TcpClose() {
    if (Net().sock == NoSocket) {
        return 0;
    }
    Reset();
    SerialTrace(SerialTraceKind::Note, {}, "closed");
    return 1;
}

bool TcpIsOpen() {
    return Net().sock != NoSocket;
}

bool TcpLineDead() {
    return Net().sock != NoSocket && Net().lineDead;
}

std::uint32_t TcpPending() {
    Pull();
    return static_cast<std::uint32_t>(Net().queueSize);
}

std::uint16_t TcpRead(std::span<std::uint8_t> buffer) {
    const std::size_t want = std::min<std::size_t>(buffer.size(), 0xFFFF);
    std::size_t got = Take(buffer.first(want));
    const auto deadline = Clock::now() + ReadLimit;
    while (got < want) {
        Pull();
        got += Take(buffer.subspan(got, want - got));
        if (got == want || !AwaitMore(deadline)) {
            got += Take(buffer.subspan(got, want - got));
            break;
        }
    }
    return static_cast<std::uint16_t>(got);
}

void TcpPurgeServer() {
    if (Net().telnetMode && !Net().lineDead && Net().heldCommands == 0) {
        const std::uint8_t what = telnet::PurgeReceiveBuffer;
        telnet::AppendComPortCommand(telnet::PurgeData, std::span(&what, 1), Net().outgoing);
        Net().heldCommands = Net().outgoing.size();
    }
}

std::uint16_t TcpWrite(std::span<const std::uint8_t> data) {
    const std::size_t want = std::min<std::size_t>(data.size(), 0xFFFF);
    if (Net().lineDead) {
        SerialTrace(SerialTraceKind::Tx, {});
        return 0;
    }
    if (Net().telnetMode) {
        telnet::AppendEscaped(data.first(want), Net().outgoing);
    } else {
        Net().outgoing.insert(Net().outgoing.end(), data.begin(),
                              data.begin() + static_cast<long>(want));
    }
    // Sent in one go with the commands held for it, so that a purge and the
    // frame after it make one segment. A wait runs the hook as a local
    // port's does, and gives up after 2 s without progress.
    std::size_t sent = 0;
    auto stallDeadline = Clock::now() + WriteStallLimit;
    auto nextHook = Clock::now() + WaitHookSlice;
    while (sent < Net().outgoing.size() && !Net().lineDead) {
        std::string error;
        const long n = SocketSend(Net().sock, Net().outgoing.data() + sent,
                                  Net().outgoing.size() - sent, error);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            stallDeadline = Clock::now() + WriteStallLimit;
            continue;
        }
        if (n == -2) {
            MarkDead("connection lost: " + error);
            break;
        }
        const auto now = Clock::now();
        if (now >= stallDeadline) {
            MarkDead("the server took nothing for 2 s");
            break;
        }
        if (now >= nextHook) {
            RunSerialWaitHook();
            nextHook = Clock::now() + WaitHookSlice;
        }
        Pull(); // the server's answers keep coming meanwhile
        SocketWait(Net().sock, true, std::min(stallDeadline, nextHook));
    }
    // The data bytes that went whole.
    std::size_t done = 0;
    if (sent >= Net().outgoing.size()) {
        done = want;
    } else if (sent > Net().heldCommands) {
        std::size_t at = Net().heldCommands;
        while (done < want && at < sent) {
            const std::size_t size = Net().telnetMode && data[done] == telnet::Iac ? 2 : 1;
            if (at + size > sent) {
                break;
            }
            at += size;
            ++done;
        }
    }
    Net().outgoing.clear();
    Net().heldCommands = 0;
    SerialTrace(SerialTraceKind::Tx, data.first(done));
    return static_cast<std::uint16_t>(done);
}

bool TcpWaitPending(std::uint32_t count, Clock::time_point deadline) {
    while (true) {
        Pull();
        if (Net().queueSize >= count) {
            return true;
        }
        if (!AwaitMore(deadline)) {
            return Net().queueSize >= count;
        }
    }
}

void TcpIdleUntil(Clock::time_point deadline) {
    while (!Net().lineDead && Net().queueSize < QueueCapacity && AwaitMore(deadline)) {
    }
    if (Clock::now() < deadline) {
        std::this_thread::sleep_until(deadline);
    }
}
