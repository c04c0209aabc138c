/*
 * Tests parse_version, to_string and the comparisons of Version. They check that text splits into
 * three numeric parts plus dot-separated pre-release and build identifiers, and that text survives
 * a round trip. They also check that each rejected input gets one exact message, that offending
 * characters are quoted in a form that stays printable, and that ordering and equality agree
 * across chains of versions. Every test goes through the parsed helper or calls parse_version
 * directly, so only the free functions and Version's operators are exercised.
 */
#include "base/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdoria::updater {
namespace {

// Gtest evaluates the streamed text only when the check fails, so error() is read only from a
// failed result. The default Version returned then lets the test's other expectations run and
// report too.
Version parsed(std::string_view text) {
    auto version = parse_version(text);
    EXPECT_TRUE(version) << text << ": " << version.error().message;
    return version.value_or(Version{});
}

TEST(Version, ParsesIntoParts) {
    // The leading v is dropped. Pre-release and build are split at dots into strings without their
    // '-' and '+' markers, so "007" keeps its zeros.
    const Version version = parsed("v1.20.300-alpha.1+build.007");
    EXPECT_EQ(version.major, 1u);
    EXPECT_EQ(version.minor, 20u);
    EXPECT_EQ(version.patch, 300u);
    EXPECT_EQ(version.pre, (std::vector<std::string>{"alpha", "1"}));
    EXPECT_EQ(version.build, (std::vector<std::string>{"build", "007"}));
}

TEST(Version, TextFormRoundTrips) {
    const struct {
        std::string_view input;
        std::string_view text;
    } cases[] = {
        {"0.0.0", "0.0.0"},
        {"1.2.3", "1.2.3"},
        {"v0.2.0", "0.2.0"},
        {"vv1.0.0", "1.0.0"},
        {"1.0.0-alpha.1", "1.0.0-alpha.1"},
        {"1.0.0+001", "1.0.0+001"},
        {"1.0.0-0a.0.x-y-z.--+build.01-x", "1.0.0-0a.0.x-y-z.--+build.01-x"},
        {"18446744073709551615.18446744073709551615.18446744073709551615",
         "18446744073709551615.18446744073709551615.18446744073709551615"},
    };
    // Each case checks both directions. to_string gives the text without any run of leading v's
    // ("vv1.0.0" gives "1.0.0"), and parsing that text again must give an equal Version. The last
    // case shows that 18446744073709551615 fits in every numeric part.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Version version = parsed(c.input);
        EXPECT_EQ(to_string(version), c.text);
        EXPECT_EQ(parsed(to_string(version)), version);
    }
}

// One message per input. After any run of leading v's, nothing left counts as empty, and an
// uppercase V is an unexpected character. "1.2.3-_" is reported as an empty segment, not as a bad
// character.
TEST(Version, RejectsWithExactMessage) {
    const struct {
        std::string_view input;
        std::string_view message;
    } cases[] = {
        {"", "empty string, expected a semver version"},
        {"v", "empty string, expected a semver version"},
        {"vvv", "empty string, expected a semver version"},
        {"1", "unexpected end of input while parsing major version number"},
        {"1.2", "unexpected end of input while parsing minor version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"x.1.0", "unexpected character 'x' while parsing major version number"},
        {"V1.0.0", "unexpected character 'V' while parsing major version number"},
        {" 1.0.0", "unexpected character ' ' while parsing major version number"},
        {"1.-2.0", "unexpected character '-' while parsing minor version number"},
        {"1.2.\xE2\x82\xAC", "unexpected character '\xE2\x82\xAC' while parsing patch version number"},
        {"1x.2.3", "unexpected character 'x' after major version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.2.3-a!", "unexpected character '!' after pre-release identifier"},
        {"1.2.3-a+b+c", "unexpected character '+' after build metadata"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.00.3", "invalid leading zero in minor version number"},
        {"1.2.03", "invalid leading zero in patch version number"},
        {"1.2.3-alpha.01", "invalid leading zero in pre-release identifier"},
        {"18446744073709551616.0.0",
         "value of major version number exceeds the largest allowed value 18446744073709551615"},
        {"1.99999999999999999999.0",
         "value of minor version number exceeds the largest allowed value 18446744073709551615"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
        {"1.2.3-+b", "empty identifier segment in pre-release identifier"},
        {"1.2.3-_", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3+b..c", "empty identifier segment in build metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto version = parse_version(c.input);
        // ASSERT, not EXPECT, because error() may only be read from a failed result. An input that
        // parses ends the whole test at that case.
        ASSERT_FALSE(version);
        EXPECT_EQ(version.error().message, c.message);
    }
}

// The messages reach the page as JSON text, so whatever the input they stay valid UTF-8
// and show control characters escaped.
TEST(Version, QuotesOffendingCharacterSafely) {
    // Control characters, the quote and the backslash come out escaped. Malformed byte sequences
    // each turn into one replacement sequence, while a well-formed multi-byte character is quoted
    // as it stands. The NUL case needs an explicit length of 6, since the literal would otherwise
    // end before it.
    const struct {
        std::string_view input;
        std::string_view message;
    } cases[] = {
        {"1.2.3\n", "unexpected character '\\n' after patch version number"},
        {std::string_view("1.2.3\0", 6), "unexpected character '\\0' after patch version number"},
        {"1.2.3\x01", "unexpected character '\\u{1}' after patch version number"},
        {"1.2.3\x7F", "unexpected character '\\u{7f}' after patch version number"},
        {"1.2.3'", "unexpected character '\\'' after patch version number"},
        {"1.2.3\\", "unexpected character '\\\\' after patch version number"},
        {"1.2.3\xFF", "unexpected character '\xEF\xBF\xBD' after patch version number"},
        {"1.2.3\xC3", "unexpected character '\xEF\xBF\xBD' after patch version number"},
        {"1.2.3\xC0\x80", "unexpected character '\xEF\xBF\xBD' after patch version number"},
        {"1.2.3\xED\xA0\x80", "unexpected character '\xEF\xBF\xBD' after patch version number"},
        {"1.2.3\xF0\x9F\x98\x80", "unexpected character '\xF0\x9F\x98\x80' after patch version number"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the input, so control bytes and the NUL are readable in the trace.
        SCOPED_TRACE(testing::PrintToString(c.input));
        const auto version = parse_version(c.input);
        ASSERT_FALSE(version);
        EXPECT_EQ(version.error().message, c.message);
    }
}

// Each chain is listed in strictly increasing order. Build metadata takes part in ordering: a
// version without it sorts first, and numeric build identifiers compare by value. Equal values
// with different text, such as 1, 01 and 001, still order with the shorter text first.
TEST(Version, OrderingChainsAreStrictlyIncreasing) {
    const std::vector<std::vector<std::string_view>> chains = {
        {"0.1.1", "0.1.2-beta", "0.1.2", "0.1.2+1", "0.1.2+2", "0.1.2+10", "0.1.2+a"},
        {"0.1.1-beta.2", "0.1.1-beta.10", "0.1.1-rc", "0.1.1"},
        {"0.1.1+1", "0.1.1+01", "0.1.1+001", "0.1.1+2"},
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
         "1.0.0-rc.1", "1.0.0"},
        {"1.9.0", "1.10.0", "1.10.1", "2.0.0-0", "2.0.0", "18446744073709551615.0.0"},
        // Numeric identifiers longer than any integer type still order by value.
        {"1.0.0-18446744073709551616", "1.0.0-99999999999999999999999", "1.0.0--", "1.0.0-A", "1.0.0-a",
         "1.0.0-a-"},
        {"1.0.0+99999999999999999999999", "1.0.0+100000000000000000000000", "1.0.0+build",
         "1.0.0+build.1", "1.0.0+build.1.x"},
    };
    for (const auto& chain : chains) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            for (std::size_t j = 0; j < chain.size(); ++j) {
                SCOPED_TRACE(std::string(chain[i]) + " vs " + std::string(chain[j]));
                // Every ordered pair is checked, including each version against itself. A chain of
                // n entries makes n*n checks of <=>, and == must agree with it.
                EXPECT_EQ(parsed(chain[i]) <=> parsed(chain[j]), i <=> j);
                EXPECT_EQ(parsed(chain[i]) == parsed(chain[j]), i == j);
            }
        }
    }
}

TEST(Version, DefaultAndDowngradeRulesAgainstRunningVersion) {
    const Version running = parsed("0.1.1");
    const struct {
        std::string_view release;
        bool newer;      // the default rule: strictly above the running version
        bool different;  // the downgrade rule: any other version
    } cases[] = {
        {"0.1.1", false, false},
        {"v0.1.1", false, false},
        {"0.1.1+build", true, true},
        {"0.1.1-rc", false, true},
        {"0.1.0", false, true},
        {"0.1.2", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        const Version release = parsed(c.release);
        // Against 0.1.1, "0.1.1+build" counts as newer because build metadata sorts above none.
        // "0.1.1-rc" sorts below, so only the downgrade rule, any other version, takes it.
        // "v0.1.1" is the same version.
        EXPECT_EQ(release > running, c.newer);
        EXPECT_EQ(release != running, c.different);
    }
}

TEST(Version, EqualityComparesIdentifiersAsText) {
    // Identifiers compare as text and as whole lists: "01" differs from "1", and a longer build
    // list differs. The leading v does not matter.
    EXPECT_NE(parsed("1.0.0+01"), parsed("1.0.0+1"));
    EXPECT_NE(parsed("1.0.0+a.b"), parsed("1.0.0+a"));
    EXPECT_EQ(parsed("1.0.0-rc.1+x"), parsed("v1.0.0-rc.1+x"));
}

}  // namespace
}  // namespace valdoria::updater
