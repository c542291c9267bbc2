// The device from Python: one Device per port, each with a serial session
// of its own, so that two of them on two ports run on two threads at once.
// Every call that waits on the line lets go of the interpreter's lock; the
// failures of the device layer come back as the package's exceptions, each
// with its step and its hint.
#include "Arguments.h"
#include "CardPath.h"
#include "Constants.h"
#include "Display.h"
#include "Failure.h"
#include "Link.h"
#include "Listing.h"
#include "LocalFile.h"
#include "Serial.h"
#include "Serinterface.h"
#include "TextPieces.h"
#include "Trace.h"
#include "Transfer.h"
#include "Version.h"

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace py = pybind11;

namespace {

// A failure on its way out to Python: the kind picks the exception class.
struct DeviceFailure {
    // The message carries the text Python shows. Its first part may also name the step, and its
    // last part a hint.
    Failure failure;
    // Empty when the caller named no step; SetError then takes it from the message through StepOf.
    std::string step;
};

// The exception classes, handed over by the package when it loads.
py::dict& ErrorClasses() {
    // Allocated once and not destroyed, because releasing a Python object after the interpreter
    // has shut down would touch memory that is gone. The interpreter's lock must be held by
    // whoever uses the reference.
    static py::dict* classes = new py::dict();
    return *classes;
}

// The step of a failure: what its message names before the first ": ".
std::string StepOf(const std::string& message) {
    const auto colon = message.find(": ");
    // "PING: no reply" gives "PING"; a message without ": " gives an empty step.
    return colon == std::string::npos ? std::string() : message.substr(0, colon);
}

// What to do about it: the last "; "-part of a message that says so.
std::string HintOf(const Failure& failure) {
    // The search runs from the end, so only the last part counts: "MOUNT: refused; card is locked;
    // check the switch" yields "check the switch", while a last part that starts with none of the
    // verbs yields no hint, even if an earlier part would have.
    const auto semicolon = failure.message.rfind("; ");
    if (semicolon == std::string::npos) {
        return {};
    }
    std::string tail = failure.message.substr(semicolon + 2);
    // The blank after each verb is part of the match, so "used before" is not mistaken for advice
    // starting with "use".
    for (const char* verb : {"use ", "join ", "add ", "check ", "try "}) {
        if (tail.starts_with(verb)) {
            return tail;
        }
    }
    return {};
}

// These names are the keys SetError looks up in ErrorClasses(), so the dictionary the package
// hands over must use exactly this spelling. A key missing there turns that kind into a plain
// RuntimeError.
std::string KindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::Device:
        return "DeviceRefused";
    case FailureKind::NoAnswer:
        return "NoAnswer";
    case FailureKind::Port:
        return "PortError";
    case FailureKind::LocalFile:
        return "LocalFileError";
    case FailureKind::Usage:
        return "UsageError";
    case FailureKind::Stopped:
        return "Stopped";
    case FailureKind::None:
        break;
    }
    return "Error";
}

// Sets the Python error for `f`.
void SetError(const DeviceFailure& f) {
    // Needs the interpreter's lock, as everything from here on creates or changes Python objects.
    // Callers inside Run have let it go, which is why Run stores a failure and raises it only
    // after taking the lock back.
    const std::string name = KindName(f.failure.kind);
    py::object cls = ErrorClasses().contains(name)
                         ? ErrorClasses()[name.c_str()]
                         : py::object(py::module_::import("builtins").attr("RuntimeError"));
    // A step given by the caller wins over the one in the message, and the same holds for the hint
    // below. All three attributes are set even when empty, so Python code can read them without
    // testing for their presence.
    const std::string step = f.step.empty() ? StepOf(f.failure.message) : f.step;
    py::object error = cls(f.failure.message);
    py::setattr(error, "step", py::str(step));
    py::setattr(error, "hint",
                py::str(f.failure.hint.empty() ? HintOf(f.failure) : f.failure.hint));
    py::setattr(error, "reason", py::str(ReasonOf(f.failure)));
    PyErr_SetObject(cls.ptr(), error.ptr());
}

// SetError leaves the error in the interpreter and error_already_set picks it up from there, so
// the two calls belong together and both need the lock held.
[[noreturn]] void Raise(const DeviceFailure& f) {
    SetError(f);
    throw py::error_already_set();
}

// Turns the device layer's returned failures into C++ exceptions without touching Python, so it
// may be called with the interpreter's lock let go. Inside Run the exception is caught and raised
// there; outside, as in the argument checks, it leaves the method and the translator registered
// with the module turns it into the same Python error.
void Check(Failure failure, std::string step = {}) {
    if (failure) {
        throw DeviceFailure{std::move(failure), std::move(step)};
    }
}

struct Entry {
    std::string name;
    // The word from EntryKindWord. The is_dir property compares it with "dir", so a change of that
    // word has to be made in both places.
    std::string kind;
    std::uint32_t size = 0;
    std::string date;
    std::string time;
    unsigned attributes = 0;
};

struct CardStatus {
    bool inserted = false;
    bool writeProtected = false;
    bool mounted = false;
};

// A private folder for the bytes of read and write on their way through
// the transfers, removed with what it holds.
class Scratch {
  public:
    Scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tolvane-py-XXXXXX").string();
        // mkdtemp replaces the six X in place, so pattern holds the real folder name only after
        // the call. When it fails the constructor throws, the destructor does not run, and there
        // is nothing to remove.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw DeviceFailure{
                {FailureKind::LocalFile, "cannot make a scratch folder: " + ErrnoText(errno)},
                "scratch"};
        }
        dir_ = pattern;
    }
    ~Scratch() {
        // The overload with an error code reports failure through it instead of throwing a
        // filesystem error, which matters because this also runs while another exception is on its
        // way out.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Gives the path only; the file exists once a transfer or write has created it.
    std::string file() const { return (dir_ / "data").string(); }

  private:
    std::filesystem::path dir_;
};

// What a command does with the card, for the reason of a refusal.
enum class Card { None, Reading, Writing };

// Methods check their arguments first, with the interpreter's lock held, then hand the exchange to
// Command, or to Transfer when a progress callback may be involved. Both end in Run, which lets go
// of the interpreter's lock, takes lock_ and enters session_. A wrong argument is therefore
// reported before anything goes over the line, and even on a closed port. Calls on one Device from
// several threads queue up at lock_, while different Devices do not hold each other up.
class Device {
  public:
    Device(std::optional<std::string> port, py::object baud, std::optional<std::string> trace)
        : trace_(trace.value_or("")) {
        // An explicit port wins, then a TOLVANE_PORT that is set and not empty, then COM1. An
        // empty string passed as the argument counts as explicit and is kept.
        if (port) {
            port_ = *port;
        } else if (const char* env = std::getenv("TOLVANE_PORT"); env != nullptr && *env) {
            port_ = env;
        } else {
            port_ = "COM1";
        }
        // Text and number are told apart here, so the string "9600" is refused although the number
        // 9600 is accepted.
        if (py::isinstance<py::str>(baud)) {
            const std::string text = baud.cast<std::string>();
            if (text != "auto") {
                throw py::value_error("baud is \"auto\", 9600 or 115200, not \"" + text + "\"");
            }
            baud_ = BaudAuto;
        } else {
            baud_ = baud.cast<unsigned>();
            if (baud_ != 9600 && baud_ != 115200) {
                throw py::value_error("baud is \"auto\", 9600 or 115200, not " +
                                      std::to_string(baud_));
            }
        }
        // If this throws, the destructor does not run, as the object was never complete; open()
        // therefore disconnects by itself on failure.
        open();
    }
    ~Device() {
        // A destructor that lets an exception out ends the process, so whatever closing throws
        // stops here.
        try {
            closeQuietly();
        } catch (...) {
        }
    }

    void open() {
        Run([&] {
            // Opening an open device does nothing and keeps the present connection, so open() may
            // be called again after the constructor has already done so.
            if (open_) {
                return;
            }
            LinkSettings link;
            link.port = port_;
            link.baud = baud_;
            link.trace = trace_;
            link.program = "tolvane-python";
            link.version = TOLVANE_VERSION;
            std::string name;
            Failure failure = Connect(link, name);
            if (failure) {
                Disconnect();
                Check(std::move(failure), failure.kind == FailureKind::Port ? "open" : "");
            }
            // Set only after Connect has succeeded, so Command never runs on a half-made
            // connection.
            open_ = true;
        });
    }

    void close() {
        Run([&] {
            if (!open_) {
                return;
            }
            // Cleared before Disconnect, so a close that fails still leaves the device closed: the
            // failure is raised once, and a second close() or the destructor does not disconnect
            // again.
            open_ = false;
            Check(Disconnect(), "close");
        });
    }

    void closeQuietly() {
        // The same order as in Run: interpreter's lock let go, then lock_, then the session. Run
        // itself is not used because it would raise a Python error, and here the result of
        // Disconnect is dropped.
        py::gil_scoped_release free;
        std::lock_guard guard(lock_);
        SerialSessionScope scope(session_);
        if (open_) {
            open_ = false;
            Disconnect();
        }
    }

    bool isOpen() const { return open_; }
    const std::string& port() const { return port_; }
    std::uint32_t baudRate() {
        // Goes through Run for the session but not through Command, so it does not demand an open
        // port.
        return Run([&] { return SerialLineSpeed(); });
    }
    const std::string& tracePath() const { return trace_; }

    bool ping() {
        Command([] { Check(ReplyOutcome(CmdPing(), "PING")); });
        return true;
    }

    std::string firmware() {
        std::array<std::uint8_t, 3> version{};
        Command([&] {
            SerialPurgeInput();
            Check(DataOutcome(CmdFirmwareVersion(version), "FIRMWARE VERSION"));
        });
        return FirmwareText(version);
    }

    void mount() {
        // Card::Reading makes Command look up the card's state when the device refuses. unmount()
        // passes no such hint, so its refusal is reported as it stands.
        Command([] { Check(ReplyOutcome(CmdMount(), "MOUNT")); }, Card::Reading);
    }
    void unmount() {
        Command([] { Check(ReplyOutcome(CmdUnmount(), "UNMOUNT")); });
    }

    CardStatus status() {
        // Starts at 0 because CmdCardStatus writes it only when the device sent a byte.
        std::uint8_t status = 0;
        Command([&] { Check(DataOutcome(CmdCardStatus(status), "CARD STATUS")); });
        // Each flag is one bit: 0x05 is 0x01 + 0x04, so inserted and mounted are true and
        // writeProtected is false.
        return {(status & CardInserted) != 0, (status & CardWriteProtected) != 0,
                (status & CardMounted) != 0};
    }

    std::vector<Entry> ls() {
        std::vector<std::uint8_t> data;
        // Only the reading happens with the interpreter free. Decoding follows once the line is
        // released, so another thread can use the device meanwhile.
        Command([&] { Check(ReadListing(data)); }, Card::Reading);
        std::vector<Entry> entries;
        for (const DirEntry& e : DecodeEntries(data)) {
            // Long-name parts are directory records of their own but not files, so listing them
            // would show extra entries beside the one they belong to.
            if (e.kind == EntryKind::LongNamePart) {
                continue;
            }
            // Names come from the card as Latin-1 bytes, while pybind11 decodes a std::string as
            // UTF-8; without the conversion a name with an accented letter would fail to reach
            // Python.
            entries.push_back({Latin1ToUtf8(EntryName(e)), std::string(EntryKindWord(e.kind)),
                               e.size, IsoDate(e.date), IsoTime(e.time), e.attributes});
        }
        return entries;
    }

    void cd(const std::string& text) {
        ResolvedPath path;
        Check(ResolvePath(text, path), "cd");
        Command([&] { Check(ChangeDirPath(path)); }, Card::Reading);
    }

    void mkdir(const std::string& text) {
        const CardPath path = EntryOf(text, "mkdir");
        // CREATE DIR sends only the first eight characters and keeps a full stop as a character of
        // the name. "DATA2024" passes; "DATA20245" would be cut to the same name on the card, and
        // "A.B" would be stored with its stop, so both are refused here.
        if (path.name.size() > 8 || !IsShortName(path.name) ||
            path.name.find('.') != std::string::npos) {
            Check({FailureKind::Usage,
                   "mkdir: a directory name has 1 to 8 characters, no full stop"});
        }
        Command(
            [&] {
                // InCardDir is given the path and the exchange to run for it. The command itself
                // carries only path.name, so it depends on the directory the device is in at that
                // moment.
                Check(InCardDir(path, [&] {
                    const DateTimeStamp stamp = StampNow();
                    SerialPurgeInput();
                    return ReplyOutcome(CmdCreateDir(NameArgument(path.name), stamp),
                                        "CREATE DIR " + path.name);
                }));
            },
            Card::Writing);
    }

    void rm(const std::string& text) {
        const CardPath path = EntryOf(text, "rm");
        Command(
            [&] {
                Check(InCardDir(path, [&] {
                    SerialPurgeInput();
                    return ReplyOutcome(CmdRemove(NameArgument(path.name)), "REMOVE " + path.name);
                }));
            },
            Card::Writing);
    }

    void mv(const std::string& text, const std::string& newName) {
        const CardPath path = EntryOf(text, "mv");
        // Only a bare name is accepted, since RENAME sends two names and no directory: an entry
        // can be renamed but not moved elsewhere.
        if (!IsShortName(newName)) {
            Check({FailureKind::Usage, "mv: the new name \"" + newName +
                                           "\" is not an 8.3 name (it stays in the old name's "
                                           "directory)"});
        }
        Command(
            [&] {
                Check(InCardDir(path, [&] {
                    const DateTimeStamp stamp = StampNow();
                    SerialPurgeInput();
                    return ReplyOutcome(
                        CmdRename(NameArgument(path.name), NameArgument(newName), stamp),
                        "RENAME " + path.name);
                }));
            },
            Card::Writing);
    }

    std::uint64_t put(const std::string& local, std::optional<std::string> remote, bool verify,
                      unsigned retries, py::object progress) {
        // Without a remote name the last part of the local path is used, so "logs/a.txt" goes to
        // "a.txt". That name has to pass EntryPath like one typed by the caller.
        const CardPath path =
            EntryOf(remote.value_or(std::filesystem::path(local).filename().string()), "put");
        DateTimeStamp stamp{};
        // The card file gets the local file's own date and time, unlike write(), which has no file
        // to take them from and uses the present time.
        Check(LocalFileStamp(local, stamp), "put");
        return Upload(path, local, stamp, verify, retries, progress);
    }

    std::uint64_t get(const std::string& remote, std::optional<std::string> local, bool verify,
                      unsigned retries, py::object progress) {
        const CardPath path = EntryOf(remote, "get");
        const std::string target = local.value_or(path.name);
        TransferReport report;
        Transfer(Card::Reading, progress, [&](const TransferProgress& tell, const StopCheck& stop) {
            // Opened inside the transfer, after Command has found the port open, so a closed port
            // leaves an existing target file untouched. It goes out of scope before get() returns,
            // which read() relies on when it opens the file again.
            LocalOutput output;
            if (Failure f = output.open(target, true)) {
                return f;
            }
            return DownloadFile(path, output, Options(verify, retries), tell, stop, report);
        });
        return report.bytes;
    }

    py::bytes read(const std::string& remote, bool verify, unsigned retries, py::object progress) {
        // Declared before the transfer so that the folder is removed on every way out, a failed or
        // stopped transfer included.
        Scratch scratch;
        get(remote, scratch.file(), verify, retries, progress);
        std::ifstream in(scratch.file(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return py::bytes(data);
    }

    std::uint64_t write(const std::string& remote, py::bytes data, bool verify, unsigned retries,
                        py::object progress) {
        const CardPath path = EntryOf(remote, "write");
        Scratch scratch;
        {
            // A view into the Python object's own memory, without a copy; it stays valid because
            // data holds a reference until the method returns.
            const std::string_view bytes = data;
            std::ofstream out(scratch.file(), std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Flushing here brings out a full disk before the upload starts; the stream's own
            // close would swallow that error. The block then ends and closes the file before
            // Upload opens it by name.
            if (!out.flush()) {
                Check({FailureKind::LocalFile, "cannot write the scratch file"}, "write");
            }
        }
        return Upload(path, scratch.file(), StampNow(), verify, retries, progress);
    }

    void display(const std::string& action, const std::vector<std::string>& texts) {
        using Simple = std::uint8_t (*)();
        // The actions without text, each with the step name used in its failure. The lambdas
        // capture nothing, so they convert to the plain function pointer the table holds.
        const struct {
            const char* word;
            const char* step;
            Simple command;
        } simple[] = {{"init", "DISPLAY INIT", CmdDisplayInit},
                      {"clear", "DISPLAY CLEAR", CmdDisplayClear},
                      {"on", "DISPLAY ON", [] { return CmdDisplayPower(1); }},
                      {"off", "DISPLAY OFF", [] { return CmdDisplayPower(0); }}};
        for (const auto& s : simple) {
            if (action == s.word) {
                if (!texts.empty()) {
                    Check({FailureKind::Usage, "display " + action + " takes no text"});
                }
                Command([&] { Check(ReplyOutcome(s.command(), s.step)); });
                return;
            }
        }
        if (action != "write") {
            Check({FailureKind::Usage, "display: unknown action \"" + action +
                                           "\" (one of init, clear, on, off, write)"});
        }
        if (texts.size() > 2) {
            Check({FailureKind::Usage, "display write: at most two lines"});
        }
        std::vector<DisplayText> lines;
        // "write" without texts shows the built-in test lines.
        if (texts.empty()) {
            lines = DisplayTestLines();
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].size() > DisplayWidth) {
                Check({FailureKind::Usage, "display write: a line has at most 16 characters"});
            }
            std::string text = texts[i];
            // Padded with blanks to the full width, so a shorter text also covers what a longer
            // one left behind on that line.
            text.resize(DisplayWidth, ' ');
            // The first text starts at position 0 and the second at DisplayLine2; the limit of two
            // texts above keeps a third from landing on the second line as well.
            lines.push_back({i == 0 ? std::uint8_t{0} : DisplayLine2, std::move(text)});
        }
        Command([&] { Check(DisplayOutcome(lines, WriteDisplay(lines))); });
    }

    std::optional<unsigned> io(const std::string& action, std::optional<unsigned> value) {
        if (action == "read") {
            if (value) {
                Check({FailureKind::Usage, "io read takes no value"});
            }
            // Returned as a number for "read"; the other actions return nullopt, which Python sees
            // as None.
            std::uint16_t read = 0;
            Command([&] { Check(DataOutcome(CmdPortRead(read), "PORT READ INPUT")); });
            return read;
        }
        using Setter = std::uint8_t (*)(std::uint16_t);
        const struct {
            const char* word;
            const char* step;
            Setter command;
        } setters[] = {{"direction", "PORT DIRECTION", CmdPortDirection},
                       {"pullup", "PORT PULLUP", CmdPortPullup},
                       {"write", "PORT WRITE OUTPUT", CmdPortWrite}};
        for (const auto& s : setters) {
            if (action == s.word) {
                // The range is checked before the cast to 16 bits below, which would otherwise
                // turn 65536 into 0 and write that to the port.
                if (!value || *value > 0xFFFF) {
                    Check({FailureKind::Usage, "io " + action + " takes one value 0 to 65535"});
                }
                Command([&] {
                    Check(ReplyOutcome(s.command(static_cast<std::uint16_t>(*value)), s.step));
                });
                return std::nullopt;
            }
        }
        Check({FailureKind::Usage,
               "io: unknown action \"" + action + "\" (one of direction, pullup, write, read)"});
        return std::nullopt;
    }

    // Sleeps on the line for `seconds`, the interpreter free meanwhile (for
    // a test of just that, and for a pause between steps that keeps what
    // the device sends).
    void idle(double seconds) {
        // Through Run and not Command, so it does not require an open port. lock_ stays held for
        // the whole time, and other calls on this Device wait until it is over.
        Run([&] {
            SerialIdleUntil(std::chrono::steady_clock::now() +
                            std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
        });
    }

  private:
    // Runs `body` inside this device's session, the interpreter's lock let
    // go; a failure it throws becomes the package's exception.
    template <class Body> auto Run(Body&& body) -> decltype(body()) {
        using Result = decltype(body());
        if constexpr (std::is_void_v<Result>) {
            // A void body is wrapped to return true, so one code path can store a result. This
            // outer call takes no lock; the inner Run does, once.
            Run([&] {
                body();
                return true;
            });
        } else {
            std::optional<DeviceFailure> failed;
            Result result{};
            {
                // The interpreter's lock must go before lock_ is waited for. A transfer holds
                // lock_ while its progress callback asks for the interpreter's lock; a thread
                // waiting for lock_ with the interpreter's lock in hand would block both for good.
                // On leaving the block the three are undone in reverse order. lock_ is not
                // recursive, so a body must not call a method that enters Run.
                py::gil_scoped_release free;
                std::lock_guard guard(lock_);
                SerialSessionScope scope(session_);
                try {
                    result = body();
                } catch (DeviceFailure& f) {
                    // Kept rather than raised, because the interpreter's lock is not held here and
                    // no Python object may be made. Raise follows after the block.
                    failed = std::move(f);
                } catch (const LineGone&) {
                    failed = DeviceFailure{{FailureKind::Port, WentAwayLine(port_)}, "line"};
                }
            }
            if (failed) {
                Raise(*failed);
            }
            return result;
        }
    }

    // A device command: the port must be open. A failure on a line whose
    // device went away failed for that; a card command's refusal is looked
    // at once more (CARD STATUS) for its reason and hint.
    template <class Body> void Command(Body&& body, Card card = Card::None) {
        Run([&] {
            // Tested under lock_, so a close() on another thread cannot slip in between the test
            // and the command.
            if (!open_) {
                throw DeviceFailure{{FailureKind::Port, port_ + ": the port is closed"}, "open"};
            }
            try {
                body();
            } catch (DeviceFailure& f) {
                // Asked first, since a vanished device makes the command's own message misleading,
                // and the card status request further down would have no one to answer it.
                if (SerialLineDead()) {
                    throw DeviceFailure{{FailureKind::Port, WentAwayLine(port_)}, "line"};
                }
                // The kind is read only after this call, as the classification may change it, and
                // only a refusal by the device leads to the extra question about the card.
                f.failure = ClassifiedByAnswer(std::move(f.failure));
                if (f.failure.kind == FailureKind::Device && card != Card::None) {
                    f.failure = ExplainCardRefusal(std::move(f.failure), card == Card::Writing);
                }
                // f is a reference to the exception in flight, so this passes on the changed
                // failure with its step; Run then picks it up.
                throw;
            }
        });
    }

    static TransferOptions Options(bool verify, unsigned retries) {
        TransferOptions options;
        options.verify = verify;
        options.retries = retries;
        return options;
    }

    std::uint64_t Upload(const CardPath& path, const std::string& local, const DateTimeStamp& stamp,
                         bool verify, unsigned retries, py::object progress) {
        TransferReport report;
        Transfer(Card::Writing, progress, [&](const TransferProgress& tell, const StopCheck& stop) {
            // Handed over as a function, so the file is opened when PutFile calls it and not
            // before the port has been checked.
            const OpenLocalInput open = [&](LocalInput& input) { return input.open(local); };
            return PutFile(path, open, stamp, Options(verify, retries), tell, stop, report);
        });
        return report.bytes;
    }

    CardPath EntryOf(const std::string& text, const char* step) {
        CardPath path;
        Check(EntryPath(text, path), step);
        return path;
    }

    // A transfer with a Python progress callback, told with the lock held
    // again; an exception the callback raises stops the transfer at its next
    // step and is raised once the card file is closed.
    void Transfer(Card card, py::object progress,
                  const std::function<Failure(const TransferProgress&, const StopCheck&)>& body) {
        // Set when the callback raises. It silences further progress calls, makes stop answer
        // nonzero and decides which error is raised at the end.
        std::optional<py::error_already_set> raised;
        TransferProgress tell;
        if (!progress.is_none()) {
            tell = [&](TransferStep step, std::uint64_t done, std::uint64_t total) {
                // Python hears of finished blocks only, and of nothing more once its callback has
                // raised.
                if (step != TransferStep::Block || raised) {
                    return;
                }
                // The transfer runs with the interpreter's lock let go, so it is taken back just
                // for the callback. The exception is caught inside this scope and does not travel
                // through the transfer code, which still has the card file to close.
                py::gil_scoped_acquire held;
                try {
                    progress(done, total);
                } catch (py::error_already_set& e) {
                    raised = std::move(e);
                }
            };
        }
        // SIGINT serves as the nonzero answer that stops the transfer; no signal is sent.
        const StopCheck stop = [&] { return raised ? SIGINT : 0; };
        std::optional<DeviceFailure> failed;
        try {
            Command([&] { Check(body(tell, stop)); }, card);
        } catch (py::error_already_set&) {
            // When the callback raised, the error caught here is only the transfer's report of
            // being stopped and gives way to the callback's own. Any other error passes on
            // unchanged.
            if (!raised) {
                throw;
            }
        }
        // Also reached when the callback raised on the last block and the transfer still finished,
        // so its exception is not lost.
        if (raised) {
            PyErr_Clear();
            throw std::move(*raised);
        }
    }

    // The serial state of this one device. SerialSessionScope makes it current for the calling
    // thread, so device functions are to be called only inside such a scope, with lock_ held.
    SerialSession session_;
    std::mutex lock_;
    std::string port_;
    unsigned baud_ = 0;
    std::string trace_;
    // True from a successful Connect until just before Disconnect.
    bool open_ = false;
};

} // namespace

PYBIND11_MODULE(_tolvane, m) {
    m.doc() = "The Tolvane device through the console's own device layer.";
    m.attr("__version__") = TOLVANE_VERSION;
    // Covers failures thrown outside Run, such as those of argument checks. An exception of
    // another type is not caught here and leaves the lambda, and pybind11 offers it to its next
    // translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const DeviceFailure& f) {
            SetError(f);
        }
    });
    // To be called by the package at import, with a dictionary keyed by the names KindName
    // returns. Until then failures appear as RuntimeError, with the same step, hint and reason.
    m.def("_set_error_classes", [](py::dict classes) { ErrorClasses() = std::move(classes); });

    py::class_<Entry>(m, "Entry")
        .def_readonly("name", &Entry::name)
        .def_readonly("kind", &Entry::kind)
        .def_readonly("size", &Entry::size)
        .def_readonly("date", &Entry::date)
        .def_readonly("time", &Entry::time)
        .def_readonly("attributes", &Entry::attributes)
        .def_property_readonly("is_dir", [](const Entry& e) { return e.kind == "dir"; })
        .def("__repr__", [](const Entry& e) {
            // The name goes through Python's own repr so that quotes and backslashes in it are
            // escaped; the kind is one of a fixed set of words and needs no escaping.
            return "Entry(name=" + py::repr(py::str(e.name)).cast<std::string>() + ", kind='" +
                   e.kind + "', size=" + std::to_string(e.size) + ")";
        });

    py::class_<CardStatus>(m, "CardStatus")
        .def_readonly("inserted", &CardStatus::inserted)
        .def_readonly("write_protected", &CardStatus::writeProtected)
        .def_readonly("mounted", &CardStatus::mounted)
        .def("__repr__", [](const CardStatus& s) {
            return std::string("CardStatus(inserted=") + (s.inserted ? "True" : "False") +
                   ", write_protected=" + (s.writeProtected ? "True" : "False") +
                   ", mounted=" + (s.mounted ? "True" : "False") + ")";
        });

    py::class_<Device>(m, "Device")
        .def(py::init<std::optional<std::string>, py::object, std::optional<std::string>>(),
             py::arg("port") = py::none(), py::arg("baud") = "auto", py::arg("trace") = py::none())
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Device& d, py::args) {
                 // The constructor opens the port, so __enter__ only returns the object, and a
                 // with statement on a closed Device does not open it again.
                 d.close();
                 // False lets an exception from the with block carry on to the caller.
                 return false;
             })
        .def("open", &Device::open)
        .def("close", &Device::close)
        .def_property_readonly("is_open", &Device::isOpen)
        .def_property_readonly("port", &Device::port)
        .def_property_readonly("baud", &Device::baudRate)
        .def_property_readonly("trace", &Device::tracePath)
        .def("ping", &Device::ping)
        .def("firmware", &Device::firmware)
        .def("mount", &Device::mount)
        .def("unmount", &Device::unmount)
        .def("status", &Device::status)
        .def("ls", &Device::ls)
        .def("cd", &Device::cd, py::arg("path"))
        .def("mkdir", &Device::mkdir, py::arg("path"))
        .def("rm", &Device::rm, py::arg("path"))
        .def("mv", &Device::mv, py::arg("path"), py::arg("new_name"))
        .def("put", &Device::put, py::arg("local"), py::arg("remote") = py::none(), py::kw_only(),
             py::arg("verify") = false, py::arg("retries") = 0, py::arg("progress") = py::none())
        .def("get", &Device::get, py::arg("remote"), py::arg("local") = py::none(), py::kw_only(),
             py::arg("verify") = false, py::arg("retries") = 0, py::arg("progress") = py::none())
        .def("read", &Device::read, py::arg("remote"), py::kw_only(), py::arg("verify") = false,
             py::arg("retries") = 0, py::arg("progress") = py::none())
        .def("write", &Device::write, py::arg("remote"), py::arg("data"), py::kw_only(),
             py::arg("verify") = false, py::arg("retries") = 0, py::arg("progress") = py::none())
        .def(
            "display",
            [](Device& d, const std::string& action, py::args texts) {
                // Converts all the positional texts at once, so one that is not a string fails
                // before anything is sent to the display.
                d.display(action, texts.cast<std::vector<std::string>>());
            },
            py::arg("action"))
        .def("io", &Device::io, py::arg("action"), py::arg("value") = py::none())
        .def("idle", &Device::idle, py::arg("seconds"));
}
