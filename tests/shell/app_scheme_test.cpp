/*
 * Tests the app scheme that serves the embedded web assets: respond() maps a URL to an asset key,
 * decodes the stored Brotli bytes, picks a content type and, for the page, builds a
 * Content-Security-Policy. The real asset_table() is checked against the files in the source tree.
 * OneAssetTable builds a one-entry table from bytes compressed here, to drive nonce placeholders
 * and damaged streams. A fixed or counting nonce source keeps the policy output predictable.
 * asset_key, sniff and content_type_for are checked directly against tables of inputs and expected
 * outputs.
 */
#include "shell/app_scheme.hpp"
#include "shell/content_type.hpp"
#include "shell/csp.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

using namespace valdoria::shell;
using ::testing::ElementsAre;

namespace {

// Security settings shared by most tests. Only the CSP string is set, and page_policy merges its
// additions into these directives.
const SecurityConfig kSecurity{
    .csp = "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src ipc: http://ipc.localhost",
    .csp_modification_disabled_everywhere = false,
    .csp_modification_disabled_for = {},
    .freeze_prototype = false,
    .extra_headers = {},
};

// Reads the whole file in binary mode, so the text matches the served bytes exactly.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Copies the response body bytes into a string so it can be compared with expected text.
std::string body_text(const SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

std::vector<std::uint8_t> compress(std::string_view text) {
    // Sizes the buffer by the encoder's worst case plus slack. It is shrunk afterwards to the
    // length the encoder reports.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // Quality 5 and window 22 are passed as encoder settings. The one-shot call writes the encoded
    // length back through size.
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                          &size, out.data());
    out.resize(size);
    return out;
}

// A table of one entry: every key lands in its only slot, so the lookup is the key comparison.
struct OneAssetTable {
    // Declared before entry and table so it is initialized first; entry is built from it.
    std::vector<std::uint8_t> stored;
    std::array<Displacement, 1> displacement{{{0, 0}}};
    std::array<AssetEntry, 1> entry;
    AssetTable table;

    // The bytes are moved into stored before entry is built from key and stored, and table from
    // displacement and entry.
    OneAssetTable(std::string_view key, std::vector<std::uint8_t> bytes)
        : stored(std::move(bytes)),
          entry{{{key, stored}}},
          table(PerfectHash{1, 2, displacement}, entry, {}, {}) {}
};

// The origin the scheme is built with; served responses echo it in Access-Control-Allow-Origin.
const std::string kOrigin = "shell://localhost";

// A constant nonce source, so any nonce the scheme draws is the same on every run.
std::uint64_t fixed_nonce() { return 7; }

}  // namespace

TEST(AppScheme, ServesEveryPathFromTheTable) {
    // Uses the real embedded table, so the expected bodies are the web files as they stand in the
    // source tree.
    const AppScheme scheme{asset_table(), kSecurity, kOrigin, &fixed_nonce};
    const std::string page = file_text(VALDORIA_SOURCE_DIR "/web/index.html");
    const std::string css = file_text(VALDORIA_SOURCE_DIR "/web/styles.css");
    const std::string js = file_text(VALDORIA_SOURCE_DIR "/web/main.js");
    const std::string svg = file_text(VALDORIA_SOURCE_DIR "/web/favicon.svg");

    struct Case {
        std::string url;
        // A reference into the strings loaded above, which outlive the cases array.
        const std::string& body;
        std::string type;
        bool policy;
    };
    // Each case expects 200. Unknown paths, traversal, bad escapes and a foreign scheme fall back
    // to the page. A query, a fragment, a trailing slash, a percent escape (%6D is m) and ./
    // segments still reach the asset. Only page responses carry a policy.
    const Case cases[] = {
        {"shell://localhost/", page, "text/html", true},
        {"shell://localhost", page, "text/html", true},
        {"shell://localhost/index.html", page, "text/html", true},
        {"shell://localhost/index", page, "text/html", true},
        {"shell://localhost/nothing/here", page, "text/html", true},
        {"shell://localhost/nothing/", page, "text/html", true},
        {"shell://localhost/../index.html", page, "text/html", true},
        {"shell://localhost/..%2F..%2Fetc%2Fpasswd", page, "text/html", true},
        {"shell://localhost/%zz%C3(", page, "text/html", true},
        {"shell://localhost/styles.css?v=2#x", css, "text/css", false},
        {"shell://localhost/main.js/", js, "text/javascript", false},
        {"shell://localhost/%6Dain.js", js, "text/javascript", false},
        {"shell://localhost/.//main.js", js, "text/javascript", false},
        {"shell://localhost/favicon.svg", svg, "image/svg+xml", false},
        {"other://host/main.js", page, "text/html", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const SchemeResponse r = respond(scheme, c.url);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_text(r), c.body);
        // The first two headers are checked by position: the origin comes before the content type.
        ASSERT_GE(r.headers.size(), 2u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", kOrigin}));
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Type", c.type}));
        EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.policy);
    }
}

// Compares the script hash the scheme adds with one computed outside the program from the same
// main.js.
TEST(AppScheme, PagePolicyAddsTheScriptHashToTheConfiguredDirectives) {
#if defined(_WIN32)
    GTEST_SKIP() << "the independent digest comes from the build machine's openssl and base64";
#endif
    // The same origin the Windows build serves under.
    const AppScheme scheme{asset_table(), kSecurity, "http://shell.localhost", &fixed_nonce};
    const SchemeResponse r = respond(scheme, "shell://localhost/");
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "http://shell.localhost");

    // An independent peer computes the hash of the script the page loads.
    FILE* pipe = popen("openssl dgst -sha256 -binary " VALDORIA_SOURCE_DIR "/web/main.js | base64", "r");
    ASSERT_NE(pipe, nullptr);
    char digest[128] = {};
    ASSERT_NE(std::fgets(digest, sizeof digest, pipe), nullptr);
    pclose(pipe);
    // Drops the newline the base64 output ends with. A SHA-256 digest is 32 bytes, which base64
    // writes as 44 characters, so the quoted source is 8 + 44 + 1 = 53 characters.
    std::string hash = "'sha256-" + std::string(digest, std::strlen(digest) - 1) + "'";
    EXPECT_EQ(hash.size(), 53u);

    std::set<std::string> directives;
    std::istringstream header(*r.header("Content-Security-Policy"));
    // Splits on ';' and drops leading spaces. Comparing as a set makes the check independent of
    // directive order.
    for (std::string d; std::getline(header, d, ';');) directives.insert(d.substr(d.find_first_not_of(' ')));
    EXPECT_EQ(directives, (std::set<std::string>{"default-src 'self'", "img-src 'self' data:", "style-src 'self'",
                                                 "connect-src ipc: http://ipc.localhost", "script-src 'self' " + hash}));
}

TEST(AppScheme, PlaceholdersBecomeFreshNoncesInThePolicy) {
    // The one-entry page holds two script placeholders and one style placeholder. The counting
    // source below hands out 1, 2, 3 in draw order.
    OneAssetTable one("/index.html",
                      compress("<!DOCTYPE html><script nonce=\"__SHELL_SCRIPT_NONCE__\"></script>"
                               "<style nonce=\"__SHELL_STYLE_NONCE__\"></style>"
                               "<script nonce=\"__SHELL_SCRIPT_NONCE__\"></script>"));
    std::uint64_t next = 0;
    const SecurityConfig security{.csp = "style-src 'self' data:", .csp_modification_disabled_everywhere = false,
                                  .csp_modification_disabled_for = {}, .freeze_prototype = false, .extra_headers = {}};
    // next starts at 0, so the first nonce drawn is 1.
    const AppScheme scheme{one.table, security, kOrigin, [&] { return ++next; }};
    const SchemeResponse r = respond(scheme, "shell://localhost/");
    // Script placeholders are replaced first, then style ones.
    EXPECT_EQ(body_text(r),
              "<!DOCTYPE html><script nonce=\"1\"></script><style nonce=\"3\"></style><script nonce=\"2\"></script>");
    // Nonces follow the configured sources. script-src is absent from the configuration, so it
    // gets 'self' first.
    const CspPolicy policy = parse_csp(*r.header("Content-Security-Policy"));
    EXPECT_THAT(policy.at("script-src"), ElementsAre("'self'", "'nonce-1'", "'nonce-2'"));
    EXPECT_THAT(policy.at("style-src"), ElementsAre("'self'", "data:", "'nonce-3'"));

    const std::string_view unmodified[] = {"script-src"};
    SecurityConfig partly = security;
    // With script-src listed as not to be modified, the policy gets no script-src directive at
    // all, although the page still carries script nonces.
    partly.csp_modification_disabled_for = unmodified;
    const AppScheme kept{one.table, partly, kOrigin, [&] { return ++next; }};
    const CspPolicy without_script = parse_csp(*respond(kept, "shell://localhost/").header("Content-Security-Policy"));
    EXPECT_FALSE(without_script.contains("script-src"));
}

TEST(AppScheme, PolicyDirectivesAreReadAsTheEngineWouldWriteThem) {
    std::vector<std::uint8_t> html;
    const std::vector<CspHash> hashes = {{"'sha256-a'", HashKind::Script}, {"'sha256-b'", HashKind::Style}};
    // page_policy gets an empty html buffer and fixed hashes, so only the parsing and merging of
    // directives is checked.
    const std::string header = page_policy(" script-src ; img-src 'self'  data: ;default-src 'self'; default-src 'none';;",
                                           kSecurity, hashes, html, &fixed_nonce);
    std::set<std::string> directives;
    std::istringstream in(header);
    for (std::string d; std::getline(in, d, ';');) directives.insert(d.substr(d.find_first_not_of(' ')));
    // A later directive replaces an earlier one; sources keep their spacing; additions get 'self'.
    EXPECT_EQ(directives, (std::set<std::string>{"script-src 'self' 'sha256-a'", "img-src 'self'  data:",
                                                 "default-src 'none'", "style-src 'self' 'sha256-b'"}));
    // Four directives joined by three separators. The empty ones from ';;' are dropped, and the
    // duplicate default-src leaves one entry.
    EXPECT_EQ(std::count(header.begin(), header.end(), ';'), 3);
}

TEST(AppScheme, DamagedEntryCountsAsMissingAndEndsInTheErrorResponse) {
    // Neither stored value decodes: the first is not Brotli at all, and the second is a valid
    // stream with its last byte removed.
    for (std::vector<std::uint8_t> stored : {std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'b', 'r'},
                                             [] {  // a stream cut short
                                                 auto v = compress("<!DOCTYPE html><p>page</p>");
                                                 v.pop_back();
                                                 return v;
                                             }()}) {
        OneAssetTable one("/index.html", stored);
        const AppScheme scheme{one.table, kSecurity, kOrigin, &fixed_nonce};
        // The path misses the table and falls back to the page, which cannot be decoded. The
        // result is a 500 whose text holds the decoded path, with %20 turned into a space.
        const SchemeResponse r = respond(scheme, "shell://localhost/missing%20file");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(body_text(r), "asset not found: missing file");
        // The error response lists Content-Type before the origin, the reverse of the order a
        // served asset has.
        EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", kOrigin}}));
    }
}

TEST(AppScheme, AssetKeysFollowWindowsPathRules) {
    // Backslashes become slashes, and empty and '.' segments and a trailing slash are dropped.
    // '..' is kept as a segment, and a leading double slash survives as in a Windows share path.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "/index.html"}, {"a//b/./c/", "/a/b/c"}, {"a\\b", "/a/b"},
        {"../index.html", "/../index.html"}, {"", "/"}, {"/", "/"},
        {"//server/share/x", "//server/share/x"},
    };
    for (auto [candidate, key] : cases) EXPECT_EQ(asset_key(candidate), key) << candidate;
}

TEST(ContentType, SniffsHtmlByItsOpeningTagOnly) {
    // sniff returns an empty type when the body's start is not one it knows. Leading whitespace is
    // skipped and the doctype is matched regardless of case, as the second case shows.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"<!DOCTYPE html>", "text/html"}, {" \n\t<!doctype HTML>", "text/html"}, {"<p>x", "text/html"},
        {"<b x", "text/html"},           {"<!-- c -->", "text/html"},          {"<pre>", ""},
        {"<html", ""},                    {"body { }", ""},                      {"\x89PNG\r\n\x1a\nrest", "image/png"},
        {"<?xml version", "text/xml"},
    };
    for (auto [body, type] : cases)
        EXPECT_EQ(sniff({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}), type) << body;

    const std::string_view svg = "<?xml version=\"1.0\"?><svg/>";
    const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()};
    // The extension decides here: SVG bytes that begin with an XML declaration are typed
    // image/svg+xml, not text/xml.
    EXPECT_EQ(content_type_for(bytes, "favicon.svg"), "image/svg+xml");
    // With no bytes, a known lower-case extension gives its type. An unknown, missing or
    // upper-case extension yields text/html.
    EXPECT_EQ(content_type_for({}, "data.json"), "application/json");
    EXPECT_EQ(content_type_for({}, "archive.tar"), "text/html");
    EXPECT_EQ(content_type_for({}, "noextension"), "text/html");
    EXPECT_EQ(content_type_for({}, "STYLE.CSS"), "text/html");
}
