// The tolvane program as a library function: the global options, the help,
// one command's run from the port's opening to its closing, and how its
// outcome is reported.
#include "Cli.h"
#include "Serial.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

std::string LinePrefix;

volatile std::sig_atomic_t StopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    if (StopSignal == 0) {
        StopSignal = signal;
    }
#ifdef _WIN32
    std::signal(signal, OnStopSignal); // the handler is reset on delivery
#endif
}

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
    std::string text = LinePrefix + "tolvane: ";
    text += Printable(message);
    text += '\n';
    std::fputs(text.c_str(), ErrFile);
    std::fflush(ErrFile);
}

namespace {

constexpr const char* GlobalHelp =
    R"(Usage: tolvane [GLOBAL OPTIONS] COMMAND [ARGUMENTS]

Drives a Tolvane over its serial port, one command per invocation (or a
script of them with run), with the same bytes on the wire as the console.

Global options:
  --port DEVICE     the port: a device path (/dev/ttyUSB0, /dev/pts/3) or COM1
                    to COM9 through the port table; default $TOLVANE_PORT, else
                    COM1. Give it more than once to run a script on many ports.
  --com N=DEVICE    make COMn stand for DEVICE (N 1 to 9; repeatable)
  --simulate        talk to a simulated Tolvane inside this program (on COM1)
  --baud RATE       9600 (default) or 115200; 115200 switches the device with
                    the console's BAUD 115200 sequence, whether it is still at
                    9600 or already at 115200
  --json            results as one JSON document on stdout
  --trace FILE      write the traffic on the line to FILE: text, or pcapng when
                    FILE ends in .pcapng (tools/wireshark/tolvane.lua dissects
                    it); - is text on stderr. With several --port each station
                    writes FILE with its port's name before the extension
  --help            this text; COMMAND --help for one command
  --version         the program's version

Commands:
)";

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
cannot start included, is one document {"error": "...", "exit": N}; run
documents and failures also carry N as "status", as before. Strings hold
the bytes given (paths, script words): valid UTF-8 as its characters, any
other byte as \u00XX; card names from the device are read as Latin-1.

Exit status:
  0  success
  1  the device refused or did not answer (Command ERROR); stderr says which
     step failed
  2  usage error: unknown command or option, bad number, missing argument; a
     script that is not a regular file or a pipe, is over 16 MiB, has a line
     over 64 KiB or a NUL byte in a word, or holds no command
  3  the port could not be opened (no such device, permission denied, busy,
     not a serial port), or the device went away (a pulled cable)
  4  a local file could not be read or written, or the trace could not be
     written in full (reported once the device work is done)
  128+N  stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP.
     The exchange in progress ends (within its reply limit of 4 s), get and
     put close the card file, the port is handed back as it was found

Examples:
  tolvane --port /dev/ttyUSB0 --baud 115200 put firmware.bin FW.BIN
  tolvane --json ls
  tolvane run --junit report.xml check.tolvane
  tolvane --port /dev/ttyUSB0 --port /dev/ttyUSB1 run check.tolvane
)";

void PrintCommandHelp(const Command& command, bool full) {
    if (full) {
        std::fprintf(OutFile, "Usage: tolvane [GLOBAL OPTIONS] %.*s\n\n",
                     static_cast<int>(command.usage.size()), command.usage.data());
        std::string help(command.help);
        std::fprintf(OutFile, "%s\n", help.c_str());
        return;
    }
    std::fprintf(OutFile, "  %.*s\n", static_cast<int>(command.usage.size()), command.usage.data());
    std::string help(command.help);
    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        std::fprintf(OutFile, "      %s\n", help.substr(start, end - start).c_str());
        start = end == std::string::npos ? help.size() : end + 1;
    }
}

bool jsonWanted = false; // --json anywhere on the command line

int Usage(const std::string& message) {
    const Failure failure(FailureKind::Usage, message + " (see tolvane --help)");
    ReportFailure(failure, jsonWanted);
    return ExitFor(failure);
}

// The global options that take a value, as the next word or after '='.
bool TakesValue(const std::string& name) {
    return name == "--port" || name == "--com" || name == "--baud" || name == "--prefix" ||
           name == "--trace" || name == "--station";
}

// Whether --json is among the global options, looked for before anything
// else is read, so that a usage error answers in JSON too.
bool JsonAmong(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        if (token == "--json") {
            return true;
        }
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
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    return static_cast<long>(getppid()) == parent;
#else
    (void)parent;
    return true;
#endif
}

} // namespace

void ReportFailure(const Failure& failure, bool json) {
    ReportError(failure.message);
    if (json) {
        const std::int64_t status = ExitFor(failure);
        Output doc;
        doc.json.beginObject()
            .key("error")
            .string(failure.message)
            .key("exit")
            .number(status)
            .key("status")
            .number(status)
            .endObject();
        Print(doc, true);
        std::fflush(OutFile);
    }
}

namespace {

// One command's run: checked first, then on the port (for a command that
// needs one), which is let go again whatever came of it.
int RunCommand(const Command& command, const LinkOptions& link, bool json,
               const Invocation& invocation) {
    Context ctx;
    ctx.json = json;
    ctx.check = true;
    if (const Failure failure = command.handler(ctx, invocation)) {
        return Usage(failure.message);
    }
    ctx.check = false;
    ctx.progress = isatty(fileno(ErrFile)) != 0;
    Failure failure;
    std::string port;
    const auto wentAway = [&] { return Failure(FailureKind::Port, WentAwayLine(port)); };
    if (command.needsPort) {
        try {
            failure = Connect(SessionSettings(link), port);
        } catch (const LineGone&) {
            failure = wentAway();
        }
    }
    if (!failure && StopSignal == 0) {
        try {
            failure = command.handler(ctx, invocation);
            if (failure && command.needsPort && SerialLineDead()) {
                failure = wentAway();
            }
        } catch (const LineGone&) {
            failure = wentAway();
        }
    }
    if (const Failure trace = Disconnect()) {
        if (!failure) {
            failure = Failure(FailureKind::LocalFile, trace.message);
        } else {
            ReportError(trace.message);
        }
    }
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
        ReportFailure(failure, json);
        return ExitFor(failure);
    }
    if (ctx.out.lines.empty() && !ctx.out.wroteStdout) {
        ctx.out.line("Command OK"); // the console's word for a plain success
    }
    Print(ctx.out, json, LinePrefix);
    return ExitOk;
}

int Tolvane(const std::vector<std::string>& args) {
    jsonWanted = JsonAmong(args);
    LinkOptions link;
    const bool json = jsonWanted;
    bool help = false;
    std::vector<std::string> rest; // the command and its tokens
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        const std::size_t equals = token.find('=');
        const std::string name = token.starts_with("--") ? token.substr(0, equals) : token;
        auto value = [&](std::string& out) {
            if (equals != std::string::npos) {
                out = token.substr(equals + 1);
                return true;
            }
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string text;
        if (TakesValue(name)) {
            if (!value(text)) {
                return Usage(name + " needs a value");
            }
            if (name == "--port") {
                link.ports.push_back(text);
            } else if (name == "--prefix") {
                LinePrefix = text;
            } else if (name == "--trace") {
                link.trace = text;
            } else if (name == "--station") {
                link.station = std::atol(text.c_str());
            } else if (name == "--baud") {
                if (text != "9600" && text != "115200") {
                    return Usage("--baud " + text + ": 9600 or 115200");
                }
                link.baud = static_cast<unsigned>(std::stoul(text));
            } else {
                int number = 0;
                std::string device;
                if (!SerialParsePortMapping(text, number, device)) {
                    return Usage("--com " + text + ": expected N=DEVICE with N from 1 to 9");
                }
                link.coms.emplace_back(number, device);
            }
        } else if (token == "--simulate") {
            link.simulate = true;
        } else if (token == "--json") {
        } else if (token == "--help" || token == "-h") {
            help = true;
        } else if (token == "--version") {
            std::fprintf(OutFile, "tolvane %s\n", TOLVANE_VERSION);
            return ExitOk;
        } else {
            rest.push_back(token);
        }
    }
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
    if (link.simulate && !link.ports.empty()) {
        return Usage("--simulate and --port exclude each other");
    }
    if (link.ports.empty() && !link.simulate) {
        if (const char* env = std::getenv("TOLVANE_PORT"); env != nullptr && *env != '\0') {
            link.ports.emplace_back(env);
        }
    }
    if (link.ports.size() > 1 && command->name != "run") {
        return Usage("several --port are for run only");
    }
    Invocation invocation;
    if (const Failure failure =
            ParseInvocation(*command, {rest.begin() + 1, rest.end()}, invocation)) {
        return Usage(failure.message);
    }
    if (command->name == "run") {
        return RunScript(link, json, invocation);
    }
    return RunCommand(*command, link, json, invocation);
}

} // namespace

int RunTolvane(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    OutFile = out;
    ErrFile = err;
    LinePrefix.clear();
    const int status = Tolvane(args);
    std::fflush(out);
    std::fflush(err);
    OutFile = stdout;
    ErrFile = stderr;
    return status;
}
