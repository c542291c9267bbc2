/*
 * Starts this program again with its stdin and stdout on pipes, then feeds it, reads it and
 * collects its end. A ChildProcess carries the pid and our two pipe ends from SpawnSelf through
 * the other calls, and each field goes to -1 once it is used up. WriteChildInput closes the
 * child's stdin, which is how the child learns that its input is complete. Output should be read
 * to its end before WaitChild, since a child blocked on a full pipe does not exit.
 */
#include "Spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Empty when the link cannot be read; errno is then still readlink's, and SpawnSelf puts it in its
// message.
std::string SelfPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    // readlink writes no terminating NUL, so the length has to come from its result.
    return std::string(path, static_cast<std::size_t>(n));
}

void CloseEnd(std::intptr_t& fd) {
    if (fd >= 0) {
        close(static_cast<int>(fd));
        fd = -1;
    }
}

} // namespace

std::optional<ChildProcess> SpawnSelf(const std::vector<std::string>& args, std::string& error) {
    const std::string self = SelfPath();
    if (self.empty()) {
        error = "cannot find this program's path: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Our ends close on exec, so that no other station holds them open.
    int in[2] = {-1, -1};
    // The -1 marks tell the error path which descriptors exist: when only the second pipe fails,
    // just the first pair is closed.
    int out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry O_CLOEXEC, so the child keeps its stdin and stdout
    // while the original pipe ends close on exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // A process group of its own: a terminal's Ctrl-C or a job's SIGTERM
    // reaches the parent alone, which hands it on once (see AskChildToStop).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are of no use here. If out[1] stayed open in this process, reading the
    // output would never come to an end.
    close(in[0]);
    close(out[1]);
    if (err != 0) {
        close(in[1]);
        close(out[0]);
        // posix_spawn returns its error number, so the text is made from err and not from errno.
        error = "cannot start " + self + ": " + std::strerror(err);
        return std::nullopt;
    }
    return ChildProcess{pid, in[1], out[0]};
}

bool WriteChildInput(ChildProcess& child, std::string_view data) {
    bool whole = true;
    while (!data.empty() && child.input >= 0) {
        const ssize_t n = write(static_cast<int>(child.input), data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            whole = false; // EPIPE: the child has gone (SIGPIPE is ignored)
            break;
        }
        // A pipe may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    CloseEnd(child.input);
    return whole;
}

long ReadChildOutput(ChildProcess& child, char* buffer, std::size_t size) {
    while (child.output >= 0) {
        const ssize_t n = read(static_cast<int>(child.output), buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            CloseEnd(child.output);
            return n == 0 ? 0 : -1;
        }
        return static_cast<long>(n);
    }
    return 0;
}

int WaitChild(ChildProcess& child) {
    if (child.id <= 0) {
        return -1;
    }
    int status = 0;
    pid_t done = -1;
    do {
        done = waitpid(static_cast<pid_t>(child.id), &status, 0);
    } while (done < 0 && errno == EINTR);
    // Once waited for, the pid may be given to another process, so it is forgotten and a second
    // call returns -1.
    child.id = -1;
    if (done < 0) {
        return -1;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status); // as a shell reports it
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void AskChildToStop(std::intptr_t id) {
    // kill with 0 or -1 would reach a whole process group or every process we may signal, so only
    // a real pid goes through.
    if (id > 0) {
        kill(static_cast<pid_t>(id), SIGTERM);
    }
}
