#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "updater/pending_update.hpp"

namespace valdoria::updater {

// The transfer's progress messages. The page receives them as compact JSON with "event" before
// "data", so they keep their members in the order written.
nlohmann::ordered_json started_event(std::optional<std::uint64_t> content_length);
nlohmann::ordered_json progress_event(std::size_t chunk_length);
nlohmann::ordered_json finished_event();

using TransferEventHandler = std::function<void(const nlohmann::ordered_json& event)>;

// Fetches the update's installer into memory, reporting Started (with the first chunk), one
// Progress per chunk and Finished, then checks its signature against the configured key (the
// digest a prehashed signature covers is computed while the chunks arrive). Blocks, so it belongs on a worker thread. ca_file replaces the system's trusted certificates,
// for servers a private CA signed.
Result<std::vector<std::uint8_t>> download_update(const PendingUpdate& update,
                                                  const TransferEventHandler& on_event,
                                                  const std::optional<std::string>& ca_file = std::nullopt);

}  // namespace valdoria::updater
