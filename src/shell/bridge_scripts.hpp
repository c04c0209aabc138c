#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace valdoria::shell {

namespace scripts {
// The page side of the bridge, compiled in from src/shell/bridge/*.js.
extern const std::string_view internals;
extern const std::string_view core;
extern const std::string_view metadata;
extern const std::string_view global;
extern const std::string_view process;
extern const std::string_view updater;
}  // namespace scripts

struct BridgeScriptSettings {
    std::string invoke_key;
    std::string os_name;  // "linux", "windows"
    bool freeze_prototype;
    bool with_global_bridge;
    std::string window_label;
    std::string webview_label;
    std::vector<std::string_view> service_scripts;  // in registration order
};

// The scripts injected at document start, in order, with this run's values filled in.
std::vector<std::string> bridge_scripts(const BridgeScriptSettings& settings);

}  // namespace valdoria::shell
