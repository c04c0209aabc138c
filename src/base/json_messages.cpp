/*
 * Words what a JSON value is for error messages and builds the "invalid type" error from that
 * wording. For example, the integer 5 checked against "string" gives "invalid type: integer `5`,
 * expected string".
 */
#include "base/json_messages.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace valdoria {

using nlohmann::json;

std::string describe_json(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        // Replacing bad UTF-8 keeps the writer from throwing on a value built in memory.
        return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::object:
        return "map";
    case json::value_t::array:
        return "sequence";
    case json::value_t::binary:
        return "byte array";
    case json::value_t::discarded:
        return "unit value";
    }
    // Every value_t is handled above with a return, so control cannot reach the end of the switch.
    std::unreachable();
}

std::unexpected<Error> json_type_error(const json& value, std::string_view expected) {
    // The expected wording is appended as given, after the description of what was found.
    return fail("invalid type: " + describe_json(value) + ", expected " + std::string(expected));
}

}  // namespace valdoria
