/*
 * Tests read_manifest by turning each result into one line of text and comparing it with the
 * expected line from a table of JSON inputs. The helper outcome produces that line: the error
 * message on failure, or else the version, notes, date and platforms. The date is written back
 * through format_rfc3339, and the platforms are either one dynamic entry or a static map of named
 * entries. The table covers the object and six-element array forms, required members, which check
 * fails first, type mismatches, platform entries and roots that are neither object nor array.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace valdoria::updater {
namespace {

// Joins the entry's URL href and its signature with a single space. An empty signature therefore
// leaves a trailing space, which the case with "signature": "" expects.
std::string entry_text(const PlatformEntry& entry) { return entry.url.href() + " " + entry.signature; }

// One line per outcome, so a whole read record is asserted with one comparison.
std::string outcome(const Result<ReleaseManifest>& read) {
    // A failed read yields only its error message with no prefix, so failing rows spell out the
    // message text exactly.
    if (!read) return read.error().message;
    // Shows the parsed version rather than the input text, so "v0.2.0" appears as "0.2.0" and
    // "vv1.0.0" as "1.0.0".
    std::string text = "read " + to_string(read->version);
    text += read->notes ? ", notes \"" + *read->notes + "\"" : ", no notes";
    // Writes the date back in canonical form, so "2024-05-01T10:00:00.500+00:00" appears as
    // "2024-05-01T10:00:00.5Z". No case expects "unwritable", so a date that parses but cannot be
    // written shows up as a mismatch.
    text += read->pub_date ? ", date " + format_rfc3339(*read->pub_date).value_or("unwritable") : ", no date";
    // The PlatformEntry alternative is the dynamic form built from top-level url and signature.
    // Otherwise alternative 0 holds the static map keyed by platform name.
    if (const auto* single = std::get_if<PlatformEntry>(&read->platforms)) {
        return text + ", dynamic " + entry_text(*single);
    }
    text += ", static {";
    // Starts empty so the first entry gets no leading comma, then becomes ", " after each entry.
    std::string_view separator;
    // Entries are printed in the order this loop yields them. Expected strings with several keys
    // list them in that order, for example "windows-x86_64" before "windows-x86_64-nsis".
    for (const auto& [key, entry] : std::get<0>(read->platforms)) {
        text += std::string(separator) + key + ": " + entry_text(entry);
        separator = ", ";
    }
    return text + "}";
}

// The rows fix several rules. Member names are case-sensitive, so "Version" and "Signature" are
// ignored, and unknown members are skipped. A null optional member counts as absent. "name" stands
// for version, and giving both is a duplicate. A URL's scheme and host are lowercased. When
// platforms is present, the top-level url and signature are still type-checked and parsed but are
// left out of the result.
TEST(ReadManifest, ReadsOrFailsWithExactMessage) {
    // Raw string literals keep the JSON readable. Expected outcomes that contain quotes and
    // escapes, like the one for "w\"x\n", use raw strings as well.
    const struct {
        std::string_view json;
        std::string_view outcome;
    } cases[] = {
        // Dynamic and static releases.
        {R"({"version": "v0.2.0", "url": "https://example.com/setup.exe", "signature": "SIG"})",
         "read 0.2.0, no notes, no date, dynamic https://example.com/setup.exe SIG"},
        {R"({"name": "0.2.0", "platforms": {}})", "read 0.2.0, no notes, no date, static {}"},
        {R"({"version": "1.4.0-beta.1+b7", "notes": "Fixes", "pub_date": "2024-05-01T10:00:00.500+00:00",
             "url": "https://example.com/ignored.exe", "Signature": 5, "extra": [1, {"a": null}],
             "platforms": {"windows-x86_64": {"url": "HTTPS://Example.com/a.exe", "signature": "S1", "size": 1},
                           "windows-x86_64-nsis": ["https://example.com/b.exe", "S2"]}})",
         "read 1.4.0-beta.1+b7, notes \"Fixes\", date 2024-05-01T10:00:00.5Z, static {windows-x86_64: "
         "https://example.com/a.exe S1, windows-x86_64-nsis: https://example.com/b.exe S2}"},
        {R"({"version": "0.2.0", "notes": null, "pub_date": null, "platforms": null,
             "url": "https://example.com/setup.exe", "signature": "SIG"})",
         "read 0.2.0, no notes, no date, dynamic https://example.com/setup.exe SIG"},
        {R"({"Version": "9.9.9", "version": "0.2.0", "url": "https://example.com/setup.exe", "signature": ""})",
         "read 0.2.0, no notes, no date, dynamic https://example.com/setup.exe "},

        // The array form.
        {R"(["vv1.0.0", null, null, null, "https://example.com/setup.exe", "SIG"])",
         "read 1.0.0, no notes, no date, dynamic https://example.com/setup.exe SIG"},
        {R"(["1.0.0", "n", "2024-01-02T03:04:05-05:30", {"linux": ["https://example.com/l", "S"]}, null, null])",
         "read 1.0.0, notes \"n\", date 2024-01-02T03:04:05-05:30, static {linux: https://example.com/l S}"},
        {R"(["1.0.0", null, null, null, null, "SIG"])", "the `url` field was not set on the updater response"},
        {R"(["1.0.0", null, null])", "invalid length 3, expected struct ReleaseManifest with 6 elements"},
        {R"([1, 2, 3, 4, 5, 6, 7])", "invalid length 7, expected struct ReleaseManifest with 6 elements"},
        {R"([])", "invalid length 0, expected struct ReleaseManifest with 6 elements"},
        {R"(["1.0.0", 1, null, null, null, null])", "invalid type: integer `1`, expected a string"},
        {R"([null, null, null, null, null, null])", "invalid type: null, expected a string"},

        // Required members and the order of the checks after reading.
        {R"({})", "missing field `version`"},
        {R"({"Version": "0.2.0", "url": "https://example.com/setup.exe", "signature": "SIG"})",
         "missing field `version`"},
        {R"({"version": "0.2.0"})", "the `url` field was not set on the updater response"},
        {R"({"version": "0.2.0", "url": "https://example.com/setup.exe"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "0.2.0", "url": null, "signature": "SIG"})",
         "the `url` field was not set on the updater response"},
        {R"({"version": "0.2.0", "pub_date": "yesterday"})",
         "invalid value for `pub_date`: the 'year' component could not be parsed"},
        {R"({"version": "0.2.0", "pub_date": "2023-00-01T00:00:00Z", "platforms": {}})",
         "invalid value for `pub_date`: the 'month' component is out of range"},
        {R"({"pub_date": "yesterday"})", "missing field `version`"},
        // A bad URL is found while the members are read, before the date is parsed.
        {R"({"version": "0.2.0", "pub_date": "yesterday", "url": "setup.exe"})", "relative URL without a base"},

        // Member values, read in name order: the first failure wins.
        {R"({"name": "0.2.0", "version": "0.2.0", "url": "https://example.com/setup.exe", "signature": "SIG"})",
         "duplicate field `version`"},
        {R"({"name": "x", "version": "0.2.0"})", "unexpected character 'x' while parsing major version number"},
        {R"({"version": 1, "notes": 2})", "invalid type: integer `2`, expected a string"},
        {R"({"version": 1})", "invalid type: integer `1`, expected a string"},
        {R"({"version": -1})", "invalid type: integer `-1`, expected a string"},
        {R"({"version": 18446744073709551615})", "invalid type: integer `18446744073709551615`, expected a string"},
        {R"({"version": 1.5})", "invalid type: floating point `1.5`, expected a string"},
        {R"({"version": 2.0})", "invalid type: floating point `2.0`, expected a string"},
        {R"({"version": null})", "invalid type: null, expected a string"},
        {R"({"version": "V1.0.0"})", "unexpected character 'V' while parsing major version number"},
        {R"({"version": "1.2"})", "unexpected end of input while parsing minor version number"},
        {R"({"version": "0.2.0", "notes": true})", "invalid type: boolean `true`, expected a string"},
        {R"({"version": "0.2.0", "pub_date": 20240501})", "invalid type: integer `20240501`, expected a string"},
        {R"({"version": "0.2.0", "platforms": "w\"x\n"})", R"(invalid type: string "w\"x\n", expected a map)"},
        {R"({"version": "0.2.0", "platforms": []})", "invalid type: sequence, expected a map"},
        {R"({"version": "0.2.0", "url": {}})", "invalid type: map, expected a string"},
        {R"({"version": "0.2.0", "url": "https://example.com/setup.exe", "signature": false})",
         "invalid type: boolean `false`, expected a string"},
        // Top-level url and signature are still read when the platforms decide.
        {R"({"version": "0.2.0", "platforms": {}, "url": "https://exa mple.com/"})", "invalid domain character"},
        {R"({"version": "0.2.0", "platforms": {}, "url": "setup.exe"})", "relative URL without a base"},
        {R"({"version": "0.2.0", "platforms": {}, "signature": 1})", "invalid type: integer `1`, expected a string"},

        // Platform entries.
        {R"({"version": "0.2.0", "platforms": {"w": {"signature": "S"}}})", "missing field `url`"},
        {R"({"version": "0.2.0", "platforms": {"w": {"url": "https://example.com/a"}}})",
         "missing field `signature`"},
        {R"({"version": "0.2.0", "platforms": {"w": {}}})", "missing field `url`"},
        {R"({"version": "0.2.0", "platforms": {"w": {"url": "a", "signature": 1}}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"version": "0.2.0", "platforms": {"w": {"url": "a", "signature": "S"}}})",
         "relative URL without a base"},
        {R"({"version": "0.2.0", "platforms": {"w": {"url": null, "signature": "S"}}})",
         "invalid type: null, expected a string"},
        {R"({"version": "0.2.0", "platforms": {"b": {"url": "https://example.com/a"}, "a": {"signature": "S"}}})",
         "missing field `url`"},
        {R"({"version": "0.2.0", "platforms": {"w": null}})", "invalid type: null, expected struct PlatformEntry"},
        {R"({"version": "0.2.0", "platforms": {"w": "https://example.com/a"}})",
         R"(invalid type: string "https://example.com/a", expected struct PlatformEntry)"},
        {R"({"version": "0.2.0", "platforms": {"w": ["https://example.com/a"]}})",
         "invalid length 1, expected struct PlatformEntry with 2 elements"},
        {R"({"version": "0.2.0", "platforms": {"w": ["https://example.com/a", "S", "x"]}})",
         "invalid length 3, expected struct PlatformEntry with 2 elements"},
        {R"({"version": "0.2.0", "platforms": {"w": ["S", "https://example.com/a"]}})", "relative URL without a base"},
        {R"({"version": "0.2.0", "platforms": {"w": ["https://example.com/a", null]}})",
         "invalid type: null, expected a string"},

        // Neither an object nor an array.
        {R"("0.2.0")", R"(invalid type: string "0.2.0", expected struct ReleaseManifest)"},
        {R"(null)", "invalid type: null, expected struct ReleaseManifest"},
        {R"(3)", "invalid type: integer `3`, expected struct ReleaseManifest"},
    };
    // Uses EXPECT_EQ rather than ASSERT, so a mismatching row is reported and the remaining rows
    // still run.
    for (const auto& c : cases) {
        // Attaches the JSON text to any failure so the failing row can be identified.
        SCOPED_TRACE(c.json);
        // nlohmann::json::parse throws on malformed text, which would end the whole test rather
        // than fail one row, so every input must be valid JSON.
        EXPECT_EQ(outcome(read_manifest(nlohmann::json::parse(c.json))), c.outcome);
    }
}

}  // namespace
}  // namespace valdoria::updater
