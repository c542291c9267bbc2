// The tolvane program's exact bytes on the wire: a process of its own on a
// pseudo-terminal whose other end this test plays as a scripted device. The
// frames are the window's for the same operations.
#include "CardFrames.h"
#include "CliProcess.h"
#include "PtyPeer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<Exchange> exchanges;
    int status;
    std::string out;
};

// Plays the row's device while the program runs; returns the program's result.
ProgramResult Play(PtyPeer& peer, const Row& row) {
    return Play(peer, row.args, row.exchanges);
}

TEST(CommandLineFrames, EachCommandSendsTheWindowsBytes) {
    const std::uint16_t date = ((2006 - 1980) << 9) | (3 << 5) | 15; // 15.03.2006
    const std::uint16_t time = (14 << 11) | (7 << 5);                // 14:07
    const std::string listing =
        SpacedHex(Entry("KORVE      ", 0x08, date, time, 0) +
                  Entry("LOG     TXT", 0x20, date, time, 70000) +
                  Entry(std::string_view("Lo\0g\0 \0t\0x\0t", 11), 0x0F, 0, 0, 0) +
                  Entry("SUB        ", 0x10, date, time, 0)) +
        " 0B 01 0A";
    const Row rows[] = {
        {"ping", {"ping"}, {{"A2 04 00 A6", "A2 01 A3"}}, 0, "Ping ok\n"},
        {"ping refused", {"ping"}, {{"A2 04 00 A6", "A2 00 A2"}}, 1, ""},
        {"mount", {"mount"}, {{"41 04 00 45", Reply(0x41)}}, 0, "Command OK\n"},
        {"unmount", {"unmount"}, {{"42 04 00 46", Reply(0x42)}}, 0, "Command OK\n"},
        {"status",
         {"status"},
         {{"43 04 00 47", "05 43 01 42"}},
         0,
         "Card inserted\nCard is not write protect\nCard mounted\n"},
        {"format",
         {"format", "KORVE", "--yes"},
         {{"01 11 00 08 00 4B 4F 52 56 45 20 20 20 20 20 20 CK", Reply(0x01)}},
         0,
         "Command OK\n"},
        {"cd ..",
         {"cd", ".."},
         {{"05 11 00 0B 00 2E 2E 20 20 20 20 20 20 20 20 20 3F", Reply(0x05)}},
         0,
         "Command OK\n"},
        {"cd keeps the case",
         {"cd", "sub"},
         {{"05 11 00 0B 00 73 75 62 20 20 20 20 20 20 20 20 CK", Reply(0x05)}},
         0,
         "Command OK\n"},
        {"rm",
         {"rm", "old.txt"},
         {{"0A 11 00 0B 00 4F 4C 44 20 20 20 20 20 54 58 54 2F", Reply(0x0A)}},
         0,
         "Command OK\n"},
        {"mkdir",
         {"mkdir", "logs"},
         {{"04 1A 00 0B 00 4C 4F 47 53 20 20 20 20 20 20 20 07 00 ?? ?? ?? ?? ?? ?? ?? CK",
           Reply(0x04)}},
         0,
         "Command OK\n"},
        {"mv",
         {"mv", "a.txt", "b.txt"},
         {{"09 27 00 0B 00 41 20 20 20 20 20 20 20 54 58 54 0B 00 42 20 20 20 20 20 20 20 54 58 "
           "54 07 00 ?? ?? ?? ?? ?? ?? ?? CK",
           Reply(0x09)}},
         0,
         "Command OK\n"},
        {"ls",
         {"ls"},
         {{"0B 04 00 0F", listing}},
         0,
         "label  KORVE\n"
         "file       70000  2006-03-15 14:07  LOG.TXT\n"
         "dir            0  2006-03-15 14:07  SUB\n"},
        {"ls, a part of an entry", {"ls"}, {{"0B 04 00 0F", "41 42 43 0B 01 0A"}}, 5, ""},
        {"usb", {"usb", "write-enable"}, {{"21 04 00 25", Reply(0x21)}}, 0, "Command OK\n"},
        {"usb", {"usb", "write-disable"}, {{"22 04 00 26", Reply(0x22)}}, 0, "Command OK\n"},
        {"usb", {"usb", "connect"}, {{"23 04 00 27", Reply(0x23)}}, 0, "Command OK\n"},
        {"usb", {"usb", "disconnect"}, {{"24 04 00 20", Reply(0x24)}}, 0, "Command OK\n"},
        {"usb", {"usb", "available"}, {{"25 04 00 21", Reply(0x25)}}, 0, "Command OK\n"},
        {"usb", {"usb", "unavailable"}, {{"26 04 00 22", Reply(0x26)}}, 0, "Command OK\n"},
        {"display", {"display", "init"}, {{"61 04 00 65", Reply(0x61)}}, 0, "Command OK\n"},
        {"display", {"display", "clear"}, {{"62 04 00 66", Reply(0x62)}}, 0, "Command OK\n"},
        {"display", {"display", "on"}, {{"65 07 00 01 00 01 62", Reply(0x65)}}, 0, "Command OK\n"},
        {"display", {"display", "off"}, {{"65 07 00 01 00 00 63", Reply(0x65)}}, 0, "Command OK\n"},
        {"display write, the test lines",
         {"display", "write"},
         {{"64 1C 00 01 00 00 01 00 10 10 00" + SpacedHex("Hallo Welt!     ") + " CK", Reply(0x64)},
          {"64 1C 00 01 00 40 01 00 10 10 00 48 65 6C 6C 6F 20 57 6F 72 6C 64 21 20 20 20 20 39",
           Reply(0x64)}},
         0,
         "Command OK\n"},
        {"display write, the first line refused: the second is sent all the same",
         {"display", "write", "A", "B"},
         {{"64 1C 00 01 00 00 01 00 10 10 00 41" + SpacedHex(std::string(15, ' ')) + " CK",
           Reply(0x64, false)},
          {"64 1C 00 01 00 40 01 00 10 10 00 42" + SpacedHex(std::string(15, ' ')) + " CK",
           Reply(0x64)}},
         1,
         ""},
        {"display write, one text",
         {"display", "write", "OK"},
         {{"64 1C 00 01 00 00 01 00 10 10 00 4F 4B" + SpacedHex(std::string(14, ' ')) + " CK",
           Reply(0x64)}},
         0,
         "Command OK\n"},
        {"io direction",
         {"io", "direction", "255"},
         {{"C1 08 00 02 00 FF 00 34", Reply(0xC1)}},
         0,
         "Command OK\n"},
        {"io pullup",
         {"io", "pullup", "258"},
         {{"C2 08 00 02 00 02 01 CB", Reply(0xC2)}},
         0,
         "Command OK\n"},
        {"io write",
         {"io", "write", "513"},
         {{"C4 08 00 02 00 01 02 CD", Reply(0xC4)}},
         0,
         "Command OK\n"},
        {"io write, out of 16 bits", {"io", "write", "$10201"}, {}, 2, ""},
        {"io write -1, out of 16 bits", {"io", "write", "-1"}, {}, 2, ""},
        {"io write, the largest",
         {"io", "write", "$FFFF"},
         {{"C4 08 00 02 00 FF FF CE", Reply(0xC4)}},
         0,
         "Command OK\n"},
        {"io read", {"io", "read"}, {{"C3 04 00 C7", "02 01 C3 01 C2"}}, 0, "258\n"},
        {"firmware", {"firmware"}, {{"FF 04 00 FB", "01 02 03 FF 01 FE"}}, 0, "1.2.3\n"},
        {"firmware, bad reply", {"firmware"}, {{"FF 04 00 FB", "01 02 03 FF 01 00"}}, 5, ""},
        // --baud 115200 looks for the device at 115200 first; one that
        // answers only at 9600 is switched.
        {"baud 115200 from 9600",
         {"--baud", "115200", "ping"},
         {{"A2 04 00 A6", "", B115200},
          {"A2 04 00 A6", "A2 01 A3"},
          {"A1 08 00 02 00 80 04 2F", "A1 01 A0"},
          {"A2 04 00 A6", "A2 01 A3", B115200}},
         0,
         "Ping ok\n"},
        {"baud 115200 already at 115200",
         {"--baud", "115200", "ping"},
         {{"A2 04 00 A6", "A2 01 A3", B115200}, {"A2 04 00 A6", "A2 01 A3", B115200}},
         0,
         "Ping ok\n"},
        {"baud refused",
         {"--baud", "115200", "ping"},
         {{"A2 04 00 A6", "", B115200},
          {"A2 04 00 A6", "A2 01 A3"},
          {"A1 08 00 02 00 80 04 2F", "A1 00 A1"}},
         1,
         ""},
        // --baud auto: 9600 first, then 115200; the command at the rate found.
        {"baud auto at 9600",
         {"--baud", "auto", "firmware"},
         {{"A2 04 00 A6", "A2 01 A3"}, {"FF 04 00 FB", "01 04 02 FF 01 FE"}},
         0,
         "1.4.2\n"},
        {"baud auto at 115200",
         {"--baud", "auto", "firmware"},
         {{"A2 04 00 A6", ""},
          {"A2 04 00 A6", "A2 01 A3", B115200},
          {"FF 04 00 FB", "01 04 02 FF 01 FE", B115200}},
         0,
         "1.4.2\n"},
        {"baud auto, a refused PING is no rate found",
         {"--baud", "auto", "firmware"},
         {{"A2 04 00 A6", "A2 00 A2"},
          {"A2 04 00 A6", "A2 01 A3", B115200},
          {"FF 04 00 FB", "01 04 02 FF 01 FE", B115200}},
         0,
         "1.4.2\n"},
        // Neither rate answers, three times each in turn: no command is sent, exit 5.
        {"baud auto, no answer at either rate",
         {"--baud", "auto", "firmware"},
         {{"A2 04 00 A6", ""},
          {"A2 04 00 A6", "", B115200},
          {"A2 04 00 A6", ""},
          {"A2 04 00 A6", "", B115200},
          {"A2 04 00 A6", ""},
          {"A2 04 00 A6", "", B115200}},
         5,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PtyPeer peer;
        const ProgramResult r = Play(peer, row);
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.status == 0) {
            EXPECT_EQ(r.out, row.out);
        } else if (row.status != 2) {
            EXPECT_NE(r.err.find("Command ERROR"), std::string::npos) << r.err;
        }
    }
}

// A command that brings data fails, and shows no value, when its answer did
// not come whole within its wait, even when the bytes that came late then
// happen to make a good reply (01 02 03: lead 01, status 02, check 03).
TEST(CommandLineFrames, DataThatComesLateShowsNoValue) {
    const auto late = [](std::string frame, std::string answer, int ms) {
        return Exchange{std::move(frame), std::move(answer), B9600, 0,
                        std::chrono::milliseconds(ms)};
    };
    const Row rows[] = {
        {"firmware", {"firmware"}, {late("FF 04 00 FB", "01 02 03 FF 01 FE", 700)}, 5, ""},
        {"io read", {"io", "read"}, {late("C3 04 00 C7", "00 C3 C3 01 C2", 700)}, 5, ""},
        // The status byte after its 4 s wait: 42 43 01 reads as a good reply.
        {"status", {"status"}, {late("43 04 00 47", "42 43 01 42", 4300)}, 5, ""},
        {"firmware, in time",
         {"firmware"},
         {late("FF 04 00 FB", "01 02 03 FF 01 FE", 300)},
         0,
         "1.2.3\n"},
        {"io read, in time",
         {"io", "read"},
         {late("C3 04 00 C7", "00 C3 C3 01 C2", 300)},
         0,
         "49920\n"},
    };
    std::vector<std::future<std::pair<ProgramResult, const Row*>>> runs;
    for (const Row& row : rows) {
        runs.push_back(std::async(std::launch::async, [&row] {
            PtyPeer peer;
            return std::pair{Play(peer, row), &row};
        }));
    }
    for (auto& run : runs) {
        const auto [r, row] = run.get();
        SCOPED_TRACE(row->what);
        EXPECT_EQ(r.status, row->status) << r.err;
        EXPECT_EQ(r.out, row->out);
        if (row->status != 0) {
            EXPECT_TRUE(r.err.ends_with(": Command ERROR (the answer did not come whole within "
                                        "its wait); no whole answer in time: check the rate "
                                        "(--baud), the cable and the "
                                        "device's power; --trace - shows the traffic\n"))
                << r.err;
        }
    }
}

// A reply that comes after its limit belongs to no later command, not even
// to the next invocation's: tolvane lets the line settle before it lets go
// of the port. Here the MOUNT is answered 4.3 s after its request, while a
// tolvane started right after the first one ends could already wait for
// its REMOVE's reply.
TEST(CommandLineFrames, ALateReplyIsNotTheNextInvocationsAnswer) {
    PtyPeer peer;
    std::thread device([&peer] {
        EXPECT_EQ(Mismatch("41 04 00 45", peer.receive(4, std::chrono::seconds(10))), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(4300));
        peer.send(FromHex(Reply(0x41)));
        const Bytes remove = peer.receive(17, std::chrono::seconds(15));
        EXPECT_EQ(Mismatch("0A 11 00 0B 00 4E 4F 53 55 43 48 20 20 54 58 54 CK", remove), "");
        peer.send(FromHex(Reply(0x0A, false)));
    });
    const ProgramResult mount = Tolvane({"--port", peer.path(), "--baud", "9600", "mount"});
    const ProgramResult remove =
        Tolvane({"--port", peer.path(), "--baud", "9600", "rm", "NOSUCH.TXT"});
    device.join();
    EXPECT_EQ(mount.status, 5) << mount.err; // no answer within its limit
    EXPECT_EQ(remove.status, 1) << remove.out;
    EXPECT_EQ(remove.err, "tolvane: REMOVE NOSUCH.TXT: Command ERROR\n");
}

// Names as the device hands them over, with bytes that JSON must escape or
// that are not ASCII, come out of --json ls as the same characters.
TEST(CommandLineFrames, ListingNamesSurviveJson) {
    const std::string answer =
        SpacedHex(Entry("Q\"UOTE  TXT", 0x20, 0, 0, 1) + Entry("BACK\\   TXT", 0x20, 0, 0, 2) +
                  Entry("M\xC4RZ\x01   DAT", 0x20, 0, 0, 3)) +
        " 0B 01 0A";
    PtyPeer peer;
    const ProgramResult r = Play(peer, {"ls", {"--json", "ls"}, {{"0B 04 00 0F", answer}}, 0, ""});
    ASSERT_EQ(r.status, 0) << r.err;
    const ProgramResult check = Python(R"(
import json, sys
names = [e["name"] for e in json.load(sys.stdin)]
assert names == ['Q"UOTE.TXT', 'BACK\\.TXT', 'M\u00c4RZ\u0001.DAT'], names
)",
                                       r.out);
    EXPECT_EQ(check.status, 0) << check.err << r.out;

    // For people: the same names, control bytes shown as '?'.
    PtyPeer second;
    const ProgramResult plain = Play(second, {"ls", {"ls"}, {{"0B 04 00 0F", answer}}, 0, ""});
    EXPECT_TRUE(plain.out.ends_with("  M\xC3\x84RZ?.DAT\n")) << plain.out;
    EXPECT_TRUE(plain.out.starts_with("file           1  1980-00-00 00:00  Q\"UOTE.TXT\n"))
        << plain.out;
}

// DIR for the file's size, OPEN for reading, READs of 512 until a short
// block, CLOSE: the data exact.
// The last block is asked for by the bytes that remain of the listed size.
TEST(CommandLineFrames, GetReadsBlocksUntilAShortOne) {
    const std::string block(512, 'x');
    const std::string list = "0B 04 00 0F";
    const std::string listing =
        SpacedHex(Entry("DATA    BIN", 0x20, 0, 0, 516)) + " " + Reply(0x0B);
    const std::string open =
        "02 20 00 01 00 00 0B 00 44 41 54 41 20 20 20 20 42 49 4E 01 00 01 07 00" +
        std::string(" ?? ?? ?? ?? ?? ?? ?? CK");
    const std::string read = "06 0F 00 01 00 00 02 00 00 02 02 00 01 00 CK";
    const std::string close = "03 10 00 01 00 00 07 00 ?? ?? ?? ?? ?? ?? ?? CK";
    PtyPeer peer;
    const ProgramResult r = Play(peer, {"get",
                                        {"get", "data.bin"},
                                        {{list, listing},
                                         {open, Reply(0x02)},
                                         {read, SpacedHex(block) + " " + Reply(0x06)},
                                         {ReadFrameOf(4), SpacedHex("tail") + " " + Reply(0x06)},
                                         {close, Reply(0x03)}},
                                        0,
                                        ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == block + "tail") << r.out.size();

    // A READ whose reply fails its check: the file is closed, nothing kept.
    TempDir dir;
    PtyPeer second;
    const ProgramResult bad = Play(second, {"get, bad reply",
                                            {"get", "data.bin", dir.path("out")},
                                            {{list, listing},
                                             {open, Reply(0x02)},
                                             {read, SpacedHex(block) + " 06 01 00"},
                                             {close, Reply(0x03)}},
                                            1,
                                            ""});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "tolvane: READ at byte 0: Command ERROR (515 bytes came, not the block "
                       "and a whole reply)\n");
    EXPECT_TRUE(ReadFile(dir.path("out")).empty());
}

// put: the listing, OPEN of the temporary file for writing and CLOSE with
// one stamp, its size in the listing, its RENAME to the ready name, then
// RENAME to the name; a refused
// chunk ends the upload and the temporary file is removed.
TEST(CommandLineFrames, PutStopsAtARefusedChunkAndCloses) {
    TempDir dir;
    const std::string data = Pattern(600);
    WriteFile(dir.path("up.bin"), data);
    const std::string temp = "~9M0R0BO$TV";  // the temporary name of UP.BIN, packed
    const std::string ready = "~9M0R0BO$TW"; // and its ready name
    const std::string open = "02 20 00 01 00 00 0B 00" + SpacedHex(temp) + " 01 00 02 " +
                             "07 00 ?? ?? ?? ?? ?? ?? ?? CK";
    const std::string write512 =
        "07 11 02 01 00 00 02 00 00 02 02 00 01 00 00 02" + SpacedHex(data.substr(0, 512)) + " CK";
    const std::string write88 =
        "07 69 00 01 00 00 02 00 58 00 02 00 01 00 58 00" + SpacedHex(data.substr(512)) + " CK";
    const std::string close = "03 10 00 01 00 00 07 00 ?? ?? ?? ?? ?? ?? ?? CK";
    const Exchange list{DirFrame,
                        SpacedHex(Entry("README  TXT", 0x20, 0, 0, 9)) + " " + Reply(0x0B)};
    const Exchange removeTemp{"0A 11 00 0B 00" + SpacedHex(temp) + " CK", Reply(0x0A)};
    PtyPeer peer;
    const ProgramResult whole =
        Play(peer, {"put",
                    {"put", dir.path("up.bin")},
                    {list,
                     {open, Reply(0x02)},
                     {write512, Reply(0x07)},
                     {write88, Reply(0x07)},
                     {close, Reply(0x03)},
                     {DirFrame, SpacedHex(Entry(temp, 0x20, 0, 0, 600)) + " " + Reply(0x0B)},
                     {"09 27 00 0B 00" + SpacedHex(temp) + " 0B 00" + SpacedHex(ready) +
                          " 07 00 ?? ?? ?? ?? ?? ?? ?? CK",
                      Reply(0x09)},
                     {"09 27 00 0B 00" + SpacedHex(ready) + " 0B 00" + SpacedHex("UP      BIN") +
                          " 07 00 ?? ?? ?? ?? ?? ?? ?? CK",
                      Reply(0x09)}},
                    0,
                    ""});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(whole.out.starts_with("put up.bin: 600 bytes in ")) << whole.out;

    PtyPeer second;
    const ProgramResult refused = Play(second, {"put, refused",
                                                {"put", dir.path("up.bin")},
                                                {list,
                                                 {open, Reply(0x02)},
                                                 {write512, Reply(0x07, false)},
                                                 {close, Reply(0x03)},
                                                 removeTemp},
                                                1,
                                                ""});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tolvane: WRITE at byte 0: Command ERROR; ~9M0R0BO.$TV is removed, "
                           "up.bin is left as it was\n");

    // A reply that fails its check: the temporary file goes all the same.
    PtyPeer third;
    const ProgramResult garbled = Play(third, {"put, garbled reply",
                                               {"put", dir.path("up.bin")},
                                               {list,
                                                {open, Reply(0x02)},
                                                {write512, Reply(0x07)},
                                                {write88, "87 07 00"},
                                                {close, Reply(0x03)},
                                                removeTemp},
                                               5,
                                               ""});
    EXPECT_EQ(garbled.status, 5); // an answer that failed its check
    EXPECT_EQ(garbled.err, "tolvane: WRITE at byte 512: Command ERROR; ~9M0R0BO.$TV is removed, "
                           "up.bin is left as it was; no whole answer in time: check the rate "
                           "(--baud), the cable and the device's power; --trace - shows the "
                           "traffic\n");
}

} // namespace
