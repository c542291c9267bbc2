// The tolvane program end to end: a process of its own against the simulator
// (tolvane-sim, another process) on its --link, checked by output and exit
// status.
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Google Test builds a new fixture for each TEST_F, so a test starts with its own simulator and
// its own directory. Within one test the simulator outlives the program runs: what one run changes
// (mounted card, current directory, files, output lines) is what the next run finds. That is why
// most transfer tests mount first. Tests that need simulator options, two ports or no port at all
// use plain TEST and build what they need.
struct CommandLine : ::testing::Test {
    Sim sim;
    TempDir dir;
    // Takes args by value because the port option is put in front of them. It has to go first,
    // since global options stand before the command: run({"--json", "ls"}) becomes --port PORT
    // --json ls. The input text is the child's stdin, which the script tests use with "run -".
    // Tests that choose the port some other way call Tolvane directly.
    ProgramResult run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--port", sim.port()});
        return Tolvane(args, input);
    }
};

// ---------------------------------------------------------------------------
// Every command, in an order that builds on the device's state.

struct Step {
    std::vector<std::string> args;
    // Expected exit status. Across these tests 0 is success, 1 a command the device refused, 2 a
    // usage error, 3 a port that cannot be opened, 4 a local file that cannot be used and 5 a
    // device that does not answer. A run ended by a signal gives 128 plus the signal number. The
    // table below needs 0 to 2.
    int status;
    const char* out; // the whole stdout, or (after a leading '~') a part of it
};

// Runs the table from top to bottom against one simulator, with a new process for each row. The
// state between rows therefore lives in the device: "ls" after "cd SUB" lists SUB although another
// process did the cd. Moving, adding or dropping a row can change what later rows should expect.
TEST_F(CommandLine, EveryCommandWithItsOutputAndStatus) {
    const Step steps[] = {
        {{"ping"}, 0, "Ping ok\n"},
        {{"firmware"}, 0, "1.4.2\n"},
        {{"--json", "firmware"}, 0, "{\"version\": \"1.4.2\"}\n"},
        {{"status"}, 0, "Card inserted\nCard is not write protect\nCard unmounted\n"},
        {{"ls"}, 1, ""}, // nothing mounted
        {{"mount"}, 0, "Command OK\n"},
        {{"--json", "status"},
         0,
         "{\"inserted\": true, \"write_protected\": false, \"mounted\": true}\n"},
        {{"ls"}, 0, "~file         204  2006-03-01 09:05  README.TXT\n"},
        {{"ls"}, 0, "~label  KORVE\n"},
        {{"ls"}, 0, "~dir            0  2006-03-03 08:15  SUB\n"},
        {{"cd", "SUB"}, 0, "Command OK\n"},
        {{"ls"}, 0, "~file          34  2006-03-03 08:20  NOTES.TXT\n"},
        {{"cd", "DEEPER"}, 0, "Command OK\n"},
        {{"ls"}, 0, "~LEAF.TXT\n"},
        {{"cd", "../.."}, 0, "Command OK\n"},
        {{"cd", ".."}, 1, ""}, // the root has no parent
        {{"mkdir", "NEWDIR"}, 0, "Command OK\n"},
        {{"ls"}, 0, "~  NEWDIR\n"},
        {{"mv", "NEWDIR", "RENAMED"}, 0, "Command OK\n"},
        {{"rm", "RENAMED"}, 0, "Command OK\n"},
        {{"rm", "RENAMED"}, 1, ""},
        {{"mv", "SUB/NOTES.TXT", "N2.TXT"}, 0, "Command OK\n"},
        {{"ls"}, 0, "~README.TXT\n"}, // back in the root after the subdirectory
        {{"get", "SUB/N2.TXT", "-"}, 0, "~\n"},
        {{"usb", "connect"}, 0, "Command OK\n"},
        {{"usb", "disconnect"}, 0, "Command OK\n"},
        {{"usb", "available"}, 0, "Command OK\n"},
        {{"usb", "unavailable"}, 0, "Command OK\n"},
        {{"usb", "write-enable"}, 0, "Command OK\n"},
        {{"usb", "write-disable"}, 0, "Command OK\n"},
        {{"display", "init"}, 0, "Command OK\n"},
        {{"display", "clear"}, 0, "Command OK\n"},
        {{"display", "on"}, 0, "Command OK\n"},
        {{"display", "off"}, 0, "Command OK\n"},
        {{"display", "write"}, 0, "Command OK\n"},
        {{"display", "write", "LINE ONE", "LINE TWO"}, 0, "Command OK\n"},
        {{"io", "direction", "$FF"}, 0, "Command OK\n"},
        {{"io", "write", "0x0F"}, 0, "Command OK\n"},
        {{"io", "read"}, 0, "15\n"}, // outputs 0..7 read back, inputs 8..15 low
        {{"io", "pullup", "256"}, 0, "Command OK\n"},
        {{"--json", "io", "read"}, 0, "{\"value\": 271}\n"},
        {{"io", "write", "0x1FFFF"}, 2, ""}, // out of range for 16 bits: nothing sent
        {{"io", "write", "0xFFFF"}, 0, "Command OK\n"},
        {{"io", "read"}, 0, "511\n"},
        {{"format", "BLANK", "--yes"}, 0, "Command OK\n"},
        {{"mount"}, 0, "Command OK\n"},
        {{"ls"}, 0, "label  BLANK\n"},
        {{"ping", "--help"}, 0, "~Usage: tolvane [GLOBAL OPTIONS] ping\n"},
    };
    for (const Step& step : steps) {
        // The rows share one body, so the command's words in the trace are what tells which row a
        // failure belongs to. The checks are EXPECT, so the loop goes on after a bad row; the
        // first failure reported is the one to look at, as later ones may just follow from it.
        SCOPED_TRACE(Words(step.args));
        const ProgramResult r = run(step.args);
        EXPECT_EQ(r.status, step.status) << r.err;
        // An empty expected text is fine here: index 0 is then the terminating zero, not '~'. A
        // row with a nonzero status and no '~' falls through both branches, so its stdout is not
        // compared, and the "" in those rows is a placeholder rather than a check.
        if (step.out[0] == '~') {
            EXPECT_TRUE(Contains(r.out, step.out + 1)) << r.out;
        } else if (step.status == 0) {
            EXPECT_EQ(r.out, step.out);
        }
        // A refusal has to be explained in exactly one line on stderr, hence the count of
        // newlines. Status 2 rows are left out because their message is a usage error, not the
        // device's refusal.
        if (step.status == 1) {
            EXPECT_TRUE(Contains(r.err, "Command ERROR")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    // What the display shows and that FORMAT sent the label as given.
    const auto log = sim.settledLog();
    // The log shows both display rows at their full 16 characters, so the eight letters and blanks
    // of "LINE ONE" are followed by eight spaces. The whole log is searched, as the entry's
    // position depends on how many commands came before it.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return Contains(l, "display \"LINE ONE        \" / \"LINE TWO        \"");
    }));
    // No row of the table passes these texts. They must come from a display step without text,
    // which shows that a bare "display write" row with status 0 also had an effect on the device.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return Contains(l, "display \"Hallo Welt!     \" / \"Hello World!    \"");
    }));
}

// Parses the listing instead of comparing text, so the order of keys and the spacing are free to
// change. The set of keys is tested with >=, which allows extra ones, but README.TXT is compared
// as a whole object: a new key in the listing fails there until the expected object has it too.
TEST_F(CommandLine, ListingAsJson) {
    ASSERT_EQ(run({"mount"}).status, 0);
    const ProgramResult r = run({"--json", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The listing is the script's stdin. A failed assert ends Python with a nonzero status and a
    // traceback, which is why the check below looks at the status and prints stderr. Attributes 32
    // and 16 are the FAT archive and directory bits.
    const ProgramResult check = Python(R"(
import json, sys
entries = json.load(sys.stdin)
assert isinstance(entries, list), entries
for e in entries:
    assert set(e) >= {"name", "kind", "size", "date", "time", "attributes"}, e
    assert e["kind"] in ("file", "dir", "label"), e
by = {e["name"]: e for e in entries}
assert by["KORVE"]["kind"] == "label", by
assert by["README.TXT"] == {"name": "README.TXT", "kind": "file", "size": 204,
    "date": "2006-03-01", "time": "09:05", "attributes": 32}, by["README.TXT"]
assert by["SUB"]["kind"] == "dir" and by["SUB"]["attributes"] == 16
assert by["DATA.BIN"]["size"] == 2500
# the long name's parts are skipped; its short entry stays
assert "MEASUR~1.TXT" in by and len(entries) == 6, sorted(by)
print("ok")
)",
                                       r.out);
    EXPECT_EQ(check.status, 0) << check.err << r.out;
}

// ---------------------------------------------------------------------------
// Whole files

TEST_F(CommandLine, PutThenGetIsByteExact) {
    ASSERT_EQ(run({"mount"}).status, 0);
    // Covers the empty file, a single byte, the lengths just below, at and just above 512, where
    // an error of one would show, and a long transfer of 102400 bytes.
    for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 100u * 1024u}) {
        SCOPED_TRACE(size);
        const std::string bytes = Pattern(size);
        const std::string local = dir.path("up" + std::to_string(size) + ".bin");
        WriteFile(local, bytes);
        // The card name must stay within 8.3. The longest one is F102400.BIN, with seven
        // characters before the dot; a size of eight digits would no longer fit.
        const std::string card = "F" + std::to_string(size) + ".BIN";
        const ProgramResult put = run({"put", local, card});
        ASSERT_EQ(put.status, 0) << put.err;
        EXPECT_EQ(put.err, "") << "no progress bar when stderr is no terminal";
        // The elapsed time differs from run to run, so the expected text borrows everything after
        // " in " from the actual output, and just the part before it is really checked, such as
        // "put F513.BIN: 513 bytes in ". If " in " is missing, npos + 4 wraps round to 3; the
        // expected text then still contains " in " and the output does not, so the comparison
        // fails as it should.
        EXPECT_EQ(put.out, "put " + card + ": " + std::to_string(size) + " bytes in " +
                               put.out.substr(put.out.find(" in ") + 4));
        const std::string back = dir.path("back" + std::to_string(size));
        const ProgramResult get = run({"get", card, back});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(get.err, "");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up
        // to 100 KiB of binary data each.
        EXPECT_TRUE(ReadFile(back) == bytes) << "file differs";
        // Without a local name the file goes to stdout, which must then hold the file's bytes and
        // nothing else; any status line mixed in would break the comparison.
        const ProgramResult toStdout = run({"get", card});
        ASSERT_EQ(toStdout.status, 0) << toStdout.err;
        EXPECT_TRUE(toStdout.out == bytes) << "stdout differs";
    }
    // No temporary file is left beside the ones fetched.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path(""))) {
        EXPECT_FALSE(Contains(entry.path().filename().string(), ".part")) << entry.path();
        ++files;
    }
    // Six sizes with two local files each, the one sent and the one fetched back. The fetch to
    // stdout leaves no file. Changing the list of sizes changes this number.
    EXPECT_EQ(files, 12u);
}

// The progress bar, on a terminal as stderr: drawn over itself with bytes,
// rate and time left, and ended with its final count.
TEST_F(CommandLine, ProgressBarOnATerminal) {
    ASSERT_EQ(run({"mount"}).status, 0);
    WriteFile(dir.path("up.bin"), Pattern(20000));
    int master = -1;
    int slave = -1;
    // A pseudo-terminal makes the child see a terminal on stderr while the test reads at the
    // master end what was drawn. With a plain pipe no bar would appear, as the byte-exact test
    // above checks.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The child has only the slave, as its stderr.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    ChildOptions streams;
    streams.out = ChildOptions::Stream::Null;
    streams.err = ChildOptions::Stream::Fd;
    streams.errFd = slave;
    ChildProcess put(
        {TOLVANE_CLI_PROGRAM, "--port", sim.port(), "put", dir.path("up.bin"), "UP.BIN"}, streams);
    ASSERT_TRUE(put.started()) << put.error();
    // The test's own copy of the slave must go before the loop below. The master reports the end
    // only when the last open slave descriptor is closed, so with this one still open the read
    // would wait for ever after the child had finished.
    close(slave);
    std::string drawn;
    char buffer[4096];
    // Reads until the end before waiting for the exit. The terminal's buffer is limited: if nobody
    // emptied it, the child could block while drawing and never exit.
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // EIO once the child has closed its end
        }
        drawn.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    EXPECT_EQ(put.waitExit(std::chrono::hours(1)), std::optional<int>(0));
    // The leading carriage return is how the bar is drawn over itself: it goes back to the start
    // of the line without starting a new one.
    EXPECT_TRUE(drawn.starts_with("\r[")) << drawn;
    // 20000 bytes are 20000 / 1024 = 19.53 KiB, shown as 19.5. Done and total are equal because
    // this is the last state of the bar; the spaces after it belong to the expected text.
    EXPECT_TRUE(Contains(drawn, "[########################] 19.5 of 19.5 KiB  ")) << drawn;
    EXPECT_TRUE(Contains(drawn, " KiB/s  0:00 left")) << drawn;
}

// The device keeps a current directory, so a transfer to a path such as SUB/DEEPER/NEW.TXT has to
// go down into it and come back. The listings of the root between the steps check the way back,
// after a success and after a failure.
TEST_F(CommandLine, FilesInASubdirectory) {
    ASSERT_EQ(run({"mount"}).status, 0);
    const std::string local = dir.path("notes-local.txt");
    WriteFile(local, Pattern(1500));
    ASSERT_EQ(run({"put", local, "SUB/DEEPER/NEW.TXT"}).status, 0);
    // The upload went back out: the device is in the root again.
    EXPECT_TRUE(Contains(run({"ls"}).out, "README.TXT"));
    ASSERT_EQ(run({"cd", "SUB/DEEPER"}).status, 0);
    // The size column is enough to recognise the upload here: 1500 is the length written above,
    // with the blanks that align it to the right.
    EXPECT_TRUE(Contains(run({"ls"}).out, "      1500  "));
    // A cd lasts beyond the process that sent it. The test goes back to the root first, so that
    // the path in the next get starts there.
    ASSERT_EQ(run({"cd", "../.."}).status, 0);
    const ProgramResult get = run({"get", "SUB/DEEPER/NEW.TXT", "-"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(get.out == Pattern(1500));
    // The card name defaults to the local name's last part.
    const std::string plain = dir.path("PLAIN.TXT");
    WriteFile(plain, "plain\n");
    ASSERT_EQ(run({"put", plain}).status, 0);
    EXPECT_EQ(run({"get", "PLAIN.TXT"}).out, "plain\n");
    // A missing directory on the way: refused, and nothing is left changed.
    const ProgramResult missing = run({"get", "SUB/NOPE/X.TXT", dir.path("x")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(Contains(missing.err, "CHANGE DIR NOPE: Command ERROR")) << missing.err;
    // The refusal came while still on the way to the file, so the local target must not have been
    // created, not even empty. The listing after it shows that the device, which had already
    // entered SUB, was brought back to the root.
    EXPECT_FALSE(fs::exists(dir.path("x")));
    EXPECT_TRUE(Contains(run({"ls"}).out, "README.TXT"));
}

// ---------------------------------------------------------------------------
// Exit statuses

TEST_F(CommandLine, UsageErrorsSendNothing) {
    // Each row has one mistake that can be found without the device. The limits are passed by a
    // little or by a lot: "seventeen chars!!" has 17 characters where 16 are allowed, TOOLONGLABEL
    // 12 where 8 are. The row with no arguments still gets --port from run(), so what is missing
    // is the command alone.
    struct Row {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"bogus"}, "unknown command \"bogus\""},
        {{}, "no command given"},
        {{"io", "write", "12x"}, "\"12x\" is not a number"},
        {{"io", "write", "-$1"}, "is not a number"},
        {{"io", "write"}, "takes one VALUE"},
        {{"io", "spin", "1"}, "unknown action"},
        {{"usb", "sideways"}, "unknown action"},
        {{"mv", "A.TXT"}, "missing argument"},
        {{"ping", "extra"}, "too many arguments"},
        {{"format", "KORVE"}, "add --yes"},
        {{"format", "TOOLONGLABEL", "--yes"}, "at most 8 characters"},
        {{"display", "write", "seventeen chars!!"}, "at most 16 characters"},
        {{"put", "/etc/hostname", "LONGCARDNAME.TXT"}, "not an 8.3 name"},
        {{"get", "SUB//X.TXT"}, "bad card path"},
        {{"--json", "get", "README.TXT"}, "give a LOCALFILE"},
        {{"--baud", "4800", "ping"}, "9600 or 115200"},
        {{"--com", "0=/dev/null", "ping"}, "N from 1 to 9"},
        {{"ping", "--loud"}, "unknown option --loud"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const ProgramResult r = run(row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Contains(r.err, row.message)) << r.err;
    }
    // Even the PING that finds the baud rate must not have been sent, so the log is empty rather
    // than short. Calling front() is valid here because the streamed message is evaluated only
    // when the check fails, that is, when there is an entry.
    EXPECT_TRUE(sim.settledLog().empty()) << sim.settledLog().front();
}

TEST_F(CommandLine, LocalFilesThatCannotBeReadOrWritten) {
    // The card is mounted so that a refusal by the device cannot hide the local error these rows
    // are about.
    ASSERT_EQ(run({"mount"}).status, 0);
    // A FIFO without a writer: a program that simply opened it for reading would hang. The file
    // type has to be looked at before such an open.
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    struct Row {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"put", dir.path("missing.bin"), "M.BIN"}, "No such file or directory"},
        {{"put", dir.path("fifo"), "F.BIN"}, "not a regular file"}, // would block for ever
        {{"put", "/dev/zero", "Z.BIN"}, "not a regular file"},      // would never end
        {{"put", dir.path(""), "D.BIN"}, "not a regular file"},
        {{"get", "README.TXT", dir.path("no/such/dir/x")}, "cannot write"},
        {{"run", dir.path("no-script")}, "cannot read"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const ProgramResult r = run(row.args);
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(Contains(r.err, row.message)) << r.err;
    }
    // Nothing was opened on the card for any of them.
    EXPECT_EQ(CountLines(sim.settledLog(), "OPEN"), 0u);
}

// Needs no simulator, since none of these runs gets as far as a device. The rows name the port by
// option and by environment variable, and tell a path that does not exist from one that exists but
// is no serial port.
TEST(CommandLinePorts, PortsThatCannotBeOpened) {
    TempDir dir;
    WriteFile(dir.path("plain"), "x");
    struct Row {
        std::vector<std::string> args;
        // Extra environment entries in NAME=value form for the child. The second row gives its
        // port this way and has no --port.
        std::vector<std::string> env;
        const char* message;
    } rows[] = {
        {{"--port", dir.path("none"), "ping"}, {}, "no such device"},
        {{"ping"}, {"TOLVANE_PORT=" + dir.path("gone")}, "no such device"},
        {{"--port", "/dev/null", "ping"}, {}, "is not a serial port"},
        {{"--port", dir.path("plain"), "ping"}, {}, "is not a serial port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const ProgramResult r = Tolvane(row.args, "", row.env);
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(Contains(r.err, row.message)) << r.err;
    }
    // COM3 is looked up in the --com table, and the message has to name both the port as the user
    // wrote it and the device it stands for. The whole text is compared, with the advice at its
    // end.
    const ProgramResult com =
        Tolvane({"--com", "3=" + dir.path("absent"), "--port", "COM3", "ping"});
    EXPECT_EQ(com.err,
              "tolvane: COM3: no such device " + dir.path("absent") + "; use --com 3=DEVICE\n");
}

TEST_F(CommandLine, PortByTableOrEnvironment) {
    EXPECT_EQ(Tolvane({"--com", "3=" + sim.port(), "--port", "COM3", "ping"}).out, "Ping ok\n");
    EXPECT_EQ(Tolvane({"ping"}, "", {"TOLVANE_PORT=" + sim.port()}).out, "Ping ok\n");
    // --simulate together with a port, and the same port given twice, are usage errors. Neither
    // run may reach the device, which the count below relies on: two good runs with two PINGs each
    // make 4, and these two add nothing.
    EXPECT_EQ(Tolvane({"--simulate", "--port", sim.port(), "ping"}).status, 2);
    EXPECT_EQ(Tolvane({"--port", sim.port(), "--port", sim.port(), "ping"}).status, 2);
    EXPECT_EQ(sim.settledLog().size(), 4u); // each ping after the PING that finds the rate
}

TEST_F(CommandLine, BusyPort) {
    // Another program holds the port (flock is refused even to root).
    const int holder = open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The lock belongs to this open of the port, so the child's own open conflicts with it.
    // LOCK_NB makes the test fail at once instead of waiting if something else holds the lock.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const ProgramResult r = run({"ping"});
    // Closing releases the lock, which the second ping below depends on. O_CLOEXEC matters for
    // this as well: a descriptor inherited by a child would keep the lock alive after the close
    // here.
    close(holder);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(Contains(r.err, "is busy; another program has the port open")) << r.err;
    EXPECT_EQ(run({"ping"}).status, 0);
}

TEST(CommandLineRefusals, RefusedCommandsExitOneNamingTheStep) {
    Sim sim({"--refuse", "0x41,0x07"}); // MOUNT and WRITE
    TempDir dir;
    const ProgramResult mount = Tolvane({"--port", sim.port(), "mount"});
    EXPECT_EQ(mount.status, 1);
    EXPECT_EQ(mount.err, "tolvane: MOUNT: Command ERROR\n");
    EXPECT_EQ(mount.out, "");
    // With --json the error is an object on stdout, where a caller reads results, while the plain
    // run above leaves stdout empty and writes to stderr.
    const ProgramResult json = Tolvane({"--port", sim.port(), "--json", "mount"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\": \"MOUNT: Command ERROR\", \"exit\": 1, \"status\": 1, "
                        "\"reason\": \"refused\"}\n");
}

TEST(CommandLineRefusals, ARefusedChunkStopsTheUploadAndClosesTheFile) {
    // WRITE alone is refused, so the mount and the opening of the card file succeed and the
    // failure comes at the first chunk, with a file open that has to be cleaned up.
    Sim sim({"--empty-card", "--refuse", "0x07"});
    TempDir dir;
    ASSERT_EQ(Tolvane({"--port", sim.port(), "mount"}).status, 0);
    WriteFile(dir.path("big.bin"), Pattern(5000));
    const ProgramResult put =
        Tolvane({"--port", sim.port(), "put", dir.path("big.bin"), "BIG.BIN"});
    EXPECT_EQ(put.status, 1);
    // The upload went into a temporary file, closed and removed again.
    EXPECT_TRUE(put.err.starts_with("tolvane: WRITE at byte 0: Command ERROR; ~")) << put.err;
    EXPECT_TRUE(put.err.ends_with(".$TV is removed, BIG.BIN is left as it was\n")) << put.err;
    const auto log = sim.settledLog();
    EXPECT_EQ(CountLines(log, "frame 0x07 -> FAILED (refused"), 1u); // then no more chunks
    EXPECT_EQ(CountLines(log, "CLOSE"), 1u);
    // Must be an ASSERT: with fewer than two entries, log.size() - 2 would wrap round and index
    // far outside the vector.
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[log.size() - 2].starts_with("CLOSE")) << log[log.size() - 2];
    EXPECT_TRUE(log.back().starts_with("REMOVE")) << log.back();
}

TEST(CommandLineRefusals, AnInterruptedTransferClosesTheCardFile) {
    Sim sim({"--pace"}); // 9600 baud: 10 KiB take about 11 s
    TempDir dir;
    ASSERT_EQ(Tolvane({"--port", sim.port(), "mount"}).status, 0);
    WriteFile(dir.path("big.bin"), Pattern(10 * 1024));
    // timeout sends SIGINT after 1.5 s. At about ten bits per byte on the line, 10240 bytes need
    // 10240 * 10 / 9600 = 10.7 s, so the signal lands in the middle of the upload.
    // --preserve-status hands on the program's own status, 128 + 2 = 130; without it timeout would
    // report 124.
    const ProgramResult put =
        Program("timeout", {"--preserve-status", "-s", "INT", "1.5", TOLVANE_CLI_PROGRAM, "--port",
                            sim.port(), "put", dir.path("big.bin"), "BIG.BIN"});
    EXPECT_EQ(put.status, 130) << put.err;
    EXPECT_TRUE(Contains(put.err, "stopped by SIGINT after ")) << put.err;
    const auto log = sim.settledLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[log.size() - 2].starts_with("CLOSE")) << log[log.size() - 2];
    EXPECT_TRUE(log.back().starts_with("REMOVE")) << log.back(); // the temporary file
    // The handle is free again: the next transfer opens.
    const ProgramResult get = Tolvane({"--port", sim.port(), "get", "README.TXT", dir.path("r")});
    EXPECT_EQ(get.status, 0) << get.err;
}

// The rate stays set in the device after the program has ended, so the three runs depend on their
// order: the first switches, the second finds the device already switched, the third asks at a
// rate it no longer listens to.
TEST(CommandLineBaud, SwitchesTo115200FromEitherRate) {
    Sim sim;
    const ProgramResult first = Tolvane({"--port", sim.port(), "--baud", "115200", "firmware"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "1.4.2\n");
    // Now the device is at 115200: the PING at 9600 goes unanswered, the
    // one at 115200 is answered.
    const ProgramResult again = Tolvane({"--port", sim.port(), "--baud", "115200", "ping"});
    EXPECT_EQ(again.status, 0) << again.err;
    // At 9600 the device no longer understands: no answer.
    EXPECT_EQ(Tolvane({"--port", sim.port(), "--baud", "9600", "ping"}).status, 5);
    const auto log = sim.settledLog();
    // One switch for three runs: the second run must notice that the device is already at 115200
    // and not send the command again.
    EXPECT_EQ(CountLines(log, "SET BAUD RATE 1152"), 1u);
}

TEST_F(CommandLine, TrafficTraceAndPortList) {
    const std::string trace = dir.path("ping.txt");
    ASSERT_EQ(run({"--trace", trace, "ping"}).status, 0);
    const std::string text = ReadFile(trace);
    EXPECT_TRUE(text.starts_with("# tolvane 1.1.5, port " + sim.port())) << text;
    EXPECT_TRUE(Contains(text, "TX   A2 04 00 A6 | PING")) << text;
    EXPECT_TRUE(Contains(text, "RX   A2 01 A3 | PING: reply ok")) << text;
    // A trace file that cannot be created ends the run before anything is sent, so the log still
    // holds just the two PINGs of the first run.
    const ProgramResult unwritable = run({"--trace", dir.path("no/such/dir/t.txt"), "ping"});
    EXPECT_EQ(unwritable.status, 4);
    EXPECT_TRUE(sim.settledLog().size() == 2u)
        << "only the traced PING (after the one that finds the rate) reached the device";

    // The machine's ports, whatever they are, as lines and as a JSON array.
    const ProgramResult ports = Tolvane({"ports"});
    EXPECT_EQ(ports.status, 0) << ports.err;
    // Some text is required even on a machine without serial ports. In the JSON form below an
    // empty array passes, because all() over no elements is true.
    EXPECT_FALSE(ports.out.empty());
    const ProgramResult json = Tolvane({"--json", "ports"});
    ASSERT_EQ(json.status, 0);
    const ProgramResult parsed = Python(R"(
import json, sys
ports = json.load(sys.stdin)
assert isinstance(ports, list)
assert all(set(p) == {"name", "device", "description"} for p in ports), ports
)",
                                        json.out);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
}

// ---------------------------------------------------------------------------
// Scripts

constexpr const char* Script = R"(# a production check
ping
firmware   # the version
mount
display write "UNIT 0042" 'TESTING'
rm NOPE.TXT
status
)";

// Reads a JUnit report from a file argument or, as the tests here do, from stdin. It checks that
// the counts in each suite's attributes match its cases and that each time is a number, then
// prints one line per suite: name, number of cases, names of the failed, names of the skipped,
// failure messages. A case with an error element is in none of these lists. The lists are printed
// in Python's form, hence the quotes and brackets in the expected texts.
constexpr const char* JUnitCheck = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1] if len(sys.argv) > 1 else sys.stdin).getroot()
assert root.tag == "testsuites", root.tag
for suite in root:
    assert suite.tag == "testsuite"
    cases = suite.findall("testcase")
    failed = [c for c in cases if c.find("failure") is not None]
    skipped = [c for c in cases if c.find("skipped") is not None]
    assert int(suite.get("tests")) == len(cases)
    assert int(suite.get("failures")) == len(failed)
    for c in cases:
        float(c.get("time"))
    print(suite.get("name"), len(cases), [c.get("name") for c in failed],
          [c.get("name") for c in skipped], [c.find("failure").get("message") for c in failed])
)";

TEST_F(CommandLine, ScriptStopsAtTheFirstFailure) {
    WriteFile(dir.path("check.tolvane"), Script);
    const std::string report = dir.path("report.xml");
    const ProgramResult r = run({"run", dir.path("check.tolvane"), "--junit", report});
    EXPECT_EQ(r.status, 1);
    // One result line per command run, with its time; the failing one says why.
    EXPECT_TRUE(Contains(r.out, "ok      ")) << r.out;
    // The comment after the command is gone from the result line, and the command's output follows
    // indented by four spaces.
    EXPECT_TRUE(Contains(r.out, " s  firmware\n    1.4.2\n")) << r.out;
    // The command is shown again with quotes only where they are needed: "UNIT 0042" has a space
    // and keeps them, 'TESTING' loses them.
    EXPECT_TRUE(Contains(r.out, " s  display write \"UNIT 0042\" TESTING\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "FAIL ")) << r.out;
    EXPECT_TRUE(Contains(r.out, " s  rm NOPE.TXT  -- REMOVE NOPE.TXT: Command ERROR\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "status")) << r.out;
    EXPECT_EQ(r.err, "tolvane: check.tolvane:6: REMOVE NOPE.TXT: Command ERROR\n");
    // One CARD STATUS to explain the refusal, none of the status line.
    EXPECT_EQ(CountLines(sim.settledLog(), "CARD STATUS"), 1u);

    const ProgramResult check = Python(JUnitCheck, ReadFile(report));
    ASSERT_EQ(check.status, 0) << check.err << ReadFile(report);
    EXPECT_EQ(check.out, sim.port() +
                             " 6 ['6: rm NOPE.TXT'] ['7: status'] ['REMOVE NOPE.TXT: Command "
                             "ERROR']\n");
}

TEST_F(CommandLine, ScriptKeepsGoingAndReadsStdin) {
    const std::string report = dir.path("report.xml");
    // The third failure's message holds what XML must escape.
    const std::string script = std::string(Script) + "cd NOWHERE\nping\nrm 'A<&>\"B.TXT'\n";
    // The three added lines are 8, 9 and 10 of the script, giving 9 cases with failures at 6, 8
    // and 10. "-" takes the script from stdin, and the report goes to its own file.
    const ProgramResult r = run({"run", "--keep-going", "-", "--junit", report}, script);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, " s  status\n    Card inserted\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "cd NOWHERE  -- CHANGE DIR NOWHERE: Command ERROR")) << r.out;
    const ProgramResult check = Python(JUnitCheck, ReadFile(report));
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_TRUE(Contains(check.out, " 9 ['6: rm NOPE.TXT', '8: cd NOWHERE', '10: rm "))
        << check.out;
    // The name has gone into the XML escaped and out again through a real parser, so finding it
    // here unchanged shows that the escaping is right. A raw < or & would already have made the
    // parse fail.
    EXPECT_TRUE(Contains(check.out, "'REMOVE A<&>\"B.TXT: Command ERROR']")) << check.out;

    // Under --json each script result carries the same object the command would print by itself,
    // nested under "output" and not as a string.
    const ProgramResult json = run({"--json", "run", "-"}, "firmware\nio read\n");
    ASSERT_EQ(json.status, 0) << json.err;
    const ProgramResult parsed = Python(R"(
import json, sys
d = json.load(sys.stdin)
assert d["status"] == 0
assert [r["command"] for r in d["results"]] == ["firmware", "io read"]
assert d["results"][0]["output"] == {"version": "1.4.2"}
assert d["results"][1]["output"] == {"value": 0}
print("ok")
)",
                                        json.out);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
}

TEST_F(CommandLine, ScriptWithAUsageErrorSendsNothing) {
    const ProgramResult r = run({"run", "-"}, "ping\nmount\nio write twelve\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "stdin:3: io write: \"twelve\" is not a number")) << r.err;
    const ProgramResult quote = run({"run", "-"}, "display write \"open\n");
    EXPECT_EQ(quote.status, 2);
    EXPECT_TRUE(Contains(quote.err, "stdin:1: unterminated \" quote")) << quote.err;
    EXPECT_EQ(run({"run", "-"}, "run other\n").status, 2);
    EXPECT_TRUE(sim.settledLog().empty());
}

// Two devices run the same script, and one without a card shows that they are independent: b fails
// at mount and skips firmware, a completes all three commands. One failed station is enough for
// exit status 1.
TEST(CommandLineStations, ScriptOnTwoPortsAtOnce) {
    Sim a;
    Sim b({"--no-card"});
    TempDir dir;
    const std::string report = dir.path("both.xml");
    const ProgramResult r = Tolvane({"--port", a.port(), "--port", b.port(), "--trace",
                                     dir.path("t.txt"), "run", "-", "--junit", report},
                                    "ping\nmount\nfirmware\n");
    EXPECT_EQ(r.status, 1); // b has no card
    EXPECT_TRUE(Contains(r.out, a.port() + ": ok ")) << r.out;
    EXPECT_TRUE(Contains(r.out, a.port() + ":     1.4.2\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, b.port() + ": FAIL ")) << r.out;
    EXPECT_TRUE(Contains(r.err, b.port() + ": tolvane: ")) << r.err;
    // Every line of stdout belongs to a station.
    std::size_t start = 0;
    while (start < r.out.size()) {
        const std::size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        EXPECT_TRUE(line.starts_with(a.port() + ": ") || line.starts_with(b.port() + ": ")) << line;
        start = end + 1;
    }
    // Each station traces into a file named after its port.
    for (const Sim* sim : {&a, &b}) {
        // The trace name t.txt gets the port in front of its extension, without the leading slash
        // and with other signs as underscores. A port /dev/pts/5 would give t-dev_pts_5.txt.
        std::string tag = sim->port().substr(1);
        std::replace_if(
            tag.begin(), tag.end(), [](char c) { return !std::isalnum(c); }, '_');
        EXPECT_TRUE(Contains(ReadFile(dir.path("t-" + tag + ".txt")), "| PING")) << tag;
    }
    EXPECT_EQ(CountLines(a.settledLog(), "FIRMWARE"), 1u);
    EXPECT_EQ(CountLines(b.settledLog(), "FIRMWARE"), 0u);
    const ProgramResult check = Python(JUnitCheck, ReadFile(report));
    ASSERT_EQ(check.status, 0) << check.err << ReadFile(report);
    EXPECT_TRUE(Contains(check.out, a.port() + " 3 [] [] []\n")) << check.out;
    EXPECT_TRUE(Contains(check.out, b.port() + " 3 ['2: mount'] ['3: firmware']")) << check.out;

    const ProgramResult json =
        Tolvane({"--json", "--port", a.port(), "--port", b.port(), "run", "-"}, "ping\n");
    ASSERT_EQ(json.status, 0) << json.err;
    const ProgramResult parsed = Python(R"(
import json, sys
d = json.load(sys.stdin)
assert d["status"] == 0, d
assert [s["status"] for s in d["stations"]] == [0, 0], d
assert all(s["run"]["results"][0]["command"] == "ping" for s in d["stations"]), d
print("ok")
)",
                                        json.out);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
}

// A cancelled job (SIGTERM to the parent alone): every station closes its
// card file, and the report is still written.
TEST(CommandLineStations, StoppedStationsCloseTheirFiles) {
    Sim a({"--pace"});
    Sim b({"--pace"});
    TempDir dir;
    WriteFile(dir.path("big.bin"), Pattern(10 * 1024)); // about 11 s at 9600 baud
    const std::string report = dir.path("stopped.xml");
    // The signal comes after 2 s, while both paced uploads are still running. The status to expect
    // is 128 + 15 = 143, passed through by --preserve-status.
    const ProgramResult r =
        Program("timeout",
                {"--preserve-status", "-s", "TERM", "2", TOLVANE_CLI_PROGRAM, "--port", a.port(),
                 "--port", b.port(), "run", "-", "--junit", report},
                "mount\nput " + dir.path("big.bin") + " BIG.BIN\nping\n");
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    for (const Sim* sim : {&a, &b}) {
        const auto log = sim->settledLog();
        ASSERT_GE(log.size(), 2u);
        // The card file closed, then the temporary file of the put removed.
        EXPECT_TRUE(log[log.size() - 2].starts_with("CLOSE")) << log[log.size() - 2];
        EXPECT_TRUE(log.back().starts_with("REMOVE")) << log.back();
        EXPECT_TRUE(Contains(r.err, sim->port() + ": tolvane: stdin:2: stopped by SIGTERM after "))
            << r.err;
    }
    const ProgramResult check = Python(JUnitCheck, ReadFile(report));
    ASSERT_EQ(check.status, 0) << check.err << ReadFile(report);
    // The put each was stopped in is an error (not a failure), the ping skipped.
    EXPECT_TRUE(Contains(check.out, a.port() + " 3 [] ['3: ping']")) << check.out;
    EXPECT_TRUE(Contains(check.out, b.port() + " 3 [] ['3: ping']")) << check.out;
    const std::string xml = ReadFile(report);
    // Counts the suites that report one error. Two stations were stopped in one put each, so the
    // text must occur twice; JUnitCheck does not print errors, which is why the raw XML is
    // searched.
    std::size_t errors = 0;
    for (auto at = xml.find("errors=\"1\""); at != std::string::npos;
         at = xml.find("errors=\"1\"", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 2u) << xml;
    EXPECT_TRUE(Contains(xml, "<error message=\"stopped by SIGTERM")) << xml;
}

TEST(CommandLineSimulate, SimulatedDeviceInsideTheProgram) {
    TempDir dir;
    // A target that is no plain file (here a FIFO) is written in place, not
    // replaced by a renamed file.
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO blocks until the other end is opened too, so the reader has to run beside the
    // program. received belongs to the thread until join(), and is not looked at before that.
    std::thread reader([&] { received = ReadFile(fifo); });
    // The simulated device lives inside this one process, so mount, cd and get must be in one
    // script; separate runs would not share its state.
    const ProgramResult r = Tolvane({"--simulate", "--baud", "115200", "run", "-"},
                                    "mount\ncd SUB\nget CONFIG.INI " + fifo + "\n");
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(received.starts_with("[")) << received;
    EXPECT_EQ(received.size(), 37u);
    // The word struct is required: a function of the same name hides the type.
    struct stat info {};
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    // Had the program written a temporary file and renamed it over the target, the path would now
    // be a regular file.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(CommandLineHelp, HelpNamesEveryCommandAndOption) {
    const ProgramResult r = Tolvane({"--help"});
    EXPECT_EQ(r.status, 0);
    // A list kept by hand: a new command or option is checked only after it has been added here.
    for (const char* word :
         {"--port",       "--com",    "--simulate", "--baud",  "--json",  "--version",
          "ping",         "firmware", "mount",      "unmount", "status",  "format",
          "ls",           "cd",       "mkdir",      "rm",      "mv",      "get",
          "put",          "usb",      "display",    "io",      "ports",   "run",
          "--keep-going", "--junit",  "--yes",      "close",   "--force", "TOLVANE_PORT",
          "Exit status"}) {
        EXPECT_TRUE(Contains(r.out, word)) << word;
    }
    // The same version stands in the trace header expected by TrafficTraceAndPortList, so both
    // change together. The 1.4.2 in other tests is the simulated device's firmware and independent
    // of it.
    EXPECT_EQ(Tolvane({"--version"}).out, "tolvane 1.1.5\n");
}

} // namespace
