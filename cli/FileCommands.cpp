// The file commands: get and put (whole files between the card and this
// machine, as the window reaches a file: DIR, then OPEN) and close.
#include "CommandSupport.h"

#include "Arguments.h"
#include "CardPath.h"
#include "Constants.h"
#include "LocalFile.h"
#include "Serial.h"
#include "Serinterface.h"
#include "TextPieces.h"
#include "Transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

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

// The progress bar and the summary's start, from a transfer's steps: both
// begin once the card file is open. A refused block leaves the bar at the
// bytes the device took.
class TransferWatch {
  public:
    explicit TransferWatch(bool show) : show_(show) {}
    TransferProgress callback() {
        return [this](TransferStep step, std::uint64_t done, std::uint64_t total) {
            switch (step) {
            case TransferStep::Opened:
                start_ = Clock::now();
                bar_.emplace(show_, total);
                break;
            case TransferStep::Block:
                if (bar_) {
                    bar_->update(done);
                }
                break;
            case TransferStep::Refused:
                break;
            case TransferStep::Ended:
                if (bar_) {
                    bar_->update(done, true);
                }
                break;
            }
        };
    }
    Clock::time_point start() const { return start_; }

  private:
    bool show_;
    std::optional<Progress> bar_;
    Clock::time_point start_ = Clock::now();
};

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

Failure GetOneFile(Context& ctx, const std::string& card, const std::string& local,
                   const TransferChoices& choices) {
    CardPath path;
    if (Failure failure = EntryPath(card, path)) {
        return failure;
    }
    if (local.empty() && (ctx.json || ctx.inScript)) {
        return UsageError("get: give a LOCALFILE (stdout carries the results here)");
    }
    if (ctx.check) {
        return {};
    }
    LocalOutput output;
    if (Failure failure = output.open(local, choices.force)) {
        return failure;
    }
    TransferWatch watch(ctx.progress && !local.empty());
    std::uint64_t total = 0;
    if (Failure failure = DownloadFile(path, output, watch.callback(), StopOnSignal(), total)) {
        return failure;
    }
    if (local.empty()) {
        ctx.out.wroteStdout = true;
    } else {
        TransferSummary(ctx, "get", card, total, watch.start());
    }
    return {};
}

Failure PutOneFile(Context& ctx, const std::string& local, const std::string& card,
                   const TransferChoices& /*choices*/) {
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
    if (Failure failure = input.open(local)) {
        return failure;
    }
    TransferWatch watch(ctx.progress);
    std::uint64_t sent = 0;
    if (Failure failure = PutFile(path, input, watch.callback(), StopOnSignal(), sent)) {
        return failure;
    }
    TransferSummary(ctx, "put", card, sent, watch.start());
    return {};
}

TransferChoices TransferChoicesOf(const Invocation& inv) {
    TransferChoices choices;
    choices.force = inv.options.contains("--force");
    return choices;
}

Failure Get(Context& ctx, const Invocation& inv) {
    std::vector<std::string> words;
    bool recursive = false;
    if (ManyFileForm(inv, words, recursive)) {
        return GetMany(ctx, words, recursive, TransferChoicesOf(inv));
    }
    const std::string local = inv.args.size() > 1 && inv.args[1] != "-" ? inv.args[1] : "";
    return GetOneFile(ctx, inv.args[0], local, TransferChoicesOf(inv));
}

Failure Put(Context& ctx, const Invocation& inv) {
    std::vector<std::string> words;
    bool recursive = false;
    if (ManyFileForm(inv, words, recursive)) {
        return PutMany(ctx, words, recursive, TransferChoicesOf(inv));
    }
    return PutOneFile(ctx, inv.args[0], UploadName(inv), TransferChoicesOf(inv));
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
