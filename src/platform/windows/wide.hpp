#pragma once

// UTF-8 inside the launcher, UTF-16 at the Windows API.

#include <optional>
#include <string>
#include <string_view>

namespace valdoria::windows {

// UTF-8 as UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 as UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view text);

// UTF-16 as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view text);

// The system's text for an error code, without the line break it ends with.
std::string error_text(unsigned long code);

}  // namespace valdoria::windows
