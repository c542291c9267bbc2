// Cuts the byte stream the console sends into request frames. Pure: the wire
// layer feeds it the bytes it reads and tells it when the line went quiet.
//
// Resynchronisation:
// - A frame's length word is read from its bytes 1 and 2. A length below 4 or
//   above 1024 cannot be a request: the frame is reported malformed at once
//   (one failure reply) and every byte received so far is dropped; what comes
//   after is read as a new frame.
// - A frame that has not completed when the line falls quiet (the wire layer
//   calls quiet() after about 50 ms without a byte) is reported malformed and
//   dropped, so the next request starts clean.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane::sim {

struct FrameEvent {
    bool complete = false;           // a whole frame by its length word (check not yet judged)
    std::vector<std::uint8_t> bytes; // the frame, or what came of a malformed one
    std::string why;                 // for a malformed frame
};

class FrameAssembler {
  public:
    void push(std::span<const std::uint8_t> bytes);
    // The next complete or malformed frame in what was pushed so far.
    std::optional<FrameEvent> next();
    // The line has been quiet: a partial frame is malformed.
    std::optional<FrameEvent> quiet();
    // Forget everything (bytes that came at the wrong line speed).
    void reset();
    // Whether bytes wait for more (the wire layer then watches for a quiet gap).
    bool pending() const { return !buffer_.empty(); }
    // Bytes held (pushed and not yet given out as an event).
    std::size_t buffered() const { return buffer_.size(); }

  private:
    std::vector<std::uint8_t> buffer_;
};

} // namespace tolvane::sim
