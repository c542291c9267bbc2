// The three name packings on any text: eleven bytes, the places the rules
// keep blank are blank, and nothing is read past the text.
#include "Serinterface.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    PackedName name = PackName(text);
    PackedName dir = PackDirName(text);
    PackedName label = PackVolumeLabel(text);
    for (std::size_t i = 8; i < 11; ++i) {
        if (dir[i] != ' ' || label[i] != ' ') {
            std::abort();
        }
    }
    for (std::size_t i = 0; i < 11; ++i) {
        if (name[i] >= 'a' && name[i] <= 'z') {
            std::abort();
        }
        if (i < 8 && label[i] != name[i]) {
            std::abort();
        }
    }
    return 0;
}
