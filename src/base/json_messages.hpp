#pragma once

#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace valdoria {

// What a JSON value is, in the wording of the reader's messages: scalars with their value
// ("integer `1`", "string \"x\""), containers by kind ("map", "sequence").
std::string describe_json(const nlohmann::json& value);

// "invalid type: <found>, expected <expected>"
std::unexpected<Error> json_type_error(const nlohmann::json& value, std::string_view expected);

}  // namespace valdoria
