/*
 * Reads a whole file through a read-only memory mapping, and writes one by filling a new temporary
 * file beside the target and then renaming it onto the target. MappedFile::open returns an object
 * that holds only the mapped address and size. The file and mapping handles close when open
 * returns, and the view keeps the bytes readable until the destructor unmaps it.
 * write_file_atomically can give the temporary file an owner-only security descriptor, writes it
 * in chunks, flushes it and only then moves it into place, deleting it on any failure. Each error
 * comes back as text that names the action, the path and the system's message.
 */
#include "base/os/files.hpp"

#include "platform/windows/security.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace valdoria::os {
namespace {

using windows::error_text;
using windows::widen;
using windows::OwnerOnlySecurity;


// The failure text is "<what> <path>: <system text>", for example "cannot write C:\data\a.json: "
// followed by the message for the code.
std::unexpected<Error> system_error(std::string_view what, const std::string& path, DWORD error) {
    return fail(std::string(what) + " " + path + ": " + error_text(error));
}

// The unique_ptr calls this deleter only for a non-null handle, so a failed open never reaches
// CloseHandle.
struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// CreateFileW reports failure with INVALID_HANDLE_VALUE, while CreateFileMappingW reports it with
// null. Turning the first into null lets one `!handle` test cover both.
Handle own(HANDLE handle) {
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace

Result<MappedFile> MappedFile::open(const std::string& path) {
    const Handle file = own(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return system_error("cannot read", path, ::GetLastError());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return system_error("cannot read", path, ::GetLastError());
    // A mapping of nothing is refused; an empty file has no bytes to map.
    if (size.QuadPart == 0) return MappedFile(nullptr, 0);
    // A size of 0, 0 maps the whole file at its current length.
    const Handle mapping = own(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return system_error("cannot read", path, ::GetLastError());
    // The view keeps the mapping and the file open until it is unmapped.
    const void* data = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!data) return system_error("cannot read", path, ::GetLastError());
    return MappedFile(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size.QuadPart));
}

// The source is left with null data, so its destructor unmaps nothing and each view is unmapped
// once.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
    // Empty files carry null data, so nothing is unmapped for them.
    if (data_) ::UnmapViewOfFile(data_);
}

Result<WriteOutcome> write_file_atomically(const std::string& path, std::string_view content, FileAccess access,
                                           bool replace) {
    OwnerOnlySecurity owner_only;
    SECURITY_ATTRIBUTES attributes{};
    if (access == FileAccess::OwnerOnly) {
        if (!owner_only.make(false)) return system_error("cannot write", path, ::GetLastError());
        attributes = owner_only.attributes();
    }
    const std::wstring target = widen(path);
    std::wstring temp_name;
    Handle file;
    // CREATE_NEW never opens a file that is there already; another name is tried then.
    for (unsigned attempt = 0; !file && attempt < 100; ++attempt) {
        wchar_t suffix[24];
        // The suffix is ".tmp-", then the process id as 8 hex digits, then the attempt as 2 hex
        // digits. For pid 0x1a2b and attempt 3 this gives ".tmp-00001a2b03", 15 characters, which
        // fits the 24-character buffer with its terminator.
        std::swprintf(suffix, std::size(suffix), L".tmp-%08lx%02x", ::GetCurrentProcessId(), attempt);
        temp_name = target + suffix;
        file = own(::CreateFileW(temp_name.c_str(), GENERIC_WRITE, 0,
                                 access == FileAccess::OwnerOnly ? &attributes : nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        // Only a name collision moves on to the next attempt. Any other error ends the write at
        // once, with the error read before anything else can change it.
        if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return system_error("cannot write", path, ::GetLastError());
    }
    // All 100 names were taken, so this is reported as an existing file.
    if (!file) return system_error("cannot write", path, ERROR_FILE_EXISTS);

    DWORD error = ERROR_SUCCESS;
    while (error == ERROR_SUCCESS && !content.empty()) {
        // WriteFile takes a DWORD count, so each call writes at most 1 GiB (1u << 30). Removing
        // only the bytes actually written copes with short writes; for example, 3 GiB takes at
        // least three calls.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), content.data(), chunk, &written, nullptr))
            error = ::GetLastError();
        else
            content.remove_prefix(written);
    }
    // The data is flushed to disk before the name can point at it.
    if (error == ERROR_SUCCESS && !::FlushFileBuffers(file.get())) error = ::GetLastError();
    // The handle was opened with no sharing, so it is closed before the delete or the move acts on
    // the file's name.
    file.reset();
    if (error != ERROR_SUCCESS) {
        ::DeleteFileW(temp_name.c_str());
        return system_error("cannot write", path, error);
    }
    // Without MOVEFILE_REPLACE_EXISTING the move itself refuses an existing name.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move itself is on disk.
    if (::MoveFileExW(temp_name.c_str(), target.c_str(), flags)) return WriteOutcome::Written;
    error = ::GetLastError();
    ::DeleteFileW(temp_name.c_str());
    // Either code means the target already existed while replace was false. The temporary file is
    // already deleted, and the caller gets AlreadyExists instead of an error.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return WriteOutcome::AlreadyExists;
    return system_error("cannot write", path, error);
}

}  // namespace valdoria::os
