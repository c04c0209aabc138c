/*
 * Byte-level text helpers: a strict one-sequence UTF-8 decoder and its encoder, percent-decoding,
 * trimming, ASCII case-insensitive comparison, validation and lossy conversion. is_valid_utf8 and
 * utf8_lossy both step through their input with decode_utf8. utf8_lossy validates first so that
 * well-formed input is copied once; otherwise it writes U+FFFD for each bad sequence.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace valdoria {
namespace {

// -1 marks a character that is not a hex digit; percent_decode then keeps the percent sign
// literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// bytes must not be empty, since the lead byte is read without a check.
Utf8Step decode_utf8(std::string_view bytes) {
    constexpr char32_t replacement = 0xFFFD;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need;
    char32_t code_point;
    // [low, high] is the allowed range of the next continuation byte; some lead bytes narrow it
    // for the second byte only.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code_point = lead & 0x0Fu;
        // E0 needs A0 or more to refuse overlong forms, and ED caps at 9F to refuse surrogates; F0
        // and F4 below do the same for overlong forms and for values beyond U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code_point = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // C0, C1, F5 to FF and stray continuation bytes are invalid and consume one byte.
        return {replacement, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The byte that breaks the sequence is not part of it: it starts the next one.
        if (i >= bytes.size() || byte(i) < low || byte(i) > high) return {replacement, i, false};
        code_point = (code_point << 6) | (byte(i) & 0x3Fu);
        // Only the second byte has the narrowed range; later bytes take any continuation value.
        low = 0x80;
        high = 0xBF;
    }
    // E2 82 AC: lead gives 0x2, then (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC, with
    // length 3.
    return {code_point, need + 1, true};
}

// Picks the shortest form by range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// else four.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A full escape needs two characters after the percent sign, so "a%20b" gives "a b" while
        // "%4" at the end or "%zz" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Only A to Z are folded; bytes of 0x80 and above must match exactly.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        // Pages are mostly ASCII: skip it eight bytes at a time.
        if (bytes.size() >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data(), 8);
            // memcpy reads eight bytes at any alignment; if no high bit is set, all eight are
            // ASCII.
            if ((word & 0x8080808080808080ULL) == 0) {
                bytes.remove_prefix(8);
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes.front()) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        const Utf8Step step = decode_utf8(bytes);
        // One bad sequence makes the whole text invalid.
        if (!step.valid) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    // Valid input is returned as a plain copy without being decoded.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // A bad sequence gives U+FFFD with the length decode_utf8 reports, so the byte that broke
        // it starts the next step.
        const Utf8Step step = decode_utf8(bytes);
        append_utf8(out, step.code_point);
        bytes.remove_prefix(step.length);
    }
    return out;
}

}  // namespace valdoria
