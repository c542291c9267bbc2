// tolvane.exe under Wine against the simulated Tolvanes on COM3 and COM4:
// each run a process of its own, started and read as a script would.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
    // Stays at this value when the process cannot start, so a check for exit 0, 1 or 3 fails then
    // too.
    DWORD status = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

// Keeps the trailing backslash, so a file name can be appended directly: C:\t\a.exe gives C:\t\.
std::string ProgramDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of('\\') + 1);
}

// Reads until ReadFile fails or returns no bytes. On a pipe that happens only once every write
// handle is closed, so the caller must close its own write ends first or this never returns.
std::string ReadAll(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
    }
    return text;
}

// Runs tolvane.exe (beside this program) with a command line of its own.
Result Tolvane(const std::string& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    // The read ends stay with this process; the child is started with handle inheritance on and
    // should receive only the write ends.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    const std::string program = ProgramDir() + "tolvane.exe";
    // The quotes keep a program path with spaces as one argument. The arguments are appended as
    // they stand, so callers quote their own paths.
    std::string line = "\"" + program + "\" " + arguments;
    PROCESS_INFORMATION process{};
    Result result;
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    // The child holds its own copies by now. Keeping these open would leave ReadAll waiting for an
    // end of output that never comes.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (started) {
        // Both pipes are drained at once: a child blocked on a full error pipe would never finish
        // its standard output, and the two sides would wait for each other. The thread touches
        // only result.err, and the join comes before result is returned.
        std::thread errors([&] { result.err = ReadAll(errRead); });
        result.out = ReadAll(outRead);
        errors.join();
        // Closed pipes do not prove that the process has ended. Without the wait, the exit code
        // could still read as STILL_ACTIVE.
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &result.status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    } else {
        result.err = "cannot start " + program;
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return result;
}

// The process id keeps test programs running at the same time apart. Within one run the same name
// gives the same path, so names must differ between files in use together.
std::string TempPath(const std::string& name) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "tolvane-cli-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

// A file that cannot be opened gives an empty string, so a missing result shows up as a failed
// comparison in the caller.
std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// child process reads the file. Binary mode keeps the scripts' line ends as bare LF.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct CliOnCom4 : ::testing::Test {};
struct CliOverRfc2217 : ::testing::Test {};
struct CliOnCom3AndCom4 : ::testing::Test {};

} // namespace

// --baud 115200 works whether COM4's device runs at 9600 or (as it does) at
// 115200 already.
TEST_F(CliOnCom4, PingPutAndGetAFile) {
    const Result ping = Tolvane("--port COM4 --baud 115200 ping");
    EXPECT_EQ(ping.status, 0u) << ping.err;
    EXPECT_EQ(ping.out, "Ping ok\r\n");

    std::string bytes(1300, '\0');
    // The values repeat every 256 bytes: index 1 gives 10 (LF), and index 38 gives 269, which is
    // stored as 13 (CR).
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3); // with CR and LF bytes, kept as they are
    }
    const std::string up = TempPath("up.bin");
    const std::string back = TempPath("back.bin");
    const std::string script = TempPath("script.txt");
    Write(up, bytes);
    // put twice (the second replaces the first through its temporary file),
    // each read back, the get read twice; then compare, and a resumed get.
    const std::string part = TempPath("part.bin");
    // The local file starts with the first 700 of 1300 bytes, leaving 600 for the resumed get.
    Write(part, bytes.substr(0, 700));
    // The rm must stay last, since both gets and the compare need the card file.
    Write(script, "mount\nput " + up + " WINCLI.BIN\nput " + up +
                      " WINCLI.BIN --verify\nget WINCLI.BIN \"" + back + "\" --verify\ncompare \"" +
                      up + "\" WINCLI.BIN\nget WINCLI.BIN \"" + part +
                      "\" --resume\nrm WINCLI.BIN\n");
    const Result run = Tolvane("--port COM4 --baud 115200 run \"" + script + "\"");
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "put WINCLI.BIN: 1300 bytes")) << run.out;
    EXPECT_TRUE(Contains(run.out, ", verified")) << run.out;
    // Compared inside EXPECT_TRUE so that a failure prints the message and not 1300 raw bytes.
    EXPECT_TRUE(Slurp(back) == bytes) << "the file came back changed";
    EXPECT_TRUE(Slurp(part) == bytes) << "the resumed file is not the card file";
    DeleteFileA(part.c_str());

    // A card file that is not there: exit 1, and no local file.
    const std::string missing = TempPath("missing.bin");
    const Result absent = Tolvane("--port COM4 --baud 115200 get NOPE.BIN \"" + missing + "\"");
    EXPECT_EQ(absent.status, 1u);
    EXPECT_TRUE(Contains(absent.err, "DIR: no file NOPE.BIN in the device's listing"))
        << absent.err;
    // The test never creates this path itself, so a file found here would have been left by the
    // failed get.
    EXPECT_EQ(GetFileAttributesA(missing.c_str()), INVALID_FILE_ATTRIBUTES);
    DeleteFileA(up.c_str());
    DeleteFileA(back.c_str());
    DeleteFileA(script.c_str());
}

// Two stations at once: one child process per port (CreateProcess).
TEST_F(CliOnCom3AndCom4, ScriptOnTwoPorts) {
    const std::string script = TempPath("two.txt");
    const std::string report = TempPath("two.xml");
    Write(script, "ping\nfirmware\n");
    const Result run = Tolvane("--port COM3 --port COM4 --baud 115200 run \"" + script +
                               "\" --junit \"" + report + "\"");
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    // Each line carries its port's name, and the checks do not depend on which port reports first.
    EXPECT_TRUE(Contains(run.out, "COM3:     1.4.2")) << run.out;
    EXPECT_TRUE(Contains(run.out, "COM4:     1.4.2")) << run.out;
    const std::string xml = Slurp(report);
    // The script's two commands, ping and firmware, count as one test each, hence tests="2" for
    // each port.
    EXPECT_TRUE(Contains(xml, "<testsuite name=\"COM3\" tests=\"2\" failures=\"0\"")) << xml;
    EXPECT_TRUE(Contains(xml, "<testsuite name=\"COM4\" tests=\"2\" failures=\"0\"")) << xml;
    DeleteFileA(script.c_str());
    DeleteFileA(report.c_str());
}

// Exit 3 stands for a port that cannot be opened, as against exit 1 for the missing card file
// above.
TEST(CliNoPort, AComPortWithoutADevice) {
    const Result r = Tolvane("--port COM9 ping");
    EXPECT_EQ(r.status, 3u);
    EXPECT_TRUE(Contains(r.err, "COM9: ")) << r.err;
}

// Winsock: a device behind an RFC 2217 server (the Linux simulator's
// listener), the switch to 115200 and a file both ways in one run; and a
// server that is not there.
TEST_F(CliOverRfc2217, SwitchPutGetAndARefusedConnection) {
    std::string url = Slurp("C:\\tolvane-rfc2217.txt");
    url = url.substr(0, url.find_first_of("\r\n"));
    // rfind from position 0 matches only at the start of the string. A missing or empty address
    // file also stops the test here, before any process is started.
    ASSERT_EQ(url.rfind("rfc2217://127.0.0.1:", 0), 0u) << url;
    std::string bytes(3000, '\0');
    // Index 118 gives 1535, which is stored as 255; with 3000 bytes that value comes up twelve
    // times.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 13 + 1); // 255 (telnet's IAC) among them
    }
    const std::string up = TempPath("net-up.bin");
    const std::string back = TempPath("net-back.bin");
    const std::string script = TempPath("net.txt");
    Write(up, bytes);
    Write(script,
          "mount\nput " + up + " NET.BIN\nget NET.BIN \"" + back + "\"\nrm NET.BIN\nfirmware\n");
    const Result run = Tolvane("--port " + url + " --baud 115200 run \"" + script + "\"");
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "1.4.2")) << run.out;
    EXPECT_TRUE(Slurp(back) == bytes) << "the file came back changed";
    DeleteFileA(up.c_str());
    DeleteFileA(back.c_str());
    DeleteFileA(script.c_str());

    const Result refused = Tolvane("--port rfc2217://127.0.0.1:1 ping");
    EXPECT_EQ(refused.status, 3u);
    // The whole error text is compared, so any further output fails the test. The pipe is read as
    // raw bytes, hence the CR LF.
    EXPECT_EQ(refused.err, "tolvane: rfc2217://127.0.0.1:1: cannot open rfc2217://127.0.0.1:1: "
                           "connection refused\r\n");
}
