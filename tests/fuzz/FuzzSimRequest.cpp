// The simulated device's request parser on arbitrary frames, and the device
// carrying out whatever parses: no crash, and a reply always ends the answer.
#include "Device.h"
#include "Request.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::sim;
    static Device device{Options{}};
    std::span<const std::uint8_t> frame(data, size);
    ParseError error{};
    std::optional<ParsedRequest> request = ParseRequest(frame, &error);
    Response r = request ? device.handle(*request) : device.reject(size ? data[0] : 0, "fuzz");
    if (r.bytes.size() < 3) {
        std::abort();
    }
    const std::uint8_t* reply = r.bytes.data() + r.bytes.size() - 3;
    if ((reply[0] ^ reply[1]) != reply[2] || (!request && reply[1] != 0)) {
        std::abort();
    }
    return 0;
}
