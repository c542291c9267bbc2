// The tolvane command line as a library: the program's entry (RunTolvane),
// the command table, the context a command runs in, the connection to the
// device and the script runner. main.cpp is the program around it.
#pragma once

#include "Failure.h"
#include "Link.h"
#include "Output.h"

#include <csignal>
#include <cstdio>

#include <map>
#include <string>
#include <string_view>
#include <vector>

enum ExitStatus : int {
    ExitOk = 0,
    ExitDevice = 1,        // the device refused (a whole answer that says no)
    ExitUsage = 2,         // unknown command or option, bad number, missing argument
    ExitPort = 3,          // the port could not be opened or found
    ExitLocalFile = 4,     // a local file could not be read or written
    ExitNoAnswer = 5,      // no answer, or one not whole or failing its check
    ExitInterrupted = 130, // stopped by SIGINT (Ctrl-C); see ExitForSignal
};

// The signal that asked this process to stop (SIGINT, SIGTERM, SIGHUP), or 0.
// The handler only notes it: a command ends the exchange it is in, closes
// what it has open on the device and returns ExitForSignal(StopSignal);
// RunTolvane then closes the port and returns that status.
extern volatile std::sig_atomic_t StopSignal;
constexpr int ExitForSignal(int signal) {
    return 128 + signal;
}
// Installs the handler for SIGINT, SIGTERM and SIGHUP (where there is one).
void InstallStopHandlers();

// The program: `args` are its words after the program's name. What it shows
// goes to `out` and `err` (stdout and stderr for the program; a test gives
// files of its own); returns the exit status. It works with the process's
// one port and its StopSignal, so one runs at a time; a run on many ports
// starts this process's own program once per port.
int RunTolvane(const std::vector<std::string>& args, std::FILE* out = stdout,
               std::FILE* err = stderr);

// The global options that say how to reach the device.
struct LinkOptions {
    std::vector<std::string> ports; // --port (TOLVANE_PORT, else the one USB adapter)
    std::vector<std::pair<int, std::string>> coms; // --com N=DEVICE
    bool simulate = false;
    unsigned baud = BaudAuto;           // --baud: 9600, 115200 or BaudAuto (TOLVANE_BAUD)
    unsigned probeWaitMs = ProbeWaitMs; // --probe-wait (TOLVANE_PROBE_WAIT)
    bool verbose = false;               // -v: the port and rate found, on stderr
    std::string trace;                  // --trace FILE: the traffic trace ("" for none)
    // A station of a many-port run: the parent's process id (0 otherwise).
    // The station reads its script from stdin, ends when the parent does,
    // and hands its reports back on stdout (see Run.cpp).
    long station = 0;
};

// One command's run: how it was asked for and what it shows. Why it failed
// is the Failure its handler returns; its message is the one line for stderr.
struct Context {
    bool json = false;
    bool check = false;    // check the arguments only; send nothing, touch no file
    bool progress = false; // a progress bar on stderr for transfers
    bool inScript = false; // a line of `run`
    Output out;
};

// A command line after the command's name: its positional arguments and the
// command options given (name to value; "" for a flag).
struct Invocation {
    std::vector<std::string> args;
    std::map<std::string, std::string> options;
};

struct Command {
    std::string_view name;
    std::string_view usage; // the synopsis after "tolvane "
    std::string_view help;  // what it does (may hold several lines)
    std::size_t minArgs;
    std::size_t maxArgs;
    std::vector<std::string_view> options; // "--yes", or "--junit=FILE" for one with a value
    bool needsPort;
    Failure (*handler)(Context&, const Invocation&);
};

// A command's failure as its handler returned it, judged once more: no
// whole answer told from a refusal, and the first refused step of a card
// command explained by one CARD STATUS (not mounted, write-protected).
Failure JudgedFailure(const Command& command, Failure failure);

const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);

// The global options: "--port", its short form ("-q") or "", whether it takes
// a value, and whether --help shows it (the stations' and the completion's
// own are hidden).
struct GlobalOption {
    std::string_view name;
    std::string_view shortName;
    bool takesValue;
    bool shown;
};
const std::vector<GlobalOption>& GlobalOptions();

// The shell completion for `shell` ("bash" or "zsh") from the command table
// and the global options, or "" for another shell. Ports are completed from
// `tolvane --completion ports`: PortCompletions, one a line.
std::string CompletionScript(std::string_view shell);
std::vector<std::string> PortCompletions();

// Splits the tokens after the command's name into arguments and the
// command's options; a Usage failure when they do not fit the command.
Failure ParseInvocation(const Command& command, const std::vector<std::string>& tokens,
                        Invocation& invocation);

// The prefix of every line this process writes ("" unless a station of a
// many-port run), and the writer of the one-line failure message.
extern std::string LinePrefix;
void ReportError(std::string_view message);

// The one-line failure message (its hint after "; "), and with
// --json the failure's document {"error": "...", "exit": N, "status": N,
// "reason": "...", "hint": "...", "measured": {...}} on stdout ("status" is
// the name earlier versions gave the exit status; "hint" only when there is
// one; "measured" the values the command measured before it failed, such as
// a failed expectation's value or a transfer's retries, when there are any).
void ReportFailure(const Failure& failure, bool json, const std::vector<Measured>& measured = {});

// The session's settings for the one port of `link` (ports[0], or the
// simulated device), for Connect (device/Link.h), which also finds the
// device's rate (and switches it for --baud 115200).
LinkSettings SessionSettings(const LinkOptions& link);

// The exit status for a failure: the one mapping from a failure's kind.
int ExitFor(const Failure& failure);

// `run SCRIPT`, on one port in this process or on several through children:
// the run's exit status (its first failure's, or the worst station's).
int RunScript(const LinkOptions& link, bool json, const Invocation& invocation);

// `sleep MS`: waits without a word to the device; a stopping signal ends it.
Failure Sleep(Context& ctx, const Invocation& invocation);

// Splits one script line into words: blanks separate, '...' and "..." quote
// (a backslash is an ordinary character, for Windows paths), '#' outside
// quotes starts a comment. A Usage failure on an unterminated quote.
Failure SplitScriptLine(std::string_view line, std::vector<std::string>& words);
