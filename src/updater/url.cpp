/*
 * Parses URL strings into Url values and serialises them back, following the WHATWG basic URL
 * parser. parse_url decodes the UTF-8 input, trims it and hands it to UrlParser, a state machine
 * that reads one code point per step and builds the Url's scheme, credentials, host, port, path,
 * query and fragment. Each host goes through parse_host, which chooses among bracketed IPv6,
 * opaque hosts for non-special schemes, and domains that are IDNA-mapped (libidn2) and then read
 * as IPv4 when the last label is numeric. Components are stored already percent-encoded, so
 * pathname, search, hash, href and origin only concatenate them. A relative input needs a base
 * Url, whose fields are copied in.
 */
#include "updater/url.hpp"

#include "base/text.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <utility>

namespace valdoria::updater {

namespace {

// Beyond the Unicode range, so it never equals a decoded code point.
constexpr char32_t eof = 0x110000;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only ASCII letters change; any other code point, non-ASCII letters included, passes through
// unchanged.
char32_t ascii_lowercase(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Assumes c is already known to be a hex digit, as every caller checks first; a letter is
// lowercased, so 'F' and 'f' both give 15.
unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lowercase(c) - 'a' + 10;
}

// The reserve uses the byte count as an upper bound, since every code point takes at least one
// byte. The loop relies on each step reporting a nonzero length.
std::u32string utf8_decode(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8(bytes);
        out += step.code_point;
        bytes.remove_prefix(step.length);
    }
    return out;
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) append_utf8(out, c);
    return out;
}

// Each set names which printable ASCII code points percent_encode must escape for one URL
// component; in_encode_set adds controls and non-ASCII to every set.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set) {
    // Controls, DEL and every non-ASCII code point are encoded whatever the set, so non-ASCII text
    // always leaves the parser as percent-encoded UTF-8.
    if (c < 0x20 || c > 0x7E) return true;
    const auto any_of = [c](std::u32string_view members) {
        return members.find(c) != std::u32string_view::npos;
    };
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return any_of(U" \"<>`");
        case EncodeSet::query: return any_of(U" \"#<>");
        case EncodeSet::special_query: return any_of(U" \"#<>'");
        case EncodeSet::path: return any_of(U" \"#<>?`{}");
        case EncodeSet::userinfo: return any_of(U" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

// Code points outside the set are appended as a single char; the others become their UTF-8 bytes
// in upper-case hex. For example, U+00E9 becomes the bytes C3 A9 and is written as "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (const unsigned char byte : bytes) {
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
}

// Special schemes change parsing: backslash counts as a slash, an authority with a host is
// expected, and the query escapes the apostrophe.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Drives two decisions: an explicit port equal to this value is dropped in port(), and only
// schemes with a value here get a tuple origin. "file" is special but has no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// '%' is left out here so opaque hosts may carry their own percent escapes.
bool is_forbidden_host_code_point(char32_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// Domains are checked after percent-decoding, so here '%', all C0 controls and DEL are forbidden
// as well.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Works on both narrow and UTF-32 views; "C:" and "c|" qualify, "C:x" or "1:" do not.
template <class Char>
bool is_windows_drive_letter(std::basic_string_view<Char> text) {
    return text.size() == 2 && is_ascii_alpha(static_cast<char32_t>(text[0])) &&
           (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
    if (text.size() == 2) return true;
    const char32_t third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The second argument must already be lower-case ASCII; ranges::equal also requires equal lengths.
bool equals_ascii_case_insensitive(std::string_view text, std::string_view lower) {
    return std::ranges::equal(text, lower, [](char a, char b) {
        return static_cast<char>(ascii_lowercase(static_cast<unsigned char>(a))) == b;
    });
}

// Percent-encoded dots count in any case, so "%2E" is a single-dot segment and "%2e%2E" a
// double-dot one.
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
           equals_ascii_case_insensitive(segment, "%2e.") ||
           equals_ascii_case_insensitive(segment, "%2e%2e");
}

// Parses the text between the brackets into eight 16-bit pieces. piece is the index being filled
// and compress the index where "::" appeared; the pieces written after it are moved to the end at
// the close.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&input](std::size_t i) { return i < input.size() ? input[i] : eof; };
    const auto invalid = [] { return fail("invalid IPv6 address"); };

    // A leading colon is accepted only as "::"; both are skipped and piece 0 stays zero.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return invalid();
        pointer += 2;
        // Incrementing before recording skips one piece, so a "::" always stands for at least one
        // zero piece.
        compress = ++piece;
    }
    while (at(pointer) != eof) {
        // A ninth piece is refused.
        if (piece == 8) return invalid();
        if (at(pointer) == ':') {
            if (compress) return invalid();
            ++pointer;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits form one piece; a fifth digit stops this loop and then fails at
        // the check below because it is neither ':' nor the end.
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || piece > 6) return invalid();
            // The hex loop consumed the first number's digits; rewinding lets them be read again
            // as decimal.
            pointer -= length;
            int numbers_seen = 0;
            while (at(pointer) != eof) {
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen >= 4) return invalid();
                    ++pointer;
                }
                if (!is_ascii_digit(at(pointer))) return invalid();
                std::optional<unsigned> ipv4_piece;
                while (is_ascii_digit(at(pointer))) {
                    const unsigned number = at(pointer) - '0';
                    // Engaged and zero means a digit follows a leading zero, so "01" is refused.
                    if (ipv4_piece == 0u) return invalid();
                    ipv4_piece = ipv4_piece.value_or(0) * 10 + number;
                    if (*ipv4_piece > 255) return invalid();
                    ++pointer;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return invalid();
            break;
        }
        // A colon must be followed by more input, so a trailing "1:" fails.
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == eof) return invalid();
        } else if (at(pointer) != eof) {
            return invalid();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Example "1:2::3": pieces 0 and 1 hold 1 and 2, compress is 3 and 3 lands in piece 3; one
    // swap moves it to piece 7, giving 1,2,0,0,0,0,0,3.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }
    return address;
}

// Because longest starts at 1 a lone zero piece is never compressed, and the strict comparison
// keeps the first of equal runs. Example: 1,0,0,2,0,0,0,3 compresses at index 4 and gives
// "[1:0:0:2::3]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < address.size();) {
        std::size_t end = i;
        while (end < address.size() && address[end] == 0) ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        // Jumps past a whole zero run, or moves by one over a nonzero piece.
        i = end == i ? i + 1 : end;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // At index 0 the output needs both colons; elsewhere the previous piece already wrote
            // one, as in "[1::]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::array<char, 4> digits{};
        // Base 16 with to_chars writes lower-case digits without leading zeros, and four chars
        // hold any 16-bit value.
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), address[i], 16);
        out.append(digits.data(), written.ptr);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Values above 2^32 fail every later check, so the number is capped there instead of growing.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 32;

// A "0x" or "0X" prefix selects hex and a leading 0 with more text selects octal: "010" is 8, "09"
// fails, and "0x" alone gives 0 because its digit loop is empty. Empty text gives nullopt.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_ascii_hex_digit(static_cast<unsigned char>(c))) return std::nullopt;
        const unsigned digit = hex_value(static_cast<unsigned char>(c));
        if (digit >= radix) return std::nullopt;
        // Saturating keeps value at most 2^32, so the next multiply by 16 cannot overflow 64 bits.
        value = std::min(value * radix + digit, ipv4_number_cap);
    }
    return value;
}

// Always returns at least one part: "a..b" gives "a", "", "b" and "a." gives "a", "". The parts
// are views into text, which must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', start)) {
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// One trailing empty label is ignored, so "x.1." ends in a number. Besides plain digits, forms
// such as "0x1f" count. An empty domain gives false.
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    const auto is_digit = [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); };
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    std::vector<std::string_view> parts = split_on_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // An empty part also fails, since parse_ipv4_number refuses empty text.
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    const std::uint64_t last = numbers.back();
    numbers.pop_back();
    if (std::ranges::any_of(numbers, [](std::uint64_t n) { return n > 255; }) ||
        last >= (std::uint64_t{1} << (8 * (4 - numbers.size())))) {
        return fail("invalid IPv4 address");
    }
    std::uint64_t address = last;
    // The i-th leading number lands in byte 3 - i, counting from the low byte.
    for (std::size_t i = 0; i < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Any label starting with "xn--", in any case, sends even a pure-ASCII domain through the IDNA
// library so the encoded label is checked.
bool has_punycode_label(std::string_view domain) {
    return std::ranges::any_of(split_on_dots(domain), [](std::string_view label) {
        return label.size() >= 4 && equals_ascii_case_insensitive(label.substr(0, 4), "xn--");
    });
}

// Non-transitional UTS 46 processing without STD3 rules. The library adds IDNA2008's own checks
// (its disallowed code points, hyphen placement, DNS lengths), so a few hosts that the URL
// Standard accepts fail here; failing closed is the safe side for an update endpoint.
Result<std::string> idna_to_ascii(const std::string& domain) {
    // Ownership passes to output before rc is examined, so the buffer is released with the
    // library's own free function on every return path where one was given.
    char* raw = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &raw, IDN2_NONTRANSITIONAL);
    const std::unique_ptr<char, decltype(&idn2_free)> output(raw, &idn2_free);
    if (rc != IDN2_OK) return fail("invalid international domain name");
    std::string ascii(output.get());
    if (ascii.empty()) return fail("empty host");
    // The mapping turns some characters, such as the full-width forms, into forbidden ones.
    const auto forbidden = [](char c) {
        return is_forbidden_domain_code_point(static_cast<unsigned char>(c));
    };
    if (std::ranges::any_of(ascii, forbidden)) return fail("invalid domain character");
    return ascii;
}

// Pure-ASCII domains without punycode labels are only lowercased ("Example.COM" becomes
// "example.com"); any other domain goes through idna_to_ascii.
Result<std::string> domain_to_ascii(std::u32string_view domain) {
    // The mapping keeps every ASCII character but upper-case letters, so a forbidden one would
    // reach the result anyway; refusing it here also keeps NUL away from the C string below.
    if (std::ranges::any_of(domain, is_forbidden_domain_code_point)) {
        return fail("invalid domain character");
    }
    const std::string utf8 = utf8_encode(domain);
    const bool ascii = std::ranges::all_of(domain, [](char32_t c) { return c < 0x80; });
    if (ascii && !has_punycode_label(utf8)) {
        std::string lowered;
        for (const char32_t c : domain) lowered += static_cast<char>(ascii_lowercase(c));
        return lowered;
    }
    return idna_to_ascii(utf8);
}

// Used for non-special schemes: forbidden code points fail, other text is kept and only controls
// and non-ASCII are percent-encoded.
Result<std::string> parse_opaque_host(std::u32string_view input) {
    if (std::ranges::any_of(input, is_forbidden_host_code_point)) {
        return fail("invalid domain character");
    }
    std::string out;
    for (const char32_t c : input) percent_encode(out, c, EncodeSet::c0_control);
    return out;
}

// Returns the serialised host.
Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
    // A lone "[" fails the closing check, and "[]" fails in parse_ipv6 because no pieces are read.
    if (input.starts_with(U'[')) {
        if (!input.ends_with(U']')) return fail("invalid IPv6 address");
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return address.propagate();
        return serialize_ipv6(*address);
    }
    // Opaque hosts are checked before any percent-decoding, unlike domains.
    if (is_opaque) return parse_opaque_host(input);
    // Domains are percent-decoded first, so "%41" becomes "A" and is then lowercased.
    const std::u32string domain = utf8_decode(percent_decode(utf8_encode(input)));
    auto ascii = domain_to_ascii(domain);
    if (ascii && ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// Truncates each code point to a char; callers pass only scheme text or drive letters, which are
// already ASCII.
std::string to_ascii_string(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) out += static_cast<char>(c);
    return out;
}

}  // namespace

// The basic URL parser of the WHATWG URL Standard, without the state override that only its
// setters use. Each state is one member function; the loop moves the pointer as the states ask.
class UrlParser {
public:
    // Holds a view of the input and a pointer to the base, both owned by the caller and needed
    // until run() returns; base may be null.
    UrlParser(std::u32string_view input, const Url* base) : input_(input), base_(base) {}

    // pointer_ is signed so states can move it back to -1 or reconsume at 0. The loop ends only
    // after a dispatch leaves pointer_ at or past the end, so end-of-input is fed again whenever a
    // state reconsumes it.
    Result<Url> run() {
        const auto size = static_cast<std::ptrdiff_t>(input_.size());
        for (;; ++pointer_) {
            const char32_t c = pointer_ >= 0 && pointer_ < size ? input_[pointer_] : eof;
            // The first failing state ends parsing with its error; no partial Url is returned.
            if (auto step = dispatch(c); !step) return std::move(step).propagate();
            if (pointer_ >= size) break;
        }
        return std::move(url_);
    }

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };
    using Step = Result<void>;

    // Only the states that can fail return their own Step; the rest always succeed.
    Step dispatch(char32_t c) {
        switch (state_) {
            case State::scheme_start: scheme_start(c); return {};
            case State::scheme: scheme(c); return {};
            case State::no_scheme: return no_scheme(c);
            case State::special_relative_or_authority: special_relative_or_authority(c); return {};
            case State::path_or_authority: path_or_authority(c); return {};
            case State::relative: relative(c); return {};
            case State::relative_slash: relative_slash(c); return {};
            case State::special_authority_slashes: special_authority_slashes(c); return {};
            case State::special_authority_ignore_slashes: special_authority_ignore_slashes(c); return {};
            case State::authority: return authority(c);
            case State::host: return host(c);
            case State::port: return port(c);
            case State::file: file(c); return {};
            case State::file_slash: file_slash(c); return {};
            case State::file_host: return file_host(c);
            case State::path_start: path_start(c); return {};
            case State::path: path(c); return {};
            case State::opaque_path: opaque_path(c); return {};
            case State::query: query(c); return {};
            case State::fragment: fragment(c); return {};
        }
        return {};
    }

    // Reads the scheme parsed so far; for relative input, relative() copies the base scheme before
    // this is consulted.
    bool special() const { return is_special_scheme(url_.scheme_); }
    bool base_is_file() const { return base_ != nullptr && base_->scheme_ == "file"; }
    // Peeks one code point ahead without consuming it.
    bool next_is(char32_t c) const {
        return pointer_ + 1 < static_cast<std::ptrdiff_t>(input_.size()) && input_[pointer_ + 1] == c;
    }
    // Includes the current code point; callers use it only while pointer_ is nonnegative.
    std::u32string_view remaining_from_pointer() const { return input_.substr(pointer_); }
    bool ends_authority(char32_t c) const {
        return c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }

    void start_query() {
        url_.query_.emplace();
        state_ = State::query;
    }
    void start_fragment() {
        url_.fragment_.emplace();
        state_ = State::fragment;
    }
    // The loop's increment cancels this decrement, so the next state sees the same code point.
    void reconsume(State next) {
        state_ = next;
        --pointer_;
    }

    // A file path whose only segment is a drive such as "C:" keeps it, so ".." cannot climb above
    // the drive.
    void shorten_path() {
        if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
            is_normalized_windows_drive_letter(url_.path_[0])) {
            return;
        }
        if (!url_.path_.empty()) url_.path_.pop_back();
    }

    // Needs a non-null base_; callers reach it only through states entered when a base exists.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    void scheme_start(char32_t c) {
        if (is_ascii_alpha(c)) {
            buffer_ += ascii_lowercase(c);
            state_ = State::scheme;
        } else {
            reconsume(State::no_scheme);
        }
    }

    void scheme(char32_t c) {
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += ascii_lowercase(c);
            return;
        }
        if (c != ':') {
            // Not a scheme after all: read the whole input again as a relative reference.
            buffer_.clear();
            state_ = State::no_scheme;
            // Set to -1 because the loop increments before the next dispatch, restarting at index
            // 0.
            pointer_ = -1;
            return;
        }
        url_.scheme_ = to_ascii_string(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
            state_ = State::file;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::special_relative_or_authority;
        } else if (special()) {
            state_ = State::special_authority_slashes;
        } else if (next_is('/')) {
            state_ = State::path_or_authority;
            ++pointer_;
        } else {
            // Any other non-special URL, such as "mailto:a", gets an opaque path.
            url_.opaque_path_.emplace();
            state_ = State::opaque_path;
        }
    }

    Step no_scheme(char32_t c) {
        // With an opaque-path base only a fragment-only reference such as "#x" can resolve; it
        // copies everything but the fragment.
        if (base_ == nullptr) return fail("relative URL without a base");
        if (base_->opaque_path_) {
            if (c != '#') return fail("relative URL with a cannot-be-a-base base");
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = base_->opaque_path_;
            url_.query_ = base_->query_;
            start_fragment();
        } else {
            reconsume(base_is_file() ? State::file : State::relative);
        }
        return {};
    }

    void special_relative_or_authority(char32_t c) {
        // Two slashes start an authority; otherwise the input is read as a path relative to the
        // base.
        if (c == '/' && next_is('/')) {
            state_ = State::special_authority_ignore_slashes;
            ++pointer_;
        } else {
            reconsume(State::relative);
        }
    }

    void path_or_authority(char32_t c) {
        if (c == '/') {
            state_ = State::authority;
        } else {
            reconsume(State::path);
        }
    }

    void relative(char32_t c) {
        // For "b" against a base path of a, c, the last segment is dropped and "b" appended,
        // giving a, b; "?q" keeps the base path and starts a new query; empty input yields the
        // base without its fragment, which is never copied.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
            state_ = State::relative_slash;
            return;
        }
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != eof) {
            url_.query_.reset();
            shorten_path();
            reconsume(State::path);
        }
    }

    void relative_slash(char32_t c) {
        if (special() && (c == '/' || c == '\\')) {
            state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = State::authority;
        } else {
            copy_authority_from_base();
            reconsume(State::path);
        }
    }

    void special_authority_slashes(char32_t c) {
        if (c == '/' && next_is('/')) {
            state_ = State::special_authority_ignore_slashes;
            ++pointer_;
        } else {
            reconsume(State::special_authority_ignore_slashes);
        }
    }

    void special_authority_ignore_slashes(char32_t c) {
        // Any run of slashes or backslashes is skipped, so "http:\\\\host" still reaches the
        // authority.
        if (c != '/' && c != '\\') reconsume(State::authority);
    }

    Step authority(char32_t c) {
        // buffer_ collects text until '@' or a terminator; at each '@' it is flushed into the
        // credentials, the first ':' splitting username from password.
        if (c == '@') {
            // Only the last "@" ends the credentials; earlier ones belong to them.
            if (at_sign_seen_) buffer_.insert(0, U"%40");
            at_sign_seen_ = true;
            for (const char32_t code_point : buffer_) {
                if (code_point == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                percent_encode(password_token_seen_ ? url_.password_ : url_.username_, code_point,
                               EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_authority(c)) {
            if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
            // Rewinds past the buffered text and the terminator, since the loop's increment then
            // lands on the buffer's first code point; "user@host/x" has the host state read "host"
            // again.
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += c;
        }
        return {};
    }

    // Non-special schemes get opaque hosts.
    Step set_host_from_buffer(State next) {
        auto parsed = parse_host(buffer_, !special());
        if (!parsed) return std::move(parsed).propagate();
        url_.host_ = std::move(*parsed);
        buffer_.clear();
        state_ = next;
        return {};
    }

    Step host(char32_t c) {
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return fail("empty host");
            return set_host_from_buffer(State::port);
        }
        if (ends_authority(c)) {
            // The terminator is left for path_start to read.
            --pointer_;
            // Only special schemes require a host; a non-special URL may have an empty one.
            if (special() && buffer_.empty()) return fail("empty host");
            return set_host_from_buffer(State::path_start);
        }
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += c;
        return {};
    }

    // Digits accumulate until a terminator; any other code point fails.
    Step port(char32_t c) {
        if (is_ascii_digit(c)) {
            buffer_ += c;
            return {};
        }
        if (!ends_authority(c)) return fail("invalid port number");
        if (!buffer_.empty()) {
            std::uint32_t number = 0;
            for (const char32_t digit : buffer_) {
                number = number * 10 + (digit - '0');
                // Checking after each digit refuses 65536 and keeps number far from overflow.
                if (number > 0xFFFF) return fail("invalid port number");
            }
            const auto port_number = static_cast<std::uint16_t>(number);
            url_.port_ = port_number == default_port(url_.scheme_) ? std::nullopt
                                                                    : std::optional(port_number);
            buffer_.clear();
        }
        reconsume(State::path_start);
        return {};
    }

    // Sets a present but empty host before any base copy. For "C:/x" against a file base the base
    // path is cleared rather than shortened, so the drive replaces it.
    void file(char32_t c) {
        url_.scheme_ = "file";
        url_.host_.emplace();
        if (c == '/' || c == '\\') {
            state_ = State::file_slash;
        } else if (base_is_file()) {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
                start_query();
            } else if (c == '#') {
                start_fragment();
            } else if (c != eof) {
                url_.query_.reset();
                if (starts_with_windows_drive_letter(remaining_from_pointer())) {
                    url_.path_.clear();
                } else {
                    shorten_path();
                }
                reconsume(State::path);
            }
        } else {
            reconsume(State::path);
        }
    }

    void file_slash(char32_t c) {
        if (c == '/' || c == '\\') {
            state_ = State::file_host;
            return;
        }
        if (base_is_file()) {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(remaining_from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
                url_.path_.push_back(base_->path_[0]);
            }
        }
        reconsume(State::path);
    }

    Step file_host(char32_t c) {
        if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
            buffer_ += c;
            return {};
        }
        --pointer_;
        if (is_windows_drive_letter(std::u32string_view(buffer_))) {
            // "file://C:/x" names a drive, not a host: the letter becomes the first segment.
            segment_ = to_ascii_string(buffer_);
            buffer_.clear();
            state_ = State::path;
            return {};
        }
        if (buffer_.empty()) {
            url_.host_.emplace();
            state_ = State::path_start;
            return {};
        }
        auto parsed = parse_host(buffer_, false);
        if (!parsed) return std::move(parsed).propagate();
        if (*parsed == "localhost") parsed->clear();
        url_.host_ = std::move(*parsed);
        buffer_.clear();
        state_ = State::path_start;
        return {};
    }

    void path_start(char32_t c) {
        // Special schemes always enter the path, swallowing one leading slash or backslash; for
        // non-special ones an empty rest leaves the path empty.
        if (special()) {
            state_ = State::path;
            if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != eof) {
            state_ = State::path;
            if (c != '/') --pointer_;
        }
    }

    // Segments are built percent-encoded in segment_ and flushed at each separator or at the end.
    // "/a/b/.." gives a, "" and so "/a/": a final dot segment without a slash adds an empty
    // segment for the trailing slash.
    void path(char32_t c) {
        const bool slash = c == '/' || (special() && c == '\\');
        if (!slash && c != eof && c != '?' && c != '#') {
            percent_encode(segment_, c, EncodeSet::path);
            return;
        }
        if (is_double_dot_segment(segment_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot_segment(segment_)) {
            if (!slash) url_.path_.emplace_back();
        } else {
            // Only the first segment of a file path is normalised, so "C|" becomes "C:" but a
            // later "x|" stays.
            if (url_.scheme_ == "file" && url_.path_.empty() &&
                is_windows_drive_letter(std::string_view(segment_))) {
                segment_[1] = ':';
            }
            url_.path_.push_back(segment_);
        }
        segment_.clear();
        // The segment is flushed first, so the query or fragment starts after the completed path.
        if (c == '?') start_query();
        if (c == '#') start_fragment();
    }

    void opaque_path(char32_t c) {
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != eof) {
            // Spaces and other printable ASCII stay literal; only controls and non-ASCII are
            // encoded.
            percent_encode(*url_.opaque_path_, c, EncodeSet::c0_control);
        }
    }

    void query(char32_t c) {
        if (c == '#') {
            start_fragment();
        } else if (c != eof) {
            // Special schemes also escape the apostrophe in queries.
            percent_encode(*url_.query_, c, special() ? EncodeSet::special_query : EncodeSet::query);
        }
    }

    void fragment(char32_t c) {
        if (c != eof) percent_encode(*url_.fragment_, c, EncodeSet::fragment);
    }

    std::u32string_view input_;
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    // Shared by the scheme, authority, host, port and file-host states, and cleared at each
    // handoff between them.
    std::u32string buffer_;
    // The path state's buffer, kept apart because it holds percent-encoded text.
    std::string segment_;
    std::ptrdiff_t pointer_ = 0;
    // These flags persist across steps: at_sign_seen_ marks that credentials were flushed, and
    // password_token_seen_ that later credential text goes to the password.
    bool at_sign_seen_ = false;
    // Tracks whether the host state is inside "[...]" so a colon there is not taken as the port
    // separator.
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

Result<Url> parse_url(std::string_view input, const Url* base) {
    std::u32string text = utf8_decode(input);
    const auto is_c0_control_or_space = [](char32_t c) { return c <= 0x20; };
    const auto first = std::ranges::find_if_not(text, is_c0_control_or_space);
    const auto last =
        std::ranges::find_if_not(text.rbegin(), text.rend(), is_c0_control_or_space).base();
    std::u32string trimmed;
    for (auto it = first; it < last; ++it) {
        if (*it != '\t' && *it != '\n' && *it != '\r') trimmed += *it;
    }
    return UrlParser(trimmed, base).run();
}

// Returns the opaque path as is; otherwise each segment gets a leading "/", so an empty path gives
// "" and a single empty segment "/".
std::string Url::pathname() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const std::string& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

// A present but empty query counts as absent here, unlike href, which prints "?" whenever a query
// exists.
std::string Url::search() const {
    return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

// Any host, even an empty one as for file URLs, prints "//"; "@" appears only when username or
// password is nonempty, and ":" only before a nonempty password.
std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without it, "//" at the start of the path would read back as an authority.
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const {
    // A blob URL takes the origin of the URL in its path; for an inner file URL that origin is
    // "null" as well.
    if (scheme_ == "blob") {
        const auto inner = parse_url(pathname());
        const bool has_origin = inner && (inner->scheme_ == "http" || inner->scheme_ == "https" ||
                                          inner->scheme_ == "file");
        return has_origin ? inner->origin() : "null";
    }
    // Tuple origins belong to the special schemes other than file: those with a default port.
    if (default_port(scheme_)) {
        std::string out = scheme_ + "://" + host_.value_or(std::string());
        if (port_) out += ":" + std::to_string(*port_);
        return out;
    }
    return "null";
}

}  // namespace valdoria::updater
