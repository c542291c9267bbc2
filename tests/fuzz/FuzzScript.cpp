// `tolvane run`'s script reader on any script text. Each line goes through
// SplitScriptLine (blanks, quotes, comments), and the whole script through
// RunScript on the scripted link with every open refused, so that the
// script is read and checked whole and no line can run. What must hold:
//  - any words written quoted are read back as they were; a line splits,
//    or fails with the unterminated quote named; the words of a line that
//    splits split the same when written again quoted, and when a comment
//    is added after them;
//  - the run ends with a usage error (2), before the port is opened, or
//    with the port's failure (3) after exactly one open, the script being
//    accepted then: every line split and started with a command; nothing is
//    ever sent;
//  - with --json the output is one well-formed JSON document carrying the
//    exit status; with --junit an accepted script's report has one test
//    case per command line besides the port's, all skipped, in valid UTF-8
//    without control bytes; no control byte reaches stderr but line ends.
// The first input byte chooses --json, --junit and --keep-going; the rest
// is the script.
#include "ScriptedSerial.h"

#include "Cli.h"
#include "FuzzSupport.h"
#include "JsonCheck.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Broken(const std::string& what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz_script: %s\n%.*s\n", what.c_str(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// The words written again so that SplitScriptLine gives them back: each run
// of characters without a single quote in single quotes, each single quote
// in double quotes, an empty word as ''.
std::string Quoted(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += line.empty() ? "" : " ";
        if (word.empty()) {
            line += "''";
        }
        std::string run;
        const auto flush = [&] {
            if (!run.empty()) {
                line += "'" + run + "'";
                run.clear();
            }
        };
        for (const char c : word) {
            if (c == '\'') {
                flush();
                line += "\"'\"";
            } else {
                run += c;
            }
        }
        flush();
    }
    return line;
}

std::vector<std::string> Split(std::string_view line, Failure& failure) {
    std::vector<std::string> words;
    failure = SplitScriptLine(line, words);
    return words;
}

bool IsUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = JsonCheck::Utf8Length(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

fs::path Scratch;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Scratch = MakeScratch("fuzz_script");
    if (Scratch.empty()) {
        Broken("cannot make a scratch folder");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    const std::uint8_t choices = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The lines as the reader takes them: at each '\n', the last one only
    // when something follows the last '\n'.
    bool splitFailed = false;
    bool unknownCommand = false;
    std::size_t commandLines = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        Failure failure;
        // Any words, here the line's pieces between unit separators (the
        // whole line as one word when it has none), written quoted, read
        // back as they were: a blank, a quote, a '#', a backslash or a
        // carriage return inside quotes is the word's own.
        std::vector<std::string> given;
        for (std::size_t from = 0;;) {
            const std::size_t to = line.find('\x1F', from);
            given.emplace_back(line.substr(from, to - from));
            if (to == std::string_view::npos) {
                break;
            }
            from = to + 1;
        }
        if (Split(Quoted(given), failure) != given || failure) {
            Broken("words written quoted were read back otherwise", Quoted(given));
        }
        const std::vector<std::string> words = Split(line, failure);
        if (failure) {
            splitFailed = true;
            if (failure.kind != FailureKind::Usage ||
                (failure.message != "unterminated ' quote" &&
                 failure.message != "unterminated \" quote")) {
                Broken("a line failed to split with another failure", failure.message);
            }
            continue;
        }
        const std::string again = Quoted(words);
        if (Split(again, failure) != words || failure) {
            Broken("a line's words split otherwise when written again", again);
        }
        if (Split(std::string(line) + " # a comment 'with \" quotes", failure) != words ||
            failure) {
            Broken("a comment after a line changed its words", line);
        }
        if (!words.empty()) {
            ++commandLines;
            const Command* command = FindCommand(words[0]);
            unknownCommand = unknownCommand || command == nullptr || command->name == "run";
        }
    }

    const fs::path script = Scratch / "check.tolvane";
    const fs::path report = Scratch / "report.xml";
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::error_code ignored;
    fs::remove(report, ignored);

    scripted::Reset({}, true);
    LinkOptions link;
    link.ports = {"/dev/scripted"};
    const bool json = (choices & 1) != 0;
    Invocation invocation;
    invocation.args = {script.string()};
    if (choices & 2) {
        invocation.options["--junit"] = report.string();
    }
    if (choices & 4) {
        invocation.options["--keep-going"] = "";
    }
    Captured out;
    Captured err;
    OutFile = out.file();
    ErrFile = err.file();
    const int status = RunScript(link, json, invocation);
    OutFile = stdout;
    ErrFile = stderr;
    const std::string printed = out.text();
    const std::string errors = err.text();

    const scripted::Calls calls = scripted::Counted();
    if (calls.writes != 0) {
        Broken("a frame was sent while the script was only checked");
    }
    if (status == ExitUsage) {
        if (calls.opens != 0) {
            Broken("the port was opened for a script that was refused", errors);
        }
    } else if (status == ExitPort) {
        if (calls.opens != 1) {
            Broken("an accepted script did not open the port once");
        }
        if (splitFailed || unknownCommand || commandLines == 0) {
            Broken("a script was accepted with a line that does not split or names no command",
                   text);
        }
    } else {
        Broken("run ended with exit status " + std::to_string(status), errors);
    }
    if (HasControlBytes(errors, "\n")) {
        Broken("a control byte reached stderr", errors);
    }
    if (json) {
        if (JsonCheck::Exit(printed) != status) {
            Broken("--json printed no well-formed document with the exit status", printed);
        }
    }
    if ((choices & 2) && status == ExitPort) {
        std::ifstream in(report, std::ios::binary);
        const std::string xml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string cases = std::to_string(commandLines + 1);
        if (!IsUtf8(xml) || HasControlBytes(xml, "\t\n\r\x7F")) {
            Broken("the JUnit report is not valid UTF-8 without the control bytes XML forbids",
                   xml);
        }
        if (Count(xml, "<testcase ") != commandLines + 1 ||
            xml.find("tests=\"" + cases + "\"") == std::string::npos ||
            Count(xml, "<skipped ") != commandLines) {
            Broken("the JUnit report has not one skipped test case per command line", xml);
        }
    }
    return 0;
}
