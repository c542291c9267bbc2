// The file commands: get and put (whole files between the card and this
// machine, as the window reaches a file: DIR, then OPEN) and close.
#include "CommandSupport.h"

#include "Arguments.h"
#include "Constants.h"
#include "LocalFile.h"
#include "Serial.h"
#include "TextPieces.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Opens the card file on the one handle. When the device refuses (or does
// not answer), the handle may still be held by a transfer that never closed
// it (a killed tolvane, a pulled cable): it is closed and the OPEN tried once
// more.
Failure OpenCardFile(const std::string& name, std::uint8_t mode, const DateTimeStamp& stamp,
                     std::string_view what) {
    SerialPurgeInput();
    if (CmdOpenFile(Handle, name, mode, stamp) != 0) {
        return {};
    }
    const std::string step = "OPEN " + name + std::string(what);
    SerialPurgeInput();
    const bool closed = CmdCloseFile(Handle, stamp) != 0;
    const std::string tried =
        std::string("; tried again after CLOSE of handle ") + std::to_string(Handle) +
        (closed ? " (accepted: it had been left open)" : " (refused: it was not open)");
    if (StopSignal != 0) {
        return Stopped("after " + step + " was refused" + tried);
    }
    SerialPurgeInput();
    if (CmdOpenFile(Handle, name, mode, stamp) != 0) {
        return {};
    }
    const bool whole = LastAnswerWhole();
    if (!whole) {
        // The device may have opened it all the same: do not leave it held.
        SerialPurgeInput();
        CmdCloseFile(Handle, stamp);
    }
    return DeviceError(step + ": " + CommandError + tried + ": " + CommandError +
                       (whole ? "" : " (no whole reply; handle closed again)"));
}

// In the directory of `path`: runs `before` (which may fail), opens the card
// file on the one handle, runs `body` and closes the file again whatever
// `body` made of it, with one stamp for both (as the window's upload passes
// its one FileStamp). The first failure counts.
template <typename Before, typename Body>
Failure WithCardFile(const CardPath& path, std::uint8_t mode, std::string_view what, Before before,
                     Body body) {
    return InCardDir(path, [&]() -> Failure {
        if (Failure failure = before()) {
            return failure;
        }
        if (StopSignal != 0) {
            return Stopped("before the card file was opened");
        }
        const DateTimeStamp stamp = StampNow();
        if (Failure failure = OpenCardFile(path.name, mode, stamp, what)) {
            return failure;
        }
        Failure result = body();
        SerialPurgeInput();
        if (CmdCloseFile(Handle, stamp) == 0) {
            const std::string message =
                "CLOSE " + path.name + ": " + CommandError + "; handle " + std::to_string(Handle) +
                " may still be open (tolvane close " + std::to_string(Handle) + ")";
            if (!result) {
                result = DeviceError(message);
            } else {
                result.add(message);
            }
        }
        return result;
    });
}

// ---------------------------------------------------------------------------
// Transfers: the progress bar and the local files

// "[#####.......]  12.3 of 100.0 KiB  10.8 KiB/s  0:08 left" on stderr,
// redrawn at most every 100 ms; without a total (0) bytes and rate only.
// Nothing when not enabled (stderr is no terminal).
class Progress {
  public:
    Progress(bool enabled, std::uint64_t total) : enabled_(enabled), total_(total) {}
    void update(std::uint64_t done, bool final = false) {
        const auto now = Clock::now();
        if (!enabled_ || (!final && now < next_)) {
            return;
        }
        next_ = now + std::chrono::milliseconds(100);
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char text[160];
        if (total_ == 0) {
            std::snprintf(text, sizeof text, "%.1f KiB  %.1f KiB/s",
                          static_cast<double>(done) / 1024, rate / 1024);
        } else {
            constexpr std::size_t Width = 24;
            std::string bar(Width, '.');
            std::fill_n(bar.begin(), Width * std::min(done, total_) / total_, '#');
            const auto left = rate > 0 && done < total_
                                  ? static_cast<long>(static_cast<double>(total_ - done) / rate)
                                  : 0L;
            std::snprintf(text, sizeof text, "[%s] %.1f of %.1f KiB  %.1f KiB/s  %ld:%02ld left",
                          bar.c_str(), static_cast<double>(done) / 1024,
                          static_cast<double>(total_) / 1024, rate / 1024, left / 60, left % 60);
        }
        std::fprintf(ErrFile, "\r%s%s\033[K%s", LinePrefix.c_str(), text, final ? "\n" : "");
        std::fflush(ErrFile);
    }

  private:
    bool enabled_;
    std::uint64_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_ = start_;
};

void TransferSummary(Context& ctx, std::string_view verb, const std::string& card,
                     std::uint64_t bytes, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    char text[160];
    std::snprintf(text, sizeof text, "%.*s %s: %llu bytes in %.2f s (%.0f B/s)",
                  static_cast<int>(verb.size()), verb.data(), card.c_str(),
                  static_cast<unsigned long long>(bytes), seconds, rate);
    ctx.out.line(text);
    ctx.out.json.beginObject()
        .key("file")
        .string(card)
        .key("bytes")
        .number(static_cast<std::int64_t>(bytes))
        .key("seconds")
        .number(seconds)
        .endObject();
}

// The size of the file `name` as the listing of the device's current
// directory gives it (the window's way to a file: DIR, then OPEN). The
// listing must come whole: entries, reply and nothing more.
Failure ListedFileSize(const std::string& name, std::uint64_t& size) {
    std::vector<std::uint8_t> answer(MaxDirAnswer);
    const std::uint16_t received = CmdReadDir(answer);
    const bool whole = LastAnswerWhole();
    SerialPurgeInput();
    const std::span<const std::uint8_t> got(answer.data(), received);
    if (!whole || received < ReplySize || (received - ReplySize) % DirEntrySize != 0 ||
        !ReplyIsGood(got.last<ReplySize>())) {
        return DeviceError(std::string("DIR: ") + CommandError + " (" + std::to_string(received) +
                           " bytes, not whole entries and a good reply)");
    }
    const PackedName wanted = PackName(name);
    for (std::size_t at = 0; at + DirEntrySize <= received - ReplySize; at += DirEntrySize) {
        const std::uint8_t* entry = answer.data() + at;
        const std::uint8_t attributes = entry[11];
        if (attributes == 0x0F || (attributes & 0x08) != 0 || entry[0] == 0x00 ||
            entry[0] == 0xE5 ||
            PackName(std::string_view(reinterpret_cast<const char*>(entry), 11)) != wanted) {
            continue; // a long name's part, the label, a free or deleted entry, another name
        }
        if ((attributes & 0x10) != 0) {
            return DeviceError(name + " is a directory, not a file");
        }
        size = std::uint64_t{entry[28]} | (std::uint64_t{entry[29]} << 8) |
               (std::uint64_t{entry[30]} << 16) | (std::uint64_t{entry[31]} << 24);
        return {};
    }
    return DeviceError("DIR: no file " + name + " in the device's listing");
}

// Reads the open card file of `size` bytes into `output`: blocks of 512,
// each answer exactly the bytes that remain (at most 512) and a good reply,
// with nothing after it, until a block shorter than 512 (one of none when
// the size is a multiple of 512) has ended the file. So a short, late,
// garbled or overlong answer fails the transfer, and it never goes past the
// size the listing gave (a FAT file's size is below 4 GiB).
Failure ReadCardFile(std::uint64_t size, LocalOutput& output, std::uint64_t& total,
                     Progress& progress) {
    std::array<std::uint8_t, BlockSize + ReplySize> block{};
    const auto stoppedAt = [&] {
        return Stopped("after " + std::to_string(total) + " of " + std::to_string(size) +
                       " bytes; the card file is closed" +
                       (output.toStdout() ? ", the bytes so far went to stdout"
                                          : ", " + output.name() + " is left as it was"));
    };
    const auto failedAt = [&](std::uint64_t at, const std::string& why) {
        std::string message = "READ at byte " + std::to_string(at) + ": " + CommandError + why;
        if (output.toStdout() && total > 0) {
            message += "; " + std::to_string(total) + " bytes went to stdout";
        }
        return DeviceError(message);
    };
    for (;;) {
        if (StopSignal != 0) {
            return stoppedAt();
        }
        if (total > 0 && SerialPending() != 0) {
            // The last block's answer ran on after its reply: what seemed its
            // end was not, and its bytes are not to be trusted.
            return failedAt(total - BlockSize, " (more bytes came after the block and its reply)");
        }
        const auto expected =
            static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size - total));
        const std::uint16_t received = CmdReadFile(Handle, block, BlockSize, 1);
        const bool whole = LastAnswerWhole();
        const std::uint32_t more = SerialPending();
        const std::span<const std::uint8_t> got(block.data(), received);
        if (!whole || received < ReplySize) {
            return failedAt(total, " (" + std::to_string(received) +
                                       " bytes came, not the block and a whole reply)");
        }
        if (received != expected + ReplySize || more != 0) {
            return failedAt(total, " (" + std::to_string(received + more) +
                                       " bytes came, not the " + std::to_string(expected) +
                                       " that remain of the " + std::to_string(size) +
                                       " listed and the reply)");
        }
        if (!ReplyIsGood(got.last<ReplySize>())) {
            return failedAt(total, ""); // refused
        }
        if (!output.write(got.first(expected))) {
            return LocalFileError("cannot write " + output.name() + ": " + ErrnoText(errno));
        }
        total += expected;
        progress.update(total);
        if (expected < BlockSize) {
            return {};
        }
    }
}

// The card name an upload takes: CARDNAME, else the local name's last part.
std::string UploadName(const Invocation& inv) {
    if (inv.args.size() > 1) {
        return inv.args[1];
    }
    const std::string& local = inv.args[0];
    const std::size_t cut = local.find_last_of("/\\");
    return cut == std::string::npos ? local : local.substr(cut + 1);
}

} // namespace

Failure Get(Context& ctx, const Invocation& inv) {
    CardPath path;
    if (Failure failure = EntryPath(inv.args[0], path)) {
        return failure;
    }
    const std::string local = inv.args.size() > 1 && inv.args[1] != "-" ? inv.args[1] : "";
    if (local.empty() && (ctx.json || ctx.inScript)) {
        return UsageError("get: give a LOCALFILE (stdout carries the results here)");
    }
    if (ctx.check) {
        return {};
    }
    LocalOutput output;
    std::string error;
    if (!output.open(local, inv.options.contains("--force"), error)) {
        return LocalFileError(error);
    }
    auto start = Clock::now();
    std::uint64_t size = 0;
    std::uint64_t total = 0;
    Failure failure = WithCardFile(
        path, OpenForReading, "", [&] { return ListedFileSize(path.name, size); },
        [&]() -> Failure {
            start = Clock::now();
            Progress progress(ctx.progress && !local.empty(), size);
            Failure result = ReadCardFile(size, output, total, progress);
            progress.update(total, true);
            return result;
        });
    if (failure) {
        output.discard();
        return failure;
    }
    if (StopSignal != 0) {
        output.discard();
        return Stopped("after all " + std::to_string(total) +
                       " bytes had come; the card file is closed, " + output.name() +
                       (output.toStdout() ? " has them" : " is left as it was"));
    }
    if (!output.commit(error)) {
        return LocalFileError(error);
    }
    if (local.empty()) {
        ctx.out.wroteStdout = true;
    } else {
        TransferSummary(ctx, "get", inv.args[0], total, start);
    }
    return {};
}

Failure Put(Context& ctx, const Invocation& inv) {
    const std::string card = UploadName(inv);
    CardPath path;
    if (Failure failure = EntryPath(card, path)) {
        return failure;
    }
    if (!IsShortName(path.name)) {
        return UsageError("put: \"" + path.name +
                          "\" is not an 8.3 name; give the card name as well");
    }
    if (ctx.check) {
        return {};
    }
    LocalInput input;
    std::string error;
    if (!input.open(inv.args[0], error)) {
        return LocalFileError(error);
    }
    auto start = Clock::now();
    std::uint64_t sent = 0;
    Failure failure = WithCardFile(
        path, OpenForWriting, " for writing", [] { return Failure{}; },
        [&]() -> Failure {
            start = Clock::now();
            Progress progress(ctx.progress, input.size());
            std::array<std::uint8_t, BlockSize> chunk{};
            Failure result;
            for (;;) {
                if (StopSignal != 0) {
                    result = Stopped("after " + std::to_string(sent) + " of " +
                                     std::to_string(input.size()) + " bytes; " + path.name +
                                     " is closed and holds the bytes sent so far");
                    break;
                }
                const long got = input.read(chunk);
                if (got < 0) {
                    result = LocalFileError("cannot read " + inv.args[0] + ": " + ErrnoText(errno));
                    break;
                }
                if (got == 0) {
                    break;
                }
                const auto size = static_cast<std::uint16_t>(got);
                SerialPurgeInput();
                if (CmdWriteFile(Handle, std::span(chunk).first(size), size, 1) == 0) {
                    result = CommandFailed("WRITE at byte " + std::to_string(sent));
                    // A refusal is whole; a lost or garbled reply may belong
                    // to a block the device wrote all the same.
                    result.add(
                        path.name + " is closed and holds the first " + std::to_string(sent) +
                        (LastAnswerWhole() ? " bytes"
                                           : " or " + std::to_string(sent + size) + " bytes"));
                    break;
                }
                sent += size;
                progress.update(sent);
            }
            progress.update(sent, true);
            return result;
        });
    if (failure) {
        return failure;
    }
    TransferSummary(ctx, "put", card, sent, start);
    return {};
}

// CLOSE of one handle, or of all four. A handle left open by a transfer
// that never closed it (a killed tolvane, a pulled cable) keeps the device
// refusing OPEN on it until it is closed (or the card unmounted).
Failure Close(Context& ctx, const Invocation& inv) {
    std::vector<std::uint8_t> handles = {0, 1, 2, 3};
    if (!inv.args.empty()) {
        const auto number = StrToInt(inv.args[0]);
        if (!number || *number < 0 || *number >= static_cast<long>(handles.size())) {
            return UsageError("close: \"" + inv.args[0] + "\" is no handle (0 to 3)");
        }
        handles = {static_cast<std::uint8_t>(*number)};
    }
    if (ctx.check) {
        return {};
    }
    const DateTimeStamp stamp = StampNow();
    if (handles.size() == 1) {
        return ReplyOutcome(CmdCloseFile(handles[0], stamp),
                            "CLOSE handle " + std::to_string(handles[0]));
    }
    // All four: a refusal is the answer for a handle that is not open.
    Failure failure;
    ctx.out.json.beginArray();
    for (const std::uint8_t handle : handles) {
        SerialPurgeInput();
        const bool closed = CmdCloseFile(handle, stamp) != 0;
        const bool answered = closed || LastAnswerWhole();
        const std::string number = std::to_string(handle);
        ctx.out.line("handle " + number +
                     (closed     ? ": closed"
                      : answered ? ": refused (not open)"
                                 : ": no answer"));
        ctx.out.json.beginObject()
            .key("handle")
            .number(std::int64_t{handle})
            .key("closed")
            .boolean(closed)
            .key("answered")
            .boolean(answered)
            .endObject();
        if (!answered && !failure) {
            failure =
                DeviceError("CLOSE handle " + number + ": " + CommandError + " (no whole reply)");
        }
    }
    ctx.out.json.endArray();
    return failure;
}
