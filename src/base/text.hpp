#pragma once

#include <string>
#include <string_view>

namespace valdoria {

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Equal but for the case of ASCII letters, as HTTP header names compare.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text as valid UTF-8: each maximal invalid sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace valdoria
