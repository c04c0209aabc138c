/*
 * File helpers for the release tool: whole-file reads through a memory map (one of them copying
 * into a Secret), and an atomic write whose already-exists outcome becomes an error.
 */
#include "release/files.hpp"

#include <algorithm>

namespace valdoria::release {

std::filesystem::path utf8_path(std::string_view path) {
    // Reinterpreting the bytes as char8_t makes filesystem::path decode them as UTF-8 rather than
    // in the narrow platform encoding.
    return std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size());
}

Result<std::string> read_file(const std::string& path) {
    auto mapped = os::MappedFile::open(path);
    if (!mapped) return mapped.propagate();
    const auto bytes = mapped->bytes();
    return std::string(bytes.begin(), bytes.end());
}

Result<Secret> read_secret_file(const std::string& path) {
    auto mapped = os::MappedFile::open(path);
    if (!mapped) return mapped.propagate();
    const auto bytes = mapped->bytes();
    Secret text(bytes.size());
    std::ranges::copy(bytes, text.data());
    return text;
}

Result<void> write_file(const std::string& path, std::string_view content, os::FileAccess access, bool replace) {
    auto written = os::write_file_atomically(path, content, access, replace);
    if (!written) return written.propagate();
    // The atomic write reports an existing file as an outcome, not an error; it becomes an error
    // here.
    if (*written == os::WriteOutcome::AlreadyExists) return fail(path + " already exists (use -f to replace it)");
    return {};
}

}  // namespace valdoria::release
