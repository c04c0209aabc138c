#pragma once

#include "base/result.hpp"
#include "updater/pending_update.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace valdoria::updater {

bool is_header_name(std::string_view name);
// No byte below 0x20 other than TAB, and no 0x7F.
bool is_header_value(std::string_view value);

// Why `pairs` is not a sequence of [name, value] string pairs, in the JSON reader's wording;
// nothing when it is.
std::optional<std::string> header_pairs_shape_error(const nlohmann::json& pairs);

// The page's [name, value] pairs (of the right shape) as a header list, each checked: "invalid HTTP header name",
// "failed to parse header value". `replace` keeps one value per name (case-insensitive), the
// last; otherwise every pair is kept in order.
Result<HeaderList> read_header_pairs(const nlohmann::json& pairs, bool replace);

bool has_header(const HeaderList& headers, std::string_view name);

}  // namespace valdoria::updater
