#include "Spawn.h"

#include <cerrno>
#include <climits>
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
    pid_t pid = -1;
    const int err = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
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
    if (done < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
