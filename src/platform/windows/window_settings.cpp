/*
 * Gives the Windows answers to three shell questions: where the web engine keeps user data, which
 * language it should use, and the origin of a custom scheme.
 */
#include "platform/windows/wide.hpp"
#include "shell/web_origin.hpp"
#include "shell/window_shell.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace valdoria::shell {

// Gives the local application-data folder followed by "\" and the identifier. It is nullopt when
// the folder is unknown, empty, or not valid UTF-16. CoTaskMemFree accepts the null path left by a
// failed lookup.
std::optional<std::string> user_data_folder(std::string_view identifier) {
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
    std::optional<std::string> folder = SUCCEEDED(result) && path ? windows::narrow(path) : std::nullopt;
    CoTaskMemFree(path);
    if (!folder || folder->empty()) return std::nullopt;
    return *folder + "\\" + std::string(identifier);
}

std::string browser_language() {
    // Empty when the system names no locale: the engine then keeps its own default.
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    // The locale is built from the user's interface language, not the formatting locale.
    const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
    if (LCIDToLocaleName(locale, name, LOCALE_NAME_MAX_LENGTH, LOCALE_ALLOW_NEUTRAL_NAMES) == 0) return {};
    return windows::narrow_lossy(name);
}

// On this platform the origin takes the http form.
std::string scheme_origin(std::string_view scheme) {
    return http_form_origin(scheme);
}

}  // namespace valdoria::shell
