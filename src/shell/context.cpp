// The context record of this build: links against the generated configuration, page and icon.

#include "shell/app.hpp"
#include "shell/window_icon.hpp"

namespace valdoria::shell {

ContextRecord build_context() {
    const LauncherConfig& config = launcher_config();
    return ContextRecord{
        .config = &config,
        .assets = &asset_table(),
        .window_icon = kDefaultWindowIcon,
        .window_icon_size = kDefaultWindowIconWidth,
        .package = config.package,
        // The build checked that the configured version parses.
        .version = parse_version(config.version).value(),
    };
}

}  // namespace valdoria::shell
