#pragma once

#include "updater/pending_update.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace valdoria::updater {

// One launcher argument as the NSIS installer reads it back: quoted when it holds a blank, a
// TAB or "/" or is empty, with backslashes doubled only where a quote follows them.
std::string escape_nsis_argument(std::string_view argument);

// One launcher argument for the LAUNCHAPPARGS property, which is itself inside double quotes.
std::string escape_msi_argument(std::string_view argument);

// The parameter strings passed to the installer; the launcher arguments are escaped here, the
// installer arguments are passed as they are.
std::string nsis_parameters(InstallMode mode, std::span<const std::string> launcher_args,
                            std::span<const std::string> installer_args);
std::string msi_parameters(InstallMode mode, std::string_view package_path, std::span<const std::string> launcher_args,
                           std::span<const std::string> installer_args);

// msiexec in the system folder named by SYSTEMROOT, or by name alone when the variable is absent
// or not valid text.
std::string msiexec_file(const std::optional<std::string>& systemroot);

}  // namespace valdoria::updater
