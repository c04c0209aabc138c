#pragma once

#include "base/result.hpp"
#include "updater/pending_update.hpp"

#include <string_view>

namespace valdoria::updater {

// The updater section of the configuration as `UpdaterSettings`, with the JSON reader's messages
// ("missing field `pubkey`", "invalid type: …") and the rule that endpoints use https unless the
// configuration explicitly allows otherwise.
Result<UpdaterSettings> read_updater_settings(std::string_view json_text);

}  // namespace valdoria::updater
