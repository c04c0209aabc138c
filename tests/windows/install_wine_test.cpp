// Installation of verified update bytes under wine, with the real operating-system seam: the work
// folder in the Windows temporary folder, the installer started through the shell, msiexec from
// the system folder. Only the end of the process is recorded instead of done, so that one program
// can check several installations. The installers are real: an NSIS installer that writes the
// parameters it was given next to itself, a Windows Installer package that installs one file, and
// a ZIP archive that holds the NSIS installer.

#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace valdoria;

constexpr const char* kProduct = "Valdoria Wine Test";
constexpr auto kDeadline = std::chrono::seconds(60);

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for a file to appear and gives its text, or nothing when the deadline passes.
std::optional<std::string> wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        if (fs::exists(path, ignored)) return read_text(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// The Windows temporary folder as the C++ library finds it, independently of the launcher's seam.
fs::path windows_temp_folder() { return fs::weakly_canonical(fs::temp_directory_path()); }

std::set<fs::path> work_folders(const std::string& version) {
    const std::string prefix = std::string(kProduct) + "-" + version + "-updater-";
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(windows_temp_folder()))
        if (entry.is_directory() && entry.path().filename().string().starts_with(prefix)) found.insert(entry.path());
    return found;
}

struct Installation {
    fs::path work_folder;
    std::vector<int> exit_codes;
    bool cleaned_up = false;
};

// Installs `bytes` as release `version` of a launcher started with `launcher_args`, and finds the
// work folder that the installation made.
Installation install(const fs::path& bytes_file, const std::string& version, std::vector<std::string> launcher_args) {
    Installation done;
    const auto before = work_folders(version);
    updater::PendingUpdate update;
    update.app_name = kProduct;
    update.version = version;
    update.launcher_args = std::move(launcher_args);
    update.before_exit = [&] { done.cleaned_up = true; };
    updater::InstallEnvironment env;
    env.end_process = [&](int code) { done.exit_codes.push_back(code); };

    const auto bytes = read_bytes(bytes_file);
    EXPECT_FALSE(bytes.empty()) << bytes_file;
    const auto installed = updater::install_update(update, bytes, env);
    EXPECT_TRUE(installed) << installed.error().message;

    std::vector<fs::path> made;
    for (const auto& folder : work_folders(version))
        if (!before.contains(folder)) made.push_back(folder);
    EXPECT_EQ(made.size(), 1u) << "work folders made";
    if (made.size() == 1) done.work_folder = made.front();
    return done;
}

void expect_installer_started(const Installation& done, const std::string& installer, const std::string& parameters) {
    EXPECT_TRUE(done.cleaned_up);
    EXPECT_EQ(done.exit_codes, std::vector<int>{0});
    ASSERT_FALSE(done.work_folder.empty());
    EXPECT_EQ(done.work_folder.parent_path(), windows_temp_folder());
    EXPECT_TRUE(fs::is_regular_file(done.work_folder / installer)) << done.work_folder / installer;
    const auto given = wait_for_file(done.work_folder / "installer-args.txt");
    ASSERT_TRUE(given) << "the installer in " << done.work_folder << " did not write its parameters in time";
    EXPECT_EQ(*given, parameters);
}

struct NsisCase {
    std::string version;
    std::vector<std::string> launcher_args;
    std::string parameters;
};

TEST(WindowsInstall, StartsAnNsisInstallerThroughTheShellWithTheLaunchersArguments) {
    const NsisCase cases[] = {
        {"0.1.2", {}, "/P /R /UPDATE /ARGS"},
        {"0.1.3", {"--x=1", "a b"}, "/P /R /UPDATE /ARGS --x=1 \"a b\""},
    };
    for (const NsisCase& c : cases) {
        SCOPED_TRACE(c.parameters);
        const Installation done = install(NSIS_INSTALLER, c.version, c.launcher_args);
        expect_installer_started(done, std::string(kProduct) + "-" + c.version + "-installer.exe", c.parameters);
    }
}

TEST(WindowsInstall, TwoInstallationsOfOneVersionMakeTwoWorkFolders) {
    const Installation first = install(NSIS_INSTALLER, "0.2.0", {});
    const Installation second = install(NSIS_INSTALLER, "0.2.0", {});
    expect_installer_started(first, std::string(kProduct) + "-0.2.0-installer.exe", "/P /R /UPDATE /ARGS");
    expect_installer_started(second, std::string(kProduct) + "-0.2.0-installer.exe", "/P /R /UPDATE /ARGS");
    EXPECT_NE(first.work_folder, second.work_folder);
}

TEST(WindowsInstall, ExtractsAZipArchiveAndStartsTheInstallerInIt) {
    const Installation done = install(ZIP_ARCHIVE, "0.1.4", {"--x=1"});
    expect_installer_started(done, "setup.exe", "/P /R /UPDATE /ARGS --x=1");
    EXPECT_TRUE(fs::is_regular_file(done.work_folder / "readme.txt"));
}

TEST(WindowsInstall, HandsAnInstallerPackageToMsiexecWhichInstallsIt) {
    const char* program_files = std::getenv("ProgramW6432");
    if (program_files == nullptr) program_files = std::getenv("ProgramFiles");
    ASSERT_NE(program_files, nullptr);
    ASSERT_NE(std::getenv("SYSTEMROOT"), nullptr);
    const fs::path payload = fs::path(program_files) / kProduct / "payload.txt";
    ASSERT_FALSE(fs::exists(payload)) << payload << " exists before the installation";

    const Installation done = install(MSI_PACKAGE, "0.1.2", {});
    EXPECT_TRUE(done.cleaned_up);
    EXPECT_EQ(done.exit_codes, std::vector<int>{0});
    ASSERT_FALSE(done.work_folder.empty());
    EXPECT_EQ(done.work_folder.parent_path(), windows_temp_folder());
    EXPECT_TRUE(fs::is_regular_file(done.work_folder / (std::string(kProduct) + "-0.1.2-installer.msi")));
    const auto installed = wait_for_file(payload);
    ASSERT_TRUE(installed) << "msiexec did not install " << payload << " in time";
    EXPECT_EQ(*installed, read_text(MSI_PAYLOAD));
}

}  // namespace
