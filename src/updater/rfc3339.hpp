#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace valdoria::updater {

// A date-time as written, with its UTC offset; second is 60 only for a leap second.
struct DateTime {
    std::int32_t year = 0;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;

    bool operator==(const DateTime&) const = default;
};

// RFC 3339 date-time: full-date "T" full-time. "T" and "Z" may be lower case; fractional
// seconds beyond nanoseconds are truncated. The error is the bare reason, for example
// "the 'month' component could not be parsed".
[[nodiscard]] Result<DateTime> parse_rfc3339(std::string_view text);

// Trailing zeros of the fraction dropped, "Z" for a zero offset. Fails with
// "Failed to format date" for a value RFC 3339 cannot express.
[[nodiscard]] Result<std::string> format_rfc3339(const DateTime& date);

}  // namespace valdoria::updater
