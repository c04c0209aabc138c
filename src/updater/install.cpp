#include "updater/install.hpp"

#include "updater/command_line.hpp"
#include "updater/zip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

namespace valdoria::updater {
namespace {

constexpr std::uint32_t work_folder_attempts = 65536;
constexpr std::size_t random_name_length = 6;
constexpr std::string_view name_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

// A path as the messages show it: in double quotes, backslashes doubled.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::unexpected<Error> path_error(int error, const std::filesystem::path& path) {
    return fail(path_error_message(error, path.string()));
}

// The product name and version become file names inside the work folder; a separator in them
// would put the files elsewhere.
bool is_plain_file_name(std::string_view name) {
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::filesystem::path> write_installer(const std::filesystem::path& folder, const std::string& name,
                                              std::span<const std::uint8_t> bytes) {
    const std::filesystem::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return path_error(errno, path);
    int error = write_fully(fd, bytes);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail(os_error_text(error));
    return path;
}

// The first regular file at the top of `folder`, in the file system's listing order, whose
// extension is exactly "exe" or "msi".
Result<PreparedInstaller> find_installer(const std::filesystem::path& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) return fail(os_error_text(errno));
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return fail(os_error_text(errno));
            return fail("binary for the current target not found in the archive");
        }
        const std::filesystem::path name(entry->d_name);
        const std::string extension = name.extension().string();
        if (extension != ".exe" && extension != ".msi") continue;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(os_error_text(errno));
            regular = S_ISREG(status.st_mode);
        }
        if (regular) return PreparedInstaller{extension == ".exe" ? InstallerKind::Nsis : InstallerKind::Msi, folder / name};
    }
}

}  // namespace

std::string path_error_message(int error, const std::string& path) {
    return os_error_text(error) + " at path " + quoted(path);
}

std::filesystem::path default_temp_folder() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && std::filesystem::path(value).is_absolute()) return value;
    return "/tmp";
}

std::uint32_t secure_random_below(std::uint32_t bound) {
    return randombytes_uniform(bound);
}

std::optional<std::string> read_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Result<UpdateFormat> classify_update(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.size() > 3 && text.starts_with("PK")) {
        const std::string_view signature = text.substr(2);
        if (signature.starts_with("\x03\x04") || signature.starts_with("\x05\x06") || signature.starts_with("\x07\x08"))
            return UpdateFormat::Zip;
        // A spanned-archive marker directly followed by a local header.
        if (signature.starts_with("00PK\x03\x04")) return UpdateFormat::Zip;
    } else if (text.size() > 1 && text.starts_with("MZ")) {
        return UpdateFormat::Nsis;
    } else if (text.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        return UpdateFormat::Msi;
    }
    return fail("invalid updater binary format");
}

Result<std::filesystem::path> create_work_folder(const std::filesystem::path& temp_folder, std::string_view name_prefix,
                                                 const RandomBelow& random_below) {
    const auto alphabet_size = static_cast<std::uint32_t>(name_characters.size());
    for (std::uint32_t attempt = 0; attempt < work_folder_attempts; ++attempt) {
        std::string name = std::string(name_prefix) + "-updater-";
        for (std::size_t i = 0; i < random_name_length; ++i)
            name += name_characters[random_below(alphabet_size) % alphabet_size];
        const std::filesystem::path folder = temp_folder / name;
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return path_error(errno, folder);
    }
    return fail("too many temporary files exist at path " + quoted(temp_folder.string()));
}

Result<PreparedInstaller> prepare_installer(std::string_view product_name, std::string_view version,
                                            std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& temp_folder, const RandomBelow& random_below) {
    const auto format = classify_update(bytes);
    if (!format) return std::unexpected(format.error());
    const std::string stem = std::string(product_name) + "-" + std::string(version);
    if (!is_plain_file_name(stem)) return fail("invalid installer file name " + quoted(stem));

    if (*format == UpdateFormat::Zip) {
        // The whole archive is checked before anything is written.
        const auto entries = read_zip(bytes);
        if (!entries) return std::unexpected(entries.error());
        const auto folder = create_work_folder(temp_folder, stem, random_below);
        if (!folder) return std::unexpected(folder.error());
        if (auto extracted = extract_zip(*entries, *folder); !extracted) return std::unexpected(extracted.error());
        return find_installer(*folder);
    }

    const InstallerKind kind = *format == UpdateFormat::Nsis ? InstallerKind::Nsis : InstallerKind::Msi;
    const auto folder = create_work_folder(temp_folder, stem, random_below);
    if (!folder) return std::unexpected(folder.error());
    const auto path = write_installer(*folder, stem + (kind == InstallerKind::Nsis ? "-installer.exe" : "-installer.msi"), bytes);
    if (!path) return std::unexpected(path.error());
    return PreparedInstaller{kind, *path};
}

Result<void> install_update(const PendingUpdate& update, std::span<const std::uint8_t> bytes,
                            const InstallEnvironment& env) {
    const auto installer = prepare_installer(update.app_name, update.version, bytes, env.temp_folder(), env.random_below);
    if (!installer) return std::unexpected(installer.error());

    const WindowsInstallSettings windows = update.settings.windows.value_or(WindowsInstallSettings{});
    const std::string path = installer->path.string();
    const bool nsis = installer->kind == InstallerKind::Nsis;
    const std::string parameters =
        nsis ? nsis_parameters(windows.install_mode, update.launcher_args, windows.installer_args)
             : msi_parameters(windows.install_mode, path, update.launcher_args, windows.installer_args);

    if (update.before_exit) update.before_exit();
    const std::string file = nsis ? path : msiexec_file(env.environment("SYSTEMROOT"));
    auto started = env.start(file, parameters);
    if (!started) {
        // The clean-up has hidden the windows and released the page's objects, so the launcher
        // cannot carry on; it still ends, but not as a success.
        std::cerr << update.app_name << ": the installer could not be started: " << started.error().message
                  << std::endl;
        env.end_process(1);
        return started;
    }
    env.end_process(0);
    return {};
}

}  // namespace valdoria::updater
