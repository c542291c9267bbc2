// Running the tolvane program and the simulator as processes of their own,
// for the command line's tests.
#pragma once

#include "ChildProcess.h"
#include "ExchangePlayer.h"
#include "PtyPeer.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Runs tolvane with `args`, `input` on its stdin, and waits for it (killed
// after `limit`). TOLVANE_PORT is removed from its environment unless given in `env`.
ProgramResult Tolvane(const std::vector<std::string>& args, const std::string& input = "",
                      const std::vector<std::string>& env = {},
                      std::chrono::seconds limit = std::chrono::seconds(120));

// Any program, found on the PATH, run the same way.
ProgramResult Program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "");

// tolvane-sim with `options` and --link to a fresh path; its request log
// goes to a file.
class Sim {
  public:
    explicit Sim(const std::vector<std::string>& options = {});
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    const std::string& port() const { return link_; }
    // The request log so far, one line per request handled.
    std::vector<std::string> log() const;
    // The log once it has stopped growing: the simulator writes a request's
    // line after it has sent the answer, so a client may end first.
    std::vector<std::string> settledLog() const;

  private:
    std::string dir_;
    std::string link_;
    std::string logFile_;
    std::optional<ChildProcess> process_;
};

// A fresh directory for a test's files, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

bool Contains(const std::string& text, const std::string& part);
// A command line's words, each followed by a blank, for a test's trace.
std::string Words(const std::vector<std::string>& args);
// The lines of a log that start with `start`.
std::size_t CountLines(const std::vector<std::string>& log, const std::string& start);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Runs python3 -c `program` with `input` on stdin: its exit status and stdout.
ProgramResult Python(const std::string& program, const std::string& input);

// ---------------------------------------------------------------------------
// A scripted device on a pseudo-terminal that checks the program's exact bytes

// Runs tolvane --port PEER `args` while `peer` plays the exchanges in turn,
// then waits for it to end: its status, stdout and stderr. A frame that does
// not match ends the play (a test failure); so does anything the program
// sends after the last exchange.
ProgramResult Play(PtyPeer& peer, const std::vector<std::string>& args,
                   const std::vector<Exchange>& exchanges);
