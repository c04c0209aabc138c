#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/os/files.hpp"
#include "base/result.hpp"
#include "release/secret.hpp"

namespace valdoria::release {

// A path given on the command line (UTF-8) as the file system names it.
[[nodiscard]] std::filesystem::path utf8_path(std::string_view path);

[[nodiscard]] Result<std::string> read_file(const std::string& path);

// A file that holds a secret (a secret key), copied nowhere but into the Secret.
[[nodiscard]] Result<Secret> read_secret_file(const std::string& path);

// Writes the file through a temporary beside it (see os::write_file_atomically); without
// `replace`, an existing file fails the write with "PATH already exists (use -f to replace it)".
[[nodiscard]] Result<void> write_file(const std::string& path, std::string_view content, os::FileAccess access,
                                      bool replace);

}  // namespace valdoria::release
