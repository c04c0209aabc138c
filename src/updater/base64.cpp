#include "updater/base64.hpp"

#include <algorithm>
#include <string>

namespace valdoria::updater {
namespace {

constexpr char padding = '=';

// The 6-bit value of a symbol of the standard alphabet, or -1.
int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string byte_value(char c) {
    return std::to_string(static_cast<unsigned char>(c));
}

std::unexpected<Error> invalid_symbol(std::string_view text, std::size_t offset) {
    return fail("Invalid symbol " + byte_value(text[offset]) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    const std::size_t size = text.size();
    const std::size_t remainder = size % 4;

    // A stray last character, typically a line feed, is the usual mistake: name it before
    // anything earlier in the text.
    if (remainder == 1 && text.back() != padding && symbol_value(text.back()) < 0) {
        return invalid_symbol(text, size - 1);
    }

    // Every quad before the last one, complete or not, holds four plain symbols; only the last
    // may be short or padded.
    const std::size_t tail = remainder != 0 ? size - remainder : size - std::min<std::size_t>(size, 4);
    std::vector<std::uint8_t> out;
    out.reserve(size / 4 * 3 + 3);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < tail; ++i) {
        const int value = symbol_value(text[i]);
        if (value < 0) return invalid_symbol(text, i);
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
        }
    }

    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    std::size_t last_symbol = 0;
    for (std::size_t i = tail; i < size; ++i) {
        if (text[i] == padding) {
            if (i - tail < 2) return invalid_symbol(text, i);
            if (pads++ == 0) first_pad = i;
            continue;
        }
        if (pads > 0) return invalid_symbol(text, first_pad);
        const int value = symbol_value(text[i]);
        if (value < 0) return invalid_symbol(text, i);
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        ++symbols;
        last_symbol = i;
    }
    if (size > 0 && symbols < 2) {
        return fail("Invalid input length: " + std::to_string(tail + symbols));
    }
    if ((symbols + pads) % 4 != 0) return fail("Invalid padding");

    // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits;
    // spare bits must be zero so that every byte string has exactly one encoding.
    const std::size_t bytes = symbols * 6 / 8;
    const std::size_t spare = symbols * 6 - bytes * 8;
    if ((bits & ((1U << spare) - 1)) != 0) {
        return fail("Invalid last symbol " + byte_value(text[last_symbol]) + ", offset " +
                    std::to_string(last_symbol) + ".");
    }
    bits >>= spare;
    for (std::size_t k = bytes; k-- > 0;) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    return out;
}

}  // namespace valdoria::updater
