// Starting this program again as a child process (one per station of a
// many-port run) and waiting for it: posix_spawn on POSIX, CreateProcess on
// Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ChildProcess {
    std::intptr_t id = -1; // pid, or the process HANDLE on Windows
};

// Runs this program with `args` (argv[1] on). Its stdout goes to the file
// `stdoutFile` (created or truncated) when that is not empty, else to ours;
// stdin and stderr are ours. nullopt with `error` set when it cannot start.
std::optional<ChildProcess> SpawnSelf(const std::vector<std::string>& args,
                                      const std::string& stdoutFile, std::string& error);

// Waits for the child to end; its exit status, or -1 when it did not exit
// normally (killed by a signal).
int WaitChild(ChildProcess& child);
