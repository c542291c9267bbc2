/*
 * Serves a serial device over TCP to one client at a time, either raw or with the telnet and RFC
 * 2217 options that let the client set the line. start() binds the address and starts one thread,
 * which polls the wake pipe, the listening socket, the client and the line. Outside raw mode,
 * client bytes pass through telnetByte on their way to the device, and device bytes go back with
 * 255 doubled. The device is open and locked only while a client is connected.
 */
#include "Listen.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tolvane::sim {

namespace {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;
constexpr std::size_t kSubLimit = 64;
constexpr const char* kBusy = "Port already in use\r\n";

struct Rate {
    unsigned baud;
    speed_t speed;
};
constexpr Rate kRates[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
                           {9600, B9600},   {19200, B19200},   {38400, B38400},
                           {57600, B57600}, {115200, B115200}, {230400, B230400}};

// B0 is the answer for a rate not in the table. To termios it means hang up, so callers must test
// for it before setting a speed.
speed_t SpeedFor(unsigned baud) {
    for (const Rate& r : kRates) {
        if (r.baud == baud) {
            return r.speed;
        }
    }
    return B0;
}

// Writes all of `data` to a socket or the line (SIGPIPE is ignored); false
// when the other side has gone or takes nothing for 2 s.
bool PutAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A full buffer is waited on for up to 2 s, and each write that gets through starts
            // the time afresh. A failure can come after part of the data was already sent.
            pollfd p{fd, POLLOUT, 0};
            if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 2000) > 0) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

struct Listener::Impl {
    std::string device;
    bool rfc2217 = false;
    unsigned initialBaud = 9600;
    std::string host;
    int listener = -1;
    int port = 0;
    int wake[2] = {-1, -1}; // written to stop the thread
    std::thread thread;

    // The client's session.
    int client = -1;
    int line = -1;
    // The state, verb and sub outlive a single read, so a command split between two recv calls is
    // picked up where it stopped.
    enum class In { Data, Iac, Verb, Sub, SubIac } in = In::Data;
    std::uint8_t verb = 0;
    std::vector<std::uint8_t> sub;
    // Options agreed on, asked for by the greeting, refused once.
    std::array<bool, 256> weWill{};
    std::array<bool, 256> theyWill{};
    std::array<bool, 256> weAsked{};
    std::array<bool, 256> theyAsked{};
    std::array<bool, 256> refused{};

    void serve();
    void accept();
    void endSession();
    bool fromClient();
    bool fromLine();
    void telnetByte(std::uint8_t b, std::vector<std::uint8_t>& data,
                    std::vector<std::uint8_t>& reply);
    void option(std::uint8_t v, std::uint8_t opt, std::vector<std::uint8_t>& reply);
    void subnegotiation(std::vector<std::uint8_t>& reply);
    void setLine(std::uint8_t command, std::uint32_t value);
};

Listener::Listener(std::string device, bool rfc2217, unsigned initialBaud)
    : impl_(std::make_unique<Impl>()) {
    impl_->device = std::move(device);
    impl_->rfc2217 = rfc2217;
    impl_->initialBaud = initialBaud;
}

Listener::~Listener() {
    if (impl_->thread.joinable()) {
        // The byte wakes poll, which otherwise waits without limit. The join must come before the
        // closing, since the thread uses these descriptors until it returns.
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &stop, 1);
        impl_->thread.join();
    }
    impl_->endSession();
    for (const int fd : {impl_->listener, impl_->wake[0], impl_->wake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool Listener::start(const std::string& address, std::string& error) {
    Impl& s = *impl_;
    std::string portText = address;
    s.host = "127.0.0.1";
    // The last colon parts host from port, so "[::1]:4000" gives "[::1]" and "4000"; the brackets
    // are then taken off for getaddrinfo. A bare "4000" listens on 127.0.0.1.
    if (const auto colon = address.rfind(':'); colon != std::string::npos) {
        s.host = address.substr(0, colon);
        portText = address.substr(colon + 1);
        if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') {
            s.host = s.host.substr(1, s.host.size() - 2);
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int r = ::getaddrinfo(s.host.c_str(), portText.c_str(), &hints, &found); r != 0) {
        error = address + ": " + ::gai_strerror(r);
        return false;
    }
    error = address + ": no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd >= 0 && ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
            // The first address that can be bound and listened on wins. With port 0 the system
            // picks a free one, so the real port is read back for url().
            sockaddr_storage bound{};
            socklen_t len = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            s.port = ntohs(bound.ss_family == AF_INET6
                               ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            s.listener = fd;
            break;
        }
        error = address + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (s.listener < 0 || ::pipe2(s.wake, O_CLOEXEC) != 0) {
        return false;
    }
    // Started last, when the listener and the pipe exist. The reference stays good because Impl is
    // on the heap and the destructor joins the thread.
    s.thread = std::thread([&s] { s.serve(); });
    return true;
}

std::string Listener::url() const {
    const std::string host =
        impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
    return std::string(impl_->rfc2217 ? "rfc2217://" : "socket://") + host + ":" +
           std::to_string(impl_->port);
}

void Listener::Impl::serve() {
    while (true) {
        // Built anew each round because client and line change. poll skips negative descriptors
        // and leaves their revents 0, so with no session only the pipe and the listener can wake
        // it.
        pollfd p[4] = {
            {wake[0], POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}, {line, POLLIN, 0}};
        if (::poll(p, 4, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (p[0].revents != 0) {
            return;
        }
        // The client that went is seen to go before a new one is let in.
        if (client >= 0 && p[2].revents != 0 && !fromClient()) {
            endSession();
        }
        if (line >= 0 && p[3].revents != 0 && !fromLine()) {
            endSession(); // the line hung up: the device went away
        }
        if (p[1].revents != 0) {
            accept();
        }
    }
}

void Listener::Impl::accept() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // A second client is accepted just to be told so and closed; left in the queue it would wait
    // without an answer.
    if (client >= 0) {
        PutAll(fd, reinterpret_cast<const std::uint8_t*>(kBusy), std::strlen(kBusy));
        ::close(fd);
        return;
    }
    // The line is held as a console holds it: another program cannot take
    // it meanwhile, and a line another program has is busy.
    const int l = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The lock goes with the open descriptor, so closing line in endSession() gives the device
    // back.
    if (l < 0 || ::flock(l, LOCK_EX | LOCK_NB) != 0) {
        const char* busy = "Port's device already in use\r\n";
        PutAll(fd, reinterpret_cast<const std::uint8_t*>(busy), std::strlen(busy));
        ::close(fd);
        if (l >= 0) {
            ::close(l);
        }
        return;
    }
    termios t{};
    // Raw mode keeps the driver from echoing or translating bytes, and CLOCAL makes it ignore the
    // modem control lines. A device without terminal settings is used as it is. An initial rate
    // not in the table becomes 9600.
    if (::tcgetattr(l, &t) == 0) {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&t, SpeedFor(initialBaud) != B0 ? SpeedFor(initialBaud) : B9600);
        ::cfsetospeed(&t, SpeedFor(initialBaud) != B0 ? SpeedFor(initialBaud) : B9600);
        ::tcsetattr(l, TCSANOW, &t);
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client = fd;
    line = l;
    in = In::Data;
    for (auto* flags : {&weWill, &theyWill, &weAsked, &theyAsked, &refused}) {
        flags->fill(false);
    }
    if (rfc2217) {
        // Marked before the greeting goes out, so that option() knows the client's answers as
        // answers and does not reply to them.
        weAsked[kBinary] = weAsked[kSuppressGoAhead] = true;
        theyAsked[kBinary] = theyAsked[kComPort] = true;
        const std::uint8_t hello[] = {kIac, kWill, kBinary,          kIac, kDo, kBinary,
                                      kIac, kWill, kSuppressGoAhead, kIac, kDo, kComPort};
        PutAll(client, hello, sizeof hello);
    }
}

// Can be called with no session. The -1 values make poll skip both entries and let accept() take
// the next client.
void Listener::Impl::endSession() {
    if (client >= 0) {
        ::close(client);
        client = -1;
    }
    if (line >= 0) {
        ::close(line);
        line = -1;
    }
}

bool Listener::Impl::fromClient() {
    std::uint8_t buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    if (!rfc2217) {
        return PutAll(line, buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> reply;
    for (ssize_t i = 0; i < n; ++i) {
        telnetByte(buffer[i], data, reply);
    }
    return PutAll(line, data.data(), data.size()) && PutAll(client, reply.data(), reply.size());
}

bool Listener::Impl::fromLine() {
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(line, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    if (!rfc2217) {
        return PutAll(client, buffer, static_cast<std::size_t>(n));
    }
    // In telnet a single 255 starts a command, so a data byte of 255 is doubled: 01 FF 02 leaves
    // as 01 FF FF 02, hence the reserve of twice the size.
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(n) * 2);
    for (ssize_t i = 0; i < n; ++i) {
        out.push_back(buffer[i]);
        if (buffer[i] == kIac) {
            out.push_back(kIac);
        }
    }
    return PutAll(client, out.data(), out.size());
}

void Listener::Impl::telnetByte(std::uint8_t b, std::vector<std::uint8_t>& data,
                                std::vector<std::uint8_t>& reply) {
    // One step per byte. FF FD 2C, for example, goes through Data, Iac and Verb back to Data,
    // calling option(253, 44) and adding nothing to data.
    switch (in) {
    case In::Data:
        if (b == kIac) {
            in = In::Iac;
        } else {
            data.push_back(b);
        }
        break;
    case In::Iac:
        in = In::Data;
        if (b == kIac) {
            data.push_back(b);
        } else if (b >= kWill) {
            verb = b;
            in = In::Verb;
        } else if (b == kSb) {
            sub.clear();
            in = In::Sub;
        }
        break;
    case In::Verb:
        in = In::Data;
        option(verb, b, reply);
        break;
    case In::Sub:
        if (b == kIac) {
            in = In::SubIac;
        } else if (sub.size() < kSubLimit) {
            sub.push_back(b);
        }
        break;
    case In::SubIac:
        if (b == kSe) {
            in = In::Data;
            // What came before the command goes to the line before it acts.
            if (!data.empty()) {
                PutAll(line, data.data(), data.size());
                data.clear();
            }
            subnegotiation(reply);
        } else {
            // Inside a subnegotiation a doubled 255 is one payload byte. Any other byte after 255,
            // SE apart, abandons it unanswered.
            if (b == kIac) {
                sub.push_back(b);
            }
            in = b == kIac ? In::Sub : In::Data;
        }
        break;
    }
}

void Listener::Impl::option(std::uint8_t v, std::uint8_t opt, std::vector<std::uint8_t>& reply) {
    // Our side (DO, DONT) or the client's (WILL, WONT); only changes are
    // answered, and the answers to the greeting's requests are not.
    const bool ours = v == kDo || v == kDont;
    const bool on = v == kWill || v == kDo;
    bool& agreedHere = ours ? weWill[opt] : theyWill[opt];
    bool& askedHere = ours ? weAsked[opt] : theyAsked[opt];
    const bool known = opt == kBinary || opt == kSuppressGoAhead || (!ours && opt == kComPort);
    // This answers a request from the greeting. The mark is cleared, so a later change from the
    // client is negotiated like any other.
    if (askedHere) {
        askedHere = false;
        agreedHere = on;
        return;
    }
    // Answering what is already agreed could make both sides reply to each other without end. A
    // refused option stays not agreed, so refused is what stops a repeated request from being
    // answered again.
    if (on == agreedHere || (on && !known && refused[opt])) {
        return;
    }
    if (on && !known) {
        refused[opt] = true;
    } else {
        agreedHere = on;
    }
    const bool yes = on && known;
    reply.insert(reply.end(), {kIac, ours ? (yes ? kWill : kWont) : (yes ? kDo : kDont), opt});
}

void Listener::Impl::subnegotiation(std::vector<std::uint8_t>& reply) {
    if (sub.size() < 2 || sub[0] != kComPort) {
        return;
    }
    const std::uint8_t command = sub[1];
    std::uint32_t value = 0;
    // Big-endian, at most four bytes: 00 01 C2 00 is 115200, and a single 08 is 8.
    for (std::size_t i = 2; i < sub.size() && i < 6; ++i) {
        value = value << 8 | sub[i];
    }
    // Commands 1 to 4 set speed, data size, parity and stop bits; 12 empties buffers. Others get
    // no answer.
    if (command >= 1 && command <= 4) {
        setLine(command, value);
    } else if (command == 12) {
        ::tcflush(line, value == 2 ? TCOFLUSH : value == 3 ? TCIOFLUSH : TCIFLUSH);
    } else {
        return;
    }
    // The answer carries the command number plus 100, so 1 is answered as 101, with the client's
    // value bytes repeated and 255 doubled again.
    reply.insert(reply.end(), {kIac, kSb, kComPort, static_cast<std::uint8_t>(command + 100)});
    for (std::size_t i = 2; i < sub.size(); ++i) {
        reply.push_back(sub[i]);
        if (sub[i] == kIac) {
            reply.push_back(kIac);
        }
    }
    reply.insert(reply.end(), {kIac, kSe});
}

// Reads the settings, changes one and writes them back, so the others stay. TCSADRAIN lets output
// already written leave under the old settings first, which matters for data sent just before a
// speed change.
void Listener::Impl::setLine(std::uint8_t command, std::uint32_t value) {
    termios t{};
    if (::tcgetattr(line, &t) != 0) {
        return;
    }
    switch (command) {
    case 1:
        // A rate outside the table, 0 included, leaves the speed as it is.
        if (const speed_t speed = SpeedFor(value); speed != B0) {
            ::cfsetispeed(&t, speed);
            ::cfsetospeed(&t, speed);
        }
        break;
    case 2:
        // The size is a field of several bits, so it is cleared before the new value is put in.
        // Values other than 5, 6 and 7 select 8 bits.
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        t.c_cflag |= value == 5 ? CS5 : value == 6 ? CS6 : value == 7 ? CS7 : CS8;
        break;
    case 3:
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        // 2 is odd parity and 3 even; other values leave parity off.
        t.c_cflag |= value == 2 ? (PARENB | PARODD) : value == 3 ? PARENB : 0;
        break;
    default:
        if (value == 2) {
            t.c_cflag |= CSTOPB;
        } else {
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        }
        break;
    }
    ::tcsetattr(line, TCSADRAIN, &t);
}

} // namespace tolvane::sim
