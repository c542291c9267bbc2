// Whether a command's "yes" stands. The simulated device keeps a record of
// every request it handled and of what became of its answer; a yes is the
// console's own only when the request it sent was handled, answered with
// success, the answer not lost, and the answer's last bytes written before the
// command returned. Anything else is a false OK: the device refused the
// command, or its answer was lost, or the command took a late answer that
// belonged to an earlier one.
#pragma once

#include "Measure.h"
#include "Serial.h"
#include "Serinterface.h"
#include "Simulator.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace reliability {

enum class Verdict {
    Own,
    FalseOk,
    // Random bytes ahead of a failed or lost answer happened to form a good
    // reply: no console can tell them from one, so they are counted apart.
    NoiseLuck,
};

struct Judgement {
    Verdict verdict = Verdict::Own;
    std::string why;
};

// When the console handed its frames to the OS, from the serial link's trace:
// an answer that came before a command's frame may have been discarded by it
// (the frame is sent after the input is purged), one that came after was not.
class FrameTimes {
  public:
    static void Watch() { SerialSetTraceHook(&FrameTimes::Hook); }
    static void Stop() { SerialSetTraceHook(nullptr); }
    // The first frame written at or after `t`, if any.
    static std::optional<Clock::time_point> FirstSince(Clock::time_point t) {
        for (const auto when : Sent()) {
            if (when >= t) {
                return when;
            }
        }
        return std::nullopt;
    }

  private:
    static std::deque<Clock::time_point>& Sent() {
        static std::deque<Clock::time_point> sent;
        return sent;
    }
    // Runs on the thread that writes, the only one that reads the times.
    static void Hook(SerialTraceKind kind, Clock::time_point when, std::span<const std::uint8_t>,
                     std::string_view) {
        if (kind == SerialTraceKind::Tx) {
            Sent().push_back(when);
            if (Sent().size() > 64) {
                Sent().pop_front();
            }
        }
    }
};

// What the device made of a request, judged for a yes that came at `returned`
// to a command begun at `began`. `since` are the records from a few requests
// before the command began on: a good answer to an earlier request whose last
// bytes went out after the command's frame (`sent`) reached the console ahead
// of the command's own (the device answers in order), so the yes was that
// answer's, whatever came after it.
inline Judgement JudgeYes(const std::optional<tolvane::sim::AnswerRecord>& own,
                          const std::vector<tolvane::sim::AnswerRecord>& since,
                          Clock::time_point began, std::optional<Clock::time_point> sent,
                          Clock::time_point returned) {
    for (const auto& r : since) {
        if (sent && r.handledAt < began && r.lastBytesAt && *r.lastBytesAt >= *sent &&
            *r.lastBytesAt <= returned && r.success && !r.lost) {
            return {Verdict::FalseOk,
                    "it took the late answer to request " + std::to_string(r.index) + " (code " +
                        std::to_string(r.request.empty() ? 0 : r.request[0]) + ")"};
        }
    }
    if (!own) {
        return {Verdict::FalseOk, "the device had not taken its request when it returned"};
    }
    if (!own->lastBytesAt || *own->lastBytesAt > returned) {
        return {Verdict::FalseOk, "its own answer came after it had returned"};
    }
    if (own->success && !own->lost) {
        return {};
    }
    if (own->noisy) {
        return {Verdict::NoiseLuck, "noise ahead of its answer read as a good reply"};
    }
    return {Verdict::FalseOk, own->lost ? "its answer was lost" : "the device refused it"};
}

// The frame the last command sent, as it stands in TxFrame.
inline std::span<const std::uint8_t> LastFrame() {
    const std::size_t length = TxFrame[1] | (TxFrame[2] << 8);
    return std::span<const std::uint8_t>(TxFrame).first(std::min(length, TxFrame.size()));
}

// The record of the request that a command begun at `began` sent (the frame
// now in TxFrame): the first one handled since then with exactly those bytes.
inline std::optional<tolvane::sim::AnswerRecord>
OwnRecord(const std::vector<tolvane::sim::AnswerRecord>& since, Clock::time_point began) {
    const auto frame = LastFrame();
    for (const auto& r : since) {
        if (r.handledAt >= began &&
            std::equal(r.request.begin(), r.request.end(), frame.begin(), frame.end())) {
            return r;
        }
    }
    return std::nullopt;
}

// The judgement of the yes of the command begun at `began`, for which the
// device had handled `from` requests (FrameTimes must be watching).
inline Judgement JudgeLastYes(const tolvane::sim::Simulator& device, std::size_t from,
                              Clock::time_point began, Clock::time_point returned) {
    // A few earlier too: a late answer's request was handled before the command began.
    const auto since = device.answersSince(from - std::min<std::size_t>(from, 4));
    return JudgeYes(OwnRecord(since, began), since, began, FrameTimes::FirstSince(began), returned);
}

} // namespace reliability
