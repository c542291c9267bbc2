// The edit-field number rule on any text: a number it takes reads back the
// same from its decimal form, and the port value is its low 16 bits.
#include "TextPieces.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<std::int32_t> v = StrToInt(text);
    std::uint16_t port = PortValue(text);
    if (v) {
        if (StrToInt(std::to_string(*v)) != v) {
            std::abort();
        }
        if (port != static_cast<std::uint16_t>(static_cast<std::uint32_t>(*v) & 0xFFFF)) {
            std::abort();
        }
    } else if (port != 0) {
        std::abort();
    }
    return 0;
}
