/*
 * Turns verified update bytes into an installer on disk and then starts it. classify_update uses
 * the first bytes to decide whether the bytes are a ZIP archive or a single installer.
 * prepare_installer then checks the product-and-version stem and creates a fresh work folder. Into
 * that folder it either extracts the archive and picks its installer, or writes the bytes as one
 * file. install_update builds the NSIS or MSI parameter string, runs the update's before-exit
 * hook, starts the installer through the injected InstallEnvironment and ends the process.
 * Failures that concern a file carry messages built by path_error_message, with the path quoted.
 */
#include "updater/install.hpp"

#include "updater/command_line.hpp"
#include "updater/zip.hpp"

#include <iostream>

namespace valdoria::updater {
namespace {

// Upper bound on name draws before giving up; only draws that hit an existing folder use up an
// attempt, because any other creation error returns at once.
constexpr std::uint32_t work_folder_attempts = 65536;
constexpr std::size_t random_name_length = 6;
constexpr std::string_view name_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A path as the messages show it: in double quotes, backslashes doubled.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        // Example: the path C:\Temp is shown as "C:\\Temp", including the surrounding quotes.
        if (c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::unexpected<Error> path_error(const os::SystemError& error, const std::filesystem::path& path) {
    return fail(path_error_message(error.text, path.string()));
}

// The product name and version become file names inside the work folder; a separator in them
// would put the files elsewhere.
bool is_plain_file_name(std::string_view name) {
    // The view is built with an explicit length of 3 so the NUL belongs to the set; otherwise the
    // literal would end at it. "Valdoria-1.2" passes, "a/b-1" fails.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The first regular file at the top of the work folder, in the file system's listing order,
// whose extension is exactly "exe" or "msi".
Result<PreparedInstaller> find_installer(os::Folder folder) {
    const auto listing = os::list_folder(folder);
    if (!listing) return fail(listing.error().text);
    for (const os::FolderEntry& entry : *listing) {
        // Folders are skipped even when their name ends in .exe, and the extension test below is
        // case-sensitive, so "SETUP.EXE" is skipped as well.
        if (!entry.regular_file) continue;
        const std::string extension = std::filesystem::path(entry.name).extension().string();
        if (extension != ".exe" && extension != ".msi") continue;
        // The open folder is moved into the result because the NSIS installer is later started
        // through it.
        return PreparedInstaller{extension == ".exe" ? InstallerKind::Nsis : InstallerKind::Msi, std::move(folder),
                                 entry.name};
    }
    return fail("binary for the current target not found in the archive");
}

}  // namespace

std::string path_error_message(std::string_view system_text, const std::string& path) {
    return std::string(system_text) + " at path " + quoted(path);
}

Result<void> start_file(const os::Folder* folder, const std::string& file, const std::string& parameters) {
    if (auto started = os::shell_execute(folder, file, parameters); !started) {
        // With a folder the message shows the folder's path joined to the file; without one it
        // shows the file as given, such as the msiexec name.
        const std::string path = folder != nullptr ? (folder->path() / file).string() : file;
        return fail(path_error_message(started.error().text, path));
    }
    return {};
}

Result<UpdateFormat> classify_update(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The size test guarantees bytes after "PK" to compare; bytes starting with "PK" that match
    // none of the signatures fail here and are not tried as the other formats.
    if (text.size() > 3 && text.starts_with("PK")) {
        const std::string_view signature = text.substr(2);
        if (signature.starts_with("\x03\x04") || signature.starts_with("\x05\x06") || signature.starts_with("\x07\x08"))
            return UpdateFormat::Zip;
        // A spanned-archive marker directly followed by a local header.
        if (signature.starts_with("00PK\x03\x04")) return UpdateFormat::Zip;
    } else if (text.size() > 1 && text.starts_with("MZ")) {
        return UpdateFormat::Nsis;
    } else if (text.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        // Eight exact leading bytes decide MSI; empty input matches no branch and fails.
        return UpdateFormat::Msi;
    }
    return fail("invalid updater binary format");
}

Result<os::Folder> create_work_folder(const std::filesystem::path& temp_folder, std::string_view name_prefix,
                                      const RandomBelow& random_below) {
    const auto alphabet_size = static_cast<std::uint32_t>(name_characters.size());
    for (std::uint32_t attempt = 0; attempt < work_folder_attempts; ++attempt) {
        std::string name = std::string(name_prefix) + "-updater-";
        for (std::size_t i = 0; i < random_name_length; ++i)
            name += name_characters[random_below(alphabet_size) % alphabet_size];
        const std::filesystem::path folder = temp_folder / name;
        auto created = os::create_private_folder(folder);
        if (created) return std::move(*created);
        // Only a name clash draws a new name; any other error, such as a missing temp folder, ends
        // the search and reports that folder's path.
        if (!created.error().already_exists) return path_error(created.error(), folder);
    }
    // Reached only after 65536 names in a row were already taken.
    return fail("too many temporary files exist at path " + quoted(temp_folder.string()));
}

Result<PreparedInstaller> prepare_installer(std::string_view product_name, std::string_view version,
                                            std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& temp_folder, const RandomBelow& random_below) {
    const auto format = classify_update(bytes);
    if (!format) return format.propagate();
    // The format is checked before the name, so unrecognised bytes report the format error even
    // when the stem is also bad.
    const std::string stem = std::string(product_name) + "-" + std::string(version);
    if (!is_plain_file_name(stem)) return fail("invalid installer file name " + quoted(stem));

    if (*format == UpdateFormat::Zip) {
        // The whole archive is checked before anything is written.
        const auto entries = read_zip(bytes);
        if (!entries) return entries.propagate();
        auto folder = create_work_folder(temp_folder, stem, random_below);
        if (!folder) return folder.propagate();
        if (auto extracted = extract_zip(*entries, *folder); !extracted) return extracted.propagate();
        // An archive that extracts cleanly but has no top-level .exe or .msi still fails here.
        return find_installer(std::move(*folder));
    }

    const InstallerKind kind = *format == UpdateFormat::Nsis ? InstallerKind::Nsis : InstallerKind::Msi;
    auto folder = create_work_folder(temp_folder, stem, random_below);
    if (!folder) return folder.propagate();
    // Example: product Valdoria, version 2.0 and MSI bytes give Valdoria-2.0-installer.msi inside
    // a folder named Valdoria-2.0-updater- followed by six random characters.
    const std::string file = stem + (kind == InstallerKind::Nsis ? "-installer.exe" : "-installer.msi");
    if (auto written = os::write_new_file(*folder, file, bytes, kind == InstallerKind::Nsis); !written) {
        // A failure to create the file names it; one while writing is the system's text alone.
        if (written.error().creating) return path_error(written.error(), folder->path() / file);
        return fail(written.error().text);
    }
    return PreparedInstaller{kind, std::move(*folder), file};
}

Result<void> install_update(const PendingUpdate& update, std::span<const std::uint8_t> bytes,
                            const InstallEnvironment& env) {
    const auto installer = prepare_installer(update.app_name, update.version, bytes, env.temp_folder(), env.random_below);
    if (!installer) return installer.propagate();

    // Without a windows section the defaults apply: passive mode and no extra installer arguments.
    const WindowsInstallSettings windows = update.settings.windows.value_or(WindowsInstallSettings{});
    const std::string path = installer->path().string();
    const bool nsis = installer->kind == InstallerKind::Nsis;
    // Only the MSI parameters receive the installer's path, because msiexec is started by name and
    // must be told which package to open.
    const std::string parameters =
        nsis ? nsis_parameters(windows.install_mode, update.launcher_args, windows.installer_args)
             : msi_parameters(windows.install_mode, path, update.launcher_args, windows.installer_args);

    // The hook runs before the start, so a failed start happens after clean-up and cannot return
    // to a working launcher.
    if (update.before_exit) update.before_exit();
    // An installer is started through its open work folder; msiexec by its name.
    auto started = nsis ? env.start(&installer->folder, installer->file, parameters)
                        : env.start(nullptr, msiexec_file(env.environment("SYSTEMROOT")), parameters);
    if (!started) {
        // The clean-up has hidden the windows and released the page's objects, so the launcher
        // cannot carry on; it still ends, but not as a success.
        std::cerr << update.app_name << ": the installer could not be started: " << started.error().message
                  << std::endl;
        // The real end_process does not return; the return below is reached only when an
        // end_process that returns is injected.
        env.end_process(1);
        return started;
    }
    env.end_process(0);
    return {};
}

}  // namespace valdoria::updater
