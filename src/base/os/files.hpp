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

}  // namespace valdoria::os
