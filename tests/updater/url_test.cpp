/*
 * Checks the updater's URL parser against a shared JSON file of conformance cases and against
 * hand-written cases. The JSON text is first rewritten so its lone surrogate escapes can be read.
 * Each object entry is then parsed with its optional base, and the fields built by fields_of are
 * compared with those the entry lists. Listed IDNA differences are skipped, but each must appear
 * in the data. The hand-written tests cover parsed parts, exact failure messages, template
 * placeholders, invalid UTF-8 and a long run of dot segments.
 */
#include "updater/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace valdoria::updater {
namespace {

// Cases that the installed IDNA library decides differently from the UTS 46 tables the data
// was written against; they are skipped, and each must still be present in the data.
const std::map<std::string, std::string, std::less<>> idna_table_differences = {
    {"ftp://%e2%98%83", "U+2603 is valid in UTS 46 but disallowed by the library's IDNA2008 tables"},
    {"https://%e2%98%83", "U+2603 is valid in UTS 46 but disallowed by the library's IDNA2008 tables"},
};

// Browsers hand the parser Unicode scalar values, so a lone surrogate escape in the data stands
// for U+FFFD; the JSON reader refuses such escapes, hence the rewrite before reading.
std::string replace_lone_surrogates(std::string_view json) {
    const auto code_unit = [json](std::size_t at) -> std::optional<unsigned> {
        if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
        unsigned value = 0;
        const auto digits = json.substr(at + 2, 4);
        if (std::from_chars(digits.data(), digits.data() + 4, value, 16).ptr != digits.data() + 4) {
            return std::nullopt;
        }
        return value;
    };
    const auto is_high = [](std::optional<unsigned> u) { return u && *u >= 0xD800 && *u <= 0xDBFF; };
    const auto is_low = [](std::optional<unsigned> u) { return u && *u >= 0xDC00 && *u <= 0xDFFF; };
    std::string out;
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '\\') {
            out += json[i++];
            continue;
        }
        const auto unit = code_unit(i);
        // Any other escape, including an escaped backslash, is copied as its two characters. The
        // 'u' after an escaped backslash is therefore never taken as an escape.
        if (!unit) {
            out += json.substr(i, 2);
            i += 2;
        } else if (is_high(unit) && is_low(code_unit(i + 6))) {
            out += json.substr(i, 12);
            i += 12;
        } else {
            out += is_high(unit) || is_low(unit) ? std::string_view("\\uFFFD") : json.substr(i, 6);
            i += 6;
        }
    }
    return out;
}

std::map<std::string, std::string> fields_of(const Url& url) {
    // Port is empty when the URL has none, and host gains ":port" only when there is one, matching
    // the data's fields. protocol carries its trailing colon.
    const std::string port = url.port() ? std::to_string(*url.port()) : "";
    return {
        {"href", url.href()},
        {"origin", url.origin()},
        {"protocol", url.scheme() + ":"},
        {"username", url.username()},
        {"password", url.password()},
        {"host", port.empty() ? url.host() : url.host() + ":" + port},
        {"hostname", url.host()},
        {"port", port},
        {"pathname", url.pathname()},
        {"search", url.search()},
        {"hash", url.hash()},
    };
}

// A base that does not parse makes the case fail, as it does for the URL constructor.
Result<Url> parse_with_base(const std::string& input, const nlohmann::json& base) {
    // Without a base the input is parsed alone. A base that fails to parse gives its own error as
    // the case's result.
    if (base.is_null()) return parse_url(input);
    const auto parsed_base = parse_url(base.get<std::string>());
    if (!parsed_base) return std::unexpected(parsed_base.error());
    return parse_url(input, &*parsed_base);
}

TEST(UrlConformance, MatchesTheSharedTestData) {
    const std::filesystem::path data_path = VALDORIA_SHARED_DIR "/conformance/url/urltestdata.json";
    std::ifstream file(data_path);
    // Skipped, not failed, when the shared data is absent.
    if (!file) GTEST_SKIP() << data_path << " is absent";
    std::stringstream text;
    text << file.rdbuf();
    const auto cases = nlohmann::json::parse(replace_lone_surrogates(text.str()));

    std::size_t checked = 0;
    std::size_t listed_seen = 0;
    for (const auto& entry : cases) {
        if (!entry.is_object()) continue;  // comments
        const auto input = entry.at("input").get<std::string>();
        // Listed inputs are counted, not parsed; the count is checked at the end.
        if (idna_table_differences.contains(input)) {
            ++listed_seen;
            continue;
        }
        SCOPED_TRACE("input: " + input);
        const auto url = parse_with_base(input, entry.at("base"));
        ++checked;
        if (entry.value("failure", false)) {
            // The streamed href is evaluated only on failure, when there is a value to read.
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error().message;
        const auto got = fields_of(*url);
        for (const auto& [name, value] : got) {
            // Only fields the entry lists are compared, so an entry may leave some out.
            if (entry.contains(name)) {
                EXPECT_EQ(value, entry.at(name).get<std::string>()) << name;
            }
        }
    }
    // Requires more than 500 cases actually compared, failure cases included, so mostly skipped or
    // missing data cannot pass.
    EXPECT_GT(checked, 500u);
    EXPECT_EQ(listed_seen, idna_table_differences.size()) << "a listed input is not in the data";
}

struct Parts {
    std::string_view input;
    std::string_view href;
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::string_view origin;
};

TEST(UrlParse, ReadsTheParts) {
    // HTTPS loses its default port 443, and dot segments resolve. The IPv6 address compresses to
    // [::1]. 0x7f.1 reads its first part as hex, and the last part fills the remaining three
    // bytes. The sharp s becomes a punycode label. '|' becomes ':', and .. cannot climb above a
    // drive letter. File and non-special origins are "null", and a non-special host keeps its case
    // and escapes.
    const Parts cases[] = {
        {"HTTPS://Example.COM:443/a/./b/../c?x#y", "https://example.com/a/c?x#y", "example.com",
         std::nullopt, "https://example.com"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "[::1]", 8080, "http://[::1]:8080"},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt, "http://127.0.0.1"},
        {"https://fa\u00DF.example/", "https://xn--fa-hia.example/", "xn--fa-hia.example", std::nullopt,
         "https://xn--fa-hia.example"},
        {"file:///C|/x/../..", "file:///C:/", "", std::nullopt, "null"},
        {"sc://H%41/%7e ?a b", "sc://H%41/%7e%20?a%20b", "H%41", std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->origin(), c.origin);
    }
}

TEST(UrlParse, FailsWithItsMessage) {
    // A mailto URL cannot be a base, so a relative input resolved against it fails.
    const auto mailto = parse_url("mailto:someone@example.com");
    ASSERT_TRUE(mailto.has_value());
    // 65536 exceeds a 16-bit port, and 8o contains a non-digit. %2F decodes to '/', which a domain
    // may not hold. xn--a fails as an international domain name.
    const struct {
        std::string_view input;
        const Url* base;
        std::string_view message;
    } cases[] = {
        {"/launcher/latest.json", nullptr, "relative URL without a base"},
        {"latest.json", &*mailto, "relative URL with a cannot-be-a-base base"},
        {"https://", nullptr, "empty host"},
        {"https://user@/latest.json", nullptr, "empty host"},
        {"https://h.example:65536/", nullptr, "invalid port number"},
        {"https://h.example:8o/", nullptr, "invalid port number"},
        {"https://256.0.0.1/", nullptr, "invalid IPv4 address"},
        {"https://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
        {"https://[::1/", nullptr, "invalid IPv6 address"},
        {"https://[1::2::3]/", nullptr, "invalid IPv6 address"},
        {"https://h example/", nullptr, "invalid domain character"},
        {"https://a%2Fb/", nullptr, "invalid domain character"},
        {"sc://a<b/", nullptr, "invalid domain character"},
        {"https://xn--a.example/", nullptr, "invalid international domain name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input, c.base);
        ASSERT_FALSE(url.has_value()) << url->href();
        EXPECT_EQ(url.error().message, c.message);
    }
}

// Endpoint templates are filled in on the serialised text, so each placeholder must come out of
// the parser in a form that can still be found: encoded in a path, plain in a query.
TEST(UrlParse, KeepsPlaceholdersFindableInTheSerialisedText) {
    const auto url = parse_url("https://h.example/{{target}}/x?v={{current_version}}");
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), "https://h.example/%7B%7Btarget%7D%7D/x?v={{current_version}}");
}

TEST(UrlParse, ReadsInvalidUtf8AsReplacementCharacters) {
    // \xFF is one replacement character, the truncated \xE2\x82 before '?' is another, and \xC0 in
    // the query is a third. Each U+FFFD serialises as %EF%BF%BD.
    const auto url = parse_url("https://h.example/\xFF\xE2\x82?\xC0");
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(url->search(), "?%EF%BF%BD");
}

TEST(UrlParse, HandlesLongHostileInputInOnePass) {
    std::string input = "https://h.example/";
    // Each repetition is a/ popped by .., then %2e%2E/, which counts as .. and pops nothing at the
    // root. The 240,018 characters reduce to "/".
    for (int i = 0; i < 20000; ++i) input += "a/../%2e%2E/";
    const auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), "https://h.example/");
}

}  // namespace
}  // namespace valdoria::updater
