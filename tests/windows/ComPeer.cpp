#include "ComPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

Bytes FromHex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char piece[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(piece, sizeof piece, "%02X", b);
        if (!out.empty()) {
            out += ' ';
        }
        out += piece;
    }
    return out;
}

bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

double CpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME& f) {
        return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

ComPeer::ComPeer(const char* port) {
    handle_ =
        CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "the device's side " << port << " does not open: " << GetLastError();
        return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle_, &dcb);
    BuildCommDCBA("9600,N,8,1", &dcb);
    SetCommState(handle_, &dcb);
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 20;
    SetCommTimeouts(handle_, &t);
    PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

ComPeer::~ComPeer() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
}

void ComPeer::send(const Bytes& bytes) {
    DWORD done = 0;
    WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    EXPECT_EQ(done, bytes.size()) << "the device's side could not send";
}

Bytes ComPeer::receive(std::size_t count, std::chrono::milliseconds limit) {
    Bytes out(count);
    std::size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got < count && std::chrono::steady_clock::now() < deadline) {
        DWORD n = 0;
        ReadFile(handle_, out.data() + got, static_cast<DWORD>(count - got), &n, nullptr);
        got += n;
    }
    out.resize(got);
    return out;
}
