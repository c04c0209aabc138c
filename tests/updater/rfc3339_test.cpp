/*
 * Tests parse_rfc3339 and format_rfc3339 together. Every accepted input must parse to an exact
 * DateTime, write to an exact canonical string and reparse to the same value. Rejected inputs must
 * fail with an exact reason, and DateTime values outside what the format can express must be
 * refused by the writer. The canonical form uppercases "t" and "z" and writes a zero or "-00:00"
 * offset as Z. It drops trailing zero fraction digits and keeps at most nine of them.
 */
#include "updater/rfc3339.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace valdoria::updater {
namespace {

// DateTime is initialised in field order: year, month, day, hour, minute, second, nanosecond,
// offset_seconds. The offset is signed seconds east of UTC, so -05:30 is -(5·3600 + 30·60) =
// -19'800 and +23:59 is 86'340.
TEST(Rfc3339, ParsesAndWritesBack) {
    const struct {
        std::string_view input;
        DateTime date;
        std::string_view written;
    } cases[] = {
        {"2024-05-01T10:00:00.500+00:00", {2024, 5, 1, 10, 0, 0, 500'000'000, 0}, "2024-05-01T10:00:00.5Z"},
        {"2023-06-15T08:30:00-05:30", {2023, 6, 15, 8, 30, 0, 0, -19'800}, "2023-06-15T08:30:00-05:30"},
        {"2023-06-15T08:30:00+00:45", {2023, 6, 15, 8, 30, 0, 0, 2'700}, "2023-06-15T08:30:00+00:45"},
        {"2023-06-15t08:30:00z", {2023, 6, 15, 8, 30, 0, 0, 0}, "2023-06-15T08:30:00Z"},
        // An unknown local offset is still UTC.
        {"2023-06-15T08:30:00-00:00", {2023, 6, 15, 8, 30, 0, 0, 0}, "2023-06-15T08:30:00Z"},
        {"2023-01-01T00:00:00.000Z", {2023, 1, 1, 0, 0, 0, 0, 0}, "2023-01-01T00:00:00Z"},
        {"2023-01-01T00:00:00.000001Z", {2023, 1, 1, 0, 0, 0, 1'000, 0}, "2023-01-01T00:00:00.000001Z"},
        {"2023-01-01T00:00:00.1234567891234Z", {2023, 1, 1, 0, 0, 0, 123'456'789, 0},
         "2023-01-01T00:00:00.123456789Z"},
        {"2024-02-29T12:00:00Z", {2024, 2, 29, 12, 0, 0, 0, 0}, "2024-02-29T12:00:00Z"},
        {"2000-02-29T23:59:59.999999999+23:59", {2000, 2, 29, 23, 59, 59, 999'999'999, 86'340},
         "2000-02-29T23:59:59.999999999+23:59"},
        {"0000-01-01T00:00:00-23:59", {0, 1, 1, 0, 0, 0, 0, -86'340}, "0000-01-01T00:00:00-23:59"},
        {"9999-12-31T23:59:59Z", {9999, 12, 31, 23, 59, 59, 0, 0}, "9999-12-31T23:59:59Z"},
        // Leap seconds: only the last second of a month in UTC.
        {"2016-12-31T23:59:60Z", {2016, 12, 31, 23, 59, 60, 0, 0}, "2016-12-31T23:59:60Z"},
        {"1990-12-31T15:59:60-08:00", {1990, 12, 31, 15, 59, 60, 0, -28'800}, "1990-12-31T15:59:60-08:00"},
        {"2015-07-01T05:29:60.5+05:30", {2015, 7, 1, 5, 29, 60, 500'000'000, 19'800},
         "2015-07-01T05:29:60.5+05:30"},
    };
    // Each row makes three checks: the parsed value, the written text and a reread of that text.
    // The reread must equal the parsed value, so writing must not lose anything the parser keeps.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto date = parse_rfc3339(c.input);
        // ASSERT stops before *date would be read from a failed result, and the message shows why
        // parsing failed.
        ASSERT_TRUE(date) << date.error().message;
        EXPECT_EQ(*date, c.date);
        const auto written = format_rfc3339(*date);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*written, c.written);
        // "-00:00" parses to offset 0 and is written as Z, so the reread still compares equal even
        // though the text changed.
        const auto reread = parse_rfc3339(*written);
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(*reread, *date);
    }
}

// Day limits follow the Gregorian leap rule, so 1900-02-29 is refused while 2000-02-29 is
// accepted. A leap second must fall at 23:59:60 UTC on a month's last day. So
// "2016-12-31T23:59:60+01:00", which is 22:59:60 UTC, is refused. The accepted
// "1990-12-31T15:59:60-08:00" and "2015-07-01T05:29:60.5+05:30" both land on 23:59:60 UTC.
TEST(Rfc3339, RejectsWithExactReason) {
    const struct {
        std::string_view input;
        std::string_view reason;
    } cases[] = {
        {"", "the 'year' component could not be parsed"},
        {"202-01-01T00:00:00Z", "the 'year' component could not be parsed"},
        {"+2023-01-01T00:00:00Z", "the 'year' component could not be parsed"},
        {"2023/01/01T00:00:00Z", "a character literal was not valid"},
        {"2023", "a character literal was not valid"},
        {"2023-1-01T00:00:00Z", "the 'month' component could not be parsed"},
        {"2023-00-01T00:00:00Z", "the 'month' component is out of range"},
        {"2023-13-01T00:00:00Z", "the 'month' component is out of range"},
        {"2023-01-0xT00:00:00Z", "the 'day' component could not be parsed"},
        {"2023-01-00T00:00:00Z", "the 'day' component is out of range"},
        {"2023-02-30T00:00:00Z", "the 'day' component is out of range"},
        {"2023-02-29T00:00:00Z", "the 'day' component is out of range"},
        {"1900-02-29T00:00:00Z", "the 'day' component is out of range"},
        {"2023-04-31T00:00:00Z", "the 'day' component is out of range"},
        {"2023-01-01 00:00:00Z", "the 'separator' component could not be parsed"},
        {"2023-01-01", "the 'separator' component could not be parsed"},
        {"2023-01-01T1:00:00Z", "the 'hour' component could not be parsed"},
        {"2023-01-01T24:00:00Z", "the 'hour' component is out of range"},
        {"2023-01-01T10-00:00Z", "a character literal was not valid"},
        {"2023-01-01T10:0a:00Z", "the 'minute' component could not be parsed"},
        {"2023-01-01T10:60:00Z", "the 'minute' component is out of range"},
        {"2023-01-01T10:00Z", "a character literal was not valid"},
        {"2023-01-01T10:00:0Z", "the 'second' component could not be parsed"},
        {"2023-01-01T10:00:61Z", "the 'second' component is out of range"},
        {"2023-01-01T10:00:60Z", "the 'second' component is out of range"},
        {"2023-06-15T23:59:60Z", "the 'second' component is out of range"},
        {"2016-12-31T23:59:60+01:00", "the 'second' component is out of range"},
        {"2023-01-01T10:00:00.Z", "the 'subsecond' component could not be parsed"},
        {"2023-01-01T10:00:00", "the 'offset hour' component could not be parsed"},
        {"2023-01-01T10:00:00,5Z", "the 'offset hour' component could not be parsed"},
        {"2023-01-01T10:00:00 +01:00", "the 'offset hour' component could not be parsed"},
        {"2023-01-01T10:00:00+1:00", "the 'offset hour' component could not be parsed"},
        {"2023-01-01T10:00:00+24:00", "the 'offset hour' component is out of range"},
        {"2023-01-01T10:00:00+0100", "a character literal was not valid"},
        {"2023-01-01T10:00:00+01:6", "the 'offset minute' component could not be parsed"},
        {"2023-01-01T10:00:00+01:60", "the 'offset minute' component is out of range"},
        {"2023-01-01T10:00:00Zjunk", "unexpected trailing characters; the end of input was expected"},
        {"2023-01-01T10:00:00+01:00 ", "unexpected trailing characters; the end of input was expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto date = parse_rfc3339(c.input);
        // Confirms failure before error() is read, so the message is only taken from a failed
        // result.
        ASSERT_FALSE(date);
        EXPECT_EQ(date.error().message, c.reason);
    }
}

// valid is first shown to be writable, so each refusal below comes from the one field its case
// changes. The cases cover a year outside four digits, an offset that is 24 hours or more or not
// whole minutes (3'601 is 1h 0m 1s) and fields past their ranges. They also include second 60 at a
// time that is not the end of a month.
TEST(Rfc3339, RefusesToWriteWhatItCannotExpress) {
    const DateTime valid{2024, 5, 1, 10, 0, 0, 0, 0};
    ASSERT_TRUE(format_rfc3339(valid));
    // Copies valid and applies one change, so each case differs from a writable date in exactly
    // one field.
    const auto with = [&](auto change) {
        DateTime date = valid;
        change(date);
        return date;
    };
    const DateTime cases[] = {
        with([](DateTime& d) { d.year = 10'000; }),
        with([](DateTime& d) { d.year = -1; }),
        with([](DateTime& d) { d.year = std::numeric_limits<std::int32_t>::min(); }),
        with([](DateTime& d) { d.offset_seconds = 24 * 3600; }),
        with([](DateTime& d) { d.offset_seconds = -24 * 3600; }),
        with([](DateTime& d) { d.offset_seconds = 3'601; }),
        with([](DateTime& d) { d.offset_seconds = std::numeric_limits<std::int32_t>::min(); }),
        with([](DateTime& d) { d.month = 0; }),
        with([](DateTime& d) { d.month = 13; }),
        with([](DateTime& d) { d.day = 32; }),
        with([](DateTime& d) { d.hour = 24; }),
        with([](DateTime& d) { d.minute = 60; }),
        with([](DateTime& d) { d.second = 60; }),
        with([](DateTime& d) { d.nanosecond = 1'000'000'000; }),
    };
    for (const auto& date : cases) {
        const auto written = format_rfc3339(date);
        // The streamed *written is evaluated only when the assertion fails, that is when writing
        // wrongly succeeded, so it prints the unexpected text.
        ASSERT_FALSE(written) << *written;
        EXPECT_EQ(written.error().message, "Failed to format date");
    }
}

TEST(Rfc3339, PadsSmallYears) {
    // Year 5 is zero-padded to "0005". Nanosecond 40 is written as nine digits "000000040", then
    // its trailing zero is dropped, giving ".00000004".
    EXPECT_EQ(format_rfc3339({5, 3, 4, 1, 2, 3, 40, 0}), "0005-03-04T01:02:03.00000004Z");
}

}  // namespace
}  // namespace valdoria::updater
