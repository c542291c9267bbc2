// Test helpers for the Windows build: the device's side of a COM port pair
// (the test plays the device on COM2 while the console's code uses COM1),
// hooks on the program's own imports of the serial API, and small tools.
#pragma once

#include "Bytes.h"
#include "Timing.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <windows.h>

// True when the program runs under Wine rather than on Windows.
bool RunningUnderWine();

// The device's end of the line: a COM port opened with its own time limits.
class ComPeer {
  public:
    explicit ComPeer(const char* port = "COM2");
    ~ComPeer();
    ComPeer(const ComPeer&) = delete;
    ComPeer& operator=(const ComPeer&) = delete;

    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    void send(const Bytes& bytes);
    // Collects bytes until `count` came or the time is up.
    Bytes receive(std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Replaces one entry of this program's import table (the slot the compiler
// calls through, __imp_<Function>) while the hook lives. Code linked into the
// program, the serial link included, then calls the replacement.
template <typename Fn> class ImportHook {
  public:
    ImportHook(Fn& slot, Fn replacement) : slot_(slot), original_(slot) { Write(replacement); }
    ~ImportHook() { Write(original_); }
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;
    Fn original() const { return original_; }

  private:
    void Write(Fn f) {
        DWORD old = 0;
        VirtualProtect(&slot_, sizeof slot_, PAGE_READWRITE, &old);
        slot_ = f;
        VirtualProtect(&slot_, sizeof slot_, old, &old);
    }
    Fn& slot_;
    Fn original_;
};

extern "C" {
extern decltype(&CreateFileA) __imp_CreateFileA;
extern decltype(&CloseHandle) __imp_CloseHandle;
extern decltype(&ReadFile) __imp_ReadFile;
extern decltype(&WriteFile) __imp_WriteFile;
extern decltype(&ClearCommError) __imp_ClearCommError;
extern decltype(&GetCommTimeouts) __imp_GetCommTimeouts;
extern decltype(&SetCommTimeouts) __imp_SetCommTimeouts;
extern decltype(&GetCommState) __imp_GetCommState;
}
