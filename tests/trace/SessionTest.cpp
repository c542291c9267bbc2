// The trace of real sessions: the protocol functions over the real serial
// code, against a scripted device on a pseudo-terminal (byte for byte) and
// against tolvane-sim as a separate process (every command, text and
// pcapng, the pcapng read back by tshark with the Lua dissector).
#include "Trace.h"

#include "PtyPeer.h"
#include "Serial.h"
#include "Serinterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One line of a text trace. The tests look for the directions TX, RX, DROP and NOTE; a line
// without bytes or without a decoding leaves that member empty.
struct Line {
    double seconds = 0;
    std::string direction;
    Bytes bytes;
    std::string decoding;
};

struct TextTrace {
    std::string header;
    std::vector<Line> lines;
};

// Reads a text trace back: "SECONDS DIR [HEX ...] [| DECODING]".
TextTrace ReadTextTrace(const fs::path& path) {
    // The first line is the header and each one after it becomes a Line. Where there is no bar,
    // find gives npos, so substr keeps the whole line for the head and the decoding stays empty.
    // The bytes are hex words read until the head runs out; stoul throws on a word that does not
    // start as hex, which fails the test.
    TextTrace t;
    std::ifstream in(path);
    std::getline(in, t.header);
    for (std::string text; std::getline(in, text);) {
        Line line;
        const std::size_t bar = text.find(" | ");
        std::istringstream head(text.substr(0, bar));
        head >> line.seconds >> line.direction;
        for (std::string hex; head >> hex;) {
            line.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        }
        if (bar != std::string::npos) {
            line.decoding = text.substr(bar + 3);
        }
        t.lines.push_back(std::move(line));
    }
    return t;
}

// Joins the bytes of one direction across lines, so a comparison does not depend on how the
// transfers were cut into pieces.
Bytes All(const TextTrace& t, const char* direction) {
    Bytes all;
    for (const Line& l : t.lines) {
        if (l.direction == direction) {
            all.insert(all.end(), l.bytes.begin(), l.bytes.end());
        }
    }
    return all;
}

// A folder of this run's files, removed when the tests end.
const fs::path& ScratchDir() {
    // Made on the first call and shared from then on. mkdtemp replaces the six X characters in
    // `pattern` itself, so the string must be writable and holds the result afterwards. If it
    // fails, the folder is plain /tmp, a case RemoveScratch has to respect.
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "tolvane-trace-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp");
    }();
    return dir;
}

fs::path Scratch(const char* name) {
    return ScratchDir() / name;
}

// The comparison with /tmp matters: after a failed mkdtemp the scratch folder is /tmp itself, and
// remove_all would delete other programs' files along with the tests' own.
struct RemoveScratch : ::testing::Environment {
    void TearDown() override {
        if (ScratchDir() != "/tmp") {
            fs::remove_all(ScratchDir());
        }
    }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object, so nothing here may delete it.
const auto* const removeScratch = ::testing::AddGlobalTestEnvironment(new RemoveScratch);

bool StartsWith(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------------------
// A scripted device: byte for byte

TEST(TraceSession, HoldsEveryByteEachWayInOrderWithRisingTimes) {
    // Runs the console's commands on this thread and a scripted device on another, then compares
    // the trace with what each side really handled. The script's order of take and give has to
    // match the order of commands below; a command added to one side only leaves the other waiting
    // for its timeout.
    PtyPeer peer;
    const fs::path file = Scratch("scripted.txt");
    std::string error;
    ASSERT_TRUE(TraceStart(file.string(), {"trace-test", "0.1", "COM1", peer.path(), ""}, error))
        << error;
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);

    // What the device sends: a late reply that the next request's purge
    // discards, a FIRMWARE VERSION answer in three pieces, a READ of 512
    // bytes in two, and nothing at all for a MOUNT.
    Bytes sent;
    // `sent` and `received` are filled by the device thread and read here only after join, so they
    // need no lock.
    Bytes received;
    std::thread device([&] {
        auto take = [&](std::size_t n) {
            Bytes got = peer.receive(n, 6s);
            received.insert(received.end(), got.begin(), got.end());
        };
        auto give = [&](Bytes b) {
            peer.send(b);
            sent.insert(sent.end(), b.begin(), b.end());
        };
        take(4); // PING
        give({0xA2, 0x01, 0xA3});
        take(4); // FIRMWARE VERSION
        give({0x01, 0x04});
        std::this_thread::sleep_for(30ms);
        give({0x02, 0xFF});
        std::this_thread::sleep_for(30ms);
        give({0x01, 0xFE});
        take(15); // READ FILE 512
        Bytes block(512);
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Only the low eight bits are kept: i = 37 gives 259, stored as 3. The pattern runs
            // through all 256 values before it repeats, so a lost or swapped byte shows.
            block[i] = static_cast<std::uint8_t>(i * 7);
        }
        give(Bytes(block.begin(), block.begin() + 300));
        std::this_thread::sleep_for(30ms);
        Bytes rest(block.begin() + 300, block.end());
        rest.insert(rest.end(), {0x06, 0x01, 0x07});
        give(rest);
        take(4); // MOUNT: no answer until the console has given up
        // Three moments have to stay in this order: CmdMount gives up after about 4 s, the late
        // reply leaves at 4.2 s, and the main thread sends its next PING about 400 ms after giving
        // up. A shorter pause here could let MOUNT succeed; a longer one could put the reply
        // behind the purge.
        std::this_thread::sleep_for(4200ms);
        give({0x41, 0x01, 0x40}); // late: the next request discards it
        take(4);                  // PING
        give({0xA2, 0x01, 0xA3});
    });
    EXPECT_EQ(CmdPing(), 1);
    std::array<std::uint8_t, 3> version{};
    EXPECT_EQ(CmdFirmwareVersion(version), 1);
    std::array<std::uint8_t, 515> buffer{};
    EXPECT_EQ(CmdReadFile(0, buffer, 512, 1), 515);
    EXPECT_EQ(CmdMount(), 0);
    std::this_thread::sleep_for(400ms); // the late reply arrives
    EXPECT_EQ(CmdPing(), 1);
    device.join();
    SerialClose();
    TraceStop();

    const TextTrace t = ReadTextTrace(file);
    EXPECT_TRUE(StartsWith(t.header, "# trace-test 0.1, port COM1 (" + peer.path() + "), started "))
        << t.header;
    EXPECT_EQ(Hex(All(t, "TX")), Hex(received));
    EXPECT_EQ(Hex(All(t, "RX")), Hex(sent));
    // The late MOUNT reply appears twice in the trace: as RX when it arrives, which is why RX
    // equals all that was sent, and as DROP when the second PING discards it.
    EXPECT_EQ(Hex(All(t, "DROP")), "41 01 40");
    for (std::size_t i = 1; i < t.lines.size(); ++i) {
        EXPECT_LE(t.lines[i - 1].seconds, t.lines[i].seconds) << i;
    }
    // The decodings that matter, in order.
    std::vector<std::string> said;
    for (const Line& l : t.lines) {
        if (l.decoding.find("reply") != std::string::npos ||
            l.decoding.find("check") != std::string::npos || l.direction == "NOTE" ||
            l.direction == "DROP") {
            // Cutting at " after" removes the measured time, which differs from run to run.
            // Progress lines such as "answer: 2 of 6 bytes so far" contain neither word looked for
            // above and are left out, since the way reads split is not fixed.
            said.push_back(l.direction + " " + l.decoding.substr(0, l.decoding.find(" after")));
        }
    }
    const std::vector<std::string> want = {
        "NOTE opened " + peer.path() + " at 9600,N,8,1",
        "TX PING, check ok",
        "RX PING: reply ok",
        "TX FIRMWARE VERSION, check ok",
        "RX FIRMWARE VERSION: version 1.4.2, reply ok",
        "TX READ FILE handle 0, size 512, count 1, check ok",
        "RX READ FILE: 512 data bytes, reply ok",
        "TX MOUNT, check ok",
        "RX MOUNT: reply ok",
        "DROP discarded 3 bytes",
        "TX PING, check ok",
        "RX PING: reply ok",
        "NOTE closed",
        "NOTE trace ends",
    };
    EXPECT_EQ(said, want);
    // The late reply came more than 4 s after its request, and says so.
    for (const Line& l : t.lines) {
        if (StartsWith(l.decoding, "MOUNT: reply ok after ")) {
            // The prefix is 22 characters long, so the number starts there, and stod stops at the
            // blank before "ms".
            EXPECT_GT(std::stod(l.decoding.substr(22)), 4000.0) << l.decoding;
        }
    }
}

// Nobody plays the device, so CmdUnmount waits out its time and returns 0. No later request comes
// to end the exchange; closing the port does, and the verdict is written ahead of the closing
// note.
TEST(TraceSession, AReplyThatNeverComesIsWrittenWhenThePortCloses) {
    PtyPeer peer;
    const fs::path file = Scratch("silent.txt");
    std::string error;
    ASSERT_TRUE(TraceStart(file.string(), {"trace-test", "0.1", "", "", ""}, error)) << error;
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    EXPECT_EQ(CmdUnmount(), 0);
    SerialClose();
    TraceStop();
    const TextTrace t = ReadTextTrace(file);
    ASSERT_GE(t.lines.size(), 3u);
    const Line& judged = t.lines[t.lines.size() - 3];
    EXPECT_EQ(judged.direction, "NOTE");
    EXPECT_TRUE(StartsWith(judged.decoding, "UNMOUNT: no reply after 4")) << judged.decoding;
    EXPECT_EQ(t.lines[t.lines.size() - 2].decoding, "closed");
}

// The blocks of a pcapng file as this trace writes them (little-endian).
struct Packet {
    std::uint64_t micros = 0;
    std::uint32_t flags = 0;
    Bytes bytes;
    std::vector<std::string> comments;
};

std::uint32_t U32(const Bytes& b, std::size_t at) {
    return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

// Records one CARD STATUS exchange and walks the file block by block. A pcapng block is a type,
// its total length, a body and the same length again, so 12 bytes is the smallest block and the
// two lengths must agree. The expected five are a section header, an interface and three packets:
// request, data and reply. The notes for opening and closing add no packets.
TEST(TraceSession, APcapngTraceIsOneSectionOneUser0InterfaceAndAPacketPerPiece) {
    PtyPeer peer;
    const fs::path file = Scratch("blocks.pcapng");
    std::string error;
    ASSERT_TRUE(TraceStart(file.string(), {"trace-test", "0.1", "COM1", peer.path(), ""}, error));
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    std::thread device([&] {
        peer.receive(4); // CARD STATUS
        peer.send({0x05, 0x43, 0x01, 0x42});
    });
    std::uint8_t status = 0;
    EXPECT_EQ(CmdCardStatus(status), 1);
    device.join();
    SerialClose();
    TraceStop();

    std::ifstream in(file, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> types;
    std::vector<Packet> packets;
    std::uint16_t linkType = 0;
    for (std::size_t at = 0; at + 12 <= b.size();) {
        const std::uint32_t type = U32(b, at), length = U32(b, at + 4);
        // Checked before the length is used: a minimum of 12 makes the loop move forward, and the
        // upper bound keeps the trailing length readable.
        ASSERT_TRUE(length >= 12 && length % 4 == 0 && at + length <= b.size()) << at;
        ASSERT_EQ(U32(b, at + length - 4), length) << "trailing length at " << at;
        types.push_back(type);
        if (type == 0x0A0D0D0A) {
            EXPECT_EQ(U32(b, at + 8), 0x1A2B3C4Du);
        } else if (type == 1) {
            linkType = static_cast<std::uint16_t>(b[at + 8] | (b[at + 9] << 8));
        } else if (type == 6) {
            Packet p;
            p.micros = (std::uint64_t{U32(b, at + 12)} << 32) | U32(b, at + 16);
            const std::uint32_t captured = U32(b, at + 20);
            EXPECT_EQ(U32(b, at + 24), captured);
            p.bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 28),
                           b.begin() + static_cast<std::ptrdiff_t>(at + 28 + captured));
            // Options start after the data, padded to a multiple of four, and end before the
            // trailing length. One captured byte takes four, so its options begin at offset 32 of
            // the block.
            for (std::size_t o = at + 28 + (captured + 3) / 4 * 4; o + 4 <= at + length - 4;) {
                const std::uint16_t code = static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
                const std::uint16_t n = static_cast<std::uint16_t>(b[o + 2] | (b[o + 3] << 8));
                if (code == 0) {
                    break;
                }
                if (code == 2) {
                    p.flags = U32(b, o + 4);
                } else if (code == 1) {
                    p.comments.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(o + 4),
                                            b.begin() + static_cast<std::ptrdiff_t>(o + 4 + n));
                }
                // Each option has a four-byte header and a padded value: the 19 characters of
                // "data of CARD STATUS" take 4 + 20 = 24 bytes.
                o += 4 + (n + 3u) / 4 * 4;
            }
            packets.push_back(std::move(p));
        }
        at += length;
    }
    EXPECT_EQ(types, (std::vector<std::uint32_t>{0x0A0D0D0A, 1, 6, 6, 6}));
    EXPECT_EQ(linkType, 147);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(Hex(packets[0].bytes), "43 04 00 47");
    EXPECT_EQ(packets[0].flags, 2u); // outbound
    EXPECT_EQ(Hex(packets[1].bytes), "05");
    EXPECT_EQ(packets[1].flags, 1u); // inbound
    EXPECT_EQ(Hex(packets[2].bytes), "43 01 42");
    EXPECT_EQ(packets[2].flags, 1u);
    ASSERT_FALSE(packets[1].comments.empty());
    EXPECT_EQ(packets[1].comments[0], "data of CARD STATUS");
    ASSERT_FALSE(packets[2].comments.empty());
    EXPECT_EQ(packets[2].comments[0], "reply to CARD STATUS");
    // Microseconds of the wall clock, in order, from the last minute.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(packets[0].micros, packets[1].micros);
    EXPECT_LE(packets[1].micros, packets[2].micros);
    // The subtraction is unsigned; the cast makes a timestamp slightly ahead of `now` a small
    // negative number instead of a huge one.
    EXPECT_LT(static_cast<std::int64_t>(now - packets[0].micros), 60'000'000);
}

// The line dies before the first command. Both pings fail and each leaves its own "nothing
// written" line, while the hang-up is noted a single time, ahead of them.
TEST(TraceSession, AHangUpIsNotedOnceAndWritesOnTheDeadLineSayTheyWroteNothing) {
    PtyPeer peer;
    const fs::path file = Scratch("hangup.txt");
    std::string error;
    ASSERT_TRUE(TraceStart(file.string(), {"trace-test", "0.1", "", "", ""}, error)) << error;
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    peer.hangUp();
    EXPECT_EQ(CmdPing(), 0);
    EXPECT_EQ(CmdPing(), 0);
    SerialClose();
    TraceStop();
    std::vector<std::string> said;
    for (const Line& l : ReadTextTrace(file).lines) {
        said.push_back(l.direction + " " + l.decoding);
    }
    EXPECT_EQ(said,
              (std::vector<std::string>{"NOTE opened " + peer.path() + " at 9600,N,8,1",
                                        "NOTE hung up", "TX nothing written", "TX nothing written",
                                        "NOTE closed", "NOTE trace ends"}));
}

// The folder does not exist, so the file cannot be created. The error has to name the path, and
// the failed start must not leave a trace running.
TEST(TraceSession, AFileThatCannotBeWrittenIsRefusedWithTheReason) {
    std::string error;
    EXPECT_FALSE(TraceStart("/nonexistent-dir/trace.txt", {}, error));
    EXPECT_NE(error.find("/nonexistent-dir/trace.txt"), std::string::npos) << error;
    EXPECT_FALSE(TraceRunning());
}

// ---------------------------------------------------------------------------
// tolvane-sim as its own process, every command

class Simulator {
  public:
    // Starts tolvane-sim with its standard output on a pipe and its standard error in `log`, then
    // takes the first line of output as the path of its serial port. If no pipe can be made or no
    // output comes, the path stays empty, which TracedSession checks.
    explicit Simulator(const fs::path& log) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> args = {TOLVANE_SIM_PROGRAM, "--empty-card", "--firmware",
                                         "2.7.1"};
        std::vector<char*> argv;
        // posix_spawn wants pointers to writable strings and a null at the end. They point into
        // `args`, which must not change or go away before the call.
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn(&pid_, TOLVANE_SIM_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy of the write end closed, read returns 0 if the child exits early,
        // instead of waiting for output that cannot come.
        close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        // Reads one byte at a time up to the newline, allowing up to 10 s for each byte rather
        // than for the line.
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        path_ = line;
    }
    ~Simulator() { Stop(); }
    void Stop() {
        // This check lets Stop run twice, as when the destructor follows an explicit call; kill
        // with a pid of -1 would signal every process this one may signal. waitpid then reaps the
        // child, so nothing more is added to its log after the return.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    const std::string& path() const { return path_; }

  private:
    pid_t pid_ = -1;
    std::string path_;
};

// The order here is second, hour, minute, day, month, year, unlike the frame's second, minute,
// hour: the expected trace shows 2006-03-15 14:07:09.
const DateTimeStamp Stamp{9, 14, 7, 15, 3, 2006};

// Every command of the protocol once (and a few twice); returns the names
// of the requests in the order sent.
std::vector<std::string> EveryCommand(const std::string& port) {
    std::vector<std::string> names;
    // The tests match this list by position against the trace and the simulator's log, so each
    // command needs its own call, in the order sent, refused ones included.
    auto sent = [&](const char* name) { names.push_back(name); };
    EXPECT_EQ(SerialOpen(port, "9600,N,8,1"), 1);
    CmdPing();
    sent("PING");
    std::array<std::uint8_t, 3> version{};
    CmdFirmwareVersion(version);
    sent("FIRMWARE VERSION");
    EXPECT_EQ(version, (std::array<std::uint8_t, 3>{2, 7, 1}));
    std::uint8_t status = 0;
    CmdCardStatus(status);
    sent("CARD STATUS");
    CmdFormat("KORVE");
    sent("FORMAT");
    EXPECT_EQ(CmdMount(), 1);
    sent("MOUNT");
    CmdCreateDir("sub", Stamp);
    sent("CREATE DIR");
    const PackedName sub{'S', 'U', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    CmdChangeDir(sub);
    sent("CHANGE DIR");
    EXPECT_EQ(CmdOpenFile(0, "t.txt", 2, Stamp), 1);
    sent("OPEN FILE");
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(CmdWriteFile(0, hello, 5, 1), 1);
    sent("WRITE FILE");
    CmdCloseFile(0, Stamp);
    sent("CLOSE FILE");
    CmdOpenFile(1, "t.txt", 1, Stamp);
    sent("OPEN FILE");
    CmdSeek(1, 1, 0);
    sent("SEEK");
    EXPECT_EQ(CmdTell(1), 1);
    sent("TELL");
    std::array<std::uint8_t, 515> block{};
    // The file holds the five bytes of "hello" and the seek moved to position 1, so 4 are left,
    // and the 3 of the reply make 7.
    EXPECT_EQ(CmdReadFile(1, block, 512, 1), 7);
    sent("READ FILE"); // 4 bytes left and the reply
    CmdCloseFile(1, Stamp);
    sent("CLOSE FILE");
    std::array<std::uint8_t, 4096> listing{};
    EXPECT_EQ(CmdReadDir(listing), 3 * 32 + 3);
    sent("DIR"); // ".", ".." and T.TXT
    CmdRename("t.txt", "u.txt", Stamp);
    sent("RENAME");
    CmdRemove("u.txt");
    sent("REMOVE");
    CmdRemove("u.txt");
    sent("REMOVE"); // refused: gone
    const PackedName up{'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    CmdChangeDir(up);
    sent("CHANGE DIR");
    CmdUnmount();
    sent("UNMOUNT");
    CmdWriteEnable();
    sent("USB WRITE ENABLE");
    CmdWriteDisable();
    sent("USB WRITE DISABLE");
    CmdUsbConnect();
    sent("USB CONNECT");
    CmdCardAvailable();
    sent("CARD AVAILABLE");
    CmdCardNotAvailable();
    sent("CARD NOT AVAILABLE");
    CmdUsbDisconnect();
    sent("USB DISCONNECT");
    CmdDisplayInit();
    sent("DISPLAY INIT");
    CmdDisplayClear();
    sent("DISPLAY CLEAR");
    const std::string text = "Hello World!    ";
    CmdDisplayWrite(64, 16, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 16));
    sent("DISPLAY WRITE");
    CmdDisplayPower(1);
    sent("DISPLAY ON/OFF");
    CmdDisplayPower(0);
    sent("DISPLAY ON/OFF");
    CmdPortDirection(0x00FF);
    sent("PORT DIRECTION");
    CmdPortPullup(0x0102);
    sent("PORT PULLUP");
    CmdPortWrite(0x0201);
    sent("PORT WRITE OUTPUT");
    std::uint16_t input = 0;
    CmdPortRead(input);
    sent("PORT READ INPUT");
    EXPECT_EQ(CmdSetBaudRate(1152), 1);
    sent("SET BAUD RATE");
    // Opening the same port again without closing it is what the trace reports as changed
    // settings. The device is told of the new speed first, through CmdSetBaudRate, and the ping
    // shows that the two still talk afterwards.
    EXPECT_EQ(SerialOpen(port, "115200,N,8,1"), 1);
    EXPECT_EQ(CmdPing(), 1);
    sent("PING");
    SerialClose();
    return names;
}

// The simulator's log: one line per request it handled, "... -> ok" or
// "... -> FAILED ...".
std::vector<bool> Outcomes(const fs::path& log) {
    std::vector<bool> ok;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" -> ok") != std::string::npos) {
            ok.push_back(true);
        } else if (line.find(" -> FAILED") != std::string::npos) {
            ok.push_back(false);
        }
    }
    return ok;
}

// Every command against a fresh simulator with the trace into `file`; the
// simulator's log goes to `log`. Returns the names of the requests sent.
std::vector<std::string> TracedSession(const fs::path& file, const fs::path& log) {
    // The simulator is local, so it is stopped and reaped on return and the callers read a
    // finished log. The trace ends before that, while the port still has its device.
    Simulator sim(log);
    EXPECT_FALSE(sim.path().empty());
    std::string error;
    EXPECT_TRUE(
        TraceStart(file.string(), {"trace-test", "0.1", "COM1", sim.path(), "9600,N,8,1"}, error))
        << error;
    const std::vector<std::string> names = EveryCommand(sim.path());
    TraceStop();
    return names;
}

// Checks the text trace against two independent witnesses: the list of commands sent and the
// simulator's own log of what it accepted or refused.
TEST(TraceSession, EveryCommandAgainstTheSimulatorInText) {
    const fs::path log = Scratch("sim-text.log");
    const fs::path file = Scratch("every.txt");
    const std::vector<std::string> names = TracedSession(file, log);

    const TextTrace t = ReadTextTrace(file);
    std::vector<std::string> requests;
    std::vector<bool> replies;
    bool speedChanged = false;
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
        const Line& l = t.lines[i];
        if (i > 0) {
            EXPECT_LE(t.lines[i - 1].seconds, l.seconds) << i;
        }
        EXPECT_EQ(l.decoding.find("no reply"), std::string::npos) << l.decoding;
        EXPECT_EQ(l.decoding.find("unknown"), std::string::npos) << l.decoding;
        if (l.direction == "TX") {
            // The first word ends at a comma or a blank, whichever comes first, so "MOUNT, check
            // ok" gives MOUNT and "READ FILE handle 1" gives READ. `names` is cut down to first
            // words below to match; the pcapng test compares the full names.
            const std::size_t comma = l.decoding.find(',');
            const std::size_t blank = l.decoding.find(' ');
            requests.push_back(l.decoding.substr(0, std::min(comma, blank)));
            EXPECT_TRUE(l.decoding.ends_with(", check ok")) << l.decoding;
        }
        if (l.direction == "RX" && l.decoding.find("reply ok") != std::string::npos) {
            replies.push_back(true);
        } else if (l.direction == "RX" && l.decoding.find("reply refused") != std::string::npos) {
            replies.push_back(false);
        }
        speedChanged = speedChanged || l.decoding == "settings changed to 115200,N,8,1";
    }
    // Names of more than one word: the first word is what the line starts with.
    std::vector<std::string> firstWords;
    for (const std::string& n : names) {
        firstWords.push_back(n.substr(0, n.find(' ')));
    }
    EXPECT_EQ(requests, firstWords);
    EXPECT_EQ(replies, Outcomes(log));
    EXPECT_EQ(replies.size(), names.size());
    EXPECT_TRUE(speedChanged);
}

// Runs tshark with the dissector over a capture; one line per packet, the
// fields separated by '|'. What tshark says on stderr goes to `complaints`.
std::vector<std::string> Tshark(const fs::path& capture, const std::string& fields,
                                std::string* complaints = nullptr) {
    const fs::path errors = Scratch("tshark.err");
    const std::string command = "tshark -r '" + capture.string() + "' -X lua_script:'" +
                                TOLVANE_DISSECTOR + "' -T fields -E separator='|' " + fields +
                                " 2>'" + errors.string() + "'";
    std::vector<std::string> lines;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            std::string s = buf;
            if (!s.empty() && s.back() == '\n') {
                s.pop_back();
            }
            lines.push_back(s);
        }
        pclose(p);
    }
    if (complaints != nullptr) {
        std::ifstream in(errors);
        std::stringstream text;
        text << in.rdbuf();
        *complaints = text.str();
    }
    return lines;
}

TEST(TraceSession, EveryCommandAgainstTheSimulatorInPcapngReadByTshark) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    }
    const fs::path log = Scratch("sim-pcapng.log");
    const fs::path file = Scratch("every.pcapng");
    const std::vector<std::string> names = TracedSession(file, log);

    // kind/command/check_ok/status of every packet.
    std::string complaints;
    const std::vector<std::string> packets =
        Tshark(file, "-e tolvane.kind -e tolvane.command -e tolvane.check_ok -e tolvane.status",
               &complaints);
    const std::vector<bool> outcomes = Outcomes(log);
    std::vector<std::string> want;
    std::size_t data = 0;
    // Builds the expected packets from the commands and the simulator's log: a request, then data
    // if the command returns some and was accepted, then the reply. FIRMWARE VERSION gives three
    // rows; the refused second REMOVE gives two, with status 0x00. If the log is too short, its
    // missing entries count as refused instead of being read past the end.
    for (std::size_t i = 0; i < names.size(); ++i) {
        want.push_back("request|" + names[i] + "|1|");
        const bool ok = i < outcomes.size() && outcomes[i];
        const bool hasData = ok && (names[i] == "FIRMWARE VERSION" || names[i] == "CARD STATUS" ||
                                    names[i] == "TELL" || names[i] == "READ FILE" ||
                                    names[i] == "DIR" || names[i] == "PORT READ INPUT");
        if (hasData) {
            want.push_back("data|" + names[i] + "||");
            ++data;
        }
        want.push_back("reply|" + names[i] + "|1|" + (ok ? "0x01" : "0x00"));
    }
    EXPECT_EQ(packets, want) << complaints;
    EXPECT_EQ(data, 6u);

    // The fields of a request and of the data, as the dissector names them.
    const auto detail = Tshark(file, "-Y 'tolvane.kind==\"data\"' -e tolvane.version -e "
                                     "tolvane.position -e tolvane.entries");
    EXPECT_EQ(detail.size(), data);
    ASSERT_FALSE(detail.empty());
    EXPECT_EQ(detail[0], "2.7.1||");
    const auto opened = Tshark(file, "-Y tolvane.code==0x02 -e tolvane.handle -e tolvane.name -e "
                                     "tolvane.mode -e tolvane.stamp");
    EXPECT_EQ(opened, (std::vector<std::string>{"0|T       TXT|2|2006-03-15 14:07:09",
                                                "1|T       TXT|1|2006-03-15 14:07:09"}));
}

TEST(TraceSession, TheDissectorCopesWithFaultsOnTheLine) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    }
    PtyPeer peer;
    const fs::path file = Scratch("faults.pcapng");
    std::string error;
    ASSERT_TRUE(TraceStart(file.string(), {"trace-test", "0.1", "", peer.path(), ""}, error));
    ASSERT_EQ(SerialOpen(peer.path(), "9600,N,8,1"), 1);
    // Each request written as it stands, and the device's answer read in full.
    auto exchange = [&](const char* request, const char* answer) {
        const Bytes frame = FromHex(request);
        ASSERT_EQ(SerialWrite(frame), frame.size());
        EXPECT_EQ(Hex(peer.receive(frame.size())), Hex(frame));
        const Bytes reply = FromHex(answer);
        peer.send(reply);
        // Sized to the answer, so the read does not ask for bytes that will not come; for an empty
        // answer it asks for none.
        std::vector<std::uint8_t> got(reply.size());
        EXPECT_EQ(SerialRead(got), reply.size());
    };
    exchange("7E 04 00 7A", "7E 01 7F");       // an unknown code, answered
    exchange("41 04 00 00", "41 00 41");       // a bad check byte, refused
    // The first three bytes, 13 37 A2, are taken as the reply: 13 ^ 37 is 24, not A2, so the check
    // is bad and the status is 0x37. The remaining 01 A3 become the unexpected packet.
    exchange("A2 04 00 A6", "13 37 A2 01 A3"); // noise ahead of the reply
    exchange("43 04 00 47", "07 43 01 00");    // status, a reply with a bad check
    // AA ^ 01 is AB, so the reply is valid although its lead byte is not 0B; with no data ahead of
    // it, it yields a reply packet alone.
    exchange("0B 04 00 0F", "AA 01 AB");       // a listing whose reply leads oddly
    // The frame says 9 bytes and has 4, so there is no check byte to judge and the dissector's
    // check column stays empty.
    exchange("41 09 00 01", "");               // a frame cut short, no answer
    SerialClose();
    TraceStop();

    std::string complaints;
    const auto packets =
        Tshark(file, "-e tolvane.kind -e tolvane.command -e tolvane.check_ok -e tolvane.status",
               &complaints);
    EXPECT_EQ(packets, (std::vector<std::string>{
                           "request|unknown code 0x7E|1|",
                           "reply|unknown code 0x7E|1|0x01",
                           "request|MOUNT|0|",
                           "reply|MOUNT|1|0x00",
                           "request|PING|1|",
                           "reply|PING|0|0x37", // the first three bytes, as the console takes them
                           "unexpected|||",
                           "request|CARD STATUS|1|",
                           "data|CARD STATUS||",
                           "reply|CARD STATUS|0|0x01",
                           "request|DIR|1|",
                           "reply|DIR|1|0x01",
                           "request|MOUNT||",
                       }))
        << complaints;
    EXPECT_EQ(complaints.find("Lua"), std::string::npos) << complaints;
}

} // namespace
