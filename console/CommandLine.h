// The console's command line, read before any window-system connection is
// made: --help, --version and usage errors work without a display.
//
// Arguments are taken as raw bytes: a device path that is not valid text in
// the locale (a byte 0xFF in a file name) reaches the serial link unchanged.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ConsoleOptions {
    // --com N=DEVICE, in the order given.
    std::vector<std::pair<int, std::string>> ports;
    bool simulate = false;
    bool simulateLog = false;
    bool exitWhenShown = false;
    std::string screenshot; // empty: none
    std::string trace;      // --trace FILE; empty: no trace
};

struct CommandLine {
    // true: start the window with `options`; false: exit with `exitCode`
    // after printing `out` to stdout and `err` to stderr.
    bool run = false;
    int exitCode = 0;
    std::string out;
    std::string err;
    ConsoleOptions options;
};

// The exit code of a usage error.
inline constexpr int UsageError = 2;

CommandLine ParseCommandLine(int argc, const char* const* argv);
