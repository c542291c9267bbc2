// Whole-file transfers between a local file and the card: the download
// (`tolvane get`), the upload with the window's own frames, and the upload of
// `tolvane put` built on the same pieces.
#pragma once

#include "CardPath.h"
#include "Failure.h"
#include "LocalFile.h"
#include "Serinterface.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The handle the command line's transfers use (the window's "Filehandle 1").
inline constexpr std::uint8_t TransferHandle = 0;

// Where a transfer is, for a progress display.
enum class TransferStep {
    Opened,  // the card file is open: the transfer begins (done 0)
    Block,   // a block went through: done bytes so far
    Refused, // an upload's block was refused: done counts it too (the bytes sent)
    Ended,   // no more blocks, whatever ended them, before the CLOSE: done bytes in all
};
// Told each step with the bytes done and the whole size (for a download the
// listed size). Nothing is told when the card file was not opened.
using TransferProgress =
    std::function<void(TransferStep step, std::uint64_t done, std::uint64_t total)>;

// The window's upload of `input` to the card file `name` on `handle`:
// purge, OPEN for writing, then per chunk of up to 512 bytes purge and
// WRITE until the input ends, a chunk is refused, the input cannot be read
// or `stop` asks to stop (before a chunk), then purge and CLOSE, with the
// one `stamp` for both. A refused OPEN ends it with nothing more sent. The
// first failure counts; a failed CLOSE is added to it.
Failure UploadFile(std::uint8_t handle, std::string_view name, const DateTimeStamp& stamp,
                   LocalInput& input, const TransferProgress& progress = {},
                   const StopCheck& stop = {});

// Opens the card file `name` on TransferHandle. When the device refuses (or
// does not answer), the handle may still be held by a transfer that never
// closed it (a killed program, a pulled cable): it is closed and the OPEN
// tried once more. `what` follows the name in the message (" for writing").
Failure OpenCardFile(const std::string& name, std::uint8_t mode, const DateTimeStamp& stamp,
                     std::string_view what, const StopCheck& stop = {});

// `tolvane get`: in the directory of `path`, the size from the listing
// (ListedFileSize), OPEN for reading (OpenCardFile), READ blocks of 512, each
// answer exactly the bytes that remain (at most 512) and a good reply with
// nothing after it, until a block shorter than 512 (one of none when the
// size is a multiple of 512) has ended the file, CLOSE, and back out. So a
// short, late, garbled or overlong answer fails, and it never goes past the
// listed size. `output` is committed on success and discarded on any
// failure or stop; `total` receives the bytes that came.
Failure DownloadFile(const CardPath& path, LocalOutput& output, const TransferProgress& progress,
                     const StopCheck& stop, std::uint64_t& total);

// `tolvane put`: in the directory of `path`, OPEN for writing
// (OpenCardFile), the chunks as UploadFile sends them, CLOSE whatever became
// of them, and back out. A refused chunk's message says what the closed
// card file holds. `sent` receives the bytes the device took.
Failure PutFile(const CardPath& path, LocalInput& input, const TransferProgress& progress,
                const StopCheck& stop, std::uint64_t& sent);
