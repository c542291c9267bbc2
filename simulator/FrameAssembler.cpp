/*
 * Collects pushed bytes in one buffer and takes frames off its front by their length word, which
 * counts the whole frame. next() gives one event a call, so several frames pushed together take
 * several calls; a partial frame stays buffered until more bytes, quiet() or reset() settle it.
 */
#include "FrameAssembler.h"

#include "Request.h"

namespace tolvane::sim {

void FrameAssembler::push(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<FrameEvent> FrameAssembler::next() {
    if (buffer_.size() < 3) {
        return std::nullopt;
    }
    // Low byte first: 2C 01 is 300. Three bytes are enough to judge the length before the rest
    // arrives.
    const std::size_t length = buffer_[1] | (buffer_[2] << 8);
    if (length < kMinFrame || length > kMaxFrame) {
        FrameEvent event{false,
                         {buffer_.begin(), buffer_.begin() + 3},
                         "impossible length " + std::to_string(length)};
        buffer_.clear();
        return event;
    }
    if (buffer_.size() < length) {
        return std::nullopt;
    }
    const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(length);
    FrameEvent event{true, {buffer_.begin(), end}, {}};
    buffer_.erase(buffer_.begin(), end);
    return event;
}

std::optional<FrameEvent> FrameAssembler::quiet() {
    if (buffer_.empty()) {
        return std::nullopt;
    }
    std::string why = "incomplete frame (" + std::to_string(buffer_.size()) + " bytes";
    if (buffer_.size() >= 3) {
        why += " of " + std::to_string(buffer_[1] | (buffer_[2] << 8));
    }
    FrameEvent event{false, std::move(buffer_), why + ")"};
    buffer_.clear();
    return event;
}

void FrameAssembler::reset() {
    buffer_.clear();
}

} // namespace tolvane::sim
