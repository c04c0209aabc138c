/*
 * Reports the platform name, the architecture compiled for, and environment variables as UTF-8 on
 * Windows.
 */
#include "base/os/system.hpp"

#include "platform/windows/wide.hpp"

#include <windows.h>

#include <string>

namespace valdoria::os {

std::string_view system_name() {
    return "windows";
}

// The value is chosen at compile time from the predefined macros of the GCC, Clang or MSVC
// compilers.
std::string_view architecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__arm__) || defined(_M_ARM)
    return "arm";
#else
    return "unknown";
#endif
}

std::optional<std::string> environment(const char* name) {
    const std::wstring wide_name = windows::widen(name);
    // The error is cleared first, because a zero return alone does not tell an empty variable from
    // a missing one.
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        // Set but empty, or not set at all.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The size from the first call counts the terminating null. The second call returns the length
    // without it, so resize drops the null.
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(size);
    return windows::narrow(value);
}

}  // namespace valdoria::os
