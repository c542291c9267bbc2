/*
 * Plays the device on a serial line: opens a COM port at 9600 baud, 8N1, then sends and collects
 * raw bytes. A port that does not open is recorded as a test failure, but the object still exists,
 * so callers check isOpen() before using it. Reads are short and repeated, which lets receive()
 * keep its own deadline.
 */
#include "ComPeer.h"

#include <gtest/gtest.h>

bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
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
    // A read with no data returns after about 20 ms, so receive() can overrun its limit by roughly
    // that much.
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
    auto deadline = Clock::now() + limit;
    while (got < count && Clock::now() < deadline) {
        DWORD n = 0;
        ReadFile(handle_, out.data() + got, static_cast<DWORD>(count - got), &n, nullptr);
        got += n;
    }
    // On a timeout the result is cut to the bytes that came, so callers must check its size.
    out.resize(got);
    return out;
}
