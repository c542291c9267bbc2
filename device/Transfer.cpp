#include "Transfer.h"

#include "Arguments.h"
#include "Constants.h"
#include "Listing.h"
#include "Serial.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

void Tell(const TransferProgress& progress, TransferStep step, std::uint64_t done,
          std::uint64_t total) {
    if (progress) {
        progress(step, done, total);
    }
}

// The chunks of `input` to the card file open on `handle`, each after a
// purge, until the input ends, a chunk is refused, the input cannot be read
// or `stop` asks to stop. `sent` counts the bytes the device took. Every
// failure says what the card file holds once it is closed, as it will be.
Failure SendChunks(std::uint8_t handle, std::string_view name, LocalInput& input,
                   const TransferProgress& progress, const StopCheck& stop, std::uint64_t& sent) {
    std::array<std::uint8_t, BlockSize> chunk{};
    for (;;) {
        if (const int signal = StopRequested(stop); signal != 0) {
            return StoppedBy(signal, "after " + std::to_string(sent) + " of " +
                                         std::to_string(input.size()) + " bytes; " +
                                         std::string(name) +
                                         " is closed and holds the bytes sent so far");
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
            failure.add(
                std::string(name) + " is closed and holds the first " + std::to_string(sent) +
                (LastAnswerWhole() ? " bytes" : " or " + std::to_string(sent + size) + " bytes"));
            Tell(progress, TransferStep::Refused, sent + size, input.size());
            return failure;
        }
        sent += size;
        Tell(progress, TransferStep::Block, sent, input.size());
    }
}

// In the directory of `path`: runs `before` (which may fail), opens the card
// file on TransferHandle, runs `body` and closes the file again whatever
// `body` made of it, with one stamp for both. The first failure counts.
Failure WithCardFile(const CardPath& path, std::uint8_t mode, std::string_view what,
                     const std::function<Failure()>& before, const std::function<Failure()>& body,
                     const StopCheck& stop) {
    return InCardDir(
        path,
        [&]() -> Failure {
            if (Failure failure = before()) {
                return failure;
            }
            if (const int signal = StopRequested(stop); signal != 0) {
                return StoppedBy(signal, "before the card file was opened");
            }
            const DateTimeStamp stamp = StampNow();
            if (Failure failure = OpenCardFile(path.name, mode, stamp, what, stop)) {
                return failure;
            }
            Failure result = body();
            SerialPurgeInput();
            if (CmdCloseFile(TransferHandle, stamp) == 0) {
                const std::string handle = std::to_string(TransferHandle);
                result =
                    FirstOf(std::move(result),
                            {FailureKind::Device,
                             "CLOSE " + path.name + ": " + CommandError + "; handle " + handle +
                                 " may still be open (tolvane close " + handle + ")"});
            }
            return result;
        },
        stop);
}

// Reads the open card file of `size` bytes into `output` (see DownloadFile).
Failure ReadCardFile(std::uint64_t size, LocalOutput& output, std::uint64_t& total,
                     const TransferProgress& progress, const StopCheck& stop) {
    std::array<std::uint8_t, BlockSize + ReplySize> block{};
    const auto failedAt = [&](std::uint64_t at, const std::string& why) {
        std::string message = "READ at byte " + std::to_string(at) + ": " + CommandError + why;
        if (output.toStdout() && total > 0) {
            message += "; " + std::to_string(total) + " bytes went to stdout";
        }
        return Failure(FailureKind::Device, std::move(message));
    };
    for (;;) {
        if (const int signal = StopRequested(stop); signal != 0) {
            return StoppedBy(signal,
                             "after " + std::to_string(total) + " of " + std::to_string(size) +
                                 " bytes; the card file is closed" +
                                 (output.toStdout() ? ", the bytes so far went to stdout"
                                                    : ", " + output.name() + " is left as it was"));
        }
        if (total > 0 && SerialPending() != 0) {
            // The last block's answer ran on after its reply: what seemed its
            // end was not, and its bytes are not to be trusted.
            return failedAt(total - BlockSize, " (more bytes came after the block and its reply)");
        }
        const auto expected =
            static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size - total));
        const std::uint16_t received = CmdReadFile(TransferHandle, block, BlockSize, 1);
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
            return {FailureKind::LocalFile,
                    "cannot write " + output.name() + ": " + ErrnoText(errno)};
        }
        total += expected;
        Tell(progress, TransferStep::Block, total, size);
        if (expected < BlockSize) {
            return {};
        }
    }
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

Failure DownloadFile(const CardPath& path, LocalOutput& output, const TransferProgress& progress,
                     const StopCheck& stop, std::uint64_t& total) {
    total = 0;
    std::uint64_t size = 0;
    Failure failure = WithCardFile(
        path, OpenForReading, "", [&] { return ListedFileSize(path.name, size); },
        [&] {
            Tell(progress, TransferStep::Opened, 0, size);
            Failure result = ReadCardFile(size, output, total, progress, stop);
            Tell(progress, TransferStep::Ended, total, size);
            return result;
        },
        stop);
    if (failure) {
        output.discard();
        return failure;
    }
    if (const int signal = StopRequested(stop); signal != 0) {
        output.discard();
        return StoppedBy(signal, "after all " + std::to_string(total) +
                                     " bytes had come; the card file is closed, " + output.name() +
                                     (output.toStdout() ? " has them" : " is left as it was"));
    }
    return output.commit();
}

Failure PutFile(const CardPath& path, LocalInput& input, const TransferProgress& progress,
                const StopCheck& stop, std::uint64_t& sent) {
    sent = 0;
    return WithCardFile(
        path, OpenForWriting, " for writing", [] { return Failure{}; },
        [&] {
            Tell(progress, TransferStep::Opened, 0, input.size());
            Failure result = SendChunks(TransferHandle, path.name, input, progress, stop, sent);
            Tell(progress, TransferStep::Ended, sent, input.size());
            return result;
        },
        stop);
}
