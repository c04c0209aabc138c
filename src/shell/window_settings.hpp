#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace valdoria::shell {

using GetEnv = std::function<std::optional<std::string>(const char*)>;

// The browser profile's folder: the user's data folder ($XDG_DATA_HOME, else ~/.local/share)
// joined with the identifier. Absent when neither can be resolved; the engine's default applies.
std::optional<std::string> user_data_folder(std::string_view identifier, const GetEnv& getenv);

// A POSIX locale name ("es_ES.UTF-8") as the language tag the engine takes ("es-ES").
std::string browser_language(std::string_view locale);

}  // namespace valdoria::shell
