// Answers that a device sends slowly: a directory listing as sectors come
// off its card, or a line that dribbles a byte now and then. The bytes go
// out in bursts on a fixed grid, each burst sent at once, so that a thread
// that wakes late on a loaded machine delays one burst without moving the
// rest.
#pragma once

#include "Bytes.h"
#include "PtyPeer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>
#include <vector>

// `count` file entries (attribute 0x20) named F0000.TXT, F0001.TXT, ...,
// dated 15.03.2006 14:07, each of its number's size, and the reply 0B 01 0A.
inline Bytes ListingOf(std::size_t count) {
    Bytes out;
    out.reserve(count * 32 + 3);
    for (std::size_t i = 0; i < count; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "F%04zu   TXT", i % 10000);
        Bytes entry(32, 0x00);
        std::copy_n(name, 11, entry.begin());
        entry[11] = 0x20;
        const std::uint16_t time = (14 << 11) | (7 << 5);
        const std::uint16_t date = ((2006 - 1980) << 9) | (3 << 5) | 15;
        entry[22] = static_cast<std::uint8_t>(time);
        entry[23] = static_cast<std::uint8_t>(time >> 8);
        entry[24] = static_cast<std::uint8_t>(date);
        entry[25] = static_cast<std::uint8_t>(date >> 8);
        entry[28] = static_cast<std::uint8_t>(i);
        entry[29] = static_cast<std::uint8_t>(i >> 8);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    out.insert(out.end(), {0x0B, 0x01, 0x0A});
    return out;
}

// How a device sends an answer: `burst` bytes at a time, the first `firstMs`
// after the request came, then one every `periodMs`; the last burst carries
// what is left.
struct Pace {
    std::size_t burst;
    int periodMs;
    int firstMs = 5;
};

// Sends `bytes` at `pace`, starting now; stops early once `stop` is set.
inline void SendPaced(PtyPeer& peer, const Bytes& bytes, Pace pace,
                      const std::atomic<bool>* stop = nullptr) {
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(pace.firstMs);
    for (std::size_t at = 0; at < bytes.size(); at += pace.burst) {
        std::this_thread::sleep_until(next);
        if (stop != nullptr && *stop) {
            return;
        }
        const std::size_t n = std::min(pace.burst, bytes.size() - at);
        peer.send(std::span(bytes).subspan(at, n));
        next += std::chrono::milliseconds(pace.periodMs);
    }
}

// A slow answer to DIR and what the polling must make of it.
struct SlowAnswer {
    const char* name;
    Bytes bytes;
    Pace pace;
    bool whole; // taken whole, as the steps take it; else given up (0 bytes)
};

inline void PrintTo(const SlowAnswer& answer, std::ostream* out) {
    *out << answer.name;
}

// The two kinds at 115200 baud: a listing that grows by eight entries per
// 100 ms and lasts 6 s, longer than 65,535 bytes take on the wire; and a
// line that brings a byte every 150 ms and never falls quiet for a step.
inline std::vector<SlowAnswer> SlowListings() {
    return {{"EightEntriesEvery100Ms", ListingOf(480), {256, 100}, true},
            {"AByteEvery150Ms", Bytes(100, 0x55), {1, 150}, false}};
}
