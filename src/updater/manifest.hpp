#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "updater/rfc3339.hpp"
#include "updater/url.hpp"
#include "base/version.hpp"

namespace valdoria::updater {

// One installer of a release.
struct PlatformEntry {
    Url url;
    std::string signature;
};

// The newest published release as the update endpoint describes it.
struct ReleaseManifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // Static: one entry per platform key. Dynamic: one entry that serves every platform.
    std::variant<std::map<std::string, PlatformEntry>, PlatformEntry> platforms;
};

// Reads the endpoint's JSON answer, an object or a six-element array. Object members are
// read in ascending order of their names and the first failure is the result, so the
// value must keep its members sorted, as nlohmann::json does.
[[nodiscard]] Result<ReleaseManifest> read_manifest(const nlohmann::json& value);

}  // namespace valdoria::updater
