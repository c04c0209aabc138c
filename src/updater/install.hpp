#pragma once

#include "base/result.hpp"
#include "updater/pending_update.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace valdoria::updater {

// What verified update bytes are, judged by their first bytes only.
enum class UpdateFormat { Zip, Nsis, Msi };

enum class InstallerKind { Nsis, Msi };

// The installer on disk, ready to start.
struct PreparedInstaller {
    InstallerKind kind;
    std::filesystem::path path;
};

// A uniform random number below `bound`.
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;
// An environment variable's value, nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// $TMPDIR when it is set to an absolute path, else /tmp.
std::filesystem::path default_temp_folder();
std::uint32_t secure_random_below(std::uint32_t bound);
std::optional<std::string> read_environment(const char* name);

// "<the system's text for errno `error`> at path \"<path, backslashes doubled>\"".
std::string path_error_message(int error, const std::string& path);

// "invalid updater binary format" for anything that is not a ZIP archive, an executable or a
// compound file.
Result<UpdateFormat> classify_update(std::span<const std::uint8_t> bytes);

// Creates "<name_prefix>-updater-<6 random letters or digits>" in `temp_folder`, owner-only,
// drawing a new name while the name is taken.
Result<std::filesystem::path> create_work_folder(const std::filesystem::path& temp_folder, std::string_view name_prefix,
                                                 const RandomBelow& random_below);

// Writes the installer (or extracts the archive that holds it) into a new work folder named
// after the product and version.
Result<PreparedInstaller> prepare_installer(std::string_view product_name, std::string_view version,
                                            std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& temp_folder, const RandomBelow& random_below);

struct InstallEnvironment {
    std::function<std::filesystem::path()> temp_folder = default_temp_folder;
    RandomBelow random_below = secure_random_below;
    EnvironmentLookup environment = read_environment;
    // Starts `file` with a Windows-style parameter string, as the shell's "open" does. Required.
    std::function<Result<void>(const std::string& file, const std::string& parameters)> start;
    // Ends the process with a code; the real one does not return. Required.
    std::function<void(int code)> end_process;
};

// Writes the installer, runs the update's before-exit hook, starts the installer and ends the
// process with 0. Returns only an error from before the hook, or (with an `end_process` that
// returns) the outcome of the start; an installer that cannot be started ends the process with 1.
Result<void> install_update(const PendingUpdate& update, std::span<const std::uint8_t> bytes,
                            const InstallEnvironment& env);

// The platform's counterpart of starting a file through the Windows shell: `file` (made
// executable for its owner when it is a path) runs detached in a session of its own, with the
// parameters split by the Windows command-line rules and this process's environment. A file the
// system cannot execute directly is run by /bin/sh.
Result<void> shell_execute(const std::string& file, const std::string& parameters);

}  // namespace valdoria::updater
