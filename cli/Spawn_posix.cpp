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

std::string SelfPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(path, static_cast<std::size_t>(n));
}

} // namespace

std::optional<ChildProcess> SpawnSelf(const std::vector<std::string>& args,
                                      const std::string& stdoutFile, std::string& error) {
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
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
    if (err != 0) {
        error = "cannot start " + self + ": " + std::strerror(err);
        return std::nullopt;
    }
    return ChildProcess{pid};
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
    child.id = -1;
    if (done < 0) {
        return -1;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status); // as a shell reports it
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void AskChildToStop(const ChildProcess& child) {
    if (child.id > 0) {
        kill(static_cast<pid_t>(child.id), SIGTERM);
    }
}
