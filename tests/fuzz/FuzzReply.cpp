// The reply test on any three bytes: good exactly when the status is nonzero
// and the check is the XOR of lead and status.
#include "Serinterface.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return -1;
    }
    std::span<const std::uint8_t, 3> reply(data, 3);
    bool want = data[1] != 0 && (data[0] ^ data[1]) == data[2];
    if (ReplyIsGood(reply) != want) {
        std::abort();
    }
    return 0;
}
