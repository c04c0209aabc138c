#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Files as the operating system offers them. Paths are UTF-8.
namespace valdoria::os {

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
