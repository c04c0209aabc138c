/*
 * Tests the update installer: format detection from leading bytes, the POSIX temporary folder
 * choice, randomly named owner-only work folders, and install_update's sequence of writing,
 * cleaning up, starting and ending. Fakes records each side effect as an event string, so tests
 * can compare the order: before_exit, an optional SYSTEMROOT read, start, then end with the exit
 * code. On POSIX, the start_file tests run a shell script whose first bytes pass as NSIS, and it
 * records its arguments and session so Windows-style argument splitting and a detached start can
 * be checked.
 */
#include "updater/install.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace valdoria::updater {
using valdoria::test_support::read_text;
using valdoria::test_support::TempFolder;

namespace {


namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The eight leading bytes the tests expect classify_update to report as an MSI package; seven of
// them are not enough.
const std::string compound_file = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";


std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> paths;
    // Entries come in directory order, so callers only count them or compare a single entry.
    for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path());
    return paths;
}

// Only the owner may read, write or list. Windows has no such bits: there the private folder's
// access list covers what is made in it.
void expect_owner_only(const fs::path& path) {
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(path)) << path;
#else
    // Exactly owner read, write and execute, with no group or other bits.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all) << path;
#endif
}

TEST(ClassifyUpdate, ReadsOnlyTheFirstBytes) {
    // Two bytes MZ give Nsis. PK followed by 03 04, 05 06 or 07 08 gives Zip, and so does PK00
    // followed by a full local header. PK 01 02, a truncated signature, or MZ anywhere but the
    // start is rejected. Every rejection carries the same message.
    const std::pair<std::string, std::optional<UpdateFormat>> cases[] = {
        {"", std::nullopt},
        {"M", std::nullopt},
        {"MZ", UpdateFormat::Nsis},
        {"MZ\x90\x00 anything", UpdateFormat::Nsis},
        {"%PDF-1.7\n", std::nullopt},
        {std::string("PK\x03\x04", 4), UpdateFormat::Zip},
        {std::string("PK\x05\x06", 4), UpdateFormat::Zip},
        {std::string("PK\x07\x08", 4), UpdateFormat::Zip},
        {std::string("PK00PK\x03\x04", 8), UpdateFormat::Zip},
        {std::string("PK00PK\x03", 7), std::nullopt},
        {std::string("PK\x03", 3), std::nullopt},
        {std::string("PK\x01\x02", 4), std::nullopt},
        {"PKMZ", std::nullopt},
        {compound_file, UpdateFormat::Msi},
        {compound_file + "rest", UpdateFormat::Msi},
        {compound_file.substr(0, 7), std::nullopt},
    };
    for (const auto& [bytes, expected] : cases) {
        const auto format = classify_update(bytes_of(bytes));
        if (expected) {
            ASSERT_TRUE(format) << bytes;
            EXPECT_EQ(*format, *expected) << bytes;
        } else {
            ASSERT_FALSE(format) << bytes;
            EXPECT_EQ(format.error().message, "invalid updater binary format");
        }
    }
}

// TMPDIR is how a POSIX system names its temporary folder.
#ifndef _WIN32
TEST(TempFolder, IsTmpdirOnlyWhenAbsolute) {
    const char* saved = std::getenv("TMPDIR");
    // The current value is kept so that the process environment is left as it was found.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {std::nullopt, "/tmp"}, {"", "/tmp"}, {"relative/tmp", "/tmp"}, {"/var/tmp/user", "/var/tmp/user"}};
    for (const auto& [value, expected] : cases) {
        if (value) {
            ::setenv("TMPDIR", value->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        EXPECT_EQ(os::temp_folder(), expected) << value.value_or("(unset)");
    }
    if (restore) {
        ::setenv("TMPDIR", restore->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}
#endif

// Returns the draws in turn, then the last one forever.
RandomBelow draws(std::vector<std::uint32_t> values) {
    // The position is shared, so copies of the returned function keep drawing from the same
    // sequence.
    auto next = std::make_shared<std::size_t>(0);
    // The bound argument is ignored; values must not be empty, because the last index is read from
    // values.size() - 1.
    return [values, next](std::uint32_t) { return values[std::min(values.size() - 1, (*next)++)]; };
}

TEST(CreateWorkFolder, DrawsSixLettersOrDigitsUntilTheNameIsFree) {
    const TempFolder temp;
    // Each draw picks from A–Z, a–z, then 0–9, so 0, 25, 26, 51, 52 and 61 give A, Z, a, z, 0 and
    // 9, appended to "<prefix>-updater-".
    const auto first = create_work_folder(temp.path(), "Valdoria Launcher-1.2.0", draws({0, 25, 26, 51, 52, 61}));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->path(), temp.path() / "Valdoria Launcher-1.2.0-updater-AZaz09");
    expect_owner_only(first->path());

    fs::create_directory(temp.path() / "p-updater-AAAAAA");
    // AAAAAA already exists, so a second name is drawn; the seventh draw onward is always 1, which
    // gives BBBBBB.
    const auto redrawn = create_work_folder(temp.path(), "p", draws({0, 0, 0, 0, 0, 0, 1}));
    ASSERT_TRUE(redrawn) << redrawn.error().message;
    EXPECT_EQ(redrawn->path(), temp.path() / "p-updater-BBBBBB");
}

TEST(CreateWorkFolder, ReportsTheFolderWithBackslashesDoubled) {
#if defined(_WIN32)
    GTEST_SKIP() << "a backslash separates folders on Windows; this case names a folder with one in it";
#endif
    const TempFolder temp;
    const fs::path odd = temp.path() / "back\\slash";
    fs::create_directory(odd);
    fs::create_directory(odd / "p-updater-AAAAAA");
    // Draws that are always 0 name AAAAAA on every try, so the attempts run out with this error,
    // and the backslash is shown doubled inside the quotes.
    const auto exhausted = create_work_folder(odd, "p", draws({0}));
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().message,
              "too many temporary files exist at path \"" + temp.path().string() + "/back\\\\slash\"");

    // A missing parent gives the system error text along with the full path that was tried.
    const auto missing = create_work_folder(odd / "gone", "p", draws({0}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "No such file or directory at path \"" + temp.path().string() + "/back\\\\slash/gone/p-updater-AAAAAA\"");
}

// Fakes for everything that leaves the process, recording the order of events.
struct Fakes {
    std::vector<std::string> events;
    std::string file;
    std::string parameters;
    std::optional<std::string> systemroot;
    // What the fake start returns, letting a test simulate an installer that cannot be started.
    Result<void> start_result;

    // The lambdas capture this, so the Fakes object must outlive the returned environment. Any
    // variable name read returns systemroot, and end_process only records the code instead of
    // ending the process.
    InstallEnvironment environment(const fs::path& temp) {
        return InstallEnvironment{
            .temp_folder = [temp] { return temp; },
            .random_below = random_below,
            .environment =
                [this](const char* name) {
                    events.push_back(std::string("read ") + name);
                    return systemroot;
                },
            .start =
                [this](const os::Folder* folder, const std::string& f, const std::string& p) {
                    events.push_back("start");
                    // A null folder stands for a program started by its bare name, such as
                    // msiexec.exe when SYSTEMROOT is unset.
                    file = folder != nullptr ? (folder->path() / f).string() : f;
                    parameters = p;
                    return start_result;
                },
            .end_process = [this](int code) { events.push_back("end " + std::to_string(code)); },
        };
    }

    PendingUpdate update(std::vector<std::string> launcher_args = {}) {
        PendingUpdate u;
        u.app_name = "Valdoria Launcher";
        u.version = "1.2.0";
        u.launcher_args = std::move(launcher_args);
        // Records when the launcher's own exit hook runs relative to the other events.
        u.before_exit = [this] { events.push_back("before_exit"); };
        return u;
    }
};

const std::regex work_folder_name("Valdoria Launcher-1\\.2\\.0-updater-[A-Za-z0-9]{6}");

TEST(InstallUpdate, WritesTheNsisInstallerThenCleansUpStartsAndEnds) {
    const TempFolder temp;
    Fakes fakes;
    // Launcher arguments follow /P /R /UPDATE /ARGS, and an argument containing a space is quoted.
    ASSERT_TRUE(install_update(fakes.update({"--x=1", "a b"}), bytes_of("MZ"), fakes.environment(temp.path())));
    EXPECT_EQ(fakes.events, (std::vector<std::string>{"before_exit", "start", "end 0"}));
    const auto folders = listing(temp.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(std::regex_match(folders[0].filename().string(), work_folder_name)) << folders[0];
    expect_owner_only(folders[0]);
    const fs::path installer = folders[0] / "Valdoria Launcher-1.2.0-installer.exe";
    EXPECT_EQ(fakes.file, installer.string());
    EXPECT_EQ(fakes.parameters, R"(/P /R /UPDATE /ARGS --x=1 "a b")");
    EXPECT_EQ(read_text(installer), "MZ");
    expect_owner_only(installer);
}

TEST(InstallUpdate, StartsMsiexecFromSystemrootReadAfterTheCleanUp) {
    const std::string package = compound_file + " package";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {R"(C:\Windows)", R"(C:\Windows\System32\msiexec.exe)"},
        {std::nullopt, "msiexec.exe"},
    };
    // SYSTEMROOT is read only after before_exit. When it is set, the full path under System32 is
    // started; otherwise the bare name is.
    for (const auto& [systemroot, msiexec] : cases) {
        const TempFolder temp;
        Fakes fakes;
        fakes.systemroot = systemroot;
        PendingUpdate update = fakes.update({"--x=1", "a b"});
        update.settings.windows = WindowsInstallSettings{InstallMode::BasicUi, {"TARGETDIR=C:\\Games"}};
        ASSERT_TRUE(install_update(update, bytes_of(package), fakes.environment(temp.path())));
        EXPECT_EQ(fakes.events, (std::vector<std::string>{"before_exit", "read SYSTEMROOT", "start", "end 0"}));
        const auto folders = listing(temp.path());
        ASSERT_EQ(folders.size(), 1u);
        const fs::path installer = folders[0] / "Valdoria Launcher-1.2.0-installer.msi";
        EXPECT_EQ(read_text(installer), package);
        EXPECT_EQ(fakes.file, msiexec);
        // /qb+ comes from BasicUi, and the extra property is passed through. Inside LAUNCHAPPARGS
        // the inner quotes are doubled, so --x=1 "a b" becomes "--x=1 ""a b""".
        EXPECT_EQ(fakes.parameters, "/i \"" + installer.string() +
                                        R"(" /qb+ /promptrestart TARGETDIR=C:\Games AUTOLAUNCHAPP=True LAUNCHAPPARGS="--x=1 ""a b""")");
    }
}

TEST(InstallUpdate, FailsBeforeTheCleanUpAndWritesNothingForUnknownBytesOrNames) {
    // The temporary folder is one level down, so that a name leaving it would land in `outer`.
    const TempFolder outer;
    const fs::path temp = outer.path() / "temp";
    fs::create_directory(temp);
    Fakes fakes;
    // Unknown bytes are refused before any event is recorded or any folder is created.
    const auto unknown = install_update(fakes.update(), bytes_of("%PDF-1.7\n"), fakes.environment(temp));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "invalid updater binary format");

    // Names containing a slash, a backslash or a parent step are refused. The name shown is the
    // app name joined to the version, quoted, with its backslashes doubled.
    const std::pair<std::string, std::string> names[] = {
        {"../Valdoria", "\"../Valdoria-1.2.0\""},
        {"Valdoria/Launcher", "\"Valdoria/Launcher-1.2.0\""},
        {"Valdoria\\Launcher", "\"Valdoria\\\\Launcher-1.2.0\""},
    };
    for (const auto& [name, shown] : names) {
        PendingUpdate update = fakes.update();
        update.app_name = name;
        const auto refused = install_update(update, bytes_of("MZ"), fakes.environment(temp));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message, "invalid installer file name " + shown);
    }
    // Nothing reached the fakes, nothing left the temporary folder for outer, and nothing was
    // written inside temp.
    EXPECT_TRUE(fakes.events.empty());
    EXPECT_EQ(listing(outer.path()), std::vector<fs::path>{temp});
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST(InstallUpdate, TwoInstallationsOfOneVersionUseTwoFolders) {
    const TempFolder temp;
    Fakes fakes;
    ASSERT_TRUE(install_update(fakes.update(), bytes_of("MZ first"), fakes.environment(temp.path())));
    const std::string first = fakes.file;
    // A fresh random folder is drawn each time, so the second installer does not overwrite the
    // first, and both stay on disk.
    ASSERT_TRUE(install_update(fakes.update(), bytes_of("MZ second"), fakes.environment(temp.path())));
    EXPECT_NE(fakes.file, first);
    EXPECT_EQ(listing(temp.path()).size(), 2u);
    EXPECT_EQ(read_text(first), "MZ first");
    EXPECT_EQ(read_text(fakes.file), "MZ second");
}

TEST(InstallUpdate, AnInstallerThatCannotStartStillEndsTheLauncherButNotWithZero) {
    const TempFolder temp;
    Fakes fakes;
    // A failed start still leads to end_process, with code 1, and the start's error is returned.
    fakes.start_result = fail("Permission denied at path \"x\"");
    testing::internal::CaptureStderr();
    const auto result = install_update(fakes.update(), bytes_of("MZ"), fakes.environment(temp.path()));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fakes.events, (std::vector<std::string>{"before_exit", "start", "end 1"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Permission denied at path \"x\"");
    // The stderr line joins the app name, a fixed phrase and the start error.
    EXPECT_EQ(errors, "Valdoria Launcher: the installer could not be started: Permission denied at path \"x\"\n");
}

// Starting a file is the process seam's work: these run a shell script as the installer, so they
// need a POSIX system; the Windows start is tested under wine with real installers.
#ifndef _WIN32
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The record the script below leaves beside itself: its arguments, then its process and session.
const std::string recording_installer = "MZ=1\n"
                                        "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
                                        "{ printf '%s\\n' \"$@\"; echo \"$pid $session\"; } > \"$RECORD.part\"\n"
                                        "mv \"$RECORD.part\" \"$RECORD\"\n";

std::vector<std::string> wait_for_record(const fs::path& record) {
    // The script writes a .part file and renames it, so once the record exists it is complete.
    // Polling every 10 ms for up to 60 s allows for a slow process start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(record)) << "the installer left no record within 60 s";
    // Returns no lines when the deadline passed, so the caller's size check fails instead of
    // reading a missing file.
    return fs::exists(record) ? lines_of(read_text(record)) : std::vector<std::string>{};
}

// The recording installer written to a work folder in `temp`, told to leave its record at `record`.
Result<PreparedInstaller> prepare_recording_installer(const fs::path& temp, const fs::path& record) {
    ::setenv("RECORD", record.c_str(), 1);
    // The script inherits RECORD from this process. It begins with MZ=1, which counts as NSIS
    // bytes and is also a valid shell assignment, and it reads pid and session from fields one and
    // six of /proc/$$/stat.
    return prepare_installer("Valdoria Launcher", "1.2.0", bytes_of(recording_installer), temp, random_below);
}

TEST(StartFile, StartsAnMzScriptThroughItsFolderDetachedWithTheArgumentsSplitTheWindowsWay) {
    const TempFolder temp;
    const fs::path record = temp.path() / "record";
    const auto installer = prepare_recording_installer(temp.path(), record);
    ASSERT_TRUE(installer) << installer.error().message;
    // Argument splitting: "a b" stays one argument, "" becomes an empty argument, and in "C:\My
    // Games\\" the doubled backslash before the closing quote becomes one, giving C:\My Games\.
    ASSERT_TRUE(start_file(&installer->folder, installer->file, R"(/P /R /UPDATE /ARGS --x=1 "a b" "" "C:\My Games\\")"));
    const std::vector<std::string> lines = wait_for_record(record);
    ::unsetenv("RECORD");
    // Eight argument lines, plus the line holding the pid and the session.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
              (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--x=1", "a b", "", R"(C:\My Games\)"}));
    // Its own session: the shell's process id is its session id.
    std::istringstream ids(lines.back());
    pid_t pid = 0;
    pid_t session = 0;
    ids >> pid >> session;
    // A session id equal to the shell's pid means it leads a new session.
    EXPECT_EQ(pid, session);
    ::waitpid(pid, nullptr, 0);
}

TEST(StartFile, StartsTheInstallerItWroteEvenWhenItsFolderIsSwappedByPath) {
    // In a temporary folder that others can write to, the work folder can be renamed away and
    // another put in its place between writing the installer and starting it.
    const TempFolder temp;
    const fs::path record = temp.path() / "record";
    const auto installer = prepare_recording_installer(temp.path(), record);
    ASSERT_TRUE(installer) << installer.error().message;
    const fs::path path = installer->path();
    // The original folder with its script is moved away, and a new folder with a script that
    // writes "swapped" takes its path.
    fs::rename(installer->folder.path(), temp.path() / "moved");
    fs::create_directory(installer->folder.path());
    std::ofstream(path) << "MZ=1\necho swapped > \"$RECORD\"\n";
    fs::permissions(path, fs::perms::owner_all);

    // Because the start goes through the folder object and not the path, the moved original runs,
    // and its first line is /P rather than "swapped".
    ASSERT_TRUE(start_file(&installer->folder, installer->file, "/P"));
    const std::vector<std::string> lines = wait_for_record(record);
    ::unsetenv("RECORD");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "/P");
}

TEST(StartFile, ReportsAFileThatCannotBeStarted) {
    const TempFolder temp;
    auto folder = create_work_folder(temp.path(), "p", random_below);
    ASSERT_TRUE(folder);
    // A missing file inside a folder is reported with the folder's full path joined to the name.
    const auto absent = start_file(&*folder, "missing.exe", "/P");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "No such file or directory at path \"" + (folder->path() / "missing.exe").string() + "\"");
    // With no folder, the error names only the bare file that was asked for.
    const auto unknown = start_file(nullptr, "valdoria-no-such-program.exe", "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "No such file or directory at path \"valdoria-no-such-program.exe\"");
}
#endif

}  // namespace
}  // namespace valdoria::updater
