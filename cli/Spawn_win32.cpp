#include "Spawn.h"

#include <windows.h>

namespace {

// One argument quoted for CommandLineToArgvW's rules: backslashes are
// literal except before a quote, where they and the quote are escaped.
void AppendQuoted(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

std::string LastErrorText() {
    return "error " + std::to_string(GetLastError());
}

} // namespace

std::optional<ChildProcess> SpawnSelf(const std::vector<std::string>& args,
                                      const std::string& stdoutFile, std::string& error) {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (length == 0 || length >= sizeof self) {
        error = "cannot find this program's path: " + LastErrorText();
        return std::nullopt;
    }
    std::string line;
    AppendQuoted(line, self);
    for (const std::string& a : args) {
        line += ' ';
        AppendQuoted(line, a);
    }

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!stdoutFile.empty()) {
        file = CreateFileA(stdoutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = "cannot create " + stdoutFile + ": " + LastErrorText();
            return std::nullopt;
        }
        out = file;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!started) {
        error = "cannot start " + std::string(self) + ": " + LastErrorText();
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    return ChildProcess{reinterpret_cast<std::intptr_t>(process.hProcess)};
}

int WaitChild(ChildProcess& child) {
    if (child.id == -1) {
        return -1;
    }
    HANDLE process = reinterpret_cast<HANDLE>(child.id);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(process, &code);
    CloseHandle(process);
    child.id = -1;
    return got ? static_cast<int>(code) : -1;
}

void AskChildToStop(const ChildProcess&) {}
