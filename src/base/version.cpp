/*
 * Parses, prints and orders semantic versions. parse_version walks a string_view through the parts
 * in order: numbers through parse_number, separators through parse_dot, and pre-release and build
 * identifiers through parse_identifiers. Each helper consumes what it accepts from the front of
 * the view and fails with a message that names the part being read. to_string writes the parts
 * back with append_joined. Ordering compares the three numbers, then the pre-release identifiers,
 * then the build identifiers through compare_identifiers, which handles numeric identifiers as
 * digit strings, so no value can overflow.
 */
#include "base/version.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <limits>

namespace valdoria {
namespace {

// The parts in the order they are read; they serve only to name the part in error messages.
enum class Part { major, minor, patch, pre, build };

std::string part_name(Part part) {
    switch (part) {
        case Part::major: return "major version number";
        case Part::minor: return "minor version number";
        case Part::patch: return "patch version number";
        case Part::pre: return "pre-release identifier";
        case Part::build: return "build metadata";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// SemVer's identifier alphabet: ASCII letters, digits and the hyphen.
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The offending character in single quotes, control characters escaped, for messages
// that end up in the page's console.
std::string quoted_first_char(std::string_view text) {
    // Every caller passes a non-empty view, as decode_utf8 needs; an invalid byte comes back as
    // U+FFFD and is shown as that character.
    const char32_t cp = decode_utf8(text).code_point;
    std::string out = "'";
    switch (cp) {
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        case U'\0': out += "\\0"; break;
        case U'\t': out += "\\t"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (cp >= 0x10) out += hex[cp >> 4];
                out += hex[cp & 0xF];
                out += '}';
            } else {
                append_utf8(out, cp);
            }
    }
    return out + "'";
}

std::unexpected<Error> end_of_input(Part part) {
    return fail("unexpected end of input while parsing " + part_name(part));
}

// Reads the run of ASCII digits at the front of rest and removes it only on success, so rest is
// unchanged after any error.
Result<std::uint64_t> parse_number(std::string_view& rest, Part part) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    std::size_t length = 0;
    for (; length < rest.size() && is_digit(rest[length]); ++length) {
        // A value still 0 after the first digit means that digit was 0, so "0" passes and "01"
        // fails at its second digit.
        if (length > 0 && value == 0) return fail("invalid leading zero in " + part_name(part));
        const auto digit = static_cast<std::uint64_t>(rest[length] - '0');
        // value * 10 + digit > max, rearranged so that nothing overflows: with value
        // 1844674407370955161, digit 5 gives exactly the maximum and digit 6 fails.
        if (value > (max - digit) / 10) {
            return fail("value of " + part_name(part) + " exceeds the largest allowed value " +
                        std::to_string(max));
        }
        value = value * 10 + digit;
    }
    // No digit at all: either the input ended or a wrong character stands there, so "1.x.0"
    // reports 'x' while parsing the minor version number.
    if (length == 0) {
        if (rest.empty()) return end_of_input(part);
        return fail("unexpected character " + quoted_first_char(rest) + " while parsing " + part_name(part));
    }
    rest.remove_prefix(length);
    return value;
}

// Messages name the part just read ("1.2" ends while parsing the minor version number).
Result<void> parse_dot(std::string_view& rest, Part after) {
    if (rest.empty()) return end_of_input(after);
    if (rest[0] != '.') return fail("unexpected character " + quoted_first_char(rest) + " after " + part_name(after));
    rest.remove_prefix(1);
    return {};
}

// Reads dot-separated identifiers up to the first character outside the alphabet, which stays in
// rest for the caller, such as the "+" after a pre-release. An empty rest, a doubled dot or a
// trailing dot gives the empty-segment error, so "1.0.0-" fails there and not as an end of input.
Result<std::vector<std::string>> parse_identifiers(std::string_view& rest, Part part) {
    std::vector<std::string> identifiers;
    for (;;) {
        std::size_t length = 0;
        bool digits_only = true;
        for (; length < rest.size() && is_identifier_char(rest[length]); ++length) {
            digits_only = digits_only && is_digit(rest[length]);
        }
        if (length == 0) return fail("empty identifier segment in " + part_name(part));
        // Only numeric pre-release identifiers reject leading zeros: "01" fails, while "0" passes,
        // and build metadata such as "001" passes.
        if (part == Part::pre && digits_only && length > 1 && rest[0] == '0') {
            return fail("invalid leading zero in " + part_name(part));
        }
        identifiers.emplace_back(rest.substr(0, length));
        rest.remove_prefix(length);
        if (rest.empty() || rest[0] != '.') return identifiers;
        rest.remove_prefix(1);
    }
}

bool is_numeric(std::string_view identifier) {
    return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

// By value without converting, since an identifier may exceed every integer type; at equal
// value the one written with more leading zeros sorts above, which keeps the order total.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // Drops the leading zeros; a run of zeros alone becomes empty, so "0" and "000" both have the
    // value zero.
    const auto significant = [](std::string_view digits) {
        return digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    };
    const auto value_a = significant(a);
    const auto value_b = significant(b);
    // Without leading zeros, a longer run is the larger number: "10" sorts above "9".
    if (const auto order = value_a.size() <=> value_b.size(); order != 0) return order;
    if (const auto order = value_a <=> value_b; order != 0) return order;
    // The values are equal and only the leading zeros differ: "01" sorts above "1".
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool numeric_a = is_numeric(a);
    const bool numeric_b = is_numeric(b);
    if (numeric_a && numeric_b) return compare_numeric(a, b);
    // Numeric identifiers sort below alphanumeric ones, as in SemVer.
    if (numeric_a != numeric_b) return numeric_a ? std::strong_ordering::less : std::strong_ordering::greater;
    // Other identifiers compare byte by byte, so "Z" sorts below "a".
    return std::string_view(a) <=> std::string_view(b);
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // The first pair that differs decides. When one list is a prefix of the other, the shorter one
    // sorts below, so "alpha" sorts below "alpha.1".
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), compare_identifier);
}

void append_joined(std::string& out, char lead, const std::vector<std::string>& identifiers) {
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        // The lead character goes before the first identifier only; an empty list adds nothing, so
        // that part and its sign are left out.
        out += i == 0 ? lead : '.';
        out += identifiers[i];
    }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    // Checked after the v's are removed, so both "" and "v" fail here.
    if (text.empty()) return fail("empty string, expected a semver version");

    Version version;
    const auto major = parse_number(text, Part::major);
    if (!major) return major.propagate();
    if (auto dot = parse_dot(text, Part::major); !dot) return dot.propagate();
    const auto minor = parse_number(text, Part::minor);
    if (!minor) return minor.propagate();
    if (auto dot = parse_dot(text, Part::minor); !dot) return dot.propagate();
    const auto patch = parse_number(text, Part::patch);
    if (!patch) return patch.propagate();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;

    // Tracks the last part read, so that a stray character is reported after it: "1.2.3-rc!" fails
    // with a message about what follows the pre-release identifier.
    Part last = Part::patch;
    if (text.starts_with('-')) {
        text.remove_prefix(1);
        last = Part::pre;
        auto pre = parse_identifiers(text, last);
        if (!pre) return pre.propagate();
        version.pre = std::move(*pre);
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        last = Part::build;
        auto build = parse_identifiers(text, last);
        if (!build) return build.propagate();
        version.build = std::move(*build);
    }
    if (!text.empty()) {
        return fail("unexpected character " + quoted_first_char(text) + " after " + part_name(last));
    }
    return version;
}

std::string to_string(const Version& version) {
    std::string out = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                      std::to_string(version.patch);
    append_joined(out, '-', version.pre);
    append_joined(out, '+', version.build);
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (const auto order = a.major <=> b.major; order != 0) return order;
    if (const auto order = a.minor <=> b.minor; order != 0) return order;
    if (const auto order = a.patch <=> b.patch; order != 0) return order;
    // A release sorts above its own pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Reached only when both pre-release lists are empty or both are set; two empty lists compare
    // equal and the build metadata decides.
    if (const auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
    // No build metadata is a prefix of any, so it sorts below.
    return compare_identifiers(a.build, b.build);
}

bool operator==(const Version& a, const Version& b) {
    // Compares the identifiers as text, so "01" and "1" differ here just as they do in the
    // ordering.
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

}  // namespace valdoria
