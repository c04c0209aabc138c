#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace valdoria {

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// One step of the UTF-8 decoder (as the WHATWG Encoding Standard's): the code point at the
// start of non-empty `bytes` and the bytes it took. An invalid sequence gives U+FFFD and the
// length of its maximal invalid prefix, at least 1.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Utf8Step decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view bytes);

// Equal but for the case of ASCII letters, as HTTP header names compare.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text without the leading and trailing characters of `blanks` (by default HTTP's optional
// white space, SP and HTAB).
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

// The text as valid UTF-8: each maximal invalid sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace valdoria
