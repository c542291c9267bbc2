// The command line's arguments, on the scripted link with every open
// refused. The input is words separated by NUL bytes after a first byte
// that chooses what reads them:
//  - even: RunTolvane with the words (its global options, the command and
//    its check). Words that would start other processes or write files of
//    their own are taken out first, with the many-port run's options:
//    `run` (read by fuzz_script), --trace, --station and --prefix with
//    their values. It must end with 0 (help, version,
//    ports), a usage error (2) or the port's failure (3), never anything
//    else; it sends nothing and opens the port at most once; a failure
//    prints nothing on stdout but, with --json, one well-formed JSON
//    document carrying the exit status;
//    no control byte reaches stderr but line ends.
//  - odd: ParseInvocation for the command the byte names, then its handler
//    in check mode: what it accepts fits the command (its count of
//    arguments, only its own options, a flag without a value, no argument
//    that looks like an option) and the check sends nothing.
#include "ScriptedSerial.h"

#include "Cli.h"
#include "FuzzSupport.h"
#include "JsonCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Broken(const std::string& what, const std::vector<std::string>& words,
                         std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz_arguments: %s\nwords:", what.c_str());
    for (const std::string& word : words) {
        std::fprintf(stderr, " [%s]", word.c_str());
    }
    std::fprintf(stderr, "\n%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The option's name in a token: "--junit" of "--junit=FILE".
std::string_view OptionName(std::string_view token) {
    return token.substr(0, token.find('='));
}

void CheckProgram(std::vector<std::string> words) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view name = OptionName(words[i]);
        // --wait waits in real time for a port to appear.
        if (name == "--trace" || name == "--station" || name == "--prefix" || name == "--wait") {
            if (name == words[i]) {
                ++i; // its value
            }
            continue;
        }
        if (words[i] != "run") {
            kept.push_back(words[i]);
        }
    }
    words = std::move(kept);
    // --json given as an option, not as the value of one (--port --json).
    bool json = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        json = json || w == "--json";
        if (w == "--port" || w == "--com" || w == "--baud") {
            ++i;
        }
    }
    Captured out;
    Captured err;
    const int status = RunTolvane(words, out.file(), err.file());
    const std::string printed = out.text();
    const std::string errors = err.text();
    const scripted::Calls calls = scripted::Counted();
    // A local file that is missing is told before any port (put's source).
    if (status != ExitOk && status != ExitUsage && status != ExitPort && status != ExitLocalFile) {
        Broken("exit status " + std::to_string(status), words, errors);
    }
    if (calls.writes != 0 || calls.opens > 1) {
        Broken("a frame was sent, or the port opened twice, with no device to answer", words);
    }
    if (status == ExitPort && calls.opens != 1 &&
        std::find(words.begin(), words.end(), "--simulate") == words.end()) {
        Broken("the port's failure without an open", words, errors);
    }
    // A failure prints nothing on stdout, or with --json one document.
    if (status != ExitOk && (json || !printed.empty()) && JsonCheck::Exit(printed) != status) {
        Broken("a failure printed other than one JSON document with its exit status", words,
               printed);
    }
    if (HasControlBytes(errors, "\n")) {
        Broken("a control byte reached stderr", words, errors);
    }
}

void CheckCommand(const Command& command, const std::vector<std::string>& words) {
    Invocation invocation;
    if (ParseInvocation(command, words, invocation)) {
        return;
    }
    if (invocation.args.size() < command.minArgs || invocation.args.size() > command.maxArgs) {
        Broken("accepted " + std::to_string(invocation.args.size()) + " arguments for " +
                   std::string(command.name),
               words);
    }
    for (const std::string& arg : invocation.args) {
        if (arg.starts_with("--")) {
            Broken("an option taken as an argument", words);
        }
    }
    for (const auto& entry : invocation.options) {
        const std::string& option = entry.first;
        const std::string& value = entry.second;
        const auto known =
            std::find_if(command.options.begin(), command.options.end(),
                         [&](std::string_view o) { return OptionName(o) == option; });
        if (known == command.options.end()) {
            Broken("accepted the option " + option + " that " + std::string(command.name) +
                       " does not have",
                   words);
        }
        if (known->find('=') == std::string_view::npos && !value.empty()) {
            Broken("a flag with a value", words);
        }
    }
    Context check;
    check.check = true;
    Captured out;
    Captured err;
    OutFile = out.file();
    ErrFile = err.file();
    (void)command.handler(check, invocation);
    OutFile = stdout;
    ErrFile = stderr;
    const scripted::Calls calls = scripted::Counted();
    if (calls.writes != 0 || calls.opens != 0) {
        Broken("the check of " + std::string(command.name) + " used the port", words);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A port is always named (COM1 unless --port says otherwise), so that no
    // run looks for a USB adapter on this machine or reads its ports file.
    setenv("TOLVANE_PORT", "COM1", 1);
    unsetenv("TOLVANE_BAUD");
    setenv("XDG_CONFIG_HOME", "/nonexistent/tolvane-fuzz", 1);
    setenv("HOME", "/nonexistent/tolvane-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    std::vector<std::string> words;
    if (size > 1) {
        const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
        for (std::size_t start = 0;;) {
            const std::size_t end = text.find('\0', start);
            words.emplace_back(text.substr(start, end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }
    scripted::Reset({}, true);
    if ((data[0] & 1) == 0) {
        CheckProgram(std::move(words));
    } else {
        const std::vector<Command>& commands = Commands();
        CheckCommand(commands[(data[0] >> 1) % commands.size()], words);
    }
    return 0;
}
