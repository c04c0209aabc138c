/*
 * Tests how the updater turns an endpoint template into a request URL, and how it reads an
 * installer kind from a marker string. build_request_url replaces {{current_version}}, {{target}},
 * {{arch}} and {{bundle_type}} wherever and as often as they appear, then parses the result as a
 * URL again. installer_kind maps a three-letter code after an exact prefix to a kind name.
 */
#include "updater/endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace valdoria::updater {
namespace {

struct UrlCase {
    std::string_view endpoint;
    std::string_view version;
    std::string_view os_name;
    std::string_view expected;
};

// {{target}} takes the os_name argument, so "beta" stands where "windows" would. A '+' in the
// version is percent-encoded in the query, while '-' and '.' are kept, and repeated placeholders
// are each replaced.
TEST(BuildRequestUrl, ReplacesPlaceholdersInPathAndQuery) {
    const UrlCase cases[] = {
        {"https://updates.example/launcher/latest.json", "0.1.1", "windows",
         "https://updates.example/launcher/latest.json"},
        {"https://updates.example/latest.json?v={{current_version}}", "0.1.1", "windows",
         "https://updates.example/latest.json?v=0.1.1"},
        {"https://updates.example/latest.json?v={{current_version}}", "0.1.1+build.5", "windows",
         "https://updates.example/latest.json?v=0.1.1%2Bbuild.5"},
        {"https://updates.example/latest.json?v={{current_version}}", "1.0.0-rc.1", "windows",
         "https://updates.example/latest.json?v=1.0.0-rc.1"},
        {"https://updates.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "0.1.1", "windows",
         "https://updates.example/windows/x86_64/0.1.1/nsis"},
        {"https://updates.example/{{target}}?t={{target}}&a={{arch}}&k={{bundle_type}}", "0.1.1", "beta",
         "https://updates.example/beta?t=beta&a=x86_64&k=nsis"},
        {"https://updates.example/{{target}}-{{target}}.json", "0.1.1", "beta",
         "https://updates.example/beta-beta.json"},
    };
    for (const auto& c : cases) {
        const auto endpoint = parse_url(c.endpoint);
        const auto version = parse_version(c.version);
        ASSERT_TRUE(endpoint && version) << c.endpoint;
        const auto url = build_request_url(*endpoint, *version, c.os_name, "x86_64", "nsis");
        ASSERT_TRUE(url) << c.endpoint << ": " << url.error().message;
        EXPECT_EQ(url->href(), c.expected) << c.endpoint;
    }
}

// The kind is not checked against any list; any text is inserted as it is.
TEST(BuildRequestUrl, UnknownInstallerKindIsInsertedAsGiven) {
    const auto url = build_request_url(*parse_url("https://u.example/{{bundle_type}}"), *parse_version("0.1.1"),
                                       "windows", "x86_64", "unknown");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://u.example/unknown");
}

// A space in the host makes the substituted text unparseable, and the error equals the one
// parse_url gives for that text directly.
TEST(BuildRequestUrl, SubstitutionThatBreaksTheUrlFailsWithTheParserMessage) {
    const auto url = build_request_url(*parse_url("https://{{target}}.example/"), *parse_version("0.1.1"),
                                       "a b", "x86_64", "nsis");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), parse_url("https://a b.example/").error());
}

// Only the exact prefix followed by exactly one of five uppercase codes is read; APP maps to
// appimage and NSS to nsis. Lower case, a changed prefix, an extra letter and a missing letter
// each give nullopt, as does UNK.
TEST(InstallerKind, ReadsTheCodeAfterAnIntactPrefix) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"__VALDORIA_BUNDLE_TYPE__DEB", "deb"},
        {"__VALDORIA_BUNDLE_TYPE__RPM", "rpm"},
        {"__VALDORIA_BUNDLE_TYPE__APP", "appimage"},
        {"__VALDORIA_BUNDLE_TYPE__MSI", "msi"},
        {"__VALDORIA_BUNDLE_TYPE__NSS", "nsis"},
        {"__VALDORIA_BUNDLE_TYPE__UNK", std::nullopt},
        {"__VALDORIA_BUNDLE_TYPE__nss", std::nullopt},
        {"__VALDORIA_BUNDLE_TYPE_XNSS", std::nullopt},
        {"__VALDORIA_BUNDLE_TYPE__NSSX", std::nullopt},
        {"__VALDORIA_BUNDLE_TYPE__NS", std::nullopt},
    };
    for (const auto& [marker, kind] : cases) EXPECT_EQ(installer_kind(marker), kind) << marker;
}

// The test executable itself is expected to report no kind.
TEST(InstallerKind, UnpatchedExecutableHasNoKind) {
    EXPECT_EQ(running_installer_kind(), std::nullopt);
}

}  // namespace
}  // namespace valdoria::updater
