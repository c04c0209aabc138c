#pragma once

#include "updater/rfc3339.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace valdoria::updater {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class InstallMode { BasicUi, Quiet, Passive };

struct WindowsInstallSettings {
    InstallMode install_mode = InstallMode::Passive;
    std::vector<std::string> installer_args;
};

// The updater section of the configuration, validated when the service is set up.
struct UpdaterSettings {
    std::vector<std::string> endpoints;  // serialised URLs
    std::string pubkey;
    std::optional<WindowsInstallSettings> windows;
    bool insecure_transport = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // Certificate authorities trusted instead of the system's: a studio's test build points this
    // at the CA of its test server. Release configurations leave it out.
    std::optional<std::string> ca_file;
};

// A newer release found by a check, kept in the web view's resource table for the download and
// the installation.
struct PendingUpdate {
    UpdaterSettings settings;
    std::string app_name;
    std::string current_version;
    std::string target;
    std::string extract_directory;
    std::string version;
    std::optional<DateTime> date;
    std::string download_url;
    std::optional<std::string> body;
    std::string signature;
    nlohmann::json raw_json;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    bool no_proxy = false;
    HeaderList headers;
    std::vector<std::string> launcher_args;
    // The clean-up before exit, run by the installation just before it starts the installer.
    std::function<void()> before_exit;
};

// Verified installer bytes kept by the download command for a later install.
struct DownloadedUpdate {
    std::vector<std::uint8_t> bytes;
};

}  // namespace valdoria::updater
