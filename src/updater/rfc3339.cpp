/*
 * Parses and formats RFC 3339 date-times held in DateTime. parse_rfc3339 reads the text left to
 * right with small take helpers, each of which removes what it reads from a string_view. It checks
 * each field's range as soon as the field is read, but checks the leap-second position only once
 * the offset is known. format_rfc3339 first checks the whole value with is_representable. It then
 * writes fixed-width fields, a fraction with trailing zeros removed, and either Z or a signed
 * hh:mm offset. Error texts name the component that failed.
 */
#include "updater/rfc3339.hpp"

#include <optional>

namespace valdoria::updater {
namespace {

// 23:59 expressed in seconds, 86340; larger offsets can be neither parsed nor formatted.
constexpr std::int32_t max_offset_seconds = 23 * 3600 + 59 * 60;

std::unexpected<Error> unparsable(std::string_view component) {
    return fail("the '" + std::string(component) + "' component could not be parsed");
}

std::unexpected<Error> out_of_range(std::string_view component) {
    return fail("the '" + std::string(component) + "' component is out of range");
}

std::unexpected<Error> invalid_literal() { return fail("a character literal was not valid"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(std::int32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(std::int32_t year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, which callers check first. Example: 2024 gives February 29 days, 1900
    // gives 28 and 2000 gives 29.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Leap seconds are inserted only as the last second of a month in UTC. An offset of at most
// 23:59 moves the local time by less than a day, so UTC 23:59 falls either on the local day,
// which must then end its month, or on the day before, when the local day is the 1st.
bool is_leap_second_position(const DateTime& date) {
    // Subtracting the offset gives the UTC minute. Example: 2017-01-01T00:59:60+01:00 gives 59 -
    // 60 = -1 on day 1, which is accepted. 2016-12-31T18:59:60-05:00 gives 1139 + 300 = 1439 on
    // December's last day, which is also accepted.
    const int utc_minute = date.hour * 60 + date.minute - date.offset_seconds / 60;
    if (utc_minute == 23 * 60 + 59) return date.day == days_in_month(date.year, date.month);
    return utc_minute == -1 && date.day == 1;
}

std::optional<int> take_digits(std::string_view& rest, std::size_t count) {
    // Exactly count digits are required, and rest is left unconsumed on any failure. Example:
    // "2024-" with count 4 yields 2024 and leaves "-".
    if (rest.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(rest[i])) return std::nullopt;
        value = value * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(count);
    return value;
}

// The two-character form lets T or t and Z or z be accepted in either case.
bool take(std::string_view& rest, char upper, char lower) {
    if (rest.empty() || (rest[0] != upper && rest[0] != lower)) return false;
    rest.remove_prefix(1);
    return true;
}

bool take(std::string_view& rest, char c) { return take(rest, c, c); }

// Any number of digits is allowed; those beyond nanoseconds are dropped.
std::optional<std::uint32_t> take_fraction(std::string_view& rest) {
    std::uint32_t nanosecond = 0;
    std::size_t count = 0;
    for (; count < rest.size() && is_digit(rest[count]); ++count) {
        // Example: ".5" gives 5, which the loop below scales by ten eight times to 500000000. A
        // tenth digit is consumed but not added, so the value never exceeds 999999999 and cannot
        // overflow.
        if (count < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(rest[count] - '0');
    }
    // A dot with no digits after it is an error.
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanosecond *= 10;
    rest.remove_prefix(count);
    return nanosecond;
}

Result<std::int32_t> take_offset(std::string_view& rest) {
    if (take(rest, 'Z', 'z')) return 0;
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return unparsable("offset hour");
    const bool negative = rest[0] == '-';
    rest.remove_prefix(1);
    const auto hours = take_digits(rest, 2);
    if (!hours) return unparsable("offset hour");
    if (*hours > 23) return out_of_range("offset hour");
    if (!take(rest, ':')) return invalid_literal();
    const auto minutes = take_digits(rest, 2);
    if (!minutes) return unparsable("offset minute");
    if (*minutes > 59) return out_of_range("offset minute");
    const std::int32_t seconds = *hours * 3600 + *minutes * 60;
    // Example: +05:30 gives 19800 and -05:30 gives -19800; -00:00 becomes 0, the same as Z.
    return negative ? -seconds : seconds;
}

bool is_representable(const DateTime& date) {
    // format accepts any DateTime, so every field is range-checked here. The offset must also be a
    // whole number of minutes, because only hh:mm is written.
    return date.year >= 0 && date.year <= 9999 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
           date.day <= days_in_month(date.year, date.month) && date.hour <= 23 && date.minute <= 59 &&
           date.nanosecond <= 999'999'999 && date.offset_seconds >= -max_offset_seconds &&
           date.offset_seconds <= max_offset_seconds && date.offset_seconds % 60 == 0 &&
           (date.second <= 59 || (date.second == 60 && is_leap_second_position(date)));
}

void append_padded(std::string& out, std::uint32_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    // Only pads; a longer value would be written in full, which the range checks rule out for
    // every field.
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
    DateTime date;

    // Only a four-digit year is accepted, so years run from 0000 to 9999.
    const auto year = take_digits(text, 4);
    if (!year) return unparsable("year");
    date.year = *year;
    if (!take(text, '-')) return invalid_literal();

    const auto month = take_digits(text, 2);
    if (!month) return unparsable("month");
    if (*month < 1 || *month > 12) return out_of_range("month");
    date.month = static_cast<std::uint8_t>(*month);
    if (!take(text, '-')) return invalid_literal();

    const auto day = take_digits(text, 2);
    if (!day) return unparsable("day");
    // The day is checked against the parsed year and month, so 2023-02-29 is out of range while
    // 2024-02-29 is accepted.
    if (*day < 1 || *day > days_in_month(date.year, date.month)) return out_of_range("day");
    date.day = static_cast<std::uint8_t>(*day);

    // Only T or t separates date and time; a space fails as the separator.
    if (!take(text, 'T', 't')) return unparsable("separator");

    const auto hour = take_digits(text, 2);
    if (!hour) return unparsable("hour");
    if (*hour > 23) return out_of_range("hour");
    date.hour = static_cast<std::uint8_t>(*hour);
    if (!take(text, ':')) return invalid_literal();

    const auto minute = take_digits(text, 2);
    if (!minute) return unparsable("minute");
    if (*minute > 59) return out_of_range("minute");
    date.minute = static_cast<std::uint8_t>(*minute);
    if (!take(text, ':')) return invalid_literal();

    const auto second = take_digits(text, 2);
    if (!second) return unparsable("second");
    // Values 61 to 99 fail at once; 60 is kept for the final check.
    if (*second > 60) return out_of_range("second");
    date.second = static_cast<std::uint8_t>(*second);

    if (take(text, '.')) {
        const auto nanosecond = take_fraction(text);
        if (!nanosecond) return unparsable("subsecond");
        date.nanosecond = *nanosecond;
    }

    const auto offset = take_offset(text);
    if (!offset) return offset.propagate();
    date.offset_seconds = *offset;

    // Trailing text is checked before the leap second, so "…:60Zx" reports trailing characters.
    if (!text.empty()) return fail("unexpected trailing characters; the end of input was expected");
    // Whether a 60th second is a real leap second depends on the offset, read last.
    if (date.second == 60 && !is_leap_second_position(date)) return out_of_range("second");
    return date;
}

Result<std::string> format_rfc3339(const DateTime& date) {
    // Any field out of range gives this one generic message, unlike the parser's
    // component-specific ones.
    if (!is_representable(date)) return fail("Failed to format date");

    std::string out;
    append_padded(out, static_cast<std::uint32_t>(date.year), 4);
    out += '-';
    append_padded(out, date.month, 2);
    out += '-';
    append_padded(out, date.day, 2);
    out += 'T';
    append_padded(out, date.hour, 2);
    out += ':';
    append_padded(out, date.minute, 2);
    out += ':';
    append_padded(out, date.second, 2);
    if (date.nanosecond != 0) {
        std::string fraction;
        append_padded(fraction, date.nanosecond, 9);
        // Example: 500000000 is padded to nine digits and trimmed to 5, giving .5, while 1 stays
        // 000000001. The fraction is non-zero here, so a non-zero digit is always found.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.' + fraction;
    }
    // A zero offset is always written as Z, so a parsed +00:00 or -00:00 comes back as Z.
    if (date.offset_seconds == 0) {
        out += 'Z';
    } else {
        const std::int32_t magnitude = date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds;
        out += date.offset_seconds < 0 ? '-' : '+';
        append_padded(out, static_cast<std::uint32_t>(magnitude / 3600), 2);
        out += ':';
        // Example: -19800 has magnitude 19800, giving 05 hours and 19800 / 60 % 60 = 30 minutes,
        // so -05:30.
        append_padded(out, static_cast<std::uint32_t>(magnitude / 60 % 60), 2);
    }
    return out;
}

}  // namespace valdoria::updater
