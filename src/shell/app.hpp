#pragma once

#include "base/result.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "base/version.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace valdoria::shell {

// Everything compiled in that start-up hands to the shell in one piece.
struct ContextRecord {
    const LauncherConfig* config = nullptr;
    const AssetTable* assets = nullptr;
    std::span<const std::uint8_t> window_icon;  // 32 by 32 RGBA
    int window_icon_size = 0;
    PackageInfo package;
    Version version;  // the package's version, parsed once
};

// The record of this build, from the generated configuration, page and icon.
ContextRecord build_context();

class AppBuilder {
public:
    void register_service(Service service) { services_.push_back(std::move(service)); }
    const std::vector<Service>& services() const { return services_; }

    Result<void> set_up_services(const ContextRecord& context) const;

private:
    std::vector<Service> services_;
};

}  // namespace valdoria::shell
