#pragma once

// The file-system half of the operating-system seam: declared once here, defined by the platform
// layer of the system the build targets (src/platform/<os>/files.cpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valdoria::os {

// A failure as the system describes it. `already_exists` lets a caller draw a new name;
// `creating` tells a failure to create or open a file from one while using it.
struct SystemError {
    std::string text;
    bool already_exists = false;
    bool creating = false;
};

template <class T>
using SystemResult = std::expected<T, SystemError>;

// The folder temporary work goes in.
std::filesystem::path temp_folder();

// A folder held open. Work inside it goes through the open folder rather than its path, so the
// folder cannot be exchanged for another one between creating it and starting what it holds.
class Folder {
public:
    Folder(std::filesystem::path path, std::intptr_t handle) noexcept : path_(std::move(path)), handle_(handle) {}
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    const std::filesystem::path& path() const noexcept { return path_; }
    std::intptr_t handle() const noexcept { return handle_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// Creates the folder, failing when the name exists, readable and writable by this user only; the
// folder that was opened is checked to be that new, private folder.
SystemResult<Folder> create_private_folder(const std::filesystem::path& path);

// Creates the folders of `relative` ("a/b", normal components joined by "/") inside `folder`,
// keeping those that exist; never follows a link.
SystemResult<void> create_folders(const Folder& folder, std::string_view relative);

// Writes a new file at `relative` inside `folder` (its folders must exist). An existing file or
// link is an error. `executable` makes it runnable by its owner where the system asks for that.
SystemResult<void> write_new_file(const Folder& folder, std::string_view relative,
                                  std::span<const std::uint8_t> bytes, bool executable);

struct FolderEntry {
    std::string name;
    bool regular_file = false;
};

// The top level of `folder` in the file system's own order, without "." and "..".
SystemResult<std::vector<FolderEntry>> list_folder(const Folder& folder);

// Tells the system that `memory` is a large buffer filled once from start to end.
void advise_large_buffer(std::span<std::uint8_t> memory) noexcept;

// Asks the system to back `memory` with pages now, without changing what it holds, so that
// writing it later takes no page faults. Safe while another thread writes the same memory.
void populate_memory(std::span<const std::uint8_t> memory) noexcept;

// Whole files of the release tool.

// A file's bytes mapped read-only: an installer of a gigabyte is checked without copying it.
class MappedFile {
public:
    // Fails with "cannot read PATH: REASON".
    [[nodiscard]] static Result<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_;
    std::size_t size_;
};

// Who may read a file written by write_file_atomically.
enum class FileAccess {
    Shared,     // everyone may read it, as files are by default
    OwnerOnly,  // only the user who wrote it (a secret key)
};

enum class WriteOutcome { Written, AlreadyExists };

// Writes `content` to a temporary file beside `path` and moves it into place, so that a failure
// never leaves a partial file. The temporary has its final access from the start. Without
// `replace`, an existing file stays untouched and the outcome is AlreadyExists; nothing can
// replace it between a check and the move. Fails with "cannot write PATH: REASON".
[[nodiscard]] Result<WriteOutcome> write_file_atomically(const std::string& path, std::string_view content,
                                                         FileAccess access, bool replace);

}  // namespace valdoria::os
