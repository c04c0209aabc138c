#pragma once

#include "shell/bridge.hpp"
#include "base/worker_pool.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/pending_update.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace valdoria::updater {

// What the updater needs of the process it runs in, injected so tests can set every part.
struct UpdaterEnvironment {
    PlatformIdentity platform;
    std::vector<std::string> launcher_args;
    // The full path of the running executable, or the operating system's message.
    std::function<Result<std::string>()> executable_path;
    // The clean-up before exit, which installation runs before it starts an installer.
    std::function<void()> before_exit;
    WorkerPool* workers;
    Fetch fetch;
    // Where installers are written and how they are started.
    InstallEnvironment install;
};

// The "updater" service of the page bridge: check, and later download and install.
class UpdaterService {
public:
    explicit UpdaterService(UpdaterEnvironment environment) : env_(std::move(environment)) {}

    shell::Service service();

    // Reads and validates the updater section of the configuration (run at start-up).
    Result<void> set_up(std::string_view settings_json, std::string app_name, Version current_version);

private:
    void check(shell::Invocation& inv);
    Result<CheckOptions> check_options(const shell::Invocation& inv) const;
    // download_and_install (install = true) and download.
    void download(shell::Invocation& inv, bool install);
    void install(shell::Invocation& inv);

    UpdaterEnvironment env_;
    std::optional<UpdaterSettings> settings_;
    std::string app_name_;
    Version current_version_;
};

}  // namespace valdoria::updater
