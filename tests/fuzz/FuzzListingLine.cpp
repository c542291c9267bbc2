// The double-click's reading of any line: never reads past its end.
#include "TextPieces.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the given length, so that ASan sees any read past it.
    std::string line(reinterpret_cast<const char*>(data), size);
    LineEntry e = ReadListingLine(line);
    if (e.kind != LineKind::None) {
        for (std::size_t i = 0; i < 8; ++i) {
            if (e.name[i] != static_cast<std::uint8_t>(line[24 + i])) {
                std::abort();
            }
        }
        for (std::size_t i = 0; i < 3; ++i) {
            if (e.name[8 + i] != static_cast<std::uint8_t>(line[33 + i])) {
                std::abort();
            }
        }
    }
    return 0;
}
