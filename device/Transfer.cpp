#include "Transfer.h"

#include "Arguments.h"
#include "Constants.h"
#include "Listing.h"
#include "Serial.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

void Tell(const TransferProgress& progress, TransferStep step, std::uint64_t done,
          std::uint64_t total) {
    if (progress) {
        progress(step, done, total);
    }
}

// The chunks of `input` to the card file open on `handle`, each after a
// purge, until the input ends, a chunk is refused, the input cannot be read
// or `stop` asks to stop. `sent` counts the bytes the device took. With
// `sayHeld`, every failure says what the card file holds once it is closed,
// as it will be.
Failure SendChunks(std::uint8_t handle, std::string_view name, LocalInput& input,
                   const TransferProgress& progress, const StopCheck& stop, std::uint64_t& sent,
                   bool sayHeld = true) {
    std::array<std::uint8_t, BlockSize> chunk{};
    for (;;) {
        if (const int signal = StopRequested(stop); signal != 0) {
            return StoppedBy(signal, "after " + std::to_string(sent) + " of " +
                                         std::to_string(input.size()) + " bytes" +
                                         (sayHeld ? "; " + std::string(name) +
                                                        " is closed and holds the bytes sent so far"
                                                  : std::string()));
        }
        const long got = input.read(chunk);
        if (got < 0) {
            return {FailureKind::LocalFile,
                    "cannot read " + input.name() + ": " + ErrnoText(errno)};
        }
        if (got == 0) {
            return {};
        }
        const auto size = static_cast<std::uint16_t>(got);
        SerialPurgeInput();
        if (CmdWriteFile(handle, std::span(chunk).first(size), size, 1) == 0) {
            Failure failure = CommandFailed("WRITE at byte " + std::to_string(sent));
            // A refusal is whole; a lost or garbled reply may belong to a
            // block the device wrote all the same.
            if (sayHeld) {
                failure.add(std::string(name) + " is closed and holds the first " +
                            std::to_string(sent) +
                            (LastAnswerWhole() ? " bytes"
                                               : " or " + std::to_string(sent + size) + " bytes"));
            }
            Tell(progress, TransferStep::Refused, sent + size, input.size());
            return failure;
        }
        sent += size;
        Tell(progress, TransferStep::Block, sent, input.size());
    }
}

// An entry that names a file or directory: not a long name's part, the
// label, or a free or deleted slot.
bool IsNamedEntry(const DirEntry& entry) {
    return entry.attributes != AttrLongName && (entry.attributes & AttrVolumeLabel) == 0 &&
           entry.name[0] != EntryFree && entry.name[0] != EntryDeleted;
}

std::string Count(std::uint64_t n) {
    return std::to_string(n);
}

// The retries a transfer may spend, and the lines that say each one.
class Retrier {
  public:
    Retrier(const TransferOptions& options, TransferReport& report)
        : options_(options), report_(report) {}
    // True when `failure` (on the device's side) may be tried again from
    // byte `from`: the retry is noted and told.
    bool again(const Failure& failure, std::uint64_t from) {
        if (!OnTheDevicesSide(failure) || report_.retries.size() >= options_.retries) {
            return false;
        }
        const std::string line = "retry " + Count(report_.retries.size() + 1) + " of " +
                                 Count(options_.retries) + ": " + failure.message +
                                 "; again from byte " + Count(from);
        report_.retries.push_back(line);
        if (options_.onRetry) {
            options_.onRetry(line);
        }
        return true;
    }
    // The failure that ends the transfer, with the retries spent on it.
    Failure last(Failure failure) const {
        if (const std::size_t spent = report_.retries.size(); spent > 0) {
            failure.add("after " + Count(spent) + (spent == 1 ? " retry" : " retries"));
        }
        return failure;
    }

  private:
    const TransferOptions& options_;
    TransferReport& report_;
};

// Takes a judged block of the card file at byte `at`.
using BlockSink = std::function<Failure(std::uint64_t at, std::span<const std::uint8_t> data)>;

using Block = std::array<std::uint8_t, BlockSize + ReplySize>;

// One READ of `want` bytes (1 to 512) at byte `at` of a card file of `size`
// listed bytes: exactly those bytes and a good reply, nothing more waiting.
Failure ReadBlock(std::uint64_t at, std::uint16_t want, std::uint64_t size, Block& block) {
    const std::uint16_t received = CmdReadFile(TransferHandle, block, want, 1);
    const bool whole = LastAnswerWhole();
    const std::uint32_t more = SerialPending();
    const auto failed = [&](const std::string& why) {
        return Failure(FailureKind::Device,
                       "READ at byte " + Count(at) + ": " + CommandError + why);
    };
    if (!whole || received < ReplySize) {
        return failed(" (" + Count(received) + " bytes came, not the block and a whole reply)");
    }
    if (received != want + ReplySize || more != 0) {
        return failed(" (" + Count(received + more) + " bytes came, not the " + Count(want) +
                      " that remain of the " + Count(size) + " listed and the reply)");
    }
    if (!ReplyIsGood(std::span<const std::uint8_t>(block).subspan(want).first<ReplySize>())) {
        return failed(""); // refused
    }
    return {};
}

// Reads the open card file from byte `from` (the device's position there)
// to `size`. A block goes to `sink` only once the line after it has proved
// quiet: at the next READ, and after the last one for TrailingQuietMs. With
// `verify` every block is read a second time (SEEK back) and compared. A
// failure on the device's side goes again from the failed block (SEEK) while
// `retrier` allows; `stoppedAt` says where a stop leaves things.
Failure ReadBlocks(std::uint64_t from, std::uint64_t size, const BlockSink& sink, Retrier& retrier,
                   bool verify, const TransferProgress& progress, const StopCheck& stop,
                   const std::function<std::string(std::uint64_t)>& stoppedAt) {
    Block block{};
    Block again{};
    std::uint64_t at = from;
    std::uint64_t heldAt = 0;
    std::uint16_t held = 0; // bytes of `block` waiting for the line to prove quiet
    bool reposition = false;
    for (;;) {
        Failure failure;
        std::uint64_t failedAt = at;
        if (held != 0) {
            if (SerialPending() != 0) {
                // The answer ran on after its reply: what seemed its end was not.
                failure = {FailureKind::Device,
                           "READ at byte " + Count(heldAt) + ": " + CommandError +
                               " (more bytes came after the block and its reply)"};
                failedAt = at = heldAt;
            } else if (Failure taken = sink(heldAt, std::span(block).first(held))) {
                return taken;
            } else {
                Tell(progress, TransferStep::Block, heldAt + held, size);
            }
            held = 0;
        }
        if (!failure && at >= size) {
            return {};
        }
        if (!failure) {
            if (const int signal = StopRequested(stop); signal != 0) {
                return StoppedBy(signal, stoppedAt(at));
            }
            const auto want =
                static_cast<std::uint16_t>(std::min<std::uint64_t>(BlockSize, size - at));
            if (reposition) {
                SerialPurgeInput();
                if (CmdSeek(TransferHandle, static_cast<std::int32_t>(at), SeekFromStart) == 0) {
                    failure = CommandFailed("SEEK to byte " + Count(at));
                }
            }
            if (!failure) {
                failure = ReadBlock(at, want, size, block);
            }
            if (!failure && verify) {
                SerialPurgeInput();
                if (CmdSeek(TransferHandle, static_cast<std::int32_t>(at), SeekFromStart) == 0) {
                    failure = CommandFailed("SEEK back to byte " + Count(at));
                } else if (!(failure = ReadBlock(at, want, size, again))) {
                    const auto first =
                        std::mismatch(block.begin(), block.begin() + want, again.begin());
                    if (first.first != block.begin() + want) {
                        failure = {FailureKind::Device,
                                   "READ at byte " + Count(at) +
                                       ": the second read differs at byte " +
                                       Count(at + static_cast<std::uint64_t>(first.first -
                                                                             block.begin()))};
                    }
                }
            }
            if (!failure) {
                reposition = false;
                heldAt = at;
                held = want;
                at += want;
                if (at == size) {
                    // Nothing follows the last block to show that its answer
                    // ended there: the line is watched a while.
                    SerialWaitPending(1, std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(TrailingQuietMs));
                }
                continue;
            }
        }
        if (!retrier.again(failure, failedAt)) {
            return retrier.last(std::move(failure));
        }
        reposition = true;
    }
}

// CLOSE of the card file on TransferHandle after `result`; the first failure counts.
Failure CloseCardFile(const std::string& name, const DateTimeStamp& stamp, Failure result) {
    SerialPurgeInput();
    if (CmdCloseFile(TransferHandle, stamp) == 0) {
        const std::string handle = std::to_string(TransferHandle);
        result = FirstOf(std::move(result),
                         {FailureKind::Device, "CLOSE " + name + ": " + CommandError + "; handle " +
                                                   handle + " may still be open (tolvane close " +
                                                   handle + ")"});
    }
    return result;
}

// OPEN of `name` for reading, `body`, and CLOSE whatever became of it.
// After a body that succeeded (`done` bytes read), a CLOSE that fails on the
// device's side is sent again while `retrier` allows: the bytes are whole,
// only the handle is in doubt. A refusal after an answer that was lost or
// garbled means that the earlier CLOSE was carried out.
Failure WithReadHandle(const std::string& name, const std::function<Failure()>& body,
                       Retrier& retrier, std::uint64_t done, const StopCheck& stop) {
    if (const int signal = StopRequested(stop); signal != 0) {
        return StoppedBy(signal, "before the card file was opened");
    }
    const DateTimeStamp stamp = StampNow();
    if (Failure failure = OpenCardFile(name, OpenForReading, stamp, "", stop)) {
        return failure;
    }
    Failure result = body();
    for (bool maybeClosed = false; !result;) {
        Failure closed = CloseCardFile(name, stamp, {});
        if (!closed || (maybeClosed && LastAnswerWhole())) {
            return {};
        }
        maybeClosed = maybeClosed || !LastAnswerWhole();
        if (StopRequested(stop) != 0 || !retrier.again(closed, done)) {
            return retrier.last(std::move(closed));
        }
    }
    return CloseCardFile(name, stamp, std::move(result));
}

// In the directory of `path`: the listed size, then `body(size)` with the
// file open for reading. A listing or OPEN that fails on the device's side
// is tried again while `retrier` allows.
Failure WithListedFile(const CardPath& path, Retrier& retrier,
                       const std::function<Failure(std::uint64_t)>& body, const StopCheck& stop) {
    return InCardDir(
        path,
        [&]() -> Failure {
            for (;;) {
                std::uint64_t size = 0;
                bool opened = false;
                Failure failure = ListedFileSize(path.name, size);
                if (!failure) {
                    failure = WithReadHandle(
                        path.name,
                        [&] {
                            opened = true;
                            return body(size);
                        },
                        retrier, size, stop);
                }
                if (!failure || opened || StopRequested(stop) != 0 || !retrier.again(failure, 0)) {
                    return opened ? failure : retrier.last(std::move(failure));
                }
            }
        },
        stop);
}

std::string CardText(const CardPath& path) {
    return path.dirs.empty() ? path.name
                             : JoinedNames(path.dirs, path.dirs.size()) + "/" + path.name;
}

// A local file continued in place by get --resume.
class PartialFile {
  public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    Failure open(const std::string& path) {
        shown_ = path;
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
            return {FailureKind::LocalFile, "cannot write " + path + ": not a regular file"};
        }
        file_ = std::fopen(path.c_str(), "r+b");
        if (file_ == nullptr && errno == ENOENT) {
            file_ = std::fopen(path.c_str(), "w+b");
        }
        if (file_ == nullptr || !seek(0, SEEK_END)) {
            return cannot("write");
        }
        length_ = std::filesystem::file_size(path, error);
        if (error) {
            return {FailureKind::LocalFile, "cannot read " + path + ": " + error.message()};
        }
        return {};
    }
    std::uint64_t length() const { return length_; }
    const std::string& name() const { return shown_; }
    Failure readAt(std::uint64_t at, std::span<std::uint8_t> data) {
        if (!seek(at, SEEK_SET) || std::fread(data.data(), 1, data.size(), file_) != data.size()) {
            return cannot("read");
        }
        return {};
    }
    Failure append(std::span<const std::uint8_t> data) {
        if (!seek(0, SEEK_END) || std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
            return cannot("write");
        }
        length_ += data.size();
        return {};
    }
    Failure close() {
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed ? Failure{} : cannot("write");
    }

  private:
    bool seek(std::uint64_t at, int whence) {
#ifdef _WIN32
        return _fseeki64(file_, static_cast<__int64>(at), whence) == 0;
#else
        return fseeko(file_, static_cast<off_t>(at), whence) == 0;
#endif
    }
    Failure cannot(const char* what) const {
        return {FailureKind::LocalFile,
                std::string("cannot ") + what + " " + shown_ + ": " + ErrnoText(errno)};
    }
    std::FILE* file_ = nullptr;
    std::string shown_;
    std::uint64_t length_ = 0;
};

// What the listing of the current directory says of a put's two names.
struct PutNames {
    bool target = false;
    bool targetIsDirectory = false;
    bool temporary = false;
    bool ready = false;
};

Failure LookForPutNames(const std::string& name, const std::string& temporary, PutNames& found) {
    found = {};
    std::vector<std::uint8_t> data;
    if (Failure failure = ReadListing(data)) {
        return failure;
    }
    const PackedName wanted = PackName(name);
    const PackedName left = PackName(temporary);
    const PackedName whole = PackName(ReadyName(name));
    for (const DirEntry& entry : DecodeEntries(data)) {
        if (!IsNamedEntry(entry)) {
            continue;
        }
        const PackedName packed = PackName(
            std::string_view(reinterpret_cast<const char*>(entry.name.data()), entry.name.size()));
        if (packed == wanted) {
            found.target = true;
            found.targetIsDirectory = (entry.attributes & AttrDirectory) != 0;
        } else if (packed == left) {
            found.temporary = true;
        } else if (packed == whole) {
            found.ready = true;
        }
    }
    return {};
}

// What became of put's temporary or ready file once a failed put removed it.
struct Leftover {
    bool left = false;    // still listed, or not known to be gone
    bool listed = true;   // the listing was had (or the REMOVE was accepted)
    bool removed = false; // the REMOVE was accepted
    Failure failure;      // the step that failed: the REMOVE, or the listing after it
    std::string said;     // what the failure message says of it
};

// After a REMOVE of `file` that failed (`removeFailed`), the listing tells
// whether the file is there: an OPEN refused may never have made it, an
// unanswered REMOVE may have been carried out.
Leftover LeftoverInListing(const std::string& file, const std::string& name, Failure removeFailed) {
    PutNames now;
    Failure listing = LookForPutNames(name, TemporaryName(name), now);
    if (!listing && !(file == ReadyName(name) ? now.ready : now.temporary)) {
        return {
            false, true, false, {}, file + " is not on the card, " + name + " is left as it was"};
    }
    const bool known = !listing;
    return {true, known, false, known ? std::move(removeFailed) : std::move(listing),
            "REMOVE " + file + ": " + CommandError + "; " + file +
                (known ? " is left" : " may be left") + " on the card (the next put to " + name +
                " removes it)"};
}

// REMOVE of put's temporary or ready file `file` after a failure, and when
// that fails, the listing.
Leftover RemoveLeftover(const std::string& file, const std::string& name) {
    SerialPurgeInput();
    if (CmdRemove(file) != 0) {
        return {false, true, true, {}, file + " is removed, " + name + " is left as it was"};
    }
    return LeftoverInListing(file, name, CommandFailed("REMOVE " + file));
}

// One upload of `input` into the temporary file: OPEN for writing, the
// chunks, CLOSE, then its size in the listing.
Failure UploadTemporary(const std::string& temporary, LocalInput& input, const DateTimeStamp& stamp,
                        const TransferProgress& progress, const StopCheck& stop,
                        std::uint64_t& sent) {
    sent = 0;
    if (Failure failure = OpenCardFile(temporary, OpenForWriting, stamp, " for writing", stop)) {
        return failure;
    }
    Failure result = SendChunks(TransferHandle, temporary, input, progress, stop, sent, false);
    input.close();
    if (Failure closed = CloseCardFile(temporary, stamp, std::move(result))) {
        return closed;
    }
    std::uint64_t listed = 0;
    if (Failure failure = ListedFileSize(temporary, listed)) {
        return failure;
    }
    if (listed != sent) {
        return {FailureKind::Device, "DIR: " + temporary + " is listed with " + Count(listed) +
                                         " bytes, not the " + Count(sent) + " sent"};
    }
    return {};
}

// The temporary file read back from the card and compared with the local file.
Failure ReadBack(const std::string& temporary, std::uint64_t size, const OpenLocalInput& open,
                 Retrier& retrier, const StopCheck& stop) {
    LocalInput local;
    if (Failure failure = open(local)) {
        return failure;
    }
    std::array<std::uint8_t, BlockSize> mine{};
    const BlockSink compare = [&](std::uint64_t at, std::span<const std::uint8_t> data) -> Failure {
        const auto part = std::span(mine).first(data.size());
        if (local.read(part) != static_cast<long>(data.size())) {
            return {FailureKind::LocalFile, local.name() + " changed while it was sent"};
        }
        const auto first = std::mismatch(data.begin(), data.end(), part.begin());
        if (first.first != data.end()) {
            return {FailureKind::Device,
                    "verify: " + temporary + " read back differs from " + local.name() +
                        " at byte " +
                        Count(at + static_cast<std::uint64_t>(first.first - data.begin()))};
        }
        return {};
    };
    return WithReadHandle(
        temporary,
        [&] {
            return ReadBlocks(0, size, compare, retrier, false, {}, stop, [&](std::uint64_t at) {
                return "while " + temporary + " was read back at byte " + Count(at);
            });
        },
        retrier, size, stop);
}

// What an earlier put left in the listing `found`, dealt with (see PutHere);
// `finishing` says that the RENAME of its ready file went unanswered.
Failure ClearLeftovers(const std::string& name, const std::string& temporary,
                       const DateTimeStamp& stamp, PutNames& found, bool& finishing,
                       TransferReport& report) {
    const std::string ready = ReadyName(name);
    if (found.temporary) {
        SerialPurgeInput();
        if (CmdRemove(temporary) == 0) {
            return CommandFailed("REMOVE " + temporary + " (left by an earlier put)");
        }
    }
    if (found.ready) {
        SerialPurgeInput();
        if (!found.target) {
            if (CmdRename(ready, name, stamp) == 0) {
                finishing = !LastAnswerWhole();
                return CommandFailed("RENAME " + ready + " to " + name +
                                     " (finishing an earlier put)");
            }
            found.target = true;
            report.finished = ready;
        } else if (CmdRemove(ready) == 0) {
            return CommandFailed("REMOVE " + ready + " (left by an earlier put)");
        }
    }
    return {};
}

// put in the target's directory (see PutFile).
Failure PutHere(const std::string& name, const OpenLocalInput& open, const DateTimeStamp& stamp,
                const TransferOptions& options, const TransferProgress& progress,
                const StopCheck& stop, TransferReport& report) {
    const std::string temporary = TemporaryName(name);
    const std::string ready = ReadyName(name);
    Retrier retrier(options, report);
    PutNames found;
    // What an earlier put to the name left: its temporary file, whole or
    // not, is removed; its checked file under the ready name is renamed
    // into place when the name is missing (it was cut between its REMOVE and
    // its RENAME), and removed when the old file still stands (it was cut
    // before its REMOVE, and said that the old file was left as it was). A
    // step that fails on the device's side is tried again from the listing.
    bool finishing = false; // a RENAME of the ready file whose answer was lost
    for (;;) {
        Failure failure = LookForPutNames(name, temporary, found);
        if (!failure) {
            if (finishing && found.target && !found.ready) {
                report.finished = ready; // that RENAME was carried out
            }
            finishing = false;
            if (found.targetIsDirectory) {
                return {FailureKind::Device, name + " is a directory, not a file"};
            }
            failure = ClearLeftovers(name, temporary, stamp, found, finishing, report);
        }
        if (!failure) {
            break;
        }
        if (StopRequested(stop) != 0 || !retrier.again(failure, 0)) {
            return retrier.last(std::move(failure));
        }
    }
    std::uint64_t size = 0;
    std::uint64_t uploaded = 0;
    for (bool first = true;; first = false) {
        if (const int signal = StopRequested(stop); signal != 0) {
            return StoppedBy(signal, "before " + temporary + " was written; " + name +
                                         " is left as it was");
        }
        LocalInput input;
        if (Failure failure = open(input)) {
            return failure;
        }
        if (first) {
            size = input.size();
            Tell(progress, TransferStep::Opened, 0, size);
        } else if (input.size() != size) {
            return {FailureKind::LocalFile, input.name() + " changed while it was sent"};
        }
        std::uint64_t sent = 0;
        Failure failure = UploadTemporary(temporary, input, stamp, progress, stop, sent);
        if (!failure && options.verify) {
            failure = ReadBack(temporary, size, open, retrier, stop);
        }
        if (!failure) {
            Tell(progress, TransferStep::Ended, sent, size);
            uploaded = sent;
            break;
        }
        Leftover leftover = RemoveLeftover(temporary, name);
        if (StopRequested(stop) == 0 && retrier.again(failure, 0)) {
            // A retry begins only once the temporary file is gone: while the
            // listing cannot be had it is asked for again, and while it shows
            // the file the REMOVE is sent again; each of these steps that
            // fails on the device's side spends a retry.
            while (leftover.left && StopRequested(stop) == 0 &&
                   retrier.again(leftover.failure, 0)) {
                leftover = leftover.listed
                               ? RemoveLeftover(temporary, name)
                               : LeftoverInListing(temporary, name,
                                                   {FailureKind::Device,
                                                    "REMOVE " + temporary + ": " + CommandError});
            }
            if (!leftover.left) {
                continue;
            }
        }
        Tell(progress, TransferStep::Ended, sent, size);
        failure = retrier.last(std::move(failure));
        failure.add(leftover.said);
        return failure;
    }
    // The checked file takes the ready name: only a file under that name is
    // one a later put may finish.
    for (;;) {
        SerialPurgeInput();
        if (CmdRename(temporary, ready, stamp) != 0) {
            break;
        }
        Failure failure = CommandFailed("RENAME " + temporary + " to " + ready);
        const bool answerLost = !LastAnswerWhole();
        PutNames now;
        Failure listing = LookForPutNames(name, temporary, now);
        while (listing && StopRequested(stop) == 0 && retrier.again(listing, uploaded)) {
            listing = LookForPutNames(name, temporary, now);
        }
        const bool listed = !listing;
        // With its answer lost, the listing tells whether it was carried out
        // (an earlier put's ready file was dealt with above: this one is ours).
        if (answerLost && listed && now.ready && !now.temporary) {
            break;
        }
        // Not carried out: the RENAME again while the retries allow.
        const bool notCarriedOut = listed && now.temporary && !now.ready;
        if (!notCarriedOut || StopRequested(stop) != 0 || !retrier.again(failure, uploaded)) {
            Leftover leftover = RemoveLeftover(listed && now.ready ? ready : temporary, name);
            if (leftover.left && !listed && answerLost) {
                // Without a listing, the file may be under either name.
                Leftover other = RemoveLeftover(ready, name);
                leftover.said = other.removed ? other.said : leftover.said + "; " + other.said;
            }
            failure.add(leftover.said);
            return retrier.last(std::move(failure));
        }
    }
    // The one step where neither name holds the file: REMOVE, then RENAME at once.
    // A REMOVE refused in a whole answer is sent again while the retries
    // allow; one whose answer was lost is settled by the RENAME below.
    bool removedOld = false;
    while (found.target) {
        SerialPurgeInput();
        removedOld = CmdRemove(name) != 0;
        if (removedOld || !LastAnswerWhole()) {
            break;
        }
        Failure failure = CommandFailed("REMOVE " + name);
        if (StopRequested(stop) != 0 || !retrier.again(failure, uploaded)) {
            failure = retrier.last(std::move(failure));
            failure.add(RemoveLeftover(ready, name).said);
            return failure;
        }
    }
    // An answer to the REMOVE or the RENAME that was lost or garbled leaves
    // open what the device did: with retries left, the listing says, and
    // what is still to do is done again. Once one RENAME's answer was lost,
    // it may have been carried out whatever a later one says.
    bool renamedMaybe = false;
    for (;;) {
        SerialPurgeInput();
        if (CmdRename(ready, name, stamp) != 0) {
            break;
        }
        Failure failure = CommandFailed("RENAME " + ready + " to " + name);
        renamedMaybe = renamedMaybe || !LastAnswerWhole();
        failure.add(std::string(removedOld     ? name + " is removed; its"
                                : found.target ? name + " may be removed; its"
                                               : "its") +
                    " new content is whole under " + ready +
                    (!renamedMaybe
                         ? std::string()
                         : " or, if the RENAME was carried out all the same, under " + name) +
                    " on the card, and the next put to " + name + " finishes it");
        if (StopRequested(stop) != 0 || !retrier.again(failure, uploaded)) {
            return retrier.last(std::move(failure));
        }
        PutNames now;
        if (LookForPutNames(name, temporary, now)) {
            continue; // no listing: the RENAME again tells more
        }
        if (!now.ready) {
            if (now.target) {
                break; // the RENAME was carried out
            }
            return retrier.last(std::move(failure));
        }
        if (now.target) {
            // The old file is still there: its REMOVE was not carried out.
            SerialPurgeInput();
            removedOld = CmdRemove(name) != 0;
        }
    }
    report.bytes = uploaded;
    report.verified = options.verify;
    if (const int signal = StopRequested(stop); signal != 0) {
        return StoppedBy(signal, "after " + name + " was replaced: it holds the new content");
    }
    return {};
}
} // namespace

Failure UploadFile(std::uint8_t handle, std::string_view name, const DateTimeStamp& stamp,
                   LocalInput& input, const TransferProgress& progress, const StopCheck& stop) {
    SerialPurgeInput();
    if (CmdOpenFile(handle, name, OpenForWriting, stamp) == 0) {
        return CommandFailed("OPEN " + std::string(name) + " for writing");
    }
    Tell(progress, TransferStep::Opened, 0, input.size());
    std::uint64_t sent = 0;
    Failure result = SendChunks(handle, name, input, progress, stop, sent);
    Tell(progress, TransferStep::Ended, sent, input.size());
    input.close();
    SerialPurgeInput();
    if (CmdCloseFile(handle, stamp) == 0) {
        result = FirstOf(std::move(result), CommandFailed("CLOSE " + std::string(name)));
    }
    return result;
}

Failure OpenCardFile(const std::string& name, std::uint8_t mode, const DateTimeStamp& stamp,
                     std::string_view what, const StopCheck& stop) {
    SerialPurgeInput();
    if (CmdOpenFile(TransferHandle, name, mode, stamp) != 0) {
        return {};
    }
    const std::string step = "OPEN " + name + std::string(what);
    SerialPurgeInput();
    const bool closed = CmdCloseFile(TransferHandle, stamp) != 0;
    const std::string tried =
        std::string("; tried again after CLOSE of handle ") + std::to_string(TransferHandle) +
        (closed ? " (accepted: it had been left open)" : " (refused: it was not open)");
    if (const int signal = StopRequested(stop); signal != 0) {
        return StoppedBy(signal, "after " + step + " was refused" + tried);
    }
    SerialPurgeInput();
    if (CmdOpenFile(TransferHandle, name, mode, stamp) != 0) {
        return {};
    }
    const bool whole = LastAnswerWhole();
    if (!whole) {
        // The device may have opened it all the same: do not leave it held.
        SerialPurgeInput();
        CmdCloseFile(TransferHandle, stamp);
    }
    return {FailureKind::Device, step + ": " + CommandError + tried + ": " + CommandError +
                                     (whole ? "" : " (no whole reply; handle closed again)")};
}

std::string TemporaryName(std::string_view name) {
    // FNV-1a over the packed name: the same 8.3 name whatever its case or form.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : PackName(name)) {
        hash = (hash ^ byte) * 0x100000001b3ull;
    }
    static constexpr char Digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    std::string temporary = "~";
    for (int i = 0; i < 7; ++i) {
        temporary += Digits[(hash >> (5 * i)) & 31];
    }
    return temporary + ".$TV";
}

std::string ReadyName(std::string_view name) {
    std::string ready = TemporaryName(name);
    ready.back() = 'W';
    return ready;
}

Failure LocalFileStamp(const std::string& path, DateTimeStamp& stamp) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    if (error) {
        return {FailureKind::LocalFile, "cannot read " + path + ": " + error.message()};
    }
    const std::time_t when = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(written)));
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    stamp = {static_cast<std::uint8_t>(local.tm_sec),
             static_cast<std::uint8_t>(local.tm_hour),
             static_cast<std::uint8_t>(local.tm_min),
             static_cast<std::uint8_t>(local.tm_mday),
             static_cast<std::uint8_t>(local.tm_mon + 1),
             static_cast<std::uint16_t>(local.tm_year + 1900)};
    return {};
}

Failure DownloadFile(const CardPath& path, LocalOutput& output, const TransferOptions& options,
                     const TransferProgress& progress, const StopCheck& stop,
                     TransferReport& report) {
    report.bytes = 0;
    Retrier retrier(options, report);
    const BlockSink write = [&](std::uint64_t, std::span<const std::uint8_t> data) -> Failure {
        if (!output.write(data)) {
            return {FailureKind::LocalFile,
                    "cannot write " + output.name() + ": " + ErrnoText(errno)};
        }
        report.bytes += data.size();
        return {};
    };
    Failure failure = WithListedFile(
        path, retrier,
        [&](std::uint64_t size) {
            Tell(progress, TransferStep::Opened, 0, size);
            Failure result = ReadBlocks(
                0, size, write, retrier, options.verify, progress, stop, [&](std::uint64_t at) {
                    return "after " + Count(at) + " of " + Count(size) +
                           " bytes; the card file is closed" +
                           (output.toStdout() ? ", the bytes so far went to stdout"
                                              : ", " + output.name() + " is left as it was");
                });
            Tell(progress, TransferStep::Ended, report.bytes, size);
            if (OnTheDevicesSide(result) && output.toStdout() && report.bytes > 0) {
                result.add(Count(report.bytes) + " bytes went to stdout");
            }
            return result;
        },
        stop);
    if (failure) {
        output.discard();
        return failure;
    }
    if (const int signal = StopRequested(stop); signal != 0) {
        output.discard();
        return StoppedBy(signal, "after all " + Count(report.bytes) +
                                     " bytes had come; the card file is closed, " + output.name() +
                                     (output.toStdout() ? " has them" : " is left as it was"));
    }
    report.verified = options.verify;
    return output.commit();
}

Failure ResumeDownload(const CardPath& path, const std::string& local,
                       const TransferOptions& options, const TransferProgress& progress,
                       const StopCheck& stop, TransferReport& report) {
    report.bytes = 0;
    PartialFile file;
    if (Failure failure = file.open(local)) {
        return failure;
    }
    const std::uint64_t start = file.length();
    report.resumedAt = start;
    Retrier retrier(options, report);
    std::array<std::uint8_t, BlockSize> mine{};
    const BlockSink check = [&](std::uint64_t at, std::span<const std::uint8_t> data) -> Failure {
        const auto part = std::span(mine).first(data.size());
        if (Failure failure = file.readAt(at, part)) {
            return failure;
        }
        const auto first = std::mismatch(data.begin(), data.end(), part.begin());
        if (first.first != data.end()) {
            return {FailureKind::Device,
                    local + " differs from the card file at byte " +
                        Count(at + static_cast<std::uint64_t>(first.first - data.begin())) +
                        "; it is left as it was (get without --resume replaces it)"};
        }
        return {};
    };
    const BlockSink append = [&](std::uint64_t, std::span<const std::uint8_t> data) -> Failure {
        if (Failure failure = file.append(data)) {
            return failure;
        }
        report.bytes += data.size();
        return {};
    };
    Failure failure = WithListedFile(
        path, retrier,
        [&](std::uint64_t size) -> Failure {
            if (start > size) {
                return {FailureKind::Device, local + " holds " + Count(start) +
                                                 " bytes, more than the card file's " +
                                                 Count(size) + "; it is left as it was"};
            }
            const std::uint64_t lastBlock = start == 0 ? 0 : (start - 1) / BlockSize * BlockSize;
            if (start > 0) {
                SerialPurgeInput();
                if (CmdSeek(TransferHandle, static_cast<std::int32_t>(lastBlock), SeekFromStart) ==
                    0) {
                    return CommandFailed("SEEK to byte " + Count(lastBlock));
                }
            }
            const auto stoppedAt = [&](std::uint64_t at) {
                return "after " + Count(at) + " of " + Count(size) +
                       " bytes; the card file is closed, " + local + " holds the first " +
                       Count(file.length());
            };
            if (Failure checked = ReadBlocks(lastBlock, start, check, retrier, options.verify, {},
                                             stop, stoppedAt)) {
                return checked;
            }
            Tell(progress, TransferStep::Opened, start, size);
            Failure result =
                ReadBlocks(start, size, append, retrier, options.verify, progress, stop, stoppedAt);
            Tell(progress, TransferStep::Ended, file.length(), size);
            if (result && result.kind != FailureKind::Stopped) {
                result.add(local + " holds the first " + Count(file.length()) +
                           " bytes (get --resume continues it)");
            }
            return result;
        },
        stop);
    const Failure closed = file.close();
    if (failure) {
        return failure;
    }
    if (closed) {
        return closed;
    }
    report.verified = options.verify;
    if (const int signal = StopRequested(stop); signal != 0) {
        return StoppedBy(signal, "after all bytes had come; " + local + " is whole");
    }
    return {};
}

Failure CompareWithCard(const CardPath& path, LocalInput& input, const TransferOptions& options,
                        const StopCheck& stop, TransferReport& report) {
    std::vector<std::uint8_t> card;
    Retrier retrier(options, report);
    const BlockSink keep = [&](std::uint64_t, std::span<const std::uint8_t> data) -> Failure {
        card.insert(card.end(), data.begin(), data.end());
        return {};
    };
    if (Failure failure = WithListedFile(
            path, retrier,
            [&](std::uint64_t size) {
                card.reserve(static_cast<std::size_t>(size));
                return ReadBlocks(0, size, keep, retrier, options.verify, {}, stop,
                                  [&](std::uint64_t at) {
                                      return "after " + Count(at) + " of " + Count(size) +
                                             " bytes; nothing was compared";
                                  });
            },
            stop)) {
        return failure;
    }
    report.bytes = card.size();
    const std::string shown = CardText(path);
    std::array<std::uint8_t, 65536> chunk{};
    std::uint64_t at = 0;
    for (;;) {
        const long got = input.read(chunk);
        if (got < 0) {
            return {FailureKind::LocalFile,
                    "cannot read " + input.name() + ": " + ErrnoText(errno)};
        }
        const auto mine = std::span(chunk).first(static_cast<std::size_t>(got));
        const std::size_t common =
            std::min<std::size_t>(mine.size(), card.size() - static_cast<std::size_t>(at));
        const auto theirs = std::span(card).subspan(static_cast<std::size_t>(at), common);
        const auto first = std::mismatch(theirs.begin(), theirs.end(), mine.begin());
        if (first.first != theirs.end()) {
            return {FailureKind::Device,
                    input.name() + " and " + shown + " differ at byte " +
                        Count(at + static_cast<std::uint64_t>(first.first - theirs.begin()))};
        }
        at += common;
        if (got == 0 || common < mine.size()) {
            break;
        }
    }
    if (at != card.size() || input.size() != card.size()) {
        return {FailureKind::Device,
                input.name() + " and " + shown + " differ in size: " + Count(input.size()) +
                    " and " + Count(card.size()) + " bytes (the first " +
                    Count(std::min<std::uint64_t>(input.size(), card.size())) + " are equal)"};
    }
    return {};
}

Failure PutFile(const CardPath& path, const OpenLocalInput& open, const DateTimeStamp& stamp,
                const TransferOptions& options, const TransferProgress& progress,
                const StopCheck& stop, TransferReport& report) {
    report.bytes = 0;
    return InCardDir(
        path,
        [&] {
            Failure failure = PutHere(path.name, open, stamp, options, progress, stop, report);
            if (failure && !report.finished.empty()) {
                failure.add(report.finished + " was renamed to " + path.name +
                            " first, finishing an earlier put");
            }
            return failure;
        },
        stop);
}
