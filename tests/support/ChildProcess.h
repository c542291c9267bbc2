// A program run by a test as a process of its own. Started with posix_spawn,
// never fork: clang's ThreadSanitizer aborts in a forked child of a process
// that has threads, and the window tests have several.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildOptions {
    // Where one of the child's standard streams goes.
    enum class Stream {
        Inherit, // the test's own
        Pipe,    // a pipe the test reads (stdout, stderr) or writes (stdin)
        Out,     // stderr only: the same pipe as stdout
        Null,    // /dev/null
        File,    // the file named in outFile / errFile, created afresh
        Fd,      // stdout, stderr: the test's open descriptor outFd / errFd
    };
    Stream in = Stream::Inherit;
    Stream out = Stream::Pipe;
    Stream err = Stream::Inherit;
    std::string outFile;
    std::string errFile;
    int outFd = -1;
    int errFd = -1;
    // Names removed from the inherited environment, then "NAME=value"
    // entries added to it.
    std::vector<std::string> unset;
    std::vector<std::string> env;
    // Signals the child starts with ignored, as a program inherits them from
    // a shell that put it in the background. The others of SIGINT, SIGTERM,
    // SIGHUP, SIGQUIT and SIGPIPE start at their default, none blocked.
    std::vector<int> ignored;
    // Looks the program up in PATH when argv[0] has no slash.
    bool searchPath = false;
};

class ChildProcess {
  public:
    // argv[0] is the program. When it cannot start, started() is false and
    // error() says why.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    // Kills a child still running (SIGKILL) and collects it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 || exited_; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // The test's ends of the pipes (-1 where there is none).
    int inputFd() const { return in_; }
    int outputFd() const { return out_; }
    int errorFd() const { return err_; }
    void closeInput();
    // Closes the reading end of stdout: the child's next write meets EPIPE.
    void closeOutput();

    // Writes all of `bytes` to the child's stdin; false when it cannot.
    bool write(const std::string& bytes);
    // The next line of the child's stdout, without its newline (at the end
    // of the output, what is left of a last line); nullopt when none came
    // whole within `limit` (what came of it is kept for the next call) or the
    // output ended with nothing left.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));

    void signal(int sig);
    // The exit status once the child has ended (-1 when a signal ended it),
    // or nullopt when it still runs after `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop();
    // SIGKILL, then collects it.
    void kill();

  private:
    int collect(bool block);
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    std::string error_;
};

struct ProgramResult {
    int status = -1; // the exit status; -1 when killed, ended by a signal or not started
    bool killed = false;
    std::string out;
    std::string err;
};

// Runs a program to its end with `input` on its stdin (fed from a thread, so
// that a child that writes much before it reads cannot block both sides),
// its stdout and stderr collected; killed after `limit`. The options' stream
// choices are replaced by pipes.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         ChildOptions options = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

struct ForkedResult {
    int status = -1; // the child's exit status; -1 when it did not exit normally
    std::string output;
};

// Runs `body` in a forked copy of the test process and gives back what it
// returned: for the test's own code run under other rights (as `uid`/`gid`
// with no other groups, unless uid is -1), so that the test keeps its own.
// The child exits 2 when it cannot take those rights, 3 when its answer
// cannot be passed back. A program of its own goes through ChildProcess.
ForkedResult RunForked(const std::function<std::string()>& body, uid_t uid = static_cast<uid_t>(-1),
                       gid_t gid = static_cast<gid_t>(-1));
