/*
 * Supplies two values for the card commands: a blank-padded name and the current local time.
 */
#include "Arguments.h"

#include <ctime>

std::string NameArgument(std::string_view text) {
    return std::string(text) + std::string(11, ' ');
}

DateTimeStamp StampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // std::tm counts months from 0 and years from 1900: 0 and 124 become 1 and 2024.
    return {static_cast<std::uint8_t>(local.tm_sec),
            static_cast<std::uint8_t>(local.tm_hour),
            static_cast<std::uint8_t>(local.tm_min),
            static_cast<std::uint8_t>(local.tm_mday),
            static_cast<std::uint8_t>(local.tm_mon + 1),
            static_cast<std::uint16_t>(local.tm_year + 1900)};
}
