/*
 * Starts tolvane, its simulator and helper programs as child processes and hands their exit status
 * and output back to the tests. One-shot runs go through a single helper that fixes the
 * environment and differ in program and time limit. A simulator instead lives in the background as
 * long as its object, and tests follow it through its link and its log file. The scripted play
 * runs tolvane against a peer driven from the calling thread, then gathers status and output once
 * the program has ended.
 */
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

ProgramResult Run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input, const std::vector<std::string>& env,
                  std::chrono::seconds limit) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    // A port set in the developer's own shell must not leak into a test.
    options.unset = {"TOLVANE_PORT"};
    options.env = env;
    options.searchPath = true;
    return RunProgram(argv, input, options, limit);
}

} // namespace

ProgramResult Tolvane(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& env, std::chrono::seconds limit) {
    return Run(TOLVANE_CLI_PROGRAM, args, input, env, limit);
}

ProgramResult Program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input) {
    return Run(program, args, input, {}, std::chrono::seconds(120));
}

ProgramResult Python(const std::string& program, const std::string& input) {
    return Run("python3", {"-c", program}, input, {}, std::chrono::seconds(60));
}

Sim::Sim(const std::vector<std::string>& options) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tolvane-cli-sim-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    link_ = dir_ + "/port";
    logFile_ = dir_ + "/log";
    std::vector<std::string> args{TOLVANE_SIM_PROGRAM, "--link", link_};
    args.insert(args.end(), options.begin(), options.end());
    ChildOptions streams;
    streams.out = ChildOptions::Stream::Null;
    streams.err = ChildOptions::Stream::File;
    streams.errFile = logFile_;
    process_.emplace(args, streams);
    if (!process_->started()) {
        throw std::runtime_error("cannot start tolvane-sim");
    }
    // A started process has not necessarily made its link yet, so this polls for up to 5 s (200
    // times 25 ms).
    for (int i = 0; i < 200 && !fs::exists(link_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!fs::exists(link_)) {
        throw std::runtime_error("tolvane-sim did not make its link");
    }
}

Sim::~Sim() {
    // The simulator has its log and link in this directory, so it is stopped before the directory
    // goes.
    process_->stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// Reads the file afresh on each call; a log that cannot be opened gives an empty list.
std::vector<std::string> Sim::log() const {
    std::ifstream file(logFile_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Settled means two readings 50 ms apart are equal, so a log that is still empty also counts.
// After 60 rounds, about 3 s, the last reading is returned even if the log is still growing.
std::vector<std::string> Sim::settledLog() const {
    std::vector<std::string> before = log();
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> now = log();
        if (now == before) {
            return now;
        }
        before = std::move(now);
    }
    return before;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/tolvane-cli-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Words(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) {
        text += a + " ";
    }
    return text;
}

std::size_t CountLines(const std::vector<std::string>& log, const std::string& start) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

ProgramResult Play(PtyPeer& peer, const std::vector<std::string>& args,
                   const std::vector<Exchange>& exchanges) {
    // Declared ahead of the child, so it is destroyed after it and the directory outlasts the
    // program writing there.
    TempDir dir;
    std::vector<std::string> argv{TOLVANE_CLI_PROGRAM, "--port", peer.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.unset = {"TOLVANE_PORT", "TOLVANE_BAUD"};
    // The scripted exchanges are the command's own: no finding of the rate
    // ahead of them unless the test asks for a rate.
    if (std::find(args.begin(), args.end(), "--baud") == args.end()) {
        options.env = {"TOLVANE_BAUD=9600"};
    }
    options.in = ChildOptions::Stream::Null;
    // Output goes to files because nobody would drain a pipe while this thread is busy playing the
    // peer.
    options.out = ChildOptions::Stream::File;
    options.outFile = dir.path("out");
    options.err = ChildOptions::Stream::File;
    options.errFile = dir.path("err");
    ChildProcess program(argv, options);
    EXPECT_TRUE(program.started()) << program.error();
    for (const Exchange& e : exchanges) {
        if (!PlayExchange(peer, e, [&program](int signal) { program.signal(signal); })) {
            // After a mismatch the later exchanges no longer fit, but the status and output are
            // still collected below.
            break;
        }
    }
    ProgramResult result;
    const std::optional<int> status = program.waitExit(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "still running";
    // A program still running after 60 s is reported as -1.
    result.status = status.value_or(-1);
    EXPECT_EQ(Hex(peer.receiveUntilQuiet()), "") << "sent after the last exchange";
    result.out = ReadFile(dir.path("out"));
    result.err = ReadFile(dir.path("err"));
    return result;
}
