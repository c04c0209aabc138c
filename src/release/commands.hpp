#pragma once

#include <string_view>

#include "release/arguments.hpp"
#include "base/result.hpp"

namespace valdoria::release {

// One subcommand of valdoria-release: what it accepts, its help text and its work. The work
// prints its result on standard output; its error is the one line the tool prints on failure.
struct Subcommand {
    std::string_view name;
    std::string_view usage;
    AcceptedOptions options;
    Result<void> (*run)(const Arguments&);
};

extern const Subcommand kKeygen;
extern const Subcommand kSign;
extern const Subcommand kVerify;
extern const Subcommand kManifest;
extern const Subcommand kCheck;

}  // namespace valdoria::release
