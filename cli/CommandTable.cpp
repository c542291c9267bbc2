// The command table: each command's name, synopsis, help, arguments and
// options, and its handler; finding a command and reading its arguments.
#include "CommandSupport.h"

#include <algorithm>
#include <cstdint>

namespace {

// Holds the table of commands and turns the words after a command's name into an Invocation that
// fits its row. FindCommand picks the row by name; ParseInvocation then sorts the tokens into
// positional arguments and options and holds the number of arguments against the row's limits,
// ready for the row's handler. The table is built once and only read afterwards, so pointers to
// its rows stay valid. The limits matter beyond the usage message: handlers such as Format and
// Rename index their arguments without testing the count again. `run` has a row so that it can be
// found and parsed like the others.
Failure RunPlaceholder(Context&, const Invocation&) {
    return {}; // `run` is dispatched by RunTolvane to RunScript
}

} // namespace

// Returns the same table by reference on each call. The rows own no text: names, synopses, help
// and options are views of string literals, which last as long as the program, so a row must not
// be given a view of a temporary string.
const std::vector<Command>& Commands() {
    // Built on the first call and kept until the program ends. Rows are filled by position, in the
    // order of Command's fields: name, usage, help, minArgs, maxArgs, options, needsPort, handler.
    // The two limits have the same type, so swapping them compiles and then turns down valid
    // command lines. In an option, "=" marks one that takes a value; the word after it is for
    // display and is not compared. SIZE_MAX as maxArgs means no upper limit, and needsPort is
    // false for ports, sleep and run.
    static const std::vector<Command> table = {
        {"ping", "ping", "Ask the device for its sign of life (PING).", 0, 0, {}, true, Ping},
        {"firmware",
         "firmware [--expect A.B.C]",
         "Print the device's firmware version, such as 1.4.2. An answer that does\n"
         "not come whole within its wait is a failure, and no version is printed.\n"
         "--expect A.B.C: another version is a failure (exit 1) naming both.",
         0,
         0,
         {"--expect=A.B.C"},
         true,
         Firmware},
        {"mount", "mount", "Mount the card.", 0, 0, {}, true, Mount},
        {"unmount", "unmount", "Unmount the card.", 0, 0, {}, true, Unmount},
        {"status",
         "status [--expect WORD[,WORD...]]",
         "Print whether a card is inserted, write-protected and mounted (nothing\n"
         "when the answer does not come whole within its wait: a failure).\n"
         "--expect: each WORD must hold, else a failure (exit 1) naming the state:\n"
         "inserted, not-inserted, write-protected, writable, mounted, not-mounted.",
         0,
         0,
         {"--expect=WORDS"},
         true,
         Status},
        {"format",
         "format LABEL --yes",
         "Format the card with the volume label LABEL (up to 8 characters).\n"
         "Erases everything on it; refused without --yes.",
         1,
         1,
         {"--yes"},
         true,
         Format},
        {"ls",
         "ls [--expect NAME[,NAME...]]",
         "List the device's current directory: kind, size, date, time and name of\n"
         "each entry (the volume label on its own line); long-name parts are\n"
         "skipped. --expect: each NAME (a file, a directory or the label; any case)\n"
         "must be listed, else a failure (exit 1) naming what is missing.",
         0,
         0,
         {"--expect=NAMES"},
         true,
         List},
        {"cd",
         "cd PATH",
         "Change the device's current directory (kept between invocations):\n"
         "SUB/DEEPER goes down two levels, ../.. up two. . and .. are resolved in\n"
         "the text first (SUB/../X is X; SUB/.. sends nothing). A failure on the\n"
         "way down goes back up to where the names began.",
         1,
         1,
         {},
         true,
         ChangeDir},
        {"mkdir",
         "mkdir NAME",
         "Create a directory (up to 8 characters); NAME may be a card path\n"
         "(SUB/NEWDIR), as for get.",
         1,
         1,
         {},
         true,
         MakeDir},
        {"rm",
         "rm NAME",
         "Remove a file or an empty directory; NAME may be a card path, as for get.",
         1,
         1,
         {},
         true,
         Remove},
        {"mv",
         "mv OLD NEW",
         "Rename OLD (a file or directory) to NEW in the same directory; OLD may\n"
         "be a card path, as for get.",
         2,
         2,
         {},
         true,
         Rename},
        {"get",
         "get CARDFILE [LOCALFILE] [--force] [--verify] [--retries N] [--resume] | get [-r] "
         "CARDFILE... LOCALDIR",
         "Copy a whole card file to LOCALFILE, or to stdout for - or without one.\n"
         "CARDFILE is relative to the device's current directory, to which the\n"
         "device is brought back; . and .. are resolved first, and a path that\n"
         "climbs above that directory (../X) is refused: tolvane could not come\n"
         "back, not knowing the directory's name (cd .. first). The size comes from\n"
         "the listing of the file's directory (DIR, then OPEN, as the window does);\n"
         "the copy succeeds only with exactly that many bytes, every block whole and\n"
         "followed by a good reply. LOCALFILE appears only once complete, renamed\n"
         "over from a temporary file beside it; on any failure or stop it is left as\n"
         "it was (stdout has what came so far). A LOCALFILE that exists keeps its\n"
         "permissions; one this user could not write is refused, and so is one with\n"
         "other hard links (they would keep the old content) unless --force. When\n"
         "the device refuses the OPEN, get closes handle 0 (perhaps left open by a\n"
         "transfer that never ended) and tries once more. Ctrl-C, SIGTERM or SIGHUP\n"
         "end it after the exchange in progress with the card file closed, exit\n"
         "status 128 + the signal.\n"
         "Several CARDFILEs (or a LOCALDIR ending in /) go into the local folder\n"
         "LOCALDIR under their card names; -r copies a directory's tree into\n"
         "LOCALDIR/NAME (a path ending in . its contents into LOCALDIR), making the\n"
         "folders. Each file goes as above, with one line each and a total line;\n"
         "the first failure ends the copy, saying how many files had come.\n"
         "--verify reads every block a second time (SEEK back to it) and compares\n"
         "the two before the block is kept: the listing already fixes the length,\n"
         "a difference shows at the block it is in (and a retry starts there), and\n"
         "nothing is kept or read again locally, so it works for stdout too. A\n"
         "difference is an error naming its first byte.\n"
         "--retries N: a block that fails on the device's side (no reply, a bad\n"
         "check, a short or overlong answer, a refusal, a second read that\n"
         "differs) is read again after a SEEK to it, up to N times in all; each\n"
         "retry is said on stderr and in the result. Local failures and signals\n"
         "are never retried.\n"
         "--resume continues a partial LOCALFILE (created when missing): the card's\n"
         "block holding its last byte is read and compared first, then the rest is\n"
         "appended block by block. A failure then leaves LOCALFILE holding the\n"
         "card file's first bytes (the message says how many) for the next\n"
         "get --resume; one that differs from the card file is left as it was.",
         1,
         SIZE_MAX,
         {"--force", "--verify", "--retries=N", "--resume"},
         true,
         Get},
        {"put",
         "put LOCALFILE [CARDNAME] [--verify] [--retries N] | put [-r] LOCALFILE... CARDDIR",
         "Copy a local regular file onto the card, as CARDNAME or under the local\n"
         "name's last part (an 8.3 name); card paths as for get. Whole or nothing:\n"
         "the data goes into a temporary file in the same directory (~XXXXXXX.$TV,\n"
         "named after CARDNAME), which is closed, checked for its size in the\n"
         "listing, and only then takes the name (REMOVE of the old file, RENAME of\n"
         "the new one). Any failure or stop before that removes the temporary file\n"
         "and leaves the old one as it was; a RENAME that fails after the REMOVE is\n"
         "reported with the temporary name, and the next put to CARDNAME finishes\n"
         "it. The card file's stamp is the local file's modification time. When\n"
         "the device refuses the OPEN, put closes handle 0 and tries once more.\n"
         "Ctrl-C, SIGTERM or SIGHUP end it after the chunk in progress, exit\n"
         "status 128 + the signal.\n"
         "--verify reads the temporary file back and compares it with the local\n"
         "file before the rename; a difference is an error naming its first byte.\n"
         "--retries N: an upload that fails on the device's side (no reply, a bad\n"
         "check, a refused chunk, a wrong size or read-back) starts again from the\n"
         "start of the temporary file, up to N times; each retry is said on stderr\n"
         "and in the result. Local failures and signals are never retried.\n"
         "Several LOCALFILEs (or a CARDDIR ending in /) go into the card directory\n"
         "CARDDIR (. for the current one) under their 8.3 names, upper-cased; -r\n"
         "copies a folder's tree into CARDDIR/NAME (a path ending in . its\n"
         "contents into CARDDIR), making the directories that are missing (CREATE\n"
         "DIR). Every file's and folder's 8.3 form is checked before anything is\n"
         "sent: a name without one, or two that would meet on the card, is a usage\n"
         "error. One line per file and a total line; the first failure ends the\n"
         "copy, saying how many files had gone.",
         1,
         SIZE_MAX,
         {"--verify", "--retries=N"},
         true,
         Put},
        {"sync",
         "sync LOCALDIR CARDDIR [--delete] [--dry-run] [--verify] [--retries N]",
         "Bring the card directory CARDDIR (. for the current one) up to the local\n"
         "folder LOCALDIR and its tree: a file is put when the card has none of\n"
         "its 8.3 name, a different size, or a stamp 2 seconds or more from the\n"
         "local file's modification time (the card's stamp is read as local time,\n"
         "in the 2-second steps FAT keeps); others are left alone (\"same\").\n"
         "Missing directories are made. --delete removes card files and\n"
         "directories that LOCALDIR does not have, after the copies. --dry-run\n"
         "says what would be done and sends nothing that changes the card (only\n"
         "DIR and CHANGE DIR). A file on one side where the other has a folder\n"
         "is refused before anything changes. One line per file, a total line.\n"
         "--verify and --retries N work on each file put as they do for put.",
         2,
         2,
         {"--delete", "--dry-run", "--verify", "--retries=N"},
         true,
         Sync},
        {"compare",
         "compare LOCALFILE CARDFILE [--retries N]",
         "Read the card file (as get does, into memory) and compare it with\n"
         "LOCALFILE; nothing is written locally. Exit 0 when they are equal, 1 with\n"
         "the first byte that differs, or both sizes when they differ in size.",
         2,
         2,
         {"--retries=N"},
         true,
         Compare},
        {"close",
         "close [HANDLE]",
         "Close a file handle on the device: HANDLE 0 to 3 (the window's Filehandle\n"
         "1 to 4), or all four, each reported as closed or refused (not open). get\n"
         "and put use handle 0; one left open by a killed transfer or a pulled\n"
         "cable makes the device refuse OPEN on it until it is closed.",
         0,
         1,
         {},
         true,
         Close},
        {"usb",
         "usb connect|disconnect|available|unavailable|write-enable|write-disable",
         "Switch the device's USB side: connect, disconnect, offer the card as\n"
         "available or unavailable, allow or forbid writes.",
         1,
         1,
         {},
         true,
         Usb},
        {"display",
         "display init|clear|on|off | display write [LINE1 [LINE2]]",
         "Drive the display. write puts up to 16 characters on each line, blank-\n"
         "padded; without texts it writes the console's two test lines. Both lines\n"
         "are sent even when the first is refused (the status is then a failure).",
         1,
         3,
         {},
         true,
         Display},
        {"io",
         "io direction|pullup|write VALUE | io read [--expect VALUE [--mask MASK]]",
         "Set the I/O port's directions (1 = output), pull-ups or outputs to VALUE\n"
         "(16 bits; decimal, or hex after $ or 0x), or print the inputs' value\n"
         "(nothing when the answer does not come whole within its wait: a failure).\n"
         "io read --expect VALUE: the inputs (AND MASK, when given) must be VALUE,\n"
         "else a failure (exit 1) naming both.",
         1,
         2,
         {"--expect=VALUE", "--mask=MASK"},
         true,
         Io},
        {"ports",
         "ports",
         "List this machine's serial ports (by-id names first, with the device\n"
         "each points at); any of the names will do for --port.",
         0,
         0,
         {},
         false,
         Ports},
        {"sleep",
         "sleep MS",
         "Wait MS milliseconds (0 to 86400000) without a word to the device: for a\n"
         "script, between a command and the check of its effect. Ctrl-C, SIGTERM or\n"
         "SIGHUP end the wait, exit status 128 + the signal.",
         1,
         1,
         {},
         false,
         Sleep},
        {"run",
         "run SCRIPT [--keep-going] [--junit FILE]",
         "Run a script of commands, one a line (# starts a comment; - reads stdin).\n"
         "The script is a regular file or a pipe (up to 16 MiB, lines up to 64 KiB),\n"
         "read and checked whole before anything is sent.\n"
         "Prints one result line with its time per command; stops at the first\n"
         "failure unless --keep-going; exits with the first failure's status.\n"
         "--junit FILE writes a JUnit XML report. With --port given more than once\n"
         "the script runs on every port at the same time, one process per port;\n"
         "lines are prefixed with the port and the status is the worst of them.",
         1,
         1,
         {"--keep-going", "--junit=FILE"},
         false,
         RunPlaceholder},
    };
    return table;
}

// Goes through the rows in order and returns the first whose name matches, or nullptr when none
// does, so the result has to be tested before use. The pointer leads into the static table and is
// not the caller's to delete.
const Command* FindCommand(std::string_view name) {
    // The reference matters: with a copy per row, the address returned below would be that of a
    // local that is gone.
    for (const Command& command : Commands()) {
        // The whole name must match, with the same case: neither "form" nor "FORMAT" finds format.
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Adds to `invocation` without clearing it, so the caller has to pass an empty one. The first
// misfit ends the parsing, and what was stored until then stays in it, so its content means
// something only when the returned Failure is empty. The text of the values is not judged here:
// --retries=abc passes and is left to the handler.
Failure ParseInvocation(const Command& command, const std::vector<std::string>& tokens,
                        Invocation& invocation) {
    const std::string name(command.name);
    // An index is used because an option may take the following token as its value. For `io read
    // --expect 5` the tokens are read, --expect and 5: the step at i = 1 also uses up i = 2, so
    // the arguments hold just read.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // Two dashes make an option. A single dash does not, so "-" (stdin or stdout) and the -r
        // of get and put land among the arguments in their place and count towards the limits;
        // ManyFileForm later hands the words on without -r.
        if (!token.starts_with("--")) {
            invocation.args.push_back(token);
            continue;
        }
        // The first "=" splits the token, so a value may hold further ones: --expect=A=B gives the
        // value A=B.
        const std::size_t equals = token.find('=');
        // Without "=" `equals` is npos, and substr(0, npos) yields the whole token, so both
        // spellings give the same option name.
        const std::string option = token.substr(0, equals);
        // The table's entry is cut at its "=" in the same way, so "--retries=N" is compared as
        // --retries. The names must be equal in full; a shortened --retr is unknown.
        const auto known =
            std::find_if(command.options.begin(), command.options.end(),
                         [&](std::string_view o) { return o.substr(0, o.find('=')) == option; });
        // Options belong to a command, not to the program: --force is accepted by get and refused
        // by put. A lone "--" also ends up here, as no row lists it.
        if (known == command.options.end()) {
            return UsageError(name + ": unknown option " + option);
        }
        // The table's entry, not the token, decides whether a value belongs to the option. That is
        // why --yes=1 is refused and does not quietly count as --yes.
        if (known->find('=') == std::string_view::npos) {
            if (equals != std::string::npos) {
                return UsageError(name + ": " + option + " takes no value");
            }
            // A flag is stored with an empty value, so its presence in the map is what counts;
            // Format asks with contains(). An option given with an empty value, as in --expect=,
            // is stored the same way.
            invocation.options[option] = "";
        } else if (equals != std::string::npos) {
            // For --retries=3 the "=" is at index 9, and the value starts at 10: "3". Options are
            // kept in a map, so when one is repeated the last value replaces the earlier ones.
            invocation.options[option] = token.substr(equals + 1);
        } else if (i + 1 < tokens.size()) {
            // The increment steps over the value; without it the loop would read the same token
            // again as an argument. The token is taken as it stands, even when it begins with two
            // dashes.
            invocation.options[option] = tokens[++i];
        } else {
            // Reached only when an option that needs a value is the last token and has no "=".
            return UsageError(name + ": " + option + " needs a value");
        }
    }
    // Counted after the loop, so options may stand before, between or after the arguments, and a
    // bad option is reported ahead of a wrong count. `mv OLD` gives 1 argument where 2 are needed
    // and fails here, before Rename could read the second.
    if (invocation.args.size() < command.minArgs) {
        return UsageError(name + ": missing argument; usage: tolvane " +
                          std::string(command.usage));
    }
    // `sleep 1 2` has 2 arguments against a limit of 1 and is refused. For get and put the limit
    // is SIZE_MAX, which no count can exceed, so they take as many files as are named.
    if (invocation.args.size() > command.maxArgs) {
        return UsageError(name + ": too many arguments; usage: tolvane " +
                          std::string(command.usage));
    }
    return {};
}
