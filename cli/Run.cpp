// `run SCRIPT`: the script runner, its JUnit report, and many stations at
// once (one child process per port).
#include "Cli.h"

#include "Spawn.h"

#include "Serial.h"
#include "TextPieces.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#if defined(_WIN32) && !defined(S_ISFIFO)
#define S_ISFIFO(mode) (((mode)&_S_IFMT) == _S_IFIFO)
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a script may be: a regular file or a pipe, read once, within bounds.
constexpr std::size_t MaxScriptBytes = 16 * 1024 * 1024;
constexpr std::size_t MaxLineBytes = 64 * 1024;

struct ScriptLine {
    int number = 0;
    std::string text; // the line's words, as they can be written again
    const Command* command = nullptr;
    Invocation invocation;
};

// What a station's lines may name in their arguments: {port}, its port's
// name made file-safe (PortTag), and {index}, its number from 1 in the order
// of the --port options (1 in a one-port run).
struct StationNames {
    std::string port;
    int index = 1;
};

// A script read and checked: where it came from and its commands.
struct Script {
    std::string where;     // for messages about its lines: the path, or "stdin"
    std::string shortName; // for messages while it runs and the report: the file's name
    StationNames station;  // what {port} and {index} stand for
    std::vector<ScriptLine> lines;
};

struct LineResult {
    bool ran = false;
    Failure failure;
    double seconds = 0;
    Output output;
    int status() const { return ExitFor(failure); }
};

std::string ErrnoText() {
    return std::strerror(errno);
}

// A port's name as a part of a file name: letters and digits as they are,
// every run of other characters one '_', none at the start or the end
// (/dev/serial/by-id/usb-A is dev_serial_by_id_usb_A).
std::string PortTag(const std::string& port) {
    std::string tag;
    for (char c : port) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain) {
            tag += c;
        } else if (!tag.empty() && tag.back() != '_') {
            tag += '_';
        }
    }
    if (!tag.empty() && tag.back() == '_') {
        tag.pop_back();
    }
    return tag.empty() ? "port" : tag;
}

// A word with {port} and {index} replaced.
std::string WithStationNames(std::string word, const StationNames& station) {
    const std::pair<std::string_view, std::string> names[] = {
        {"{port}", station.port}, {"{index}", std::to_string(station.index)}};
    for (const auto& [name, value] : names) {
        for (std::size_t at = word.find(name); at != std::string::npos;
             at = word.find(name, at + value.size())) {
            word.replace(at, name.size(), value);
        }
    }
    return word;
}

// Reads a script: `path`, or stdin for "-". Only a regular file or a pipe
// will do (a device such as /dev/zero never ends), and only up to
// MaxScriptBytes. A Usage or LocalFile failure when not.
Failure ReadScriptText(const std::string& path, std::string& text,
                       std::size_t limit = MaxScriptBytes) {
    const std::string shown = path == "-" ? "stdin" : path;
    const auto tooLarge = [&] {
        return Failure(FailureKind::Usage, "script " + shown + ": larger than 16 MiB");
    };
    const auto notAScript = [&] {
        return Failure(FailureKind::Usage, "script " + shown + ": not a regular file or a pipe");
    };
    const auto cannotRead = [&](const std::string& name) {
        return Failure(FailureKind::LocalFile, "cannot read " + name + ": " + ErrnoText());
    };
    struct stat info {};
    int fd = 0;
    if (path != "-") {
        // Looked at before it is opened: opening some devices waits or acts.
        if (::stat(path.c_str(), &info) != 0) {
            return cannotRead(path);
        }
        if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
            return notAScript();
        }
#ifdef _WIN32
        fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
        fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
#endif
        if (fd < 0) {
            return cannotRead(path);
        }
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd > 0) {
                ::close(fd);
            }
        }
    } closer{fd};
#ifdef _WIN32
    if (fd == 0) {
        _setmode(0, _O_BINARY);
    }
#endif
    if (::fstat(fd, &info) != 0) {
        return cannotRead(shown);
    }
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        return notAScript();
    }
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) {
        return tooLarge();
    }
    text.clear();
    char buffer[64 * 1024];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR && StopSignal == 0) {
            continue;
        }
        if (n < 0 && StopSignal != 0) {
            Failure stopped(FailureKind::Stopped,
                            "stopped by signal " + std::to_string(StopSignal));
            stopped.signal = StopSignal;
            return stopped;
        }
        if (n < 0) {
            return cannotRead(shown);
        }
        if (n == 0) {
            return {};
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            return tooLarge();
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Checks the whole script before anything is sent: a usage error on any
// line, or a script without a command, stops the run before it starts.
Failure LoadScript(const std::string& text, bool json, Script& script) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string where = script.where + ":" + std::to_string(number) + ": ";
        const auto onLine = [&](Failure failure) {
            failure.message = where + failure.message;
            return failure;
        };
        if (raw.size() > MaxLineBytes) {
            return Failure(FailureKind::Usage, where + "longer than 64 KiB");
        }
        std::vector<std::string> words;
        if (Failure failure = SplitScriptLine(raw, words)) {
            return onLine(std::move(failure));
        }
        if (words.empty()) {
            continue;
        }
        for (std::string& word : words) {
            if (word.find('\0') != std::string::npos) {
                return Failure(FailureKind::Usage, where + "a NUL byte in a word");
            }
            if (&word != &words[0]) {
                word = WithStationNames(std::move(word), script.station);
            }
        }
        ScriptLine line;
        line.number = number;
        for (const std::string& word : words) {
            line.text += line.text.empty() ? "" : " ";
            const bool quoted = word.empty() || word.find_first_of(" \t#'\"") != word.npos;
            const char quote = word.find('"') == word.npos ? '"' : '\'';
            line.text += quoted ? quote + word + quote : word;
        }
        line.command = FindCommand(words[0]);
        if (line.command == nullptr || line.command->name == "run") {
            return Failure(FailureKind::Usage, where + "unknown command \"" + words[0] + "\"");
        }
        words.erase(words.begin());
        if (Failure failure = ParseInvocation(*line.command, words, line.invocation)) {
            return onLine(std::move(failure));
        }
        Context check;
        check.check = true;
        check.inScript = true;
        check.json = json;
        if (Failure failure = line.command->handler(check, line.invocation)) {
            return onLine(std::move(failure));
        }
        script.lines.push_back(std::move(line));
    }
    if (script.lines.empty()) {
        return Failure(FailureKind::Usage, script.where + ": no commands");
    }
    return {};
}

// The script named on the command line (`path`, or "-"), read from `text`,
// as the station `station` runs it.
Failure PrepareScript(const std::string& path, const std::string& text, bool json,
                      const StationNames& station, Script& script) {
    script.station = station;
    script.where = path == "-" ? "stdin" : path;
    script.shortName = path == "-" ? "stdin" : fs::path(path).filename().string();
    return LoadScript(text, json, script);
}

// Text for an XML file: valid UTF-8 without the control characters XML 1.0
// forbids; other bytes as '?'.
std::string XmlEscaped(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const char c = text.front();
        char32_t codePoint = 0;
        const std::size_t length = Utf8SequenceAt(text, codePoint);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            if (length == 0 || (codePoint < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
                out += '?';
            } else {
                out.append(text.substr(0, length));
            }
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// A testcase's verdict for a failure: a stopping signal is an <error> (the
// line did not come to its own end), anything else a <failure>.
std::string Verdict(const Failure& failure) {
    const std::string message = XmlEscaped(failure.message);
    if (failure.kind == FailureKind::Stopped) {
        return "      <error message=\"" + message + "\" type=\"" +
               XmlEscaped(SignalName(failure.signal)) + "\">" + message + "</error>\n";
    }
    return "      <failure message=\"" + message + "\" type=\"exit " +
           std::to_string(ExitFor(failure)) + "\">" + message + "</failure>\n";
}

std::string Properties(const std::vector<Measured>& values, const char* indent) {
    if (values.empty()) {
        return {};
    }
    std::string text = std::string(indent) + "<properties>\n";
    for (const Measured& m : values) {
        text += std::string(indent) + "  <property name=\"" + XmlEscaped(m.name) + "\" value=\"" +
                XmlEscaped(m.value) + "\"/>\n";
    }
    return text + indent + "</properties>\n";
}

// The suite's own properties: the signal that ended the run, if one did.
std::string SuiteProperties(int signal) {
    if (signal == 0) {
        return {};
    }
    return Properties({{"interrupted", "stopped by " + SignalName(signal) + " (exit " +
                                           std::to_string(ExitForSignal(signal)) + ")"}},
                      "    ");
}

std::string SuiteHead(const std::string& port, std::size_t tests, std::size_t failures,
                      std::size_t errors, std::size_t skipped, double seconds) {
    return "  <testsuite name=\"" + XmlEscaped(port) + "\" tests=\"" + std::to_string(tests) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
           "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + Seconds(seconds) + "\">\n";
}

// One <testsuite> for the lines of one port. `skipReason` says why the lines
// not run were not; `signal` is the signal that ended the run, or 0.
std::string TestSuite(const std::string& port, const Script& script, const Failure& open,
                      const std::vector<LineResult>& results, const std::string& skipReason,
                      int signal) {
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
    double total = 0;
    std::string cases;
    const auto count = [&](const Failure& failure) {
        ++(failure.kind == FailureKind::Stopped ? errors : failures);
    };
    const std::string classname = XmlEscaped("tolvane." + script.shortName);
    if (open) {
        count(open);
        cases += "    <testcase classname=\"" + classname + "\" name=\"" +
                 XmlEscaped("open " + port) + "\" time=\"0.000\">\n" + Verdict(open) +
                 "    </testcase>\n";
    }
    for (std::size_t i = 0; i < script.lines.size(); ++i) {
        const LineResult& r = results[i];
        total += r.seconds;
        cases += "    <testcase classname=\"" + classname + "\" name=\"" +
                 XmlEscaped(std::to_string(script.lines[i].number) + ": " + script.lines[i].text) +
                 "\" time=\"" + Seconds(r.seconds) + "\"";
        const std::string properties = Properties(r.output.measured, "      ");
        if (!r.ran) {
            ++skipped;
            cases +=
                ">\n      <skipped message=\"" + XmlEscaped(skipReason) + "\"/>\n    </testcase>\n";
        } else if (r.failure) {
            count(r.failure);
            cases += ">\n" + properties + Verdict(r.failure) + "    </testcase>\n";
        } else if (!properties.empty()) {
            cases += ">\n" + properties + "    </testcase>\n";
        } else {
            cases += "/>\n";
        }
    }
    const std::size_t tests = script.lines.size() + (open ? 1 : 0);
    return SuiteHead(port, tests, failures, errors, skipped, total) + SuiteProperties(signal) +
           cases + "  </testsuite>\n";
}

// A testsuite for a station, or a run, that gave no report of its own: an
// error when a signal ended it, else a failure.
std::string StationFailureSuite(const std::string& port, const std::string& why, int signal) {
    Failure failure(signal != 0 ? FailureKind::Stopped : FailureKind::Device, why);
    failure.signal = signal;
    return SuiteHead(port, 1, signal != 0 ? 0 : 1, signal != 0 ? 1 : 0, 0, 0) +
           SuiteProperties(signal) + "    <testcase classname=\"tolvane\" name=\"station\">\n" +
           Verdict(failure) + "    </testcase>\n  </testsuite>\n";
}

// A LocalFile failure, with the system's reason, when the report could not
// be written.
Failure WriteJUnit(const std::string& path, const std::string& suites) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tolvane\">\n" + suites +
        "</testsuites>\n";
    const auto cannot = [&](int error) {
        return Failure(FailureKind::LocalFile, "cannot write the JUnit report " + path + ": " +
                                                   std::strerror(error != 0 ? error : EIO));
    };
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return cannot(errno);
    }
    errno = 0;
    const bool whole =
        std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && whole) {
        error = errno;
        return cannot(error);
    }
    return whole ? Failure{} : cannot(error);
}

std::string ResultLine(const ScriptLine& line, const LineResult& r) {
    char head[48];
    std::snprintf(head, sizeof head, "%-4s %8.3f s  ", r.failure ? "FAIL" : "ok", r.seconds);
    std::string text = head + line.text;
    if (r.failure) {
        text += "  -- " + r.failure.message;
    }
    return text;
}

// A station hands its reports to the parent on stdout after its result
// lines, each as a record: a line "\x1e" NAME " " LENGTH, then LENGTH bytes.
// Result lines never start with that byte (control bytes print as '?').
constexpr char RecordMark = '\x1e';

void SendRecord(std::string_view name, const std::string& content) {
    std::string head(1, RecordMark);
    head += name;
    head += ' ';
    head += std::to_string(content.size());
    head += '\n';
    std::fwrite(head.data(), 1, head.size(), OutFile);
    std::fwrite(content.data(), 1, content.size(), OutFile);
    std::fflush(OutFile);
}

// The failure document of a run that could not start, or its error line.
int FailedBeforeStart(const Failure& failure, bool json) {
    ReportFailure(failure, json);
    return ExitFor(failure);
}

int RunOnOnePort(const LinkOptions& link, bool json, const Invocation& inv, const Script& script) {
    const bool keepGoing = inv.options.contains("--keep-going");
    const bool junit = inv.options.contains("--junit");
    const std::vector<ScriptLine>& lines = script.lines;
    std::vector<LineResult> results(lines.size());
    std::string port;
    Failure open;
    try {
        open = Connect(SessionSettings(link), port);
    } catch (const LineGone&) {
        open = Failure(FailureKind::Port, WentAwayLine(port));
    }
    if (StopSignal != 0 && open && open.kind != FailureKind::Stopped) {
        open = StoppedBy(StopSignal, "while the port was opened (" + open.message + ")");
    }
    std::string openError = open.message;
    if (open) {
        ReportError(openError);
    }
    int first = ExitFor(open); // the run's exit status
    bool stopped = first != ExitOk;
    std::string skipReason = "not run after an earlier failure";
    for (std::size_t i = 0; i < lines.size() && !stopped; ++i) {
        if (StopSignal != 0) {
            break;
        }
        Context ctx;
        ctx.json = json;
        ctx.inScript = true;
        const auto start = Clock::now();
        LineResult& r = results[i];
        r.ran = true;
        bool gone = false;
        try {
            r.failure = lines[i].command->handler(ctx, lines[i].invocation);
            gone = r.failure && lines[i].command->needsPort && SerialLineDead();
            if (!gone) {
                r.failure = JudgedFailure(*lines[i].command, std::move(r.failure));
            }
        } catch (const LineGone&) {
            gone = true;
        }
        if (gone) {
            r.failure = Failure(FailureKind::Port, WentAwayLine(port));
            skipReason = "not run: the device went away";
        }
        if (StopSignal != 0 && r.failure.kind != FailureKind::Stopped) {
            // The signal came while the line ran: it is the line the run was
            // stopped in, however the command itself ended.
            r.failure =
                StoppedBy(StopSignal,
                          r.failure ? "while the command ran (it ended: " + r.failure.message + ")"
                                    : "after the command had completed");
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.output = std::move(ctx.out);
        if (!json) {
            Output one;
            one.line(ResultLine(lines[i], r));
            for (const std::string& l : r.output.lines) {
                one.line("    " + l);
            }
            Print(one, false, LinePrefix);
        }
        if (r.failure) {
            ReportError(script.shortName + ":" + std::to_string(lines[i].number) + ": " +
                        r.failure.message + (r.failure.hint.empty() ? "" : "; " + r.failure.hint));
            if (first == ExitOk) {
                first = r.status();
            }
            stopped = !keepGoing || gone || StopSignal != 0;
        }
    }
    // --keep-going: the first failure's status, found again over all lines.
    for (const LineResult& r : results) {
        if (r.ran && r.failure) {
            first = r.status();
            break;
        }
    }
    std::string traceError;
    if (const Failure trace = Disconnect()) {
        traceError = trace.message;
        ReportError(traceError);
        if (first == ExitOk) {
            first = ExitFor(Failure(FailureKind::LocalFile, traceError));
        }
    }
    if (StopSignal != 0) {
        first = ExitForSignal(StopSignal);
        skipReason = "not run: stopped by signal " + std::to_string(StopSignal);
        ReportError(script.shortName + ": stopped by signal " + std::to_string(StopSignal));
    }
    // The report first, so that the document tells if it could not be written.
    std::string reportError;
    if (junit) {
        const std::string suite =
            TestSuite(port.empty() ? "COM1" : port, script, open, results, skipReason, StopSignal);
        if (link.station != 0) {
            SendRecord("junit", suite);
        } else if (const Failure report = WriteJUnit(inv.options.at("--junit"), suite)) {
            reportError = report.message;
            ReportError(reportError);
            if (first == ExitOk) {
                first = ExitFor(report);
            }
        }
    }
    if (json) {
        Output doc;
        doc.json.beginObject().key("port").string(port.empty() ? "COM1" : port);
        doc.json.key("exit").number(std::int64_t{first});
        doc.json.key("status").number(std::int64_t{first});
        if (StopSignal != 0) {
            doc.json.key("signal").string(SignalName(StopSignal));
        }
        for (const std::string* error : {&openError, &traceError, &reportError}) {
            if (!error->empty()) {
                doc.json.key("error").string(*error);
                break;
            }
        }
        doc.json.key("results").beginArray();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const LineResult& r = results[i];
            if (!r.ran) {
                continue;
            }
            doc.json.beginObject()
                .key("line")
                .number(std::int64_t{lines[i].number})
                .key("command")
                .string(lines[i].text)
                .key("status")
                .number(std::int64_t{r.status()})
                .key("seconds")
                .number(r.seconds);
            if (!r.failure) {
                doc.json.key("output").raw(JsonOf(r.output));
            } else {
                doc.json.key("error").string(r.failure.message);
                doc.json.key("reason").string(ReasonOf(r.failure));
                if (!r.failure.hint.empty()) {
                    doc.json.key("hint").string(r.failure.hint);
                }
            }
            AddMeasured(doc.json, r.output.measured);
            doc.json.endObject();
        }
        doc.json.endArray().endObject();
        if (link.station != 0) {
            SendRecord("json", JsonOf(doc));
        } else {
            Print(doc, true);
        }
    }
    return first;
}

// The local file that two stations would both write (a get's LOCALFILE or
// target folder), as a Usage failure naming it; none when each writes its own.
Failure SharedLocalFile(const std::vector<std::string>& ports, const std::vector<Script>& scripts) {
    std::map<std::string, std::size_t> writer; // the file, as one path, to its station
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        for (const ScriptLine& line : scripts[i].lines) {
            const std::vector<std::string>& args = line.invocation.args;
            if (line.command->name != "get" || args.size() < 2 || args.back() == "-") {
                continue;
            }
            std::error_code error;
            fs::path file = fs::absolute(fs::path(args.back()), error).lexically_normal();
            const fs::path resolved = fs::weakly_canonical(file, error);
            if (!error) {
                file = resolved;
            }
            const auto [at, fresh] = writer.emplace(file.string(), i);
            if (!fresh && at->second != i) {
                return Failure(FailureKind::Usage,
                               scripts[i].where + ":" + std::to_string(line.number) + ": " +
                                   ports[at->second] + " and " + ports[i] + " would both write " +
                                   args.back() +
                                   "; give each station its own with {port} or {index}");
            }
        }
    }
    return {};
}

// "trace.pcapng" for the port /dev/ttyUSB0: "trace-dev_ttyUSB0.pcapng";
// "-" (stderr) stays as it is.
std::string StationFile(const std::string& file, const std::string& port) {
    if (file == "-") {
        return file;
    }
    const std::string tag = PortTag(port);
    const fs::path path(file);
    const fs::path named =
        path.parent_path() / (path.stem().string() + "-" + tag + path.extension().string());
    return named.string();
}

// The script as a station has it from its parent: a line with its length
// and the station's {index}, then the script. False when it is not whole.
bool TakeStationScript(std::string& text, int& index) {
    const std::size_t end = text.find('\n');
    const std::size_t blank = text.find(' ');
    if (end == std::string::npos || blank == 0 || blank > end || end > 40 ||
        text.find_first_not_of("0123456789") != blank ||
        text.find_first_not_of("0123456789", blank + 1) != end || blank + 1 == end) {
        return false;
    }
    const auto length = std::strtoull(text.c_str(), nullptr, 10);
    index = std::atoi(text.c_str() + blank + 1);
    if (text.size() - end - 1 != length) {
        return false;
    }
    text.erase(0, end + 1);
    return true;
}

// The stations while they run. A Ctrl-C, SIGTERM (a cancelled CI job) or
// SIGHUP comes to this process alone (each station has a process group of
// its own) and is handed on to every station as SIGTERM, the one word for
// "stop" that a station also has from the kernel when this process dies: it
// closes its card file and ends. This process stays to gather their reports.
constexpr std::size_t MaxStations = 64;
std::intptr_t RunningStations[MaxStations];
volatile std::sig_atomic_t RunningCount = 0;

// Handed on once: a signal can come twice (timeout(1) signals its child and
// the child's group), and once is enough.
extern "C" void OnStationsInterrupted(int signal) {
    if (StopSignal != 0) {
        return;
    }
    StopSignal = signal;
    for (std::sig_atomic_t i = 0; i < RunningCount; ++i) {
        AskChildToStop(RunningStations[i]);
    }
}

// What one station hands back: its result lines go straight on to our
// stdout as they come, its reports are kept.
struct Station {
    std::string port;
    int index = 1; // its {index}
    ChildProcess child;
    bool started = false;
    int status = ExitDevice;
    std::string json, junit; // its reports, empty when none came
};

// Feeds the station its script, then reads its stdout to the end. The
// script goes after a line with its length, so that a station whose parent
// dies while it writes can tell a script cut short from a whole one.
void ServeStation(Station& s, const std::string& text, std::mutex& out) {
    WriteChildInput(s.child,
                    std::to_string(text.size()) + " " + std::to_string(s.index) + "\n" + text);
    std::string pending;
    std::string* record = nullptr; // the report being read
    std::size_t recordLeft = 0;
    char buffer[16 * 1024];
    for (;;) {
        const long n = ReadChildOutput(s.child, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (;;) {
            if (record != nullptr) {
                const std::size_t take = std::min(recordLeft, pending.size());
                record->append(pending, 0, take);
                pending.erase(0, take);
                recordLeft -= take;
                if (recordLeft > 0) {
                    break;
                }
                record = nullptr;
                continue;
            }
            const std::size_t end = pending.find('\n');
            if (end == std::string::npos) {
                break;
            }
            if (pending[0] == RecordMark) {
                const std::string head = pending.substr(1, end - 1);
                const std::size_t blank = head.find(' ');
                record = head.substr(0, blank) == "json" ? &s.json : &s.junit;
                record->clear();
                recordLeft = blank == std::string::npos
                                 ? 0
                                 : std::strtoull(head.c_str() + blank + 1, nullptr, 10);
            } else {
                // One write per line, so that the stations' lines do not mix.
                const std::lock_guard guard(out);
                std::fwrite(pending.data(), 1, end + 1, OutFile);
                std::fflush(OutFile);
            }
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty() && record == nullptr) {
        const std::lock_guard guard(out);
        std::fwrite(pending.data(), 1, pending.size(), OutFile);
        std::fputc('\n', OutFile);
        std::fflush(OutFile);
    }
}

int RunOnManyPorts(const LinkOptions& link, bool json, const Invocation& inv,
                   const std::string& text) {
    const bool junit = inv.options.contains("--junit");
    // (A handler, unlike an ignored signal, is not passed on to the children.)
#ifdef _WIN32
    const auto previousInt = std::signal(SIGINT, OnStationsInterrupted);
    const auto previousTerm = std::signal(SIGTERM, OnStationsInterrupted);
#else
    struct sigaction forward {};
    forward.sa_handler = OnStationsInterrupted;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = 0;
    struct sigaction previous[3];
    const int handed[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) {
        sigaction(handed[i], &forward, &previous[i]);
    }
#endif
    std::vector<Station> stations(link.ports.size());
    std::string error;
    for (std::size_t i = 0; i < stations.size() && StopSignal == 0; ++i) {
        Station& s = stations[i];
        s.port = link.ports[i];
        s.index = static_cast<int>(i) + 1;
        std::vector<std::string> args{"--port",   s.port,       "--baud", std::to_string(link.baud),
                                      "--prefix", s.port + ": "};
#ifdef _WIN32
        args.insert(args.end(), {"--station", std::to_string(_getpid())});
#else
        args.insert(args.end(), {"--station", std::to_string(getpid())});
#endif
        for (const auto& [number, device] : link.coms) {
            args.push_back("--com");
            args.push_back(std::to_string(number) + "=" + device);
        }
        if (json) {
            args.push_back("--json");
        }
        if (!link.trace.empty()) {
            args.insert(args.end(), {"--trace", StationFile(link.trace, s.port)});
        }
        args.insert(args.end(), {"run", inv.args[0]});
        if (inv.options.contains("--keep-going")) {
            args.push_back("--keep-going");
        }
        if (junit) {
            args.insert(args.end(), {"--junit", "-"}); // handed back on stdout
        }
        const auto child = SpawnSelf(args, error);
        if (!child) {
            ReportError(s.port + ": " + error);
            continue;
        }
        s.child = *child;
        s.started = true;
        if (RunningCount < static_cast<std::sig_atomic_t>(MaxStations)) {
            RunningStations[RunningCount] = s.child.id;
            RunningCount = RunningCount + 1;
        }
    }
    if (StopSignal != 0) {
        // Came while the stations were starting: those started are told now.
        for (std::sig_atomic_t i = 0; i < RunningCount; ++i) {
            AskChildToStop(RunningStations[i]);
        }
    }
    std::mutex out;
    std::vector<std::thread> servers;
    for (Station& s : stations) {
        if (s.started) {
            servers.emplace_back(ServeStation, std::ref(s), std::cref(text), std::ref(out));
        }
    }
    for (std::thread& server : servers) {
        server.join();
    }
    int worst = ExitOk;
    for (Station& s : stations) {
        if (s.started) {
            const std::intptr_t id = s.child.id;
            s.status = WaitChild(s.child);
            for (std::sig_atomic_t k = 0; k < RunningCount; ++k) {
                if (RunningStations[k] == id) {
                    RunningStations[k] = -1; // reaped: its number may be reused
                }
            }
            if (s.status < 0) {
                s.status = ExitDevice;
            }
        }
        worst = std::max(worst, s.status);
    }
    RunningCount = 0;
#ifdef _WIN32
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
#else
    for (int i = 0; i < 3; ++i) {
        sigaction(handed[i], &previous[i], nullptr);
    }
#endif
    if (StopSignal != 0) {
        worst = ExitForSignal(StopSignal);
    }
    std::string reportError;
    if (junit) {
        std::string suites;
        for (const Station& s : stations) {
            suites +=
                s.junit.empty()
                    ? StationFailureSuite(
                          s.port, "no report; exit status " + std::to_string(s.status), StopSignal)
                    : s.junit;
        }
        if (const Failure report = WriteJUnit(inv.options.at("--junit"), suites)) {
            reportError = report.message;
            ReportError(reportError);
            worst = std::max(worst, ExitFor(report));
        }
    }
    if (json) {
        Output doc;
        doc.json.beginObject();
        if (!reportError.empty()) {
            doc.json.key("error").string(reportError);
        }
        if (StopSignal != 0) {
            doc.json.key("signal").string(SignalName(StopSignal));
        }
        doc.json.key("exit")
            .number(std::int64_t{worst})
            .key("status")
            .number(std::int64_t{worst})
            .key("stations")
            .beginArray();
        for (const Station& s : stations) {
            doc.json.beginObject().key("port").string(s.port).key("status").number(
                std::int64_t{s.status});
            doc.json.key("run");
            if (s.json.empty()) {
                doc.json.null();
            } else {
                doc.json.raw(s.json);
            }
            doc.json.endObject();
        }
        doc.json.endArray().endObject();
        Print(doc, true);
    }
    return worst;
}

} // namespace

int RunScript(const LinkOptions& link, bool json, const Invocation& inv) {
    if (link.simulate && link.ports.size() > 1) {
        return FailedBeforeStart(
            Failure(FailureKind::Usage,
                    "run: --simulate gives one port; it cannot be combined with several --port"),
            json);
    }
    // Read once, here: a pipe can be read only once, and every station runs
    // the same lines. A station has its copy on stdin.
    std::string text;
    // (A station's copy has its length and index on a line in front.)
    if (const Failure failure = link.station != 0 ? ReadScriptText("-", text, MaxScriptBytes + 64)
                                                  : ReadScriptText(inv.args[0], text)) {
        if (failure.kind == FailureKind::Stopped && link.station == 0 &&
            inv.options.contains("--junit")) {
            // Stopped before the script was whole: the report says so.
            const std::string port = link.ports.empty() ? "COM1" : link.ports[0];
            WriteJUnit(inv.options.at("--junit"),
                       StationFailureSuite(port, failure.message + " while the script was read",
                                           failure.signal));
        }
        return FailedBeforeStart(failure, json);
    }
    StationNames station{PortTag(link.ports.empty() ? "COM1" : link.ports[0]), 1};
    if (link.station != 0 && !TakeStationScript(text, station.index)) {
        // Cut short: the parent died while it handed the script over.
        Failure ended(FailureKind::Stopped, "the run that started this station ended");
        ended.signal = SIGTERM;
        return FailedBeforeStart(ended, json);
    }
    if (link.ports.size() > 1) {
        // Each station's lines as it will run them, checked before any starts.
        std::vector<Script> scripts(link.ports.size());
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            const StationNames names{PortTag(link.ports[i]), static_cast<int>(i) + 1};
            if (const Failure failure = PrepareScript(inv.args[0], text, json, names, scripts[i])) {
                return FailedBeforeStart(failure, json);
            }
        }
        if (const Failure failure = SharedLocalFile(link.ports, scripts)) {
            return FailedBeforeStart(failure, json);
        }
        return RunOnManyPorts(link, json, inv, text);
    }
    Script script;
    if (const Failure failure = PrepareScript(inv.args[0], text, json, station, script)) {
        return FailedBeforeStart(failure, json);
    }
    return RunOnOnePort(link, json, inv, script);
}

Failure Sleep(Context& ctx, const Invocation& inv) {
    const auto ms = StrToInt(inv.args[0]);
    if (!ms || *ms < 0 || *ms > 86'400'000) {
        return Failure(FailureKind::Usage,
                       "sleep: \"" + inv.args[0] +
                           "\" is not a number of milliseconds (0 to 86400000)");
    }
    if (ctx.check) {
        return {};
    }
    // In short steps, for a signal does not end a sleep_for.
    const auto end = Clock::now() + std::chrono::milliseconds(*ms);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (StopSignal != 0) {
            return StoppedBy(StopSignal, "in sleep " + inv.args[0]);
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
    return {};
}

Failure SplitScriptLine(std::string_view line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char c : line) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '#') {
            break;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == '\'' || c == '"') {
            quote = c;
        } else {
            word += c;
        }
    }
    if (quote != 0) {
        return Failure(FailureKind::Usage, std::string("unterminated ") + quote + " quote");
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return {};
}
