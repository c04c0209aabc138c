#pragma once

#include "base/result.hpp"
#include "updater/http_client.hpp"
#include "updater/pending_update.hpp"
#include "base/version.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace valdoria::updater {

// What the running launcher is, for the URL template and the platform keys. Injectable so that
// the Windows values can be tested on any machine.
struct PlatformIdentity {
    std::string os;    // "linux", "windows", "darwin"
    std::string arch;  // "x86_64", …
    std::optional<std::string> installer_kind;  // "nsis", …; none when the build carries no marker
};

// This process's identity.
PlatformIdentity running_platform();

// The page's options of one check (all optional).
struct CheckOptions {
    HeaderList headers = {};
    std::optional<std::chrono::milliseconds> timeout = {};
    std::optional<std::string> proxy = {};
    std::optional<std::string> target = {};
    bool allow_downgrades = false;
};

// One check, resolved from the settings, the launcher's identity and the page's options.
struct CheckRequest {
    UpdaterSettings settings;
    std::string app_name;
    Version current_version;
    PlatformIdentity platform;
    CheckOptions options;
    std::string extract_directory;
    std::vector<std::string> launcher_args;
    std::function<void()> before_exit;
};

// "Unsupported application architecture, …" unless the architecture is one the updater knows.
Result<void> check_architecture(const PlatformIdentity& platform);

// What one endpoint request needs of the network; the launcher's is http_get.
using Fetch = std::function<Result<long>(const RequestSettings&, const HeadHandler&, const ChunkHandler&)>;

// Asks the endpoints in turn; no value when there is no update.
Result<std::optional<PendingUpdate>> run_check(const CheckRequest& request, const Fetch& fetch);

// The page's view of a pending update, members in order (rid, currentVersion, version, date,
// body, rawJson); fails with "Failed to format date".
Result<nlohmann::ordered_json> update_summary(std::uint32_t rid, const PendingUpdate& update);

}  // namespace valdoria::updater
