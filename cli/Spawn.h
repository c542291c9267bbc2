// Starting this program again as a child process (one per station of a
// many-port run), talking to it through its stdin and stdout, and waiting
// for it: posix_spawn on POSIX, CreateProcess on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ChildProcess {
    std::intptr_t id = -1;     // pid, or the process HANDLE on Windows
    std::intptr_t input = -1;  // our end of its stdin: descriptor or HANDLE
    std::intptr_t output = -1; // our end of its stdout
};

// Runs this program with `args` (argv[1] on), its stdin and stdout pipes to
// us, its stderr ours. The child ends when this process does, however that
// comes: Linux sends it SIGTERM then (the child asks for it, see
// Tolvane.cpp), Windows ends it with the job object every child is put in. On
// POSIX it runs in a process group of its own, so that signals meant for the
// whole run come to the parent only. nullopt with `error` set when it cannot
// start. Call it from the thread that stays until the end (Linux counts the
// thread that started a child as its parent).
std::optional<ChildProcess> SpawnSelf(const std::vector<std::string>& args, std::string& error);

// Writes all of `data` to the child's stdin and closes it; false when the
// child has stopped reading (its stdin is closed all the same).
bool WriteChildInput(ChildProcess& child, std::string_view data);

// Reads what the child wrote to its stdout: up to `size` bytes, 0 at its end,
// -1 on an error. Closes our end at the end or on an error.
long ReadChildOutput(ChildProcess& child, char* buffer, std::size_t size);

// Waits for the child to end; its exit status (128 + the signal's number when
// a signal ended it, as a shell says), or -1 when it cannot be waited for.
int WaitChild(ChildProcess& child);

// Asks the child to stop (SIGTERM: it ends its exchange, closes what it has
// open and exits). Async-signal-safe on POSIX; nothing on Windows, where the
// console's Ctrl-C reaches every process of the console anyway.
void AskChildToStop(std::intptr_t id);
