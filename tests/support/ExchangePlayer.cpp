/*
 * Plays a script of expected frames and answers on a pseudo-terminal, reporting differences as
 * gtest failures. The player's thread runs PlayExchange for each step, and finish joins it before
 * checking that the script was used up. The remaining functions build the hex and byte strings
 * that scripts are made of.
 */
#include "ExchangePlayer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

std::string Mismatch(const std::string& pattern, const Bytes& got) {
    std::istringstream in(pattern);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) {
        tokens.push_back(t);
    }
    if (got.size() != tokens.size()) {
        return "expected " + std::to_string(tokens.size()) + " bytes, got " + Hex(got);
    }
    // Running XOR of the bytes so far: for "0B 04 00 CK" it is 0B ^ 04 ^ 00, so CK must be 0F.
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        const bool ok =
            t == "??" || (t == "CK" ? got[i] == check : got[i] == std::stoul(t, nullptr, 16));
        if (!ok) {
            return "byte " + std::to_string(i) + " differs: " + Hex(got);
        }
        check ^= got[i];
    }
    return "";
}

bool PlayExchange(PtyPeer& peer, const Exchange& e, const std::function<void(int)>& raise,
                  std::chrono::milliseconds limit) {
    // Two digits per byte with single spaces between: "0B 04 00 0F" has 11 characters, (11 + 1) /
    // 3 = 4 bytes.
    const std::size_t size = (e.frame.size() + 1) / 3;
    const Bytes got = peer.receive(size, limit);
    const std::string why = Mismatch(e.frame, got);
    EXPECT_EQ(why, "") << e.frame;
    EXPECT_EQ(peer.consoleSpeed(), e.speed) << e.frame;
    if (!why.empty()) {
        return false;
    }
    if (e.signal != 0) {
        raise(e.signal);
    }
    if (e.delay.count() > 0) {
        std::this_thread::sleep_for(e.delay);
    }
    peer.send(FromHex(e.answer));
    return true;
}

ExchangePlayer::ExchangePlayer(PtyPeer& peer, std::vector<Exchange> exchanges)
    : peer_(peer), exchanges_(std::move(exchanges)) {
    thread_ = std::thread([this] {
        for (const Exchange& e : exchanges_) {
            if (!PlayExchange(
                    peer_, e, [this](int signal) { raised_ = signal; }, std::chrono::seconds(5))) {
                return;
            }
            ++played_;
        }
    });
}

ExchangePlayer::~ExchangePlayer() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ExchangePlayer::finish() {
    if (thread_.joinable()) {
        thread_.join();
    }
    // Only after the join does this thread read from peer_, so the two never compete for bytes.
    EXPECT_EQ(played_.load(), exchanges_.size()) << "exchanges played";
    EXPECT_EQ(Hex(peer_.receiveUntilQuiet()), "") << "sent after the last exchange";
}

std::string SpacedHex(std::string_view text) {
    return text.empty() ? std::string() : " " + Hex(Text(text));
}

// The third byte is the XOR of the first two: 0B gives "0B 01 0A" when good, "0B 00 0B" when
// failed.
std::string Reply(std::uint8_t code, bool good) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", code, good ? 1 : 0, good ? code ^ 1 : code);
    return text;
}

std::string Entry(std::string_view name, std::uint8_t attr, std::uint16_t date, std::uint16_t time,
                  std::uint32_t size) {
    std::string e(32, '\0');
    e.replace(0, name.size(), name); // names are 11 bytes
    e[11] = static_cast<char>(attr);
    e[22] = static_cast<char>(time);
    e[23] = static_cast<char>(time >> 8);
    e[24] = static_cast<char>(date);
    e[25] = static_cast<char>(date >> 8);
    for (int i = 0; i < 4; ++i) {
        e[28 + i] = static_cast<char>(size >> (8 * i));
    }
    return e;
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // i * 31 alone would repeat every 256 bytes; the second term shifts each block, so byte 0
        // is 1 and byte 256 is 8.
        bytes[i] = static_cast<char>((i * 31 + (i >> 8) * 7 + 1) & 0xFF);
    }
    return bytes;
}
