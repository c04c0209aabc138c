#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace valdoria::release {

[[nodiscard]] Result<std::string> read_file(const std::string& path);

// A file's bytes mapped read-only: an installer of a gigabyte is checked without copying it.
class MappedFile {
public:
    [[nodiscard]] static Result<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_;
    std::size_t size_;
};

// Writes a temporary file beside `path` and moves it into place, so that a failure never leaves
// a partial file. Without `replace`, an existing file stays untouched and the write fails.
[[nodiscard]] Result<void> write_file(const std::string& path, std::string_view content, mode_t mode, bool replace);

}  // namespace valdoria::release
