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
#include <vector>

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

// What get, put and compare do beyond the plain copy.
struct TransferOptions {
    // put: the file read back from the card and compared before it takes the
    // target's name; get: every block read a second time (SEEK back) and
    // compared before it is kept.
    bool verify = false;
    // A failure on the device's side (no reply, a bad check, a short or
    // overlong block, a refusal, a read-back that differs) starts again, up
    // to this many times in all: put from the start of its temporary file,
    // get from the failed block (SEEK on the read handle). A local failure or
    // a stop is never tried again.
    unsigned retries = 0;
    // Told each retry as it begins: "retry 1 of 3: WHY; again from byte N".
    std::function<void(const std::string& line)> onRetry;
};

// What a transfer did.
struct TransferReport {
    std::uint64_t bytes = 0;          // the bytes moved (get: the bytes that came this time)
    std::uint64_t resumedAt = 0;      // get with resume: the local file's length at the start
    std::vector<std::string> retries; // the retries' lines, as onRetry was told them
    bool verified = false;            // the verify asked for was done and found them equal
    std::string finished; // put: an earlier put's temporary file it first renamed into place
};

// The name under which put uploads `name` (an 8.3 name) in its directory
// before it takes the name: "~" and seven characters of a hash of the packed
// name, extension "$TV" ("~K3F09QA.$TV"). The same name gives the same
// temporary name, so the next put finds one left over; no name a person or
// a system gives a file has that form.
std::string TemporaryName(std::string_view name);
// The name the temporary file takes once it is whole and checked (the same
// with .$TW): the only one a later put renames into place.
std::string ReadyName(std::string_view name);

// The local file's last-modification time as the card's stamp (local time);
// a LocalFile failure when it cannot be had.
Failure LocalFileStamp(const std::string& path, DateTimeStamp& stamp);

// `tolvane get`: in the directory of `path`, the size from the listing
// (ListedFileSize), OPEN for reading (OpenCardFile), then READ blocks of 512
// and, for the last one, READ of exactly the bytes that remain: each answer
// exactly those bytes and a good reply with nothing after it (the line
// watched for TrailingQuietMs after the last one), CLOSE, and back out. So
// a short, late, garbled, noisy or overlong answer fails, and it never goes
// past the listed size. A block is kept only once the next exchange finds
// the line quiet. `output` is committed on success and discarded on any
// failure or stop.
Failure DownloadFile(const CardPath& path, LocalOutput& output, const TransferOptions& options,
                     const TransferProgress& progress, const StopCheck& stop,
                     TransferReport& report);

// `tolvane get --resume`: continues the local file `local` (created when
// missing) from its length L. The card's block that holds the local file's
// last byte is read first (SEEK to its start, READ up to L) and compared
// with the local bytes; then the rest comes as DownloadFile reads it, each
// block appended once judged. A failure leaves the local file holding the
// card file's first bytes (the message says how many), for the next resume;
// a local file that is longer than the card file or differs from it is
// left as it was.
Failure ResumeDownload(const CardPath& path, const std::string& local,
                       const TransferOptions& options, const TransferProgress& progress,
                       const StopCheck& stop, TransferReport& report);

// `tolvane compare`: the card file read into memory as DownloadFile reads
// it, then compared with `input`: no failure when they are equal; a Device
// failure naming the first byte that differs, or both sizes when they
// differ in size. Nothing local is written.
Failure CompareWithCard(const CardPath& path, LocalInput& input, const TransferOptions& options,
                        const StopCheck& stop, TransferReport& report);

// Opens the local file of an upload from its start (again for a retry or
// the read-back).
using OpenLocalInput = std::function<Failure(LocalInput& input)>;

// `tolvane put`, whole or nothing: in the directory of `path`, DIR (an
// earlier put's temporary file, TemporaryName, is removed; its checked file,
// ReadyName, is renamed into place when the target is missing, removed
// otherwise), OPEN the temporary file for writing, the chunks as UploadFile
// sends them, CLOSE, DIR to check its size, with `verify` the read-back,
// RENAME to the ready name, then REMOVE of the old file and RENAME of the
// ready one to the name, all with `stamp`. Before the REMOVE, any
// failure or stop removes the temporary file and leaves the old file as it
// was; when the RENAME after it fails, the message names the temporary file
// that holds the new content (the next put to the name finishes it).
Failure PutFile(const CardPath& path, const OpenLocalInput& open, const DateTimeStamp& stamp,
                const TransferOptions& options, const TransferProgress& progress,
                const StopCheck& stop, TransferReport& report);

// How long the line must stay quiet after a file's last block for it to
// count as ended: bytes after it mean the answer was not what it seemed.
inline constexpr std::uint16_t TrailingQuietMs = 20;
