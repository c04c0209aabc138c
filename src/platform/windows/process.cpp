/*
 * Implements the os process functions with wide Windows calls: it runs a function on a thread with
 * a chosen stack, finds the executable's path and arguments as UTF-8, starts a detached child,
 * opens files through the shell, and ends the process. Text crosses between UTF-8 and UTF-16
 * through the windows widen and narrow helpers. append_argument builds a command line that the
 * child's runtime splits back into the same arguments.
 */
#include "base/os/process.hpp"

#include "platform/windows/wide.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <mutex>

namespace valdoria::os {
namespace {

// The argument is the caller's function, which stays alive because run_on_thread waits for this
// thread to end.
DWORD WINAPI trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}

// One argument as the C runtime's command-line splitting reads it back: quoted when it holds a
// blank, a TAB or a quote or is empty, with backslashes doubled only where a quote follows them.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    // A non-empty argument with no blank, TAB or quote goes in as it is.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and one more escapes the quote; elsewhere they
        // stay literal. Example: a\"b gives a\\\"b.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& work) {
    // STACK_SIZE_PARAM_IS_A_RESERVATION makes stack_bytes the reserved stack size rather than the
    // initial commit.
    const HANDLE thread = CreateThread(nullptr, stack_bytes, &trampoline, const_cast<std::function<void()>*>(&work),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        return fail("unable to create thread with 8MiB stack: " + windows::error_text(GetLastError()));
    // This blocks until work returns, which keeps the borrowed function alive for the whole life
    // of the thread.
    const DWORD waited = WaitForSingleObject(thread, INFINITE);
    // The error is read before CloseHandle, which could overwrite it.
    const DWORD error = GetLastError();
    CloseHandle(thread);
    if (waited != WAIT_OBJECT_0) return fail("failed to join on thread: " + windows::error_text(error));
    return {};
}

std::optional<std::string> own_executable() {
    static std::once_flag once;
    static std::optional<std::string> path;
    // The path is computed once per process; a failure stays nullopt for every later call.
    std::call_once(once, [] {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) return;
            // A length equal to the buffer size means the path was cut short, so the buffer
            // doubles and the call repeats.
            if (length < buffer.size()) {
                buffer.resize(length);
                path = windows::narrow(buffer);
                return;
            }
            buffer.resize(buffer.size() * 2);
        }
    });
    return path;
}

std::vector<std::string> own_arguments(int, char**) {
    // The narrow argv of the C runtime is in the ANSI code page; the wide command line is not.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) return arguments;
    // Index 0, the program itself, is left out.
    for (int i = 1; i < count; ++i) arguments.push_back(windows::narrow_lossy(wide[i]));
    LocalFree(wide);
    return arguments;
}

bool start_detached(const std::string& executable, const std::vector<std::string>& arguments) {
    const std::wstring program = windows::widen(executable);
    std::wstring line;
    append_argument(line, program);
    for (const std::string& argument : arguments) append_argument(line, windows::widen(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named directly as the application, so its quoted copy in line only becomes
    // the child's first argument; inheritable handles are passed on.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return false;
    // Closing both handles detaches the child: it runs on and is never waited for.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

SystemResult<void> shell_execute(const Folder* folder, const std::string& file, const std::string& parameters) {
    // The open folder cannot be renamed or replaced while it is held, so its path still names it.
    const std::wstring target = folder != nullptr ? (folder->path() / windows::widen(file)).wstring() : windows::widen(file);
    const std::wstring wide_parameters = windows::widen(parameters);
    // The error is cleared first, so a failure can be told apart from a stale error left by
    // earlier calls.
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), wide_parameters.c_str(), nullptr, SW_SHOW));
    // ShellExecuteW returns a value above 32 on success; a value at or below 32 is an error code.
    if (result > 32) return {};
    DWORD error = GetLastError();
    // When no last error was set, the returned value itself is reported as the error.
    if (error == ERROR_SUCCESS) error = static_cast<DWORD>(result);
    return std::unexpected(SystemError{windows::error_text(error), false, false});
}

void end_process(int code) {
    // All C output streams are flushed, so buffered output is written before ExitProcess ends the
    // process.
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(code));
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

}  // namespace valdoria::os
