// The tolvane program as a library function: the global options, the help,
// one command's run from the port's opening to its closing, and how its
// outcome is reported.
#include "Cli.h"
#include "Constants.h"
#include "PortChoice.h"
#include "Serial.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
// The Windows C library has these two under names with an underscore; the mapping lets RunCommand
// use one spelling.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

// Set by --prefix and put before error lines and before the results RunCommand prints. RunTolvane
// clears it, so that one run's prefix does not carry over into the next.
std::string LinePrefix;

// The handler does nothing but set this flag, and the code in normal flow looks at it between
// steps. volatile sig_atomic_t is the type a signal handler may write portably.
volatile std::sig_atomic_t StopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    // The first signal stays: the exit status is made from it, so a SIGTERM that follows a Ctrl-C
    // does not change 130 into 143.
    if (StopSignal == 0) {
        StopSignal = signal;
    }
#ifdef _WIN32
    std::signal(signal, OnStopSignal); // the handler is reset on delivery
#endif
}

// Until this has been called the signals keep their default action, which ends the process without
// handing the port back.
void InstallStopHandlers() {
#ifdef _WIN32
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#else
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking wait returns to look at the flag
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
#endif
}

void ReportError(std::string_view message) {
    // The line is put together first and written with one call, which keeps lines from several
    // stations on one stderr from mixing in their middle. Only the message goes through Printable;
    // the prefix is written as given.
    std::string text = LinePrefix + "tolvane: ";
    text += Printable(message);
    text += '\n';
    std::fputs(text.c_str(), ErrFile);
    std::fflush(ErrFile);
}

namespace {

// The global help is printed in three parts: this text, then the short help of each command, then
// GlobalHelpEnd. The limits and defaults named here are kept in step by hand with the option
// parsing in Tolvane.
constexpr const char* GlobalHelp =
    R"(Usage: tolvane [GLOBAL OPTIONS] COMMAND [ARGUMENTS]

Drives a Tolvane over its serial port, one command per invocation (or a
script of them with run), with the same bytes on the wire as the console.

Global options:
  --port DEVICE     the port: a device path (/dev/ttyUSB0, /dev/pts/3), a name
                    from the ports file, or COM1 to COM9 through the port
                    table; default $TOLVANE_PORT, else the one USB serial
                    adapter plugged in (COM1 when --com is given). Give it more
                    than once to run a script on many ports.
  --com N=DEVICE    make COMn stand for DEVICE (N 1 to 9; repeatable)
  --simulate        talk to a simulated Tolvane inside this program (on COM1)
  --baud RATE       auto (default, or $TOLVANE_BAUD, or the ports file's rate):
                    a PING at 9600, then at 115200, finds the device's rate
                    before any command; 115200: the same, 115200 first, and a
                    device found at 9600 is switched with SET BAUD RATE; 9600:
                    the console's own way, no PING of tolvane's
  --probe-wait MS   how long each of those PINGs waits (default 100;
                    $TOLVANE_PROBE_WAIT)
  --wait SECONDS    wait up to SECONDS for the port to appear and the device
                    to answer (the next unit on a production line)
  --json            results as one JSON document on stdout
  -q, --quiet       print no results, only failures (and what --json asks
                    for); run prints its lines all the same
  -v, --verbose     say which port and rate were used, on stderr
  --trace FILE      write the traffic on the line to FILE: text, or pcapng when
                    FILE ends in .pcapng (tools/wireshark/tolvane.lua dissects
                    it); - is text on stderr. With several --port each station
                    writes FILE with its port's name before the extension
  -h, --help        this text; COMMAND --help for one command
  -V, --version     the program's version

Ports file: $XDG_CONFIG_HOME/tolvane/ports, else ~/.config/tolvane/ports,
one port a line, "NAME DEVICE [9600|115200|auto]" ('#' starts a comment),
so that --port NAME (or TOLVANE_PORT=NAME) is DEVICE at that rate. Options
come first, then the environment, then the file.

Commands:
)";

// The failure document described here is the one ReportFailure builds, and the exit numbers are
// what scripts rely on. A change to either belongs in this text too.
constexpr const char* GlobalHelpEnd = R"(
Numbers follow the console's edit fields: decimal with an optional sign, or
hex after $, x or 0x; I/O port values are cut to 16 bits. Card paths may name
subdirectories (SUB/NOTES.TXT); the command changes into them and back out.
They are relative to the device's current directory: . and .. are resolved
first, and a path that would climb above that directory is refused (only cd
may climb), for tolvane could not find its way back.

JSON: firmware {"version": "1.4.2"}; status {"inserted": true,
"write_protected": false, "mounted": true}; ls [{"name", "kind" (file, dir,
label), "size", "date" (YYYY-MM-DD), "time" (HH:MM), "attributes"}, ...];
io read {"value": N}; get and put {"file", "bytes", "seconds"}; close
[{"handle", "closed", "answered"}, ...]; ports
[{"name", "device", "description"}, ...]; run {"port",
"exit", "results": [{"line", "command", "status", "seconds", "output" or
"error"}]} (many ports: {"exit", "stations": [{"port", "status", "run"}]});
other commands {"ok": true}. Every failure, a usage error or a run that
cannot start included, is one document {"error": "...", "exit": N,
"reason": "...", "hint": "..."} ("hint" when there is one); run
documents and failures also carry N as "status", as before. Strings hold
the bytes given (paths, script words): valid UTF-8 as its characters, any
other byte as \u00XX; card names from the device are read as Latin-1.

Exit status:
  0  success
  1  the device refused (Command ERROR): a whole answer that says no; stderr
     says which step, and why when CARD STATUS tells (not mounted,
     write-protected) or REMOVE met a directory
  5  no answer, or an answer that was not whole or failed its check: the
     rate, the cable, the power; --trace - shows what came
  2  usage error: unknown command or option, bad number, missing argument; a
     script that is not a regular file or a pipe, is over 16 MiB, has a line
     over 64 KiB or a NUL byte in a word, or holds no command
  3  the port could not be opened (no such device, permission denied, busy,
     not a serial port), none or several USB serial adapters for no --port,
     or the device went away (a pulled cable)
  4  a local file could not be read or written, or the trace could not be
     written in full (reported once the device work is done)
  128+N  stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP.
     The exchange in progress ends (within its reply limit of 4 s), get and
     put close the card file, the port is handed back as it was found

Examples:
  tolvane --port /dev/ttyUSB0 --baud 115200 put firmware.bin FW.BIN
  tolvane --wait 30 --port bench1 run check.tolvane
  tolvane --json ls
  tolvane run --junit report.xml check.tolvane
  tolvane --port /dev/ttyUSB0 --port /dev/ttyUSB1 run check.tolvane
)";

// With `full` the usage line and the help are printed as they are, for COMMAND --help. Without it
// both are indented, as one entry in the global list.
void PrintCommandHelp(const Command& command, bool full) {
    if (full) {
        // The usage is printed by its length, so it needs no NUL at its end.
        std::fprintf(OutFile, "Usage: tolvane [GLOBAL OPTIONS] %.*s\n\n",
                     static_cast<int>(command.usage.size()), command.usage.data());
        std::string help(command.help);
        std::fprintf(OutFile, "%s\n", help.c_str());
        return;
    }
    std::fprintf(OutFile, "  %.*s\n", static_cast<int>(command.usage.size()), command.usage.data());
    std::string help(command.help);
    std::size_t start = 0;
    // Splits the help at its newlines to indent each line. A newline at the very end adds no empty
    // line, since start has then reached the size and the loop stops.
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        std::fprintf(OutFile, "      %s\n", help.substr(start, end - start).c_str());
        start = end == std::string::npos ? help.size() : end + 1;
    }
}

// Kept outside Tolvane so that Usage can pick the form of its answer without each caller handing
// it down.
bool jsonWanted = false; // --json anywhere on the command line

// Reports the error and returns its exit status, so callers can write return Usage(...). The hint
// at --help is added here and should not be in `message`.
int Usage(const std::string& message) {
    const Failure failure(FailureKind::Usage, message + " (see tolvane --help)");
    ReportFailure(failure, jsonWanted);
    return ExitFor(failure);
}

// The global option named `name` (long or short), or nullptr.
const GlobalOption* FindGlobal(const std::string& name) {
    for (const GlobalOption& option : GlobalOptions()) {
        // Options without a short form hold an empty one; the test for it keeps an empty word on
        // the command line from matching them.
        if (name == option.name || (!option.shortName.empty() && name == option.shortName)) {
            return &option;
        }
    }
    return nullptr;
}

// The global options that take a value, as the next word or after '='.
bool TakesValue(const std::string& name) {
    const GlobalOption* option = FindGlobal(name);
    return option != nullptr && option->takesValue;
}

// Whether --json is among the global options, looked for before anything
// else is read, so that a usage error answers in JSON too.
bool JsonAmong(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        if (token == "--json") {
            return true;
        }
        // The next word is this option's value and is stepped over, so --trace --json names a file
        // and does not ask for JSON. A word like --trace=x is not found under its whole text, so
        // nothing after it is skipped.
        if (TakesValue(token)) {
            ++i;
        }
    }
    return false;
}

// A station ends with the run that started it: the kernel sends it SIGTERM
// when its parent dies (Linux; a job object on Windows, see Spawn_win32.cpp),
// and a parent that is gone already ends it at once.
bool FollowParent(long parent) {
#ifdef __linux__
    // The order matters. Asking for the signal first and comparing the parent after it leaves no
    // gap: a parent that died before the request shows as a different getppid, and one that dies
    // later sends the signal.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    return static_cast<long>(getppid()) == parent;
#else
    (void)parent;
    return true;
#endif
}

} // namespace

// The table both passes over the command line look options up in: name, short form, whether a
// value follows, and a flag that is false for the three options GlobalHelp leaves out. An entry
// here also needs its branch in Tolvane, which does the actual work.
const std::vector<GlobalOption>& GlobalOptions() {
    static const std::vector<GlobalOption> options = {
        {"--port", "", true, true},        {"--com", "", true, true},
        {"--simulate", "", false, true},   {"--baud", "", true, true},
        {"--probe-wait", "", true, true},  {"--wait", "", true, true},
        {"--json", "", false, true},       {"--trace", "", true, true},
        {"--quiet", "-q", false, true},    {"--verbose", "-v", false, true},
        {"--help", "-h", false, true},     {"--version", "-V", false, true},
        {"--prefix", "", true, false},     {"--station", "", true, false},
        {"--completion", "", true, false},
    };
    return options;
}

// The message and hint go to stderr in either case; with `json` the same failure is also written
// as one document on stdout. That keeps stdout parseable for a script while a person still sees
// the reason.
void ReportFailure(const Failure& failure, bool json, const std::vector<Measured>& measured) {
    ReportError(failure.hint.empty() ? failure.message : failure.message + "; " + failure.hint);
    if (json) {
        // One number under two keys, exit and status, so that readers of either key agree with the
        // process's exit status.
        const std::int64_t status = ExitFor(failure);
        Output doc;
        doc.json.beginObject()
            .key("error")
            .string(failure.message)
            .key("exit")
            .number(status)
            .key("status")
            .number(status)
            .key("reason")
            .string(ReasonOf(failure));
        if (!failure.hint.empty()) {
            doc.json.key("hint").string(failure.hint);
        }
        AddMeasured(doc.json, measured);
        doc.json.endObject();
        Print(doc, true);
        std::fflush(OutFile);
    }
}

namespace {

// How a command is run beyond the link: --quiet, --wait.
struct RunChoices {
    bool quiet = false;
    // Zero is a valid wait, meaning a single try, so only a negative value can stand for no
    // --wait.
    double waitSeconds = -1;  // --wait; negative for none
    bool findAdapter = false; // no port given: the one USB serial adapter
};

// The first step of a card command, refused: the state of the card may say
// why (one CARD STATUS). Later steps (a WRITE, a READ) are refused for
// reasons of their own.
bool FirstCardStep(const std::string& message) {
    // Both tests come before the list of steps because CHANGE DIR .. would match the entry "CHANGE
    // DIR " below, although by then the card has already accepted the way in.
    if (message.find(CommandError) == std::string::npos || message.starts_with("CHANGE DIR ..")) {
        return false; // not a refusal, or the way back out
    }
    // These are the beginnings of messages, so the wording of a step's message and this list must
    // change together. A refusal whose message starts with "OPEN " is explained, one that starts
    // with "WRITE " is not.
    for (const char* step : {"DIR:", "OPEN ", "CHANGE DIR ", "CREATE DIR ", "REMOVE ", "RENAME "}) {
        if (message.starts_with(step)) {
            return true;
        }
    }
    return false;
}

// The commands that change the card. ExplainCardRefusal is told so, and a new command of that sort
// has to be added here.
bool Writes(std::string_view command) {
    return command == "put" || command == "mkdir" || command == "rm" || command == "mv";
}

} // namespace

// Settles what kind of failure this is and, for a refused first card step, asks the card for the
// reason. That question is another exchange on the line, so RunCommand calls this before
// Disconnect.
Failure JudgedFailure(const Command& command, Failure failure) {
    // A failure built without CommandFailed is told apart here: what the
    // handler judged last is what failed.
    failure = ClassifiedByAnswer(std::move(failure));
    // After a stop signal no further exchange is started just to explain a refusal.
    if (failure.kind == FailureKind::Device && FirstCardStep(failure.message) && StopSignal == 0) {
        failure = ExplainCardRefusal(std::move(failure), Writes(command.name));
    }
    return failure;
}

namespace {

// --wait: until the port is there and the device answers, or the time is up
// (the last failure then). The port is let go again in between and after.
Failure WaitForDevice(LinkOptions& link, const RunChoices& choices) {
    // A steady clock, so that setting the system time neither shortens nor stretches the wait. The
    // seconds may have a fraction: 1.5 becomes 1500 ms.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<long long>(choices.waitSeconds * 1000));
    for (;;) {
        Failure failure;
        // The adapter is looked for afresh on each try, so one plugged in during the wait is
        // found. The port stays in link.ports, where the caller's run picks it up.
        if (choices.findAdapter) {
            std::string port;
            failure = TheOneAdapter(port);
            if (!failure) {
                link.ports.assign(1, port);
            }
        }
        if (!failure) {
            LinkSettings settings = SessionSettings(link);
            // The tries are made without the trace file and with the rate left to be found; both
            // changes are to this copy only, and the run that follows uses the settings in `link`.
            settings.trace.clear();
            settings.baud = BaudAuto; // the rate is found, not yet changed
            std::string name;
            try {
                failure = Connect(settings, name);
            } catch (const LineGone&) {
                failure = Failure(FailureKind::Port, WentAwayLine(name));
            }
            // Also after a failed or broken Connect: the next try, or the command itself, opens
            // the port anew.
            Disconnect();
        }
        // Only a missing port or a silent device can get better by waiting. Anything else is
        // returned at once.
        const bool again =
            failure.kind == FailureKind::Port || failure.kind == FailureKind::NoAnswer;
        // The time is looked at after a try, so --wait 0 still makes one, and a try under way at
        // the deadline is allowed to finish.
        if (!failure || !again || StopSignal != 0 || std::chrono::steady_clock::now() >= deadline) {
            if (failure) {
                char waited[48];
                std::snprintf(waited, sizeof waited, " (after waiting %g s)", choices.waitSeconds);
                failure.message += waited;
            }
            return failure;
        }
        // The pause keeps the loop from opening the port without rest while nothing is there.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// One command's run: checked first, then on the port (for a command that
// needs one), which is let go again whatever came of it.
int RunCommand(const Command& command, const LinkOptions& link, bool json,
               const Invocation& invocation, const RunChoices& choices) {
    // The same context serves both calls of the handler. With check set it only judges the
    // arguments, and a failure from it is a usage error, told before the port is touched.
    Context ctx;
    ctx.json = json;
    ctx.check = true;
    if (const Failure failure = command.handler(ctx, invocation)) {
        return Usage(failure.message);
    }
    ctx.check = false;
    // Progress is for a person watching: when stderr goes to a file or a pipe it is left out.
    ctx.progress = isatty(fileno(ErrFile)) != 0;
    Failure failure;
    std::string port;
    // Holds `port` by reference, so the message carries the name Connect has filled in by the time
    // it is used.
    const auto wentAway = [&] { return Failure(FailureKind::Port, WentAwayLine(port)); };
    if (command.needsPort) {
        LinkSettings settings = SessionSettings(link);
        unsigned found = 0;
        settings.foundBaud = &found;
        try {
            failure = Connect(settings, port);
        } catch (const LineGone&) {
            failure = wentAway();
        }
        if (!failure && link.verbose) {
            // A port given by another name is followed by the device it resolves to, in brackets;
            // when the two are equal the name stands alone.
            ReportError(
                port +
                (port != SerialResolvePort(port) ? " (" + SerialResolvePort(port) + ")" : "") +
                " at " + std::to_string(found) + " baud");
        }
    }
    // A signal that came while connecting keeps the command from starting at all; the port is
    // still let go below.
    if (!failure && StopSignal == 0) {
        try {
            failure = command.handler(ctx, invocation);
            // On a line that is gone the handler's own message would mislead, so the failure is
            // told as a lost port instead.
            if (failure && command.needsPort && SerialLineDead()) {
                failure = wentAway();
            }
            failure = JudgedFailure(command, std::move(failure));
        } catch (const LineGone&) {
            failure = wentAway();
        }
    }
    // Every path reaches this, after an exception too. A trace that could not be written becomes
    // the result only if the command succeeded; otherwise it is an extra line on stderr and the
    // command's failure keeps the exit status.
    if (const Failure trace = Disconnect()) {
        if (!failure) {
            failure = Failure(FailureKind::LocalFile, trace.message);
        } else {
            ReportError(trace.message);
        }
    }
    // A failure that already carries this signal's exit status is left as it is. Otherwise the
    // status becomes the signal's and the text keeps the outcome: after a Ctrl-C (2) that came too
    // late it reads "stopped by signal 2 after the command had completed".
    if (StopSignal != 0 && ExitFor(failure) != ExitForSignal(StopSignal)) {
        // The signal came when nothing more could be stopped: say how the
        // command itself ended.
        const std::string stopped = "stopped by signal " + std::to_string(StopSignal);
        Failure late(FailureKind::Stopped, !failure ? stopped + " after the command had completed"
                                                    : failure.message + "; " + stopped);
        late.signal = StopSignal;
        failure = std::move(late);
    }
    if (failure) {
        ReportFailure(failure, json, ctx.out.measured);
        return ExitFor(failure);
    }
    // --quiet silences plain results only; a JSON document that was asked for is printed all the
    // same.
    if (choices.quiet && !json) {
        return ExitOk;
    }
    // A command that wrote its data straight to stdout gets no such line, which would otherwise
    // end up in the data.
    if (ctx.out.lines.empty() && !ctx.out.wroteStdout) {
        ctx.out.line("Command OK"); // the console's word for a plain success
    }
    Print(ctx.out, json, LinePrefix);
    return ExitOk;
}

// A number of milliseconds or seconds for an option: false unless all of
// `text` is one, from `least` to `most`.
bool ParseAmount(const std::string& text, double least, double most, double& amount) {
    // Lets in digits and dots only, which keeps out forms strtod would accept: a sign, leading
    // blanks, 1e3, 0x10, inf.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    amount = std::strtod(text.c_str(), &end);
    // strtod must have used the whole text: 1.2.3 stops at the second dot and a lone dot converts
    // nothing, so both are refused. `amount` may have been written even when the answer is false.
    return end == text.c_str() + text.size() && amount >= least && amount <= most;
}

// Goes from the words to an exit status in a fixed order: options, help, environment, the
// command's arguments, the ports file, then the port. Mistakes in the call are thus reported
// before a device is waited for or opened. Each early return has already reported its reason.
int Tolvane(const std::vector<std::string>& args) {
    jsonWanted = JsonAmong(args);
    LinkOptions link;
    RunChoices choices;
    // Known before the loop starts, so the branch for --json there has nothing left to do; it only
    // keeps the word from being taken for an unknown option.
    const bool json = jsonWanted;
    bool help = false;
    bool baudGiven = false;
    bool probeGiven = false;
    std::vector<std::string> rest; // the command and its tokens
    // Global options are recognised in any place, after the command as well, so ls --json works
    // like --json ls. What is not a global option collects in `rest`.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        const std::size_t equals = token.find('=');
        // A long option is cut at its first equals sign: --com=1=/dev/ttyS0 gives the name --com
        // and the value 1=/dev/ttyS0. Other words stay whole, as they may be file names with an
        // equals sign in them.
        const std::string name = token.starts_with("--") ? token.substr(0, equals) : token;
        auto value = [&](std::string& out) {
            if (equals != std::string::npos && token.starts_with("--")) {
                out = token.substr(equals + 1);
                return true;
            }
            if (i + 1 >= args.size()) {
                return false;
            }
            // Moves the loop's own index on, so the value is not read again as a word of its own.
            // A value that begins with a dash is taken as it stands.
            out = args[++i];
            return true;
        };
        const GlobalOption* option = FindGlobal(name);
        std::string text;
        if (option != nullptr && option->takesValue) {
            if (!value(text)) {
                return Usage(name + " needs a value");
            }
            double amount = 0;
            if (name == "--port") {
                if (text.empty()) {
                    return Usage("--port \"\": an empty port name");
                }
                // Repeated ports are collected in the order given; whether more than one is
                // allowed is decided once the command is known.
                link.ports.push_back(text);
            } else if (name == "--prefix") {
                LinePrefix = text;
            } else if (name == "--trace") {
                link.trace = text;
            } else if (name == "--station") {
                // The process id of the run that started this station, compared in FollowParent.
                // It stays 0 in a run that a user started.
                link.station = std::atol(text.c_str());
            } else if (name == "--completion") {
                if (text == "ports") {
                    for (const std::string& port : PortCompletions()) {
                        std::fprintf(OutFile, "%s\n", port.c_str());
                    }
                    // Completion answers at once; the words after it are not looked at.
                    return ExitOk;
                }
                const std::string script = CompletionScript(text);
                if (script.empty()) {
                    return Usage("--completion " + text + ": bash, zsh or ports");
                }
                std::fputs(script.c_str(), OutFile);
                return ExitOk;
            } else if (name == "--baud") {
                // "0" is how a many-port run hands "auto" to its stations.
                if (text == "0") {
                    text = "auto";
                }
                if (!ParseBaud(text, link.baud)) {
                    return Usage("--baud " + text + ": auto, 9600 or 115200");
                }
                // Remembers that a rate was chosen, since link.baud alone cannot show it. The
                // environment and the ports file count only while this is false.
                baudGiven = true;
            } else if (name == "--probe-wait") {
                if (!ParseAmount(text, 1, 60000, amount)) {
                    return Usage("--probe-wait " + text + ": milliseconds from 1 to 60000");
                }
                // The fraction is dropped: 1.9 waits 1 ms. The lower limit of 1 keeps the result
                // from becoming 0.
                link.probeWaitMs = static_cast<unsigned>(amount);
                probeGiven = true;
            } else if (name == "--wait") {
                if (!ParseAmount(text, 0, 86400, amount)) {
                    return Usage("--wait " + text + ": seconds from 0 to 86400");
                }
                choices.waitSeconds = amount;
            } else {
                // The last option with a value is --com, taken here without a test of its name. A
                // new option with a value needs its branch above this one, or its value would be
                // read as N=DEVICE.
                int number = 0;
                std::string device;
                if (!SerialParsePortMapping(text, number, device)) {
                    return Usage("--com " + text + ": expected N=DEVICE with N from 1 to 9");
                }
                link.coms.emplace_back(number, device);
            }
        } else if (option != nullptr && equals != std::string::npos && token.starts_with("--")) {
            // A form like --quiet=1 is refused here rather than having its value silently ignored.
            return Usage(name + " takes no value");
        } else if (name == "--simulate") {
            link.simulate = true;
        } else if (name == "--json") {
        } else if (name == "--quiet" || name == "-q") {
            choices.quiet = true;
        } else if (name == "--verbose" || name == "-v") {
            link.verbose = true;
        } else if (name == "--help" || name == "-h") {
            // Only noted, because the command it asks about may still follow. An error in a later
            // option is therefore reported instead of the help.
            help = true;
        } else if (name == "--version" || name == "-V") {
            std::fprintf(OutFile, "tolvane %s\n", TOLVANE_VERSION);
            return ExitOk;
        } else if (rest.empty() && token.size() > 1 && token[0] == '-') {
            // Only ahead of the command. Later words with a dash, such as the -r of put, belong to
            // the command and are judged by ParseInvocation; a lone dash is never an option.
            return Usage("unknown option \"" + name + "\"");
        } else {
            rest.push_back(token);
        }
    }
    // Done before any port is opened, so a station whose parent has died does not take hold of a
    // device.
    if (link.station != 0 && !FollowParent(link.station)) {
        return ExitForSignal(SIGTERM); // the run that started it has gone
    }
    if (rest.empty()) {
        if (help) {
            std::fputs(GlobalHelp, OutFile);
            for (const Command& command : Commands()) {
                PrintCommandHelp(command, false);
            }
            std::fputs(GlobalHelpEnd, OutFile);
            return ExitOk;
        }
        return Usage("no command given");
    }
    const Command* command = FindCommand(rest[0]);
    if (command == nullptr) {
        return Usage("unknown command \"" + rest[0] + "\"");
    }
    if (help) {
        PrintCommandHelp(*command, true);
        return ExitOk;
    }
    // Compared before the environment is read: --simulate goes together with a TOLVANE_PORT that
    // happens to be set, which is then ignored.
    if (link.simulate && !link.ports.empty()) {
        return Usage("--simulate and --port exclude each other");
    }
    if (link.ports.empty() && !link.simulate) {
        // A variable that is set but empty counts as not set.
        if (const char* env = std::getenv("TOLVANE_PORT"); env != nullptr && *env != '\0') {
            link.ports.emplace_back(env);
        }
    }
    if (!baudGiven) {
        if (const char* env = std::getenv("TOLVANE_BAUD"); env != nullptr && *env != '\0') {
            if (!ParseBaud(env, link.baud)) {
                return Usage(std::string("TOLVANE_BAUD=") + env + ": auto, 9600 or 115200");
            }
            // Also set for the environment's rate, so that it wins over the one in the ports file.
            baudGiven = true;
        }
    }
    if (!probeGiven) {
        if (const char* env = std::getenv("TOLVANE_PROBE_WAIT"); env != nullptr && *env != '\0') {
            double amount = 0;
            // The same limits as for --probe-wait, so a bad value ends the run here and is not
            // quietly replaced by the default.
            if (!ParseAmount(env, 1, 60000, amount)) {
                return Usage(std::string("TOLVANE_PROBE_WAIT=") + env +
                             ": milliseconds from 1 to 60000");
            }
            link.probeWaitMs = static_cast<unsigned>(amount);
        }
    }
    if (link.ports.size() > 1 && command->name != "run") {
        return Usage("several --port are for run only");
    }
    Invocation invocation;
    // rest[0] is the command's name; only the words after it are its arguments.
    if (const Failure failure =
            ParseInvocation(*command, {rest.begin() + 1, rest.end()}, invocation)) {
        return Usage(failure.message);
    }
    if (command->name == "put") {
        // A local file that is not there is what the user needs to hear
        // first, before anything about the card name made from its name.
        // The sources are every word but the target (-r is no file).
        std::vector<std::string> words;
        for (const std::string& word : invocation.args) {
            if (word != "-r") {
                words.push_back(word);
            }
        }
        // With more than two words, or with -r, the last word is the target and the others are
        // sources. Otherwise the first is the only source: put a b DIR checks a and b, put a B.TXT
        // checks a alone. After -r with a single word nothing is checked here.
        const bool several = words.size() > 2 || words.size() < invocation.args.size();
        const std::size_t sources = words.empty() ? 0 : several ? words.size() - 1 : 1;
        for (std::size_t i = 0; i < sources; ++i) {
            std::error_code error;
            // A dash is no file name. A path that cannot be examined, for lack of permission say,
            // is not called missing; only a clear answer that nothing is there ends the run.
            if (words[i] != "-" && !std::filesystem::exists(words[i], error) && !error) {
                const Failure failure(FailureKind::LocalFile,
                                      "cannot read " + words[i] + ": " + std::strerror(ENOENT));
                ReportFailure(failure, json);
                return ExitFor(failure);
            }
        }
    }
    if (command->name != "run") {
        // A usage error is told before any port is looked for.
        Context check;
        // RunCommand checks once more with its own context, so a handler must have no effect while
        // check is set: it may be called this way twice before the real run.
        check.check = true;
        if (const Failure failure = command->handler(check, invocation)) {
            return Usage(failure.message);
        }
    }
    const bool needsPort = command->needsPort || command->name == "run";
    if (needsPort && !link.simulate) {
        // The ports file names ports; its rate counts when neither an
        // option nor the environment gave one.
        std::vector<NamedPort> named;
        if (const Failure failure = ReadPortsFile(PortsFilePath(), named)) {
            return Usage(failure.message);
        }
        // Works on references, so a name is replaced in place by its device. The first entry with
        // that name counts, and a port that matches none stays as the user gave it.
        for (std::string& port : link.ports) {
            for (const NamedPort& entry : named) {
                if (entry.name == port) {
                    port = entry.device;
                    if (!baudGiven && entry.baudGiven) {
                        link.baud = entry.baud;
                    }
                    break;
                }
            }
        }
        // With --com and no --port the run stays on COM1, so no USB adapter is looked for.
        if (link.ports.empty() && link.coms.empty()) {
            choices.findAdapter = true;
        }
    }
    if (choices.waitSeconds >= 0 && needsPort && !link.simulate) {
        // Once this succeeds the port has been closed again, and link.ports holds the adapter if
        // one had to be found. The run below opens it anew.
        if (const Failure failure = WaitForDevice(link, choices)) {
            ReportFailure(failure, json);
            return ExitFor(failure);
        }
    } else if (choices.findAdapter) {
        // The same search as in WaitForDevice, but made once: without --wait a missing adapter is
        // a failure right away.
        std::string port;
        if (const Failure failure = TheOneAdapter(port)) {
            ReportFailure(failure, json);
            return ExitFor(failure);
        }
        link.ports.assign(1, port);
    }
    if (command->name == "run") {
        // A script has its own runner, which opens the port or starts the stations; RunCommand is
        // for a single command.
        return RunScript(link, json, invocation);
    }
    return RunCommand(*command, link, json, invocation, choices);
}

} // namespace

// Lends the two streams to the globals that all printing uses, for the length of one run, and then
// sets them back to stdout and stderr. Since that state is shared, two runs must not overlap in
// one process. StopSignal is not cleared here, so a signal already received still counts.
int RunTolvane(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    OutFile = out;
    ErrFile = err;
    LinePrefix.clear();
    const int status = Tolvane(args);
    // Flushed before returning, so the caller finds the whole output in its streams; closing them
    // is left to the caller.
    std::fflush(out);
    std::fflush(err);
    OutFile = stdout;
    ErrFile = stderr;
    return status;
}
