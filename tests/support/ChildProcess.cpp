/*
 * Runs other programs for tests and gathers what they print and how they end. The constructor
 * spawns the child and keeps the test's ends of its pipes, on which write and readLine then work.
 * While pid_ is positive there is a child still to be collected; waitExit, stop and kill all go
 * through collect, which clears it and stores the status. RunProgram drives one ChildProcess from
 * start to end, with a second thread feeding its input. RunForked shares none of this and uses its
 * own fork and pipe.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call do nothing, so the destructor may follow closeInput or
// closeOutput. Closing the same number twice could hit a descriptor another thread has opened
// since.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Entries in options.env are appended last and win even over unset. With A=1 and B=2 inherited,
// unset {A} and env {B=3}, the child gets just B=3.
std::vector<std::string> Environment(const ChildOptions& options) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end()) {
            continue;
        }
        // A name the options set is replaced, not given twice.
        const bool replaced =
            std::any_of(options.env.begin(), options.env.end(), [&](const std::string& set) {
                return std::string_view(set).substr(0, set.find('=')) == name;
            });
        if (!replaced) {
            all.emplace_back(entry);
        }
    }
    all.insert(all.end(), options.env.begin(), options.env.end());
    return all;
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged until the spawn is done. The closing null is how exec finds the end of the
// array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    using Stream = ChildOptions::Stream;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the children. A child holding the writing end of
    // its own stdin would never see it end.
    if ((options.in == Stream::Pipe && pipe2(in, O_CLOEXEC) != 0) ||
        (options.out == Stream::Pipe && pipe2(out, O_CLOEXEC) != 0) ||
        (options.err == Stream::Pipe && pipe2(err, O_CLOEXEC) != 0)) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        // Pipes not made yet are still -1 here, which CloseFd passes over.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            CloseFd(fd);
        }
        return;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    auto place = [&](Stream how, int target, int pipeEnd, const std::string& file, int fd) {
        switch (how) {
        case Stream::Inherit:
            break;
        case Stream::Pipe:
            // The copy that dup2 makes does not carry the close-on-exec flag, so it alone survives
            // into the program.
            posix_spawn_file_actions_adddup2(&files, pipeEnd, target);
            break;
        case Stream::Out:
            // out[1] is set only when stdout is a pipe; otherwise no action is added and the
            // stream stays inherited.
            if (out[1] >= 0) {
                posix_spawn_file_actions_adddup2(&files, out[1], target);
            }
            break;
        case Stream::Null:
            posix_spawn_file_actions_addopen(&files, target, "/dev/null",
                                             target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stream::File:
            posix_spawn_file_actions_addopen(&files, target, file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        case Stream::Fd:
            posix_spawn_file_actions_adddup2(&files, fd, target);
            break;
        }
    };
    place(options.in, STDIN_FILENO, in[0], {}, -1);
    place(options.out, STDOUT_FILENO, out[1], options.outFile, options.outFd);
    place(options.err, STDERR_FILENO, err[1], options.errFile, options.errFd);

    // No signal blocked, the stop signals at their default unless asked to
    // start ignored (an ignored disposition passes through exec; a
    // posix_spawn attribute cannot ask for it, so the parent ignores them
    // for the moment of the spawn).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    const auto& ignored = options.ignored;
    // An ignored signal stays ignored through exec, and RunProgram leaves SIGPIPE ignored in the
    // test process. Without this reset, children started later would inherit that.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        if (std::find(ignored.begin(), ignored.end(), sig) == ignored.end()) {
            sigaddset(&defaults, sig);
        }
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<struct sigaction> saved(ignored.size());
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(ignored[i], &ignore, &saved[i]);
    }

    std::vector<std::string> args = argv;
    std::vector<std::string> environment = Environment(options);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(environment);
    pid_t pid = -1;
    // The spawn calls return the error number instead of setting errno, hence strerror(failed)
    // below. An empty argv is caught first because argp[0] would be null.
    const int failed = args.empty() ? EINVAL
                       : options.searchPath
                           ? posix_spawnp(&pid, argp[0], &files, &attr, argp.data(), envp.data())
                           : posix_spawn(&pid, argp[0], &files, &attr, argp.data(), envp.data());
    // Dispositions belong to the whole process, so they are put back right after the spawn,
    // whether it worked or not.
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        sigaction(ignored[i], &saved[i], nullptr);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    // The child has its own copies by now. If the test kept the writing ends of stdout and stderr,
    // its reads would never meet the end of the output.
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // pid_ is still -1 and exited_ false on this path, which is what makes started() false.
    if (failed != 0) {
        error_ = "cannot start " + (args.empty() ? std::string("(nothing)") : args[0]) + ": " +
                 std::strerror(failed);
        CloseFd(in_);
        CloseFd(out_);
        CloseFd(err_);
        return;
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
    kill();
}

void ChildProcess::closeInput() {
    CloseFd(in_);
}

void ChildProcess::closeOutput() {
    CloseFd(out_);
}

// A pipe may take only part of the bytes, so the loop goes on from what was accepted. With stdin
// closed it returns false, except for empty `bytes`, where nothing is left to write.
bool ChildProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (in_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return done == bytes.size();
}

// One read may bring several lines; the surplus waits in pending_. After "a\nb\nc" arrives, the
// first call gives "a", the next gives "b" without polling, and the third waits for the rest of
// "c".
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (out_ >= 0) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // Computed afresh each round, so that interrupted polls and partial lines do not stretch
        // the limit. A buffered line has been looked for already and is returned even with a limit
        // of zero.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The output ended: a last line without its newline is a line too.
            if (pending_.empty()) {
                return std::nullopt;
            }
            // Emptying pending_ here makes the next call at the end of the output return nullopt
            // instead of the same line again.
            return std::exchange(pending_, {});
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0) {
        ::kill(pid_, sig);
    }
}

// Returns 0 while the child runs, 1 once it is collected (now or earlier) and -1 when none was
// started.
int ChildProcess::collect(bool block) {
    if (pid_ <= 0) {
        return exited_ ? 1 : -1;
    }
    int status = 0;
    const pid_t got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == 0) {
        return 0;
    }
    // The system may give a collected pid to another process, so it is forgotten at once and later
    // signals cannot reach a stranger.
    pid_ = -1;
    exited_ = true;
    status_ = got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 1;
}

// Looks every 5 ms, and looks before checking the time, so a limit of zero still finds a child
// that has ended. A child that never started gives -1, not nullopt.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
    if (!started()) {
        return -1;
    }
    const auto until = Clock::now() + limit;
    while (collect(false) == 0) {
        if (Clock::now() >= until) {
            return std::nullopt;
        }
        usleep(5000);
    }
    return status_;
}

// Closing the output first frees a child blocked on a full stdout pipe. The wait has no limit, so
// the child must end on SIGTERM.
int ChildProcess::stop() {
    closeOutput();
    if (pid_ <= 0) {
        return exited_ ? status_ : -1;
    }
    ::kill(pid_, SIGTERM);
    collect(true);
    return status_;
}

void ChildProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        collect(true);
    }
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         ChildOptions options, std::chrono::milliseconds limit) {
    options.in = options.out = options.err = ChildOptions::Stream::Pipe;
    ChildProcess child(argv, options);
    ProgramResult result;
    if (!child.started()) {
        result.err = child.error();
        return result;
    }
    // The thread holds references to child and input, so it must be joined before this function
    // returns. Closing the input afterwards lets a child that reads to the end of its stdin
    // finish.
    std::thread feeder([&child, &input] {
        // A child that ends without reading makes the write fail with EPIPE
        // rather than end the test.
        std::signal(SIGPIPE, SIG_IGN);
        child.write(input);
        child.closeInput();
    });
    const auto deadline = Clock::now() + limit;
    // Both outputs are drained together, since a child blocked on a full stderr pipe would never
    // finish its stdout.
    pollfd fds[2] = {{child.outputFd(), POLLIN, 0}, {child.errorFd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 && !result.killed) {
            child.signal(SIGKILL);
            result.killed = true;
        }
        // After the kill the time left is zero or negative, and a negative timeout would make poll
        // wait for ever; hence the fixed second.
        if (poll(fds, 2, result.killed ? 1000 : static_cast<int>(left.count())) < 0 &&
            errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors. Only this entry changes; child still owns the
                // descriptor and closes it.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    feeder.join();
    // Both outputs can end shortly before the process does, so its exit is still waited for.
    const std::optional<int> status = child.waitExit(std::chrono::hours(1));
    result.status = result.killed ? -1 : status.value_or(-1);
    return result;
}

ForkedResult RunForked(const std::function<std::string()>& body, uid_t uid, gid_t gid) {
    ForkedResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.output = "pipe failed";
        return result;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        result.output = "fork failed";
        return result;
    }
    if (child == 0) {
        close(fds[0]);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            _exit(2);
        }
        const std::string out = body();
        const ssize_t written = ::write(fds[1], out.data(), out.size());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    // While the parent held this end, the read loop below would never see the end.
    close(fds[1]);
    char buffer[256];
    // Reading comes before waitpid, because an answer larger than the pipe holds would keep the
    // child from exiting.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}
