// Arbitrary DIR answers (any length up to 65,535, not only multiples of 32):
// the listing never reads outside the answer, and every line it makes reads
// back without reading past its end.
#include "TextPieces.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65535) {
        return -1;
    }
    std::vector<std::string> lines = DirectoryLines(std::span(data, size));
    std::size_t entries = (size >= 3 ? size - 3 : size) / 32;
    // Every entry gives at most two lines (a label: header and empty line).
    if (lines.size() > 2 * entries) {
        std::abort();
    }
    for (const std::string& line : lines) {
        LineEntry e = ReadListingLine(line);
        if (e.kind != LineKind::None && line.size() < 36) {
            std::abort();
        }
    }
    return 0;
}
