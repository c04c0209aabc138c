/*
 * Decides whether a command may be called. A PermissionSet holds allowed and denied tables, and
 * each command names grants whose window or webview label globs the caller must match. allows
 * consults the denied table first, so a matching deny overrides any allow. The compiled-in set
 * lists only plugin commands, each with one grant for local pages in the window labelled "main",
 * and denies nothing. glob_match does the '*' and '?' matching for every label.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

namespace valdoria::shell {
namespace {

// A local_only grant rejects non-local callers before any label is tried. Otherwise a match in
// either list is enough, so an empty webview list never matches and the window label alone
// decides.
bool grant_matches(const Grant& grant, const Caller& caller) {
    if (grant.local_only && !caller.local) return false;
    const auto matches = [](std::span<const std::string_view> patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](std::string_view p) { return glob_match(p, label); });
    };
    return matches(grant.window_patterns, caller.window_label) ||
           matches(grant.webview_patterns, caller.webview_label);
}

// Only the first entry whose command equals `command` is consulted, because the loop returns from
// inside; a later duplicate entry would never be read. A command absent from the table yields
// false.
bool any_grant(std::span<const CommandGrants> table, std::string_view command, const Caller& caller) {
    for (const CommandGrants& entry : table)
        if (entry.command == command)
            return std::any_of(entry.grants.begin(), entry.grants.end(),
                               [&](const Grant& g) { return grant_matches(g, caller); });
    return false;
}

// "main" has no wildcard, so glob_match accepts only the exact window label "main".
constexpr std::string_view kMainWindow[] = {"main"};
constexpr Grant kMainWindowGrant[] = {{.local_only = true, .window_patterns = kMainWindow, .webview_patterns = {}}};

// Adjacent string literals concatenate, so VALDORIA_GRANT("app", "name") yields the command
// "plugin:app|name"; every entry shares the one main-window grant.
#define VALDORIA_GRANT(service, command) CommandGrants{"plugin:" service "|" command, kMainWindowGrant}

constexpr std::array kAllowed{
    VALDORIA_GRANT("app", "bundle_type"), VALDORIA_GRANT("app", "identifier"), VALDORIA_GRANT("app", "name"),
    VALDORIA_GRANT("app", "register_listener"), VALDORIA_GRANT("app", "remove_listener"),
    VALDORIA_GRANT("app", "supports_multiple_windows"), VALDORIA_GRANT("app", "version"),
    VALDORIA_GRANT("app", "shell_version"),
    VALDORIA_GRANT("event", "emit"), VALDORIA_GRANT("event", "emit_to"), VALDORIA_GRANT("event", "listen"),
    VALDORIA_GRANT("event", "unlisten"),
    VALDORIA_GRANT("image", "from_bytes"), VALDORIA_GRANT("image", "from_path"), VALDORIA_GRANT("image", "new"),
    VALDORIA_GRANT("image", "rgba"), VALDORIA_GRANT("image", "size"),
    VALDORIA_GRANT("menu", "append"), VALDORIA_GRANT("menu", "create_default"), VALDORIA_GRANT("menu", "get"),
    VALDORIA_GRANT("menu", "insert"), VALDORIA_GRANT("menu", "is_checked"), VALDORIA_GRANT("menu", "is_enabled"),
    VALDORIA_GRANT("menu", "items"), VALDORIA_GRANT("menu", "new"), VALDORIA_GRANT("menu", "popup"),
    VALDORIA_GRANT("menu", "prepend"), VALDORIA_GRANT("menu", "remove"), VALDORIA_GRANT("menu", "remove_at"),
    VALDORIA_GRANT("menu", "set_accelerator"), VALDORIA_GRANT("menu", "set_as_app_menu"),
    VALDORIA_GRANT("menu", "set_as_help_menu_for_nsapp"), VALDORIA_GRANT("menu", "set_as_window_menu"),
    VALDORIA_GRANT("menu", "set_as_windows_menu_for_nsapp"), VALDORIA_GRANT("menu", "set_checked"),
    VALDORIA_GRANT("menu", "set_enabled"), VALDORIA_GRANT("menu", "set_icon"), VALDORIA_GRANT("menu", "set_text"),
    VALDORIA_GRANT("menu", "text"),
    VALDORIA_GRANT("path", "basename"), VALDORIA_GRANT("path", "dirname"), VALDORIA_GRANT("path", "extname"),
    VALDORIA_GRANT("path", "is_absolute"), VALDORIA_GRANT("path", "join"), VALDORIA_GRANT("path", "normalize"),
    VALDORIA_GRANT("path", "resolve"), VALDORIA_GRANT("path", "resolve_directory"),
    VALDORIA_GRANT("process", "exit"), VALDORIA_GRANT("process", "restart"),
    VALDORIA_GRANT("resources", "close"),
    VALDORIA_GRANT("tray", "get_by_id"), VALDORIA_GRANT("tray", "new"), VALDORIA_GRANT("tray", "remove_by_id"),
    VALDORIA_GRANT("tray", "set_icon"), VALDORIA_GRANT("tray", "set_icon_as_template"),
    VALDORIA_GRANT("tray", "set_icon_with_as_template"), VALDORIA_GRANT("tray", "set_menu"),
    VALDORIA_GRANT("tray", "set_show_menu_on_left_click"), VALDORIA_GRANT("tray", "set_temp_dir_path"),
    VALDORIA_GRANT("tray", "set_title"), VALDORIA_GRANT("tray", "set_tooltip"), VALDORIA_GRANT("tray", "set_visible"),
    VALDORIA_GRANT("updater", "check"), VALDORIA_GRANT("updater", "download"),
    VALDORIA_GRANT("updater", "download_and_install"), VALDORIA_GRANT("updater", "install"),
    VALDORIA_GRANT("webview", "get_all_webviews"), VALDORIA_GRANT("webview", "internal_toggle_devtools"),
    VALDORIA_GRANT("webview", "webview_position"), VALDORIA_GRANT("webview", "webview_size"),
    VALDORIA_GRANT("window", "activity_name"), VALDORIA_GRANT("window", "available_monitors"),
    VALDORIA_GRANT("window", "current_monitor"), VALDORIA_GRANT("window", "cursor_position"),
    VALDORIA_GRANT("window", "get_all_windows"), VALDORIA_GRANT("window", "inner_position"),
    VALDORIA_GRANT("window", "inner_size"), VALDORIA_GRANT("window", "internal_toggle_maximize"),
    VALDORIA_GRANT("window", "is_always_on_top"), VALDORIA_GRANT("window", "is_closable"),
    VALDORIA_GRANT("window", "is_decorated"), VALDORIA_GRANT("window", "is_enabled"),
    VALDORIA_GRANT("window", "is_focused"), VALDORIA_GRANT("window", "is_fullscreen"),
    VALDORIA_GRANT("window", "is_maximizable"), VALDORIA_GRANT("window", "is_maximized"),
    VALDORIA_GRANT("window", "is_minimizable"), VALDORIA_GRANT("window", "is_minimized"),
    VALDORIA_GRANT("window", "is_resizable"), VALDORIA_GRANT("window", "is_visible"),
    VALDORIA_GRANT("window", "monitor_from_point"), VALDORIA_GRANT("window", "outer_position"),
    VALDORIA_GRANT("window", "outer_size"), VALDORIA_GRANT("window", "primary_monitor"),
    VALDORIA_GRANT("window", "scale_factor"), VALDORIA_GRANT("window", "scene_identifier"),
    VALDORIA_GRANT("window", "theme"), VALDORIA_GRANT("window", "title"),
};

#undef VALDORIA_GRANT

// Fails the build when an entry is added or removed without this count changing with it.
static_assert(kAllowed.size() == 98);

// The denied table is empty, so allows comes down to a lookup in kAllowed.
constexpr PermissionSet kPermissions{kAllowed, {}};

}  // namespace

// Deny first: a caller matched by both a denied and an allowed grant is refused.
bool PermissionSet::allows(std::string_view command, const Caller& caller) const {
    if (any_grant(denied, command, caller)) return false;
    return any_grant(allowed, command, caller);
}

const PermissionSet& launcher_permissions() { return kPermissions; }

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative with one backtrack point: linear in practice, no recursion on input.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A '?' or an equal character consumes one character from each side.
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Records the star and where the text stood, first letting the star match nothing.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // After a star, a mismatch makes the star absorb one more character, and matching
            // restarts just after the star. For example, "m*n" on "maxn" fails at 'a' and again at
            // 'x', then the star has taken "ax" and 'n' matches.
            p = star + 1;
            t = ++resume;
        } else {
            // A mismatch before any star has been seen cannot be recovered.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars, skipped above, match the empty rest, so "ma*" accepts "ma"; any other
    // leftover pattern means the text ended too early.
    return p == pattern.size();
}

}  // namespace valdoria::shell
