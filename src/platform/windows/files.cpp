/*
 * Windows file operations for the launcher's private working folders. A Folder pairs a path with
 * an open directory handle kept as an integer. create_private_folder makes such a folder with
 * owner-only security and holds it open. create_folders, write_new_file and list_folder then work
 * on names below it, given '/'-separated and joined as native path components. Failures come back
 * as SystemError, carrying the system's text, whether the code means the name already exists, and
 * whether it happened while creating. temp_folder uses the newer temp-path call when kernel32
 * exports it.
 */
#include "base/os/files.hpp"

#include "platform/windows/security.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace valdoria::os {
namespace {

// The second field is true only for ERROR_ALREADY_EXISTS and ERROR_FILE_EXISTS; the third carries
// `creating`.
SystemError error_of(DWORD code, bool creating = true) {
    return SystemError{windows::error_text(code), code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS, creating};
}

// Must run right after the failing call, before another API call overwrites the thread's last
// error.
std::unexpected<SystemError> last_error(bool creating = true) {
    return std::unexpected(error_of(GetLastError(), creating));
}

std::wstring wide_path(const std::filesystem::path& path) {
    return path.wstring();
}

// "a/b/c.bin" becomes folder/a/b/c.bin, with each piece widened on its own.
std::filesystem::path inside(const Folder& folder, std::string_view relative) {
    std::filesystem::path path = folder.path();
    for (std::size_t slash; (slash = relative.find('/')) != std::string_view::npos; relative.remove_prefix(slash + 1))
        path /= windows::widen(relative.substr(0, slash));
    return path / windows::widen(relative);
}

// Reparse points (links, junctions) do not count, even when they carry the directory bit.
bool is_plain_folder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

// The moved-from object gets INVALID_HANDLE_VALUE, so its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {}

// Swapping hands this object's old handle to `other`, whose destructor closes it.
Folder& Folder::operator=(Folder&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(handle_, other.handle_);
    return *this;
}

Folder::~Folder() {
    const auto handle = reinterpret_cast<HANDLE>(handle_);
    // Both INVALID_HANDLE_VALUE and null mean no handle is held.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
}

std::filesystem::path temp_folder() {
    // GetTempPath2W exists from Windows 11 and Server 2022 on; it gives SYSTEM a folder of its own.
    using GetTempPath = DWORD(WINAPI*)(DWORD, LPWSTR);
    // The static lookup runs once per process, and C++ makes its initialisation thread-safe.
    static const auto get_temp_path = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        const FARPROC newer = kernel != nullptr ? GetProcAddress(kernel, "GetTempPath2W") : nullptr;
        return newer != nullptr ? reinterpret_cast<GetTempPath>(reinterpret_cast<void*>(newer)) : &GetTempPathW;
    }();
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = get_temp_path(MAX_PATH + 1, buffer);
    // The call returns the length without the null when it fits, a larger needed size when it does
    // not, and 0 on failure. A size over MAX_PATH and a failure both give an empty path.
    std::filesystem::path path(std::wstring(buffer, length > MAX_PATH ? 0 : length));
    std::error_code error;
    // A relative result is resolved against the current directory.
    if (path.is_relative()) path = std::filesystem::absolute(path, error);
    return path;
}

SystemResult<Folder> create_private_folder(const std::filesystem::path& path) {
    windows::OwnerOnlySecurity owner_only;
    // If the owner-only descriptor cannot be built, no folder is created.
    if (!owner_only.make(true)) return last_error();
    SECURITY_ATTRIBUTES attributes = owner_only.attributes();
    // CreateDirectoryW fails on an existing name, so a folder that is already there is never taken
    // over.
    if (!CreateDirectoryW(wide_path(path).c_str(), &attributes)) return last_error();
    // Held open without delete sharing, so the folder cannot be renamed or replaced while the
    // launcher works in it; a folder that turns out to be a link is refused.
    const HANDLE handle = CreateFileW(wide_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    // The Folder takes the handle before the checks, so any return below closes it.
    Folder folder(path, reinterpret_cast<std::intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return last_error();
    // Opened with FILE_FLAG_OPEN_REPARSE_POINT, a link put at this path shows its reparse bit here
    // and is refused.
    if (!is_plain_folder(information.dwFileAttributes)) return std::unexpected(error_of(ERROR_ACCESS_DENIED));
    return folder;
}

SystemResult<void> create_folders(const Folder& folder, std::string_view relative) {
    std::filesystem::path path = folder.path();
    for (;;) {
        const std::size_t slash = relative.find('/');
        // For the last piece, slash is npos and substr takes the rest.
        path /= windows::widen(relative.substr(0, slash));
        if (!CreateDirectoryW(wide_path(path).c_str(), nullptr)) {
            if (GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
            // An existing plain folder is accepted; a file or link with that name is reported as
            // already existing.
            if (!is_plain_folder(GetFileAttributesW(wide_path(path).c_str())))
                return std::unexpected(error_of(ERROR_ALREADY_EXISTS));
        }
        if (slash == std::string_view::npos) return {};
        relative.remove_prefix(slash + 1);
    }
}

SystemResult<void> write_new_file(const Folder& folder, std::string_view relative,
                                  std::span<const std::uint8_t> bytes, bool) {
    // CREATE_NEW fails when the name exists, so no file is ever overwritten.
    const HANDLE file = CreateFileW(wide_path(inside(folder, relative)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    DWORD error = ERROR_SUCCESS;
    while (!bytes.empty() && error == ERROR_SUCCESS) {
        // WriteFile takes a DWORD length, so each call writes at most 1 GiB; 3.5 GiB takes four
        // calls.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            error = GetLastError();
        } else {
            bytes = bytes.subspan(written);
        }
    }
    // The handle is closed even after a write error, and the first error is kept.
    if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
    if (error != ERROR_SUCCESS) return std::unexpected(error_of(error, false));
    return {};
}

SystemResult<std::vector<FolderEntry>> list_folder(const Folder& folder) {
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = wide_path(folder.path() / L"*");
    // FindExInfoBasic leaves out short 8.3 names.
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    std::vector<FolderEntry> entries;
    if (search == INVALID_HANDLE_VALUE) {
        // No match at all gives an empty list, not an error.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
        return last_error(false);
    }
    DWORD error = ERROR_SUCCESS;
    do {
        const std::wstring_view name = data.cFileName;
        // In a do-while, continue jumps to the condition, so FindNextFileW still advances.
        if (name == L"." || name == L"..") continue;
        // An entry counts as regular only when it is neither a directory nor a reparse point.
        const bool regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
        entries.push_back(FolderEntry{windows::narrow_lossy(name), regular});
    } while (FindNextFileW(search, &data));
    error = GetLastError();
    FindClose(search);
    // The loop ends when FindNextFileW fails; only ERROR_NO_MORE_FILES means the listing is
    // complete.
    if (error != ERROR_NO_MORE_FILES) return std::unexpected(error_of(error, false));
    return entries;
}

void advise_large_buffer(std::span<std::uint8_t>) noexcept {
    // Windows backs ordinary allocations with small pages only; large pages need a privilege that
    // players do not have, so there is nothing to ask for.
}

void populate_memory(std::span<const std::uint8_t>) noexcept {
    // Windows offers no way to fault in committed memory without writing it, and writing it here
    // would race the thread that fills it: the pages come in as the bytes land.
}

}  // namespace valdoria::os
