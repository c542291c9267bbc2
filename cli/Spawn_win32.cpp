/*
 * Starts this program again with its stdin and stdout on pipes and puts it in a job object that
 * ends it together with this process. SpawnSelf rebuilds one command line from the arguments,
 * because Windows passes a single string, and returns the process handle with our two pipe ends.
 * WriteChildInput closes the child's stdin when done, ReadChildOutput is called until it returns
 * 0, and WaitChild then takes the exit code and closes the process handle. A field at -1 is closed
 * already.
 */
#include "Spawn.h"

#include <algorithm>

#include <windows.h>

namespace {

// One argument quoted for CommandLineToArgvW's rules: backslashes are
// literal except before a quote, where they and the quote are escaped.
void AppendQuoted(std::string& line, const std::string& arg) {
    // Only words that need no quotes go in as they are, such as C:\x, whose backslash stands
    // before no quote. An empty argument must be quoted, or it would vanish from the child's argv.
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
            // Each backslash before the quote is doubled and one more escapes the quote itself:
            // a\"b has one, so three backslashes are written before the quote.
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

// The job every child is put in: when this process ends, however it ends,
// its handle closes and the job's processes are ended with it.
HANDLE StationJob() {
    // Made once, at the first child, and shared by every later one. The handle is never closed
    // here: it has to stay open as long as this process lives, since closing it ends the children.
    static const HANDLE job = [] {
        HANDLE made = CreateJobObjectA(nullptr, nullptr);
        if (made != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);
        }
        return made;
    }();
    return job;
}

void CloseEnd(std::intptr_t& handle) {
    // The value -1 is the mark for closed, so a second call does nothing.
    if (handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle));
        handle = -1;
    }
}

} // namespace

std::optional<ChildProcess> SpawnSelf(const std::vector<std::string>& args, std::string& error) {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    // A path that does not fit is cut and the full buffer size returned; it is refused here, since
    // a cut path would name another file.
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

    // The child's ends are inherited; ours are not.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        error = "cannot make a pipe: " + LastErrorText();
        return std::nullopt;
    }
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        error = "cannot make a pipe: " + LastErrorText();
        CloseHandle(inRead);
        CloseHandle(inWrite);
        return std::nullopt;
    }
    // A child that inherited the write end of its own stdin would never see the end of its input,
    // even after WriteChildInput has closed ours.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so that it cannot outlive us before.
    const BOOL started = CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup, &process);
    // Our copies of the child's ends go whether or not it started. With outWrite still open here,
    // ReadFile would wait on after the child had ended.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!started) {
        error = "cannot start " + std::string(self) + ": " + LastErrorText();
        CloseHandle(inWrite);
        CloseHandle(outRead);
        return std::nullopt;
    }
    if (const HANDLE job = StationJob(); job != nullptr) {
        AssignProcessToJobObject(job, process.hProcess);
    }
    ResumeThread(process.hThread);
    // Only the thread handle is given up; the process handle lives on in ChildProcess::id until
    // WaitChild closes it.
    CloseHandle(process.hThread);
    return ChildProcess{reinterpret_cast<std::intptr_t>(process.hProcess),
                        reinterpret_cast<std::intptr_t>(inWrite),
                        reinterpret_cast<std::intptr_t>(outRead)};
}

bool WriteChildInput(ChildProcess& child, std::string_view data) {
    bool whole = true;
    while (!data.empty() && child.input != -1) {
        DWORD written = 0;
        // WriteFile counts in 32 bits while size_t may be wider, so the data goes out in pieces of
        // at most 1 MiB: 2.5 MiB takes at least three rounds.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        if (!WriteFile(reinterpret_cast<HANDLE>(child.input), data.data(), chunk, &written,
                       nullptr) ||
            written == 0) {
            whole = false;
            break;
        }
        data.remove_prefix(written);
    }
    CloseEnd(child.input);
    return whole;
}

long ReadChildOutput(ChildProcess& child, char* buffer, std::size_t size) {
    if (child.output == -1) {
        return 0;
    }
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    if (!ReadFile(reinterpret_cast<HANDLE>(child.output), buffer, chunk, &got, nullptr) ||
        got == 0) {
        const bool ended = GetLastError() == ERROR_BROKEN_PIPE || got == 0;
        CloseEnd(child.output);
        return ended ? 0 : -1;
    }
    return static_cast<long>(got);
}

int WaitChild(ChildProcess& child) {
    if (child.id == -1) {
        return -1;
    }
    HANDLE process = reinterpret_cast<HANDLE>(child.id);
    // Waits without limit, so the child's output should have been read first: a child blocked on a
    // full pipe never gets here.
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // The handle is closed by now; the mark keeps a second call from using it again.
    child.id = -1;
    return got ? static_cast<int>(code) : -1;
}

void AskChildToStop(std::intptr_t) {}
