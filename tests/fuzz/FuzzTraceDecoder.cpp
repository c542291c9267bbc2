// The trace's decoder on any sequence of link events: it must not crash, must
// keep no unit larger than the longest answer, and must account for every
// byte: each byte written comes out in exactly one request unit, each byte
// read in exactly one inbound unit.
//
// Input: events back to back, each a kind byte (low two bits: TX, RX, DROP,
// NOTE), a 16-bit length (LE) and that many bytes (a NOTE's text).
#include "TraceDecoder.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TraceDecoder decoder;
    decoder.CollectUnits(true);
    std::size_t written = 0, read = 0, requests = 0, inbound = 0;
    auto take = [&] {
        for (const TraceUnit& u : decoder.TakeUnits()) {
            if (u.bytes.size() > TraceDecoder::MaxAnswer) {
                std::abort();
            }
            (u.kind == TraceUnitKind::Request ? requests : inbound) += u.bytes.size();
        }
    };
    std::int64_t micros = 0;
    std::size_t at = 0;
    while (size - at >= 3) {
        const auto kind = static_cast<SerialTraceKind>(data[at] & 3);
        std::size_t n = data[at + 1] | (std::size_t{data[at + 2]} << 8);
        at += 3;
        n = std::min(n, size - at);
        const std::span<const std::uint8_t> bytes(data + at, n);
        at += n;
        micros += 137;
        if (kind == SerialTraceKind::Note) {
            decoder.Feed(kind, micros, {},
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
        } else {
            decoder.Feed(kind, micros, bytes);
            written += kind == SerialTraceKind::Tx ? n : 0;
            read += kind == SerialTraceKind::Rx ? n : 0;
        }
        take();
    }
    decoder.Finish(micros + 1);
    take();
    if (requests != written || inbound != read) {
        std::abort();
    }
    return 0;
}
