#pragma once

#include "base/os/files.hpp"
#include "base/os/process.hpp"
#include "base/os/system.hpp"
#include "base/random.hpp"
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

// The installer on disk, ready to start: `file` inside the open work folder.
struct PreparedInstaller {
    InstallerKind kind;
    os::Folder folder;
    std::string file;

    std::filesystem::path path() const { return folder.path() / file; }
};

// "<the system's text> at path \"<path, backslashes doubled>\"".
std::string path_error_message(std::string_view system_text, const std::string& path);

// "invalid updater binary format" for anything that is not a ZIP archive, an executable or a
// compound file.
Result<UpdateFormat> classify_update(std::span<const std::uint8_t> bytes);

// Creates "<name_prefix>-updater-<6 random letters or digits>" in `temp_folder`, owner-only,
// drawing a new name while the name is taken.
Result<os::Folder> create_work_folder(const std::filesystem::path& temp_folder, std::string_view name_prefix,
                                                 const RandomBelow& random_below);

// Writes the installer (or extracts the archive that holds it) into a new work folder named
// after the product and version.
Result<PreparedInstaller> prepare_installer(std::string_view product_name, std::string_view version,
                                            std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& temp_folder, const RandomBelow& random_below);

// Starts `file` with a Windows-style parameter string, as the shell's "open" does; with `folder`,
// `file` names a file inside that open folder. Fails with the system's text and the file's path.
Result<void> start_file(const os::Folder* folder, const std::string& file, const std::string& parameters);

struct InstallEnvironment {
    std::function<std::filesystem::path()> temp_folder = os::temp_folder;
    RandomBelow random_below = valdoria::random_below;
    os::EnvironmentLookup environment = os::environment;
    std::function<Result<void>(const os::Folder* folder, const std::string& file, const std::string& parameters)> start =
        start_file;
    // Ends the process with a code; the real one does not return.
    std::function<void(int code)> end_process = os::end_process;
};

// Writes the installer, runs the update's before-exit hook, starts the installer and ends the
// process with 0. Returns only an error from before the hook, or (with an `end_process` that
// returns) the outcome of the start; an installer that cannot be started ends the process with 1.
Result<void> install_update(const PendingUpdate& update, std::span<const std::uint8_t> bytes,
                            const InstallEnvironment& env);

}  // namespace valdoria::updater
