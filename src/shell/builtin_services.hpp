#pragma once

#include "shell/bridge.hpp"
#include "shell/config.hpp"

namespace valdoria::shell {

// "app": what the page may ask about the launcher itself.
Service app_service(const LauncherConfig& config);

// "resources": closing a native object the page holds.
Service resources_service();

}  // namespace valdoria::shell
