/*
 * Splits a subcommand's argument words into positionals, flags and valued options, checking each
 * option against what that subcommand accepts; the accessors then read the parsed result.
 */
#include "release/arguments.hpp"

#include <algorithm>

namespace valdoria::release {

std::optional<std::string> Arguments::value(std::string_view option) const {
    const auto found = values.find(option);
    if (found == values.end()) return std::nullopt;
    // Each stored vector was created by a push_back, so back() always has an element; a repeated
    // option such as "-o a -o b" gives "b".
    return found->second.back();
}

std::vector<std::string> Arguments::all(std::string_view option) const {
    const auto found = values.find(option);
    return found == values.end() ? std::vector<std::string>{} : found->second;
}

Result<Arguments> parse_arguments(std::span<const std::string> arguments, const AcceptedOptions& accepted) {
    Arguments parsed;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and every word after "--" count as positionals.
        if (options_ended || argument == "-" || !argument.starts_with('-')) {
            parsed.positionals.push_back(argument);
        } else if (argument == "--") {
            options_ended = true;
        } else if (std::ranges::find(accepted.flags, argument) != accepted.flags.end()) {
            parsed.flags.insert(argument);
        } else if (std::ranges::find(accepted.valued, argument) != accepted.valued.end()) {
            if (i + 1 == arguments.size()) return fail("option " + argument + " needs a value");
            // The next word is taken as the value even when it starts with "-".
            parsed.values[argument].push_back(arguments[++i]);
        } else {
            return fail("unknown option " + argument + " (see --help)");
        }
    }
    return parsed;
}

}  // namespace valdoria::release
