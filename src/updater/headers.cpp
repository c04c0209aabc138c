/*
 * Checks HTTP header names and values, and turns the page's JSON header pairs into a HeaderList.
 * header_pairs_shape_error validates the JSON structure first; read_header_pairs relies on that
 * shape, checks each name and value, and can keep only one value per name.
 */
#include "updater/headers.hpp"

#include "base/json_messages.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace valdoria::updater {

bool is_header_name(std::string_view name) {
    // An HTTP token.
    constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    // An empty name fails; otherwise each byte must be an ASCII letter, a digit or a listed
    // symbol, so "X-Token" passes and "X Token" fails.
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // TAB and bytes from 0x80 up pass; CR and LF fail, so a value cannot end its header line.
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
}

std::optional<std::string> header_pairs_shape_error(const nlohmann::json& pairs) {
    if (!pairs.is_array()) return json_type_error(pairs, "a sequence").error().message;
    for (const auto& pair : pairs) {
        if (!pair.is_array()) return json_type_error(pair, "a tuple of size 2").error().message;
        // For example, ["A","1","2"] gives "invalid length 3, expected a tuple of size 2".
        if (pair.size() != 2) return "invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2";
        for (const auto& text : pair)
            if (!text.is_string()) return json_type_error(text, "a string").error().message;
    }
    return std::nullopt;
}

Result<HeaderList> read_header_pairs(const nlohmann::json& pairs, bool replace) {
    HeaderList headers;
    for (const auto& pair : pairs) {
        const std::string name = pair.at(0).get<std::string>();
        const std::string value = pair.at(1).get<std::string>();
        if (!is_header_name(name)) return fail("invalid HTTP header name");
        if (!is_header_value(value)) return fail("failed to parse header value");
        // Earlier matches are erased before appending, so [["A","1"],["a","2"]] leaves only
        // ("a","2"), placed at the end.
        if (replace)
            std::erase_if(headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
        headers.emplace_back(name, value);
    }
    return headers;
}

}  // namespace valdoria::updater
