// Shell completion, written from the command table and the global options so
// that it never lists a command or an option the program does not take.
#include "Cli.h"
#include "PortChoice.h"

#include "Serial.h"

#include <set>

namespace {

// Joins with single spaces, which is how compgen -W expects its list. Nothing is quoted, so a word
// that itself holds a space would come out as two candidates.
std::string Words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += text.empty() ? "" : " ";
        text += word;
    }
    return text;
}

std::vector<std::string> CommandNames() {
    std::vector<std::string> names;
    for (const Command& command : Commands()) {
        names.emplace_back(command.name);
    }
    return names;
}

std::vector<std::string> OptionsOf(const Command& command) {
    std::vector<std::string> options;
    for (std::string_view option : command.options) {
        // Drops the value part: an entry such as "--size=N" gives "--size". Without an equals sign
        // find returns npos and substr keeps the whole entry.
        options.emplace_back(option.substr(0, option.find('=')));
    }
    options.emplace_back("--help");
    return options;
}

// Picks the shown global options that take a value, or those that don't, each followed by its
// short name if it has one. Hidden options never reach a script through here.
std::vector<std::string> GlobalWords(bool withValue) {
    std::vector<std::string> words;
    for (const GlobalOption& option : GlobalOptions()) {
        if (option.shown && option.takesValue == withValue) {
            words.emplace_back(option.name);
            if (!option.shortName.empty()) {
                words.emplace_back(option.shortName);
            }
        }
    }
    return words;
}

std::string BashScript() {
    // The raw strings end inside an open shell quote, so the words appended next land between the
    // quotes of compgen -W. The case lists in this text are fixed: a new global option with a
    // value must be added to the one in the loop, or its value is taken for the command.
    std::string text = R"sh(# bash completion for tolvane, written by tolvane --completion bash
_tolvane() {
    local cur prev word command= i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --port) COMPREPLY=($(compgen -W "$(tolvane --completion ports 2>/dev/null)" -- "$cur")); return ;;
        --baud) COMPREPLY=($(compgen -W "auto 9600 115200" -- "$cur")); return ;;
        --trace|--junit) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --com|--wait|--probe-wait) return ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --port|--com|--baud|--trace|--wait|--probe-wait) ((i++)) ;;
            -*) ;;
            *) command=$word; break ;;
        esac
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W ")sh";
    text += Words(GlobalWords(false)) + " " + Words(GlobalWords(true));
    text += R"sh(" -- "$cur"))
        else
            COMPREPLY=($(compgen -W ")sh";
    text += Words(CommandNames());
    text += R"sh(" -- "$cur"))
        fi
        return
    fi
    case $command in
)sh";
    for (const Command& command : Commands()) {
        text += "        " + std::string(command.name) + ") COMPREPLY=($(compgen -W \"" +
                Words(OptionsOf(command)) + "\" -- \"$cur\")";
        // The last parenthesis closes the COMPREPLY array, so both forms must end with it. File
        // names are offered beside the options only if the command accepts arguments.
        text += command.maxArgs > 0 ? " $(compgen -f -- \"$cur\"))" : ")";
        text += " ;;\n";
    }
    text += R"sh(    esac
}
complete -o filenames -F _tolvane tolvane
)sh";
    return text;
}

std::string ZshScript() {
    std::string text = R"sh(#compdef tolvane
# zsh completion for tolvane, written by tolvane --completion zsh
_tolvane() {
    local -a commands globals
    commands=()sh";
    for (const Command& command : Commands()) {
        // Only the first line of the help is used; help without a line break is kept whole.
        std::string help(command.help.substr(0, command.help.find('\n')));
        std::string quoted;
        for (char c : help) {
            // Each entry is a single-quoted name:description pair. A quote closes the string, adds
            // an escaped quote and reopens it, so it's becomes it'\''s. A colon turns into a
            // space, because _describe splits on colons.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c == ':' ? ' ' : c);
        }
        text += "\n        '" + std::string(command.name) + ":" + quoted + "'";
    }
    text += R"sh(
    )
    globals=(
        '--port[the port]:port:($(tolvane --completion ports 2>/dev/null))'
        '--baud[the rate]:rate:(auto 9600 115200)'
        '--trace[the traffic trace]:file:_files'
)sh";
    for (const std::string& word : GlobalWords(false)) {
        text += "        '" + word + "'\n";
    }
    // The three options excluded here are already written above with their own value completers,
    // and would otherwise be listed twice.
    for (const GlobalOption& option : GlobalOptions()) {
        if (option.shown && option.takesValue && option.name != "--port" &&
            option.name != "--baud" && option.name != "--trace") {
            text += "        '" + std::string(option.name) + ":value:'\n";
        }
    }
    text += R"sh(    )
    _arguments -C $globals '1:command:->command' '*::argument:->argument'
    case $state in
        command) _describe command commands ;;
        argument)
            case $words[1] in
)sh";
    for (const Command& command : Commands()) {
        // The file completer is given to every command, whatever its maxArgs.
        text += "                " + std::string(command.name) + ") _arguments '*:file:_files'";
        for (const std::string& option : OptionsOf(command)) {
            text += " '" + option + "'";
        }
        text += " ;;\n";
    }
    text += R"sh(            esac ;;
    esac
}
_tolvane "$@"
)sh";
    return text;
}

} // namespace

// The shell name must match exactly; any other name gives an empty string.
std::string CompletionScript(std::string_view shell) {
    if (shell == "bash") {
        return BashScript();
    }
    if (shell == "zsh") {
        return ZshScript();
    }
    return "";
}

std::vector<std::string> PortCompletions() {
    std::set<std::string> seen;
    std::vector<std::string> words;
    const auto add = [&](const std::string& word) {
        // The set only detects repeats, while the vector keeps the order of first appearance:
        // named ports, then listed ports, then the COM names.
        if (!word.empty() && seen.insert(word).second) {
            words.push_back(word);
        }
    };
    std::vector<NamedPort> named;
    if (!ReadPortsFile(PortsFilePath(), named)) {
        for (const NamedPort& port : named) {
            add(port.name);
        }
    }
    for (const SerialPortInfo& port : SerialListPorts()) {
        add(port.name);
    }
    // Offers COM1 to COM9 even when they aren't listed. If COM3 was already added, this loop
    // contributes the other eight.
    for (int number = 1; number <= 9; ++number) {
        add("COM" + std::to_string(number));
    }
    return words;
}
