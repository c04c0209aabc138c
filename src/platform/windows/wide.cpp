/*
 * Converts between UTF-8 and UTF-16 with the Windows conversion calls, and turns system error
 * codes into UTF-8 text. Each conversion calls the API twice: once with no buffer to learn the
 * length, then into a string of exactly that size. narrow and narrow_lossy share one helper and
 * differ only in whether invalid UTF-16 fails or is replaced.
 */
#include "platform/windows/wide.hpp"

#include <windows.h>

#include <climits>

namespace valdoria::windows {
namespace {

// Gives nullopt when the length does not fit the API's int or the size query fails. With
// WC_ERR_INVALID_CHARS, an unpaired surrogate makes that query fail.
std::optional<std::string> convert(std::wstring_view text, DWORD flags) {
    // Empty input returns early because the API treats a length of 0 as an error.
    if (text.empty()) return std::string();
    if (text.size() > INT_MAX) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::wstring widen(std::string_view text) {
    // Empty or too-long input, and a size query that fails, all give an empty string.
    if (text.empty() || text.size() > INT_MAX) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

std::optional<std::string> narrow(std::wstring_view text) {
    return convert(text, WC_ERR_INVALID_CHARS);
}

std::string narrow_lossy(std::wstring_view text) {
    return convert(text, 0).value_or(std::string());
}

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The buffer was allocated by FormatMessageW, which is why it goes back through LocalFree.
    // length counts characters without the terminator.
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    // A code the system has no text for, such as 12345, becomes "error 12345".
    if (text.empty()) return "error " + std::to_string(code);
    return narrow_lossy(text);
}

}  // namespace valdoria::windows
