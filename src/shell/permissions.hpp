#pragma once

#include <span>
#include <string_view>

namespace valdoria::shell {

// Where a call comes from, as the permission check sees it.
struct Caller {
    bool local;  // the app's own page (the app scheme's origin)
    std::string_view window_label;
    std::string_view webview_label;
};

struct Grant {
    bool local_only;  // remote grants would carry URL patterns; this program has none
    std::span<const std::string_view> window_patterns;  // glob
    std::span<const std::string_view> webview_patterns;  // glob
};

struct CommandGrants {
    std::string_view command;  // "plugin:updater|check"
    std::span<const Grant> grants;
};

struct PermissionSet {
    std::span<const CommandGrants> allowed;
    std::span<const CommandGrants> denied;

    bool allows(std::string_view command, const Caller& caller) const;
};

// The permission set compiled into this program: the main window's page may call the commands of
// its one capability, nothing else.
const PermissionSet& launcher_permissions();

// Glob with '*' (any run of characters) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace valdoria::shell
