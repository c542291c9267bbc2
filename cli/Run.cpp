// `run SCRIPT`: the script runner, its JUnit report, and many stations at
// once (one child process per port).
#include "Cli.h"

#include "Spawn.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ScriptLine {
    int number = 0;
    std::string text; // the line's words, as they can be written again
    const Command* command = nullptr;
    Invocation invocation;
};

struct LineResult {
    bool ran = false;
    int status = ExitOk;
    double seconds = 0;
    std::string error;
    Output output;
};

bool ReadText(const std::string& path, std::string& text, std::string& error) {
    std::ostringstream buffer;
    if (path == "-") {
        buffer << std::cin.rdbuf();
        text = buffer.str();
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    buffer << file.rdbuf();
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    text = buffer.str();
    return true;
}

// Reads and checks the whole script before anything is sent: a usage error
// on any line stops the run before it starts.
int LoadScript(const std::string& text, const std::string& name, bool json,
               std::vector<ScriptLine>& lines, std::string& error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::vector<std::string> words;
        std::string problem;
        if (!SplitScriptLine(raw, words, problem)) {
            error = name + ":" + std::to_string(number) + ": " + problem;
            return ExitUsage;
        }
        if (words.empty()) {
            continue;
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
        const std::string where = name + ":" + std::to_string(number) + ": ";
        if (line.command == nullptr || line.command->name == "run") {
            error = where + "unknown command \"" + words[0] + "\"";
            return ExitUsage;
        }
        words.erase(words.begin());
        if (!ParseInvocation(*line.command, words, line.invocation, problem)) {
            error = where + problem;
            return ExitUsage;
        }
        Context check;
        check.check = true;
        check.inScript = true;
        check.json = json;
        if (const int status = line.command->handler(check, line.invocation); status != ExitOk) {
            error = where + check.error;
            return status;
        }
        lines.push_back(std::move(line));
    }
    return ExitOk;
}

std::string XmlEscaped(std::string_view text) {
    std::string out;
    for (char c : Latin1ToUtf8(text)) {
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
            // XML 1.0 allows no control characters but tab, newline and return.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
                out += c;
            } else {
                out += '?';
            }
        }
    }
    return out;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// One <testsuite> for the lines of one port.
std::string TestSuite(const std::string& port, const std::string& scriptName,
                      const std::string& openError, const std::vector<ScriptLine>& lines,
                      const std::vector<LineResult>& results) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    double total = 0;
    std::string cases;
    const std::string classname = XmlEscaped("tolvane." + scriptName);
    if (!openError.empty()) {
        ++failures;
        cases += "    <testcase classname=\"" + classname + "\" name=\"" +
                 XmlEscaped("open " + port) + "\" time=\"0.000\">\n      <failure message=\"" +
                 XmlEscaped(openError) + "\"/>\n    </testcase>\n";
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineResult& r = results[i];
        total += r.seconds;
        cases += "    <testcase classname=\"" + classname + "\" name=\"" +
                 XmlEscaped(std::to_string(lines[i].number) + ": " + lines[i].text) + "\" time=\"" +
                 Seconds(r.seconds) + "\"";
        if (!r.ran) {
            ++skipped;
            cases += ">\n      <skipped message=\"not run after an earlier failure\"/>\n"
                     "    </testcase>\n";
        } else if (r.status != ExitOk) {
            ++failures;
            cases += ">\n      <failure message=\"" + XmlEscaped(r.error) + "\" type=\"exit " +
                     std::to_string(r.status) + "\">" + XmlEscaped(r.error) +
                     "</failure>\n    </testcase>\n";
        } else {
            cases += "/>\n";
        }
    }
    const std::size_t tests = lines.size() + (openError.empty() ? 0 : 1);
    return "  <testsuite name=\"" + XmlEscaped(port) + "\" tests=\"" + std::to_string(tests) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + Seconds(total) + "\">\n" + cases +
           "  </testsuite>\n";
}

bool WriteJUnit(const std::string& path, const std::string& suites, std::string& error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tolvane\">\n"
         << suites << "</testsuites>\n";
    file.close();
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string ResultLine(const ScriptLine& line, const LineResult& r) {
    char head[48];
    std::snprintf(head, sizeof head, "%-4s %8.3f s  ", r.status == ExitOk ? "ok" : "FAIL",
                  r.seconds);
    std::string text = head + line.text;
    if (r.status != ExitOk) {
        text += "  -- " + r.error;
    }
    return text;
}

int RunOnOnePort(const LinkOptions& link, bool json, const Invocation& inv) {
    const std::string& script = inv.args[0];
    std::string text;
    std::string error;
    if (!ReadText(script, text, error)) {
        ReportError(error);
        return ExitLocalFile;
    }
    const std::string scriptName = script == "-" ? "stdin" : fs::path(script).filename().string();
    std::vector<ScriptLine> lines;
    if (const int status = LoadScript(text, script == "-" ? "stdin" : script, json, lines, error);
        status != ExitOk) {
        ReportError(error);
        return status;
    }
    const bool keepGoing = inv.options.contains("--keep-going");
    std::vector<LineResult> results(lines.size());
    std::string port;
    std::string openError;
    int first = Connect(link, port, openError);
    if (first != ExitOk) {
        ReportError(openError);
    }
    Output shown; // the result lines, for the plain form
    bool stopped = first != ExitOk;
    for (std::size_t i = 0; i < lines.size() && !stopped; ++i) {
        Context ctx;
        ctx.json = json;
        ctx.inScript = true;
        const auto start = Clock::now();
        LineResult& r = results[i];
        r.ran = true;
        r.status = lines[i].command->handler(ctx, lines[i].invocation);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.error = ctx.error;
        r.output = std::move(ctx.out);
        if (!json) {
            Output one;
            one.line(ResultLine(lines[i], r));
            for (const std::string& l : r.output.lines) {
                one.line("    " + l);
            }
            Print(one, false, LinePrefix);
        }
        if (r.status != ExitOk) {
            ReportError(scriptName + ":" + std::to_string(lines[i].number) + ": " + r.error);
            if (first == ExitOk) {
                first = r.status;
            }
            stopped = !keepGoing || r.status == ExitInterrupted;
        }
    }
    // --keep-going: the first failure's status, found again over all lines.
    for (const LineResult& r : results) {
        if (r.ran && r.status != ExitOk) {
            first = r.status;
            break;
        }
    }
    Disconnect();
    if (json) {
        Output doc;
        doc.json.beginObject().key("port").string(port.empty() ? "COM1" : port);
        doc.json.key("status").number(std::int64_t{first});
        if (!openError.empty()) {
            doc.json.key("error").string(openError);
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
                .number(std::int64_t{r.status})
                .key("seconds")
                .number(r.seconds);
            if (r.status == ExitOk) {
                doc.json.key("output").raw(JsonOf(r.output));
            } else {
                doc.json.key("error").string(r.error);
            }
            doc.json.endObject();
        }
        doc.json.endArray().endObject();
        Print(doc, true);
    }
    if (inv.options.contains("--junit")) {
        const std::string suite =
            TestSuite(port.empty() ? "COM1" : port, scriptName, openError, lines, results);
        if (!WriteJUnit(inv.options.at("--junit"), suite, error)) {
            ReportError(error);
            return first == ExitOk ? ExitLocalFile : first;
        }
    }
    return first;
}

// A fresh directory for the stations' scripts, reports and JSON documents.
fs::path MakeWorkDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = fs::temp_directory_path() /
                             ("tolvane-run-" + std::to_string(random()) + std::to_string(attempt));
        std::error_code failure;
        if (fs::create_directory(dir, failure)) {
            return dir;
        }
    }
    return {};
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

// The <testsuite> elements of a child's report.
std::string SuitesOf(const std::string& report) {
    const std::size_t start = report.find("  <testsuite ");
    const std::size_t end = report.rfind("</testsuite>");
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return {};
    }
    return report.substr(start, end + 13 - start);
}

// "trace.pcapng" for the port /dev/ttyUSB0: "trace-dev_ttyUSB0.pcapng";
// "-" (stderr) stays as it is.
std::string StationFile(const std::string& file, const std::string& port) {
    if (file == "-") {
        return file;
    }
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
    const fs::path path(file);
    const fs::path named =
        path.parent_path() / (path.stem().string() + "-" + tag + path.extension().string());
    return named.string();
}

// The stations while they run. A Ctrl-C or SIGTERM (a cancelled CI job)
// comes to this process alone (each station has a process group of its
// own) and is handed on to every station, which closes its card file and
// ends; this process stays to gather their reports.
constexpr std::size_t MaxStations = 64;
ChildProcess RunningStations[MaxStations];
volatile std::sig_atomic_t RunningCount = 0;

volatile std::sig_atomic_t Forwarded = 0;

// Handed on once: a signal can come twice (timeout(1) signals its child and
// the child's group), and once is enough.
extern "C" void OnStationsInterrupted(int) {
    if (Forwarded) {
        return;
    }
    Forwarded = 1;
    for (std::sig_atomic_t i = 0; i < RunningCount; ++i) {
        AskChildToStop(RunningStations[i]);
    }
}

int RunOnManyPorts(const LinkOptions& link, bool json, const Invocation& inv) {
    if (link.simulate) {
        ReportError("run: --simulate gives one port; it cannot be combined with several --port");
        return ExitUsage;
    }
    std::string text;
    std::string error;
    if (!ReadText(inv.args[0], text, error)) {
        ReportError(error);
        return ExitLocalFile;
    }
    std::vector<ScriptLine> lines;
    if (const int status =
            LoadScript(text, inv.args[0] == "-" ? "stdin" : inv.args[0], json, lines, error);
        status != ExitOk) {
        ReportError(error);
        return status;
    }
    const fs::path work = MakeWorkDir();
    if (work.empty()) {
        ReportError("cannot make a working directory in " + fs::temp_directory_path().string());
        return ExitLocalFile;
    }
    std::string script = inv.args[0];
    if (script == "-") {
        script = (work / "stdin.script").string();
        std::ofstream copy(script, std::ios::binary);
        copy << text;
        if (!copy) {
            ReportError("cannot write " + script);
            return ExitLocalFile;
        }
    }
    const bool junit = inv.options.contains("--junit");
    struct Station {
        std::string port;
        ChildProcess child;
        bool started = false;
        int status = ExitDevice;
        fs::path json, junit;
    };
    // (A handler, unlike an ignored signal, is not passed on to the children.)
    const auto previousInt = std::signal(SIGINT, OnStationsInterrupted);
    const auto previousTerm = std::signal(SIGTERM, OnStationsInterrupted);
    std::vector<Station> stations(link.ports.size());
    for (std::size_t i = 0; i < stations.size(); ++i) {
        Station& s = stations[i];
        s.port = link.ports[i];
        s.json = work / ("station" + std::to_string(i) + ".json");
        s.junit = work / ("station" + std::to_string(i) + ".xml");
        std::vector<std::string> args{"--port",   s.port,       "--baud", std::to_string(link.baud),
                                      "--prefix", s.port + ": "};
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
        args.insert(args.end(), {"run", script});
        if (inv.options.contains("--keep-going")) {
            args.push_back("--keep-going");
        }
        if (junit) {
            args.insert(args.end(), {"--junit", s.junit.string()});
        }
        const auto child = SpawnSelf(args, json ? s.json.string() : "", error);
        if (!child) {
            ReportError(s.port + ": " + error);
            continue;
        }
        s.child = *child;
        s.started = true;
        if (RunningCount < static_cast<std::sig_atomic_t>(MaxStations)) {
            RunningStations[RunningCount] = s.child;
            RunningCount = RunningCount + 1;
        }
    }
    int worst = ExitOk;
    for (Station& s : stations) {
        if (s.started) {
            const std::intptr_t id = s.child.id;
            s.status = WaitChild(s.child);
            for (std::sig_atomic_t k = 0; k < RunningCount; ++k) {
                if (RunningStations[k].id == id) {
                    RunningStations[k].id = -1; // reaped: its number may be reused
                }
            }
            if (s.status < 0) {
                s.status = ExitDevice;
            }
        }
        worst = std::max(worst, s.status);
    }
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    RunningCount = 0;
    Forwarded = 0;
    if (json) {
        Output doc;
        doc.json.beginObject()
            .key("status")
            .number(std::int64_t{worst})
            .key("stations")
            .beginArray();
        for (const Station& s : stations) {
            std::string run = ReadWhole(s.json);
            while (!run.empty() && (run.back() == '\n' || run.back() == '\r')) {
                run.pop_back();
            }
            doc.json.beginObject().key("port").string(s.port).key("status").number(
                std::int64_t{s.status});
            doc.json.key("run");
            if (run.empty()) {
                doc.json.null();
            } else {
                doc.json.raw(run);
            }
            doc.json.endObject();
        }
        doc.json.endArray().endObject();
        Print(doc, true);
    }
    if (junit) {
        std::string suites;
        for (const Station& s : stations) {
            std::string suite = SuitesOf(ReadWhole(s.junit));
            if (suite.empty()) {
                suite = "  <testsuite name=\"" + XmlEscaped(s.port) +
                        "\" tests=\"1\" failures=\"1\" errors=\"0\" skipped=\"0\">\n"
                        "    <testcase classname=\"tolvane\" name=\"station\">\n"
                        "      <failure message=\"no report; exit status " +
                        std::to_string(s.status) + "\"/>\n    </testcase>\n  </testsuite>";
            }
            suites += suite + "\n";
        }
        if (!WriteJUnit(inv.options.at("--junit"), suites, error)) {
            ReportError(error);
            worst = std::max<int>(worst, ExitLocalFile);
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return worst;
}

} // namespace

int RunScript(const LinkOptions& link, bool json, const Invocation& inv) {
    return link.ports.size() > 1 ? RunOnManyPorts(link, json, inv) : RunOnOnePort(link, json, inv);
}

bool SplitScriptLine(std::string_view line, std::vector<std::string>& words, std::string& error) {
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
        error = std::string("unterminated ") + quote + " quote";
        return false;
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return true;
}
