#pragma once

#include "base/os/files.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace valdoria::updater {

// One checked entry of a stored-only ZIP archive. `path` is relative, made only of normal
// components joined by "/"; `data` points into the archive it was read from.
struct ZipEntry {
    std::string path;
    bool directory = false;
    std::span<const std::uint8_t> data;
};

// Reads the central directory and every entry's local header and data, checking each entry's
// CRC-32, before anything touches the disk. Only stored entries; no encryption, no multi-disk
// archives, no ZIP64, no names that would leave the folder they are extracted into. Errors:
// "invalid Zip archive: <detail>", "unsupported Zip archive: <detail>", "i/o error".
Result<std::vector<ZipEntry>> read_zip(std::span<const std::uint8_t> archive);

// Writes the entries under `folder`, creating their folders. Never follows a symbolic link and
// never replaces an existing file; any file-system failure is "i/o error".
Result<void> extract_zip(const std::vector<ZipEntry>& entries, const os::Folder& folder);

}  // namespace valdoria::updater
