// The dump of any block: 16 bytes a line, every byte one hex cell and one
// character cell, the character the byte itself (a blank for 0), so a copied
// line holds what came.
#include "TextPieces.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65535) {
        return -1;
    }
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::vector<std::string> lines = DumpLines(std::span(data, size));
    if (lines.size() != (size + 15) / 16) {
        std::abort();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::size_t n = std::min<std::size_t>(16, size - i * 16);
        if (line.size() != 3 * n + 2 + n || line.compare(3 * n, 2, "  ") != 0) {
            std::abort();
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t byte = data[i * 16 + k];
            if (line[3 * k] != ' ' || line[3 * k + 1] != Hex[byte >> 4] ||
                line[3 * k + 2] != Hex[byte & 0x0F]) {
                std::abort();
            }
            if (static_cast<std::uint8_t>(line[3 * n + 2 + k]) != (byte == 0 ? ' ' : byte)) {
                std::abort();
            }
        }
    }
    return 0;
}
