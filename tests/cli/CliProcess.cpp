#include "CliProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

ProgramResult Run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input, const std::vector<std::string>& env,
                  std::chrono::seconds limit) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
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
    for (int i = 0; i < 200 && !fs::exists(link_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!fs::exists(link_)) {
        throw std::runtime_error("tolvane-sim did not make its link");
    }
}

Sim::~Sim() {
    process_->stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::vector<std::string> Sim::log() const {
    std::ifstream file(logFile_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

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

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + (i >> 8) * 7 + 1) & 0xFF);
    }
    return bytes;
}
