#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace valdoria::shell {

// One window of the configuration, under the keys of its JSON form (width and height are the
// client area in logical pixels).
struct WindowConfig {
    std::string_view label;
    bool create;
    std::string_view url;
    std::string_view title;
    double width;
    double height;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool decorations;
    bool shadow;
    bool visible;
    bool focus;
    bool focusable;
    bool fullscreen;
    bool maximized;
    bool transparent;
    bool always_on_top;
    bool always_on_bottom;
    bool skip_taskbar;
    bool content_protected;
    bool visible_on_all_workspaces;
    std::optional<bool> devtools;
    bool drag_drop_enabled;
    bool incognito;
    bool zoom_hotkeys_enabled;
    bool browser_extensions_enabled;
    bool use_https_scheme;
    bool javascript_disabled;
    bool general_autofill_enabled;
    std::optional<std::string_view> user_agent;
    std::optional<std::string_view> additional_browser_args;
    std::optional<std::string_view> proxy_url;
    std::optional<std::string_view> data_directory;
    std::optional<std::string_view> window_classname;
    std::optional<std::string_view> parent;
    std::string_view title_bar_style;
    std::string_view scroll_bar_style;
};

struct HeaderValue {
    std::string_view name;
    std::string_view value;
};

struct SecurityConfig {
    std::optional<std::string_view> csp;
    // The asset handler may add nonces and hashes to the policy unless this switches it off,
    // for every directive or for the named ones.
    bool csp_modification_disabled_everywhere;
    std::span<const std::string_view> csp_modification_disabled_for;
    bool freeze_prototype;
    std::span<const HeaderValue> extra_headers;

    constexpr bool may_modify(std::string_view directive) const {
        if (csp_modification_disabled_everywhere) return false;
        for (auto d : csp_modification_disabled_for)
            if (d == directive) return false;
        return true;
    }
};

struct PackageInfo {
    std::string_view name;
    std::string_view version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

struct LauncherConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::span<const WindowConfig> windows;
    SecurityConfig security;
    bool with_global_bridge;
    std::span<const std::string_view> icons;
    PackageInfo package;
    // The updater reads and validates its own section when it is set up, so it stays JSON here.
    std::string_view updater_settings_json;
};

// The configuration compiled into this build (generated from the configuration file).
const LauncherConfig& launcher_config();

}  // namespace valdoria::shell
