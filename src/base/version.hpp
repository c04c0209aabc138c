#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valdoria {

// A semantic version: the launcher's own and the one a release manifest announces.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

// Strict SemVer 2.0.0 after removing every leading lower-case "v" ("vv1.0.0" is 1.0.0).
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// major.minor.patch, then "-" and the pre-release identifiers, then "+" and the build
// identifiers, each part only when present.
[[nodiscard]] std::string to_string(const Version& version);

// Release order: SemVer precedence, extended so that build metadata also orders
// (none below any; numeric identifiers by value, "01" above "1").
std::strong_ordering operator<=>(const Version& a, const Version& b);

// Same five parts, identifiers compared as text; "is this release a different one".
bool operator==(const Version& a, const Version& b);

}  // namespace valdoria
