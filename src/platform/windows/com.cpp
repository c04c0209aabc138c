/*
 * Moves strings across COM boundaries, allocating and freeing with CoTaskMem on both sides, and
 * formats HRESULT codes for logs.
 */
#include "platform/windows/com.hpp"

#include "platform/windows/wide.hpp"

#include <cstdio>
#include <cstring>

namespace valdoria::windows {

std::string take_co_string(wchar_t* text) {
    if (!text) return {};
    std::string narrowed = narrow_lossy(text);
    CoTaskMemFree(text);
    return narrowed;
}

wchar_t* co_string(const std::wstring& text) {
    // Includes the terminating null; with 2-byte wchar_t, three characters take 8 bytes.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (copy) std::memcpy(copy, text.c_str(), bytes);
    return copy;
}

std::string hresult_text(HRESULT result) {
    char text[16];
    // The unsigned cast prints negative failure codes as eight hex digits.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

}  // namespace valdoria::windows
