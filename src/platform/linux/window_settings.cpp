#include "base/os/system.hpp"
#include "shell/window_shell.hpp"

#include <clocale>

namespace valdoria::shell {

std::optional<std::string> user_data_folder(std::string_view identifier) {
    // Relative values are invalid by the XDG rules and would put the profile wherever the
    // launcher happened to be started.
    if (auto data = os::environment("XDG_DATA_HOME"); data && data->starts_with('/'))
        return *data + "/" + std::string(identifier);
    if (auto home = os::environment("HOME"); home && home->starts_with('/'))
        return *home + "/.local/share/" + std::string(identifier);
    return std::nullopt;
}

std::string browser_language() {
    // The POSIX locale name ("es_ES.UTF-8") as a language tag ("es-ES").
    const char* set = std::setlocale(LC_MESSAGES, "");
    std::string_view locale = set ? std::setlocale(LC_MESSAGES, nullptr) : "";
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en-US";
    std::string tag(locale);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::string scheme_origin(std::string_view scheme) {
    return std::string(scheme) + "://localhost";
}

}  // namespace valdoria::shell
