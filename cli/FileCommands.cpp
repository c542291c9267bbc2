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
        // The last update passes the time limit, so the line ends on the true figures. The first
        // one passes too, because next_ starts equal to start_.
        if (!enabled_ || (!final && now < next_)) {
            return;
        }
        next_ = now + std::chrono::milliseconds(100);
        // The rate is the average since the bar was made, not the speed of the last moments, so
        // the time left reacts slowly to a change of speed.
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char text[160];
        if (total_ == 0) {
            std::snprintf(text, sizeof text, "%.1f KiB  %.1f KiB/s",
                          static_cast<double>(done) / 1024, rate / 1024);
        } else {
            constexpr std::size_t Width = 24;
            std::string bar(Width, '.');
            // Multiplying before dividing keeps the fraction in whole numbers: 12.3 of 100 KiB
            // fills 2 of the 24 places. The min keeps the fill inside the bar if done passes the
            // total, and total_ is not 0 in this branch.
            std::fill_n(bar.begin(), Width * std::min(done, total_) / total_, '#');
            // The test for done < total_ also protects the unsigned subtraction from wrapping.
            // With 87.7 KiB to go at 10.8 KiB/s the result is 8 seconds, shown as 0:08.
            const auto left = rate > 0 && done < total_
                                  ? static_cast<long>(static_cast<double>(total_ - done) / rate)
                                  : 0L;
            std::snprintf(text, sizeof text, "[%s] %.1f of %.1f KiB  %.1f KiB/s  %ld:%02ld left",
                          bar.c_str(), static_cast<double>(done) / 1024,
                          static_cast<double>(total_) / 1024, rate / 1024, left / 60, left % 60);
        }
        // The carriage return goes back over the earlier text and the escape sequence clears what
        // a longer one left behind. Only the final call ends the line, so later messages start on
        // a fresh one.
        std::fprintf(ErrFile, "\r%s%s\033[K%s", LinePrefix.c_str(), text, final ? "\n" : "");
        std::fflush(ErrFile);
    }

  private:
    bool enabled_;
    std::uint64_t total_;
    Clock::time_point start_ = Clock::now();
    // Must stay declared after start_, as members are initialised in the order of their
    // declaration.
    Clock::time_point next_ = start_;
};

// Each retry as a measured value, which a run's JUnit report carries as a
// property of its test case and --json as "measured", for a transfer that
// failed in the end as for one that succeeded.
void MeasureRetries(Context& ctx, const std::string& card, const TransferReport& report) {
    for (std::size_t i = 0; i < report.retries.size(); ++i) {
        // Numbered from 1, so each retry of one card file has a name of its own, such as "A.TXT
        // retry 1".
        ctx.out.measured.push_back({card + " retry " + std::to_string(i + 1), report.retries[i]});
    }
}

// A failed transfer's retries, kept with its failure.
Failure WithRetries(Context& ctx, const std::string& card, const TransferReport& report,
                    Failure failure) {
    MeasureRetries(ctx, card, report);
    return failure;
}

// Each retry of a transfer that succeeded also as a line of its result.
void NoteRetries(Context& ctx, const std::string& card, const TransferReport& report) {
    for (const std::string& retry : report.retries) {
        ctx.out.line(retry);
    }
    MeasureRetries(ctx, card, report);
}

// Fills both forms of the result, the text lines and the JSON object, whatever the mode; Print
// later picks one of them.
void TransferSummary(Context& ctx, std::string_view verb, const std::string& card,
                     const TransferReport& report, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = seconds > 0 ? static_cast<double>(report.bytes) / seconds : 0;
    char text[160];
    // The precision argument is needed because a string_view need not end in a zero. The buffer
    // bounds this first part only; the later parts are appended to a std::string.
    std::snprintf(text, sizeof text, "%.*s %s: %llu bytes in %.2f s (%.0f B/s)",
                  static_cast<int>(verb.size()), verb.data(), card.c_str(),
                  static_cast<unsigned long long>(report.bytes), seconds, rate);
    std::string line = text;
    // Byte 0 stands for a transfer that was not resumed, here and for the JSON key below.
    if (report.resumedAt > 0) {
        line += ", resumed at byte " + std::to_string(report.resumedAt);
    }
    if (report.verified) {
        line += ", verified";
    }
    if (!report.retries.empty()) {
        line += ", " + std::to_string(report.retries.size()) +
                (report.retries.size() == 1 ? " retry" : " retries");
    }
    ctx.out.line(line);
    if (!report.finished.empty()) {
        ctx.out.line("finished an earlier put first: " + report.finished + " renamed to " + card);
    }
    // Comes after the summary line, so that the retries read as its details.
    NoteRetries(ctx, card, report);
    // "resumed_at" and "finished" appear only when they apply, while "retries" is there even when
    // empty, so a reader of the JSON can rely on that array.
    ctx.out.json.beginObject()
        .key("file")
        .string(card)
        .key("bytes")
        .number(static_cast<std::int64_t>(report.bytes))
        .key("seconds")
        .number(seconds)
        .key("verified")
        .boolean(report.verified);
    if (report.resumedAt > 0) {
        ctx.out.json.key("resumed_at").number(static_cast<std::int64_t>(report.resumedAt));
    }
    if (!report.finished.empty()) {
        ctx.out.json.key("finished").string(report.finished);
    }
    ctx.out.json.key("retries").beginArray();
    for (const std::string& retry : report.retries) {
        ctx.out.json.string(retry);
    }
    ctx.out.json.endArray().endObject();
}

// The device layer's options for the choices; every retry is said on stderr
// as it begins.
TransferOptions OptionsOf(const TransferChoices& choices, const std::string& what) {
    TransferOptions options;
    options.verify = choices.verify;
    options.retries = choices.retries;
    // The lambda holds its own copy of what, because it is returned inside the options and lives
    // longer than the parameter.
    options.onRetry = [what](const std::string& line) { ReportError(what + ": " + line); };
    return options;
}

// The progress bar and the summary's start, from a transfer's steps: both
// begin once the card file is open. A refused block leaves the bar at the
// bytes the device took.
class TransferWatch {
  public:
    // Takes the choice to show a bar only; the bar itself waits for the total, which comes with
    // the Opened step.
    explicit TransferWatch(bool show) : show_(show) {}
    TransferProgress callback() {
        // Captures this, so the watch must stay in place until the transfer has returned; the
        // callers keep it as a local variable beside the call.
        return [this](TransferStep step, std::uint64_t done, std::uint64_t total) {
            switch (step) {
            case TransferStep::Opened:
                // Time spent before the card file is open does not count in the rate. A further
                // Opened step starts the clock and the bar anew.
                start_ = Clock::now();
                bar_.emplace(show_, total);
                break;
            case TransferStep::Block:
                // Without an Opened step there is no bar, so a transfer that fails before it draws
                // nothing, not even at Ended.
                if (bar_) {
                    bar_->update(done);
                }
                break;
            case TransferStep::Refused:
                break;
            case TransferStep::Ended:
                if (bar_) {
                    // The final flag gets past the redraw limit and ends the bar's line.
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
    // Gives the summary a usable start even if no Opened step ever came.
    Clock::time_point start_ = Clock::now();
};

// The card name an upload takes: CARDNAME, else the local name's last part.
std::string UploadName(const Invocation& inv) {
    if (inv.args.size() > 1) {
        return inv.args[1];
    }
    const std::string& local = inv.args[0];
    // Both kinds of slash separate, on every platform: "logs\day/A.TXT" gives A.TXT. A name
    // without either is used whole.
    const std::size_t cut = local.find_last_of("/\\");
    return cut == std::string::npos ? local : local.substr(cut + 1);
}

} // namespace

// All usage errors come before the ctx.check return, and the device and local files are touched
// only after it. A new check of the arguments belongs above that return, or checking a line would
// not find it.
Failure GetOneFile(Context& ctx, const std::string& card, const std::string& local,
                   const TransferChoices& choices) {
    // TransferChoicesOf has no way to return a failure, so it leaves the text in invalid; it is
    // reported here, where the command's name is known.
    if (!choices.invalid.empty()) {
        return UsageError("get: " + choices.invalid);
    }
    CardPath path;
    if (Failure failure = EntryPath(card, path)) {
        return failure;
    }
    // An empty local name means the card file goes to stdout, which in these modes would mix its
    // bytes with the results.
    if (local.empty() && (ctx.json || ctx.inScript)) {
        return UsageError("get: give a LOCALFILE (stdout carries the results here)");
    }
    if (local.empty() && choices.resume) {
        return UsageError("get: --resume needs a LOCALFILE");
    }
    if (ctx.check) {
        return {};
    }
    // No bar when the file itself goes to stdout.
    TransferWatch watch(ctx.progress && !local.empty());
    TransferReport report;
    const TransferOptions options = OptionsOf(choices, "get " + card);
    // Resuming needs what is already in the local file, so ResumeDownload gets its name; the plain
    // download gets an output opened here, where choices.force is passed on.
    if (choices.resume) {
        if (Failure failure =
                ResumeDownload(path, local, options, watch.callback(), StopOnSignal(), report)) {
            // The report is filled even when the transfer fails, so its retries can still be
            // recorded.
            return WithRetries(ctx, card, report, std::move(failure));
        }
    } else {
        LocalOutput output;
        if (Failure failure = output.open(local, choices.force)) {
            return failure;
        }
        if (Failure failure =
                DownloadFile(path, output, options, watch.callback(), StopOnSignal(), report)) {
            return WithRetries(ctx, card, report, std::move(failure));
        }
    }
    if (local.empty()) {
        // Stdout already carries the file's bytes, so no summary is added; the flag records that.
        ctx.out.wroteStdout = true;
    } else {
        TransferSummary(ctx, "get", card, report, watch.start());
    }
    return {};
}

Failure PutOneFile(Context& ctx, const std::string& local, const std::string& card,
                   const TransferChoices& choices) {
    if (!choices.invalid.empty()) {
        return UsageError("put: " + choices.invalid);
    }
    if (choices.resume) {
        return UsageError("put: --resume is for get");
    }
    CardPath path;
    if (Failure failure = EntryPath(card, path)) {
        return failure;
    }
    // Has to follow EntryPath, which fills path. It matters most when the card name was taken from
    // the local one: "long-file-name.txt" is refused here before anything is sent.
    if (!IsShortName(path.name)) {
        return UsageError("put: \"" + path.name +
                          "\" is not an 8.3 name; give the card name as well");
    }
    if (ctx.check) {
        return {};
    }
    LocalInput input;
    // Opened and closed again only to find an unreadable local file before the device is involved;
    // the transfer opens it for itself through the callable below.
    if (Failure failure = input.open(local)) {
        return failure;
    }
    input.close();
    DateTimeStamp stamp;
    if (Failure failure = LocalFileStamp(local, stamp)) {
        return failure;
    }
    TransferWatch watch(ctx.progress);
    TransferReport report;
    // Holds local by reference, which is enough because the callable is used for the PutFile call
    // in this function.
    const OpenLocalInput open = [&](LocalInput& in) { return in.open(local); };
    if (Failure failure = PutFile(path, open, stamp, OptionsOf(choices, "put " + card),
                                  watch.callback(), StopOnSignal(), report)) {
        return WithRetries(ctx, card, report, std::move(failure));
    }
    TransferSummary(ctx, "put", card, report, watch.start());
    return {};
}

// Does not fail: a bad --retries value is described in invalid, and each command that uses the
// choices must look at it before acting.
TransferChoices TransferChoicesOf(const Invocation& inv) {
    TransferChoices choices;
    choices.force = inv.options.contains("--force");
    choices.verify = inv.options.contains("--verify");
    choices.resume = inv.options.contains("--resume");
    // Without the option the default of TransferChoices stays in force.
    if (const auto retries = inv.options.find("--retries"); retries != inv.options.end()) {
        const auto number = StrToInt(retries->second);
        if (!number || *number < 0 || *number > 1000) {
            choices.invalid =
                "--retries takes a number from 0 to 1000, not \"" + retries->second + "\"";
        } else {
            choices.retries = static_cast<unsigned>(*number);
        }
    }
    return choices;
}
Failure Get(Context& ctx, const Invocation& inv) {
    std::vector<std::string> words;
    bool recursive = false;
    // When ManyFileForm accepts the arguments it has filled words and recursive for the many-file
    // path; otherwise both are unused and the arguments name a single file.
    if (ManyFileForm(inv, words, recursive)) {
        return GetMany(ctx, words, recursive, TransferChoicesOf(inv));
    }
    // A missing LOCALFILE and "-" both become the empty name, which GetOneFile takes as stdout.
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

// The card file read into memory and compared with the local file; nothing
// local is written.
Failure Compare(Context& ctx, const Invocation& inv) {
    const TransferChoices choices = TransferChoicesOf(inv);
    if (!choices.invalid.empty()) {
        return UsageError("compare: " + choices.invalid);
    }
    const std::string& local = inv.args[0];
    const std::string& card = inv.args[1];
    CardPath path;
    if (Failure failure = EntryPath(card, path)) {
        return failure;
    }
    // Whether the local file exists is not part of checking the line, so it is opened only after
    // this return.
    if (ctx.check) {
        return {};
    }
    LocalInput input;
    if (Failure failure = input.open(local)) {
        return failure;
    }
    TransferReport report;
    if (Failure failure = CompareWithCard(path, input, OptionsOf(choices, "compare " + card),
                                          StopOnSignal(), report)) {
        return WithRetries(ctx, card, report, std::move(failure));
    }
    // Reached only when CompareWithCard returned no failure, which is why "equal" is a constant
    // true in the JSON below.
    ctx.out.line("equal: " + local + " and " + card + " (" + std::to_string(report.bytes) +
                 " bytes)");
    NoteRetries(ctx, card, report);
    ctx.out.json.beginObject()
        .key("local")
        .string(local)
        .key("file")
        .string(card)
        .key("bytes")
        .number(static_cast<std::int64_t>(report.bytes))
        .key("equal")
        .boolean(true)
        .key("retries")
        .beginArray();
    for (const std::string& retry : report.retries) {
        ctx.out.json.string(retry);
    }
    ctx.out.json.endArray().endObject();
    return {};
}

// CLOSE of one handle, or of all four. A handle left open by a transfer
// that never closed it (a killed tolvane, a pulled cable) keeps the device
// refusing OPEN on it until it is closed (or the card unmounted).
Failure Close(Context& ctx, const Invocation& inv) {
    std::vector<std::uint8_t> handles = {0, 1, 2, 3};
    if (!inv.args.empty()) {
        const auto number = StrToInt(inv.args[0]);
        // The range comes from the full list of four, so this test must run before the list is cut
        // down to the one handle.
        if (!number || *number < 0 || *number >= static_cast<long>(handles.size())) {
            return UsageError("close: \"" + inv.args[0] + "\" is no handle (0 to 3)");
        }
        handles = {static_cast<std::uint8_t>(*number)};
    }
    if (ctx.check) {
        return {};
    }
    const DateTimeStamp stamp = StampNow();
    // A single handle's result is the command's result, so it goes through ReplyOutcome and adds
    // no lines or JSON here.
    if (handles.size() == 1) {
        return ReplyOutcome(CmdCloseFile(handles[0], stamp),
                            "CLOSE handle " + std::to_string(handles[0]));
    }
    // All four: a refusal is the answer for a handle that is not open.
    Failure failure;
    ctx.out.json.beginArray();
    for (const std::uint8_t handle : handles) {
        // Clears leftover input first, so that a late reply to the previous CLOSE is not taken for
        // the answer to this one.
        SerialPurgeInput();
        const bool closed = CmdCloseFile(handle, stamp) != 0;
        // Separates the two meanings of a zero result: a whole reply that refuses, or no whole
        // reply. It must be asked before the next command replaces the last answer.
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
        // Keeps the first missing answer as the command's failure and carries on, so the remaining
        // handles are still tried. CommandError is read in the same round, while it still belongs
        // to this handle.
        if (!answered && !failure) {
            failure =
                DeviceError("CLOSE handle " + number + ": " + CommandError + " (no whole reply)");
        }
    }
    ctx.out.json.endArray();
    return failure;
}
