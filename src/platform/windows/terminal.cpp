#include "base/os/terminal.hpp"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace valdoria::os {
namespace {

// What the control handler needs, set before it is installed and left alone while it is.
std::atomic<HANDLE> g_console_input{nullptr};
std::atomic<DWORD> g_saved_mode{0};

// Runs on a thread of its own when Ctrl+C, Ctrl+Break or closing the console would end the
// process: gives the echo back and lets the default handling end it.
BOOL WINAPI restore_echo(DWORD) {
    ::SetConsoleMode(g_console_input.load(), g_saved_mode.load());
    return FALSE;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle open_console(const wchar_t* name) {
    const HANDLE handle = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

void write_console(HANDLE output, std::string_view text) {
    if (!output || text.empty()) return;
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    DWORD written = 0;
    ::WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// Echo off for the life of the object, with the handler that gives it back installed only for
// that time.
class EchoOff {
public:
    EchoOff(HANDLE input, DWORD saved) {
        g_console_input.store(input);
        g_saved_mode.store(saved);
        active_ = ::SetConsoleCtrlHandler(restore_echo, TRUE) != 0;
        ::SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                                    ENABLE_PROCESSED_INPUT);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        ::SetConsoleMode(g_console_input.load(), g_saved_mode.load());
        if (active_) ::SetConsoleCtrlHandler(restore_echo, FALSE);
    }

private:
    bool active_ = false;
};

// The typed UTF-16 units, wiped before their memory is given back.
class WideSecret {
public:
    explicit WideSecret(std::size_t capacity) : units_(capacity) {}
    WideSecret(const WideSecret&) = delete;
    WideSecret& operator=(const WideSecret&) = delete;
    ~WideSecret() { ::SecureZeroMemory(units_.data(), units_.size() * sizeof(wchar_t)); }
    std::vector<wchar_t>& units() { return units_; }

private:
    std::vector<wchar_t> units_;
};

}  // namespace

Result<std::optional<std::size_t>> read_password(std::string_view prompt, std::span<char> line) {
    // The console itself, as /dev/tty is the terminal: standard input may be a file or a pipe.
    const Handle input = open_console(L"CONIN$");
    const Handle output = open_console(L"CONOUT$");
    DWORD saved = 0;
    if (!input || !::GetConsoleMode(input.get(), &saved)) return std::nullopt;
    write_console(output.get(), prompt);

    // Every UTF-16 unit is at least one UTF-8 byte: a line that fits has no more units than that.
    WideSecret typed(line.size());
    std::size_t length = 0;
    bool overflow = false;
    bool ended = false;
    bool interrupted = false;
    {
        const EchoOff quiet(input.get(), saved);
        for (;;) {
            wchar_t unit = 0;
            // Set to what no read gives: a read cut short by Ctrl+C or Ctrl+Break reads 0 units.
            DWORD read = MAXDWORD;
            const BOOL ok = ::ReadConsoleW(input.get(), &unit, 1, &read, nullptr);
            if (ok && read == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED) {
                interrupted = true;
                break;
            }
            if (!ok || read != 1) {
                ended = true;
                break;
            }
            if (unit == L'\n') break;
            if (unit == L'\r') continue;
            if (length < typed.units().size())
                typed.units()[length++] = unit;
            else
                overflow = true;  // the rest of the line is read and dropped
            ::SecureZeroMemory(&unit, sizeof unit);
        }
    }
    write_console(output.get(), "\n");  // the Enter that was not echoed
    if (interrupted) {
        // The echo is back; the key ends the process as it would have without the prompt, whether
        // or not the control handler's thread got there first.
        ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
    if (ended) return fail("no password was typed");
    if (overflow) return fail("the password is longer than " + std::to_string(line.size()) + " bytes");
    if (length == 0) return std::size_t{0};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, typed.units().data(), static_cast<int>(length), line.data(),
                                           static_cast<int>(line.size()), nullptr, nullptr);
    if (size <= 0) return fail("the password is longer than " + std::to_string(line.size()) + " bytes");
    return static_cast<std::size_t>(size);
}

bool standard_error_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace valdoria::os
