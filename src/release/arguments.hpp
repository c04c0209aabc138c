#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valdoria::release {

// Options that take a value and options that do not, as a subcommand accepts them.
struct AcceptedOptions {
    std::vector<std::string_view> valued;
    std::vector<std::string_view> flags;
};

struct Arguments {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> positionals;

    // The last value given for an option.
    [[nodiscard]] std::optional<std::string> value(std::string_view option) const;
    [[nodiscard]] std::vector<std::string> all(std::string_view option) const;
    [[nodiscard]] bool flag(std::string_view option) const { return flags.contains(option); }
};

// Options may come before or after the positional arguments; "--" ends the options.
[[nodiscard]] Result<Arguments> parse_arguments(std::span<const std::string> arguments, const AcceptedOptions& accepted);

}  // namespace valdoria::release
