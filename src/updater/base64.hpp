#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valdoria::updater {

// Strict standard base64 (RFC 4648 alphabet): padding required and canonical, no whitespace,
// unused bits of the last symbol zero. Failures name the first offending symbol:
// "Invalid symbol 32, offset 5.", "Invalid input length: 5", "Invalid last symbol 82, offset 1.",
// "Invalid padding".
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace valdoria::updater
