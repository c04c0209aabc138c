/*
 * Reads whole files through a read-only memory map and writes whole files by way of a temporary
 * file beside the target. MappedFile::open maps the file and closes its descriptor at once. The
 * returned object owns the mapping and unmaps it when destroyed; a move leaves the source empty.
 * write_file_atomically fills and fsyncs a mkstemp file. It then renames it over the target, or
 * links it to the target name only if that name is free.
 */
#include "base/os/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace valdoria::os {
namespace {

// The message reads "<what> <path>: <system text>".
std::unexpected<Error> system_error(std::string_view what, const std::string& path, int error) {
    return fail(std::string(what) + " " + path + ": " + std::strerror(error));
}

// Returns 0 or the errno of the failure.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write leaves the rest for the next pass.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    // The data reaches the disk before the caller moves the name onto it.
    return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Result<MappedFile> MappedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error("cannot read", path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return system_error("cannot read", path, error);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = nullptr;
    // mmap rejects a zero length, so an empty file gives null data and size 0 without a mapping.
    if (size > 0) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return system_error("cannot read", path, error);
        }
        ::madvise(data, size, MADV_SEQUENTIAL);
    }
    ::close(fd);
    return MappedFile(static_cast<const std::uint8_t*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<WriteOutcome> write_file_atomically(const std::string& path, std::string_view content, FileAccess access,
                                           bool replace) {
    std::vector<char> name(path.begin(), path.end());
    // For "data/save.json" the template is "data/save.json.tmp-XXXXXX", and mkstemp replaces the
    // six Xs. Being in the same folder, the later rename or link stays on one filesystem.
    for (const char c : std::string_view(".tmp-XXXXXX")) name.push_back(c);
    name.push_back('\0');
    // mkstemp makes the file readable by its owner only; a shared file is widened before a byte
    // is written, a secret one never is.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return system_error("cannot write", path, errno);
    const std::string temp_name = name.data();

    int error = 0;
    if (access == FileAccess::Shared && ::fchmod(fd, 0644) != 0) error = errno;
    if (error == 0) error = write_all(fd, content);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temp_name.c_str());
        return system_error("cannot write", path, error);
    }
    // link() refuses an existing name, so nothing can be replaced between a check and the move.
    const bool moved =
        replace ? ::rename(temp_name.c_str(), path.c_str()) == 0 : ::link(temp_name.c_str(), path.c_str()) == 0;
    // errno is saved before unlink can change it; it is only used when the move failed.
    error = errno;
    // After a rename the temporary name is already gone. After a link, both names point to the
    // file and only the temporary one is dropped.
    if (!moved || !replace) ::unlink(temp_name.c_str());
    if (moved) return WriteOutcome::Written;
    // A taken name when not replacing is an outcome for the caller, not an error.
    if (error == EEXIST) return WriteOutcome::AlreadyExists;
    return system_error("cannot write", path, error);
}

}  // namespace valdoria::os
