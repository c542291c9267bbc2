// The dump of any block: 16 bytes a line, every byte one cell, no line break
// inside a line.
#include "TextPieces.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65535) {
        return -1;
    }
    std::vector<std::string> lines = DumpLines(std::span(data, size));
    if (lines.size() != (size + 15) / 16) {
        std::abort();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t n = std::min<std::size_t>(16, size - i * 16);
        if (lines[i].size() != 3 * n + 2 + n) {
            std::abort();
        }
        for (char c : lines[i]) {
            auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
                std::abort();
            }
        }
    }
    return 0;
}
