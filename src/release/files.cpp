#include "release/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <fstream>
#include <iterator>
#include <vector>

namespace valdoria::release {
namespace {

std::string system_error(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace

Result<MappedFile> MappedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error("cannot read", path, errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(system_error("cannot read", path, error));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = nullptr;
    if (size > 0) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return fail(system_error("cannot read", path, error));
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

Result<std::string> read_file(const std::string& path) {
    // Read in large blocks into a buffer sized once: installers are hundreds of megabytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error("cannot read", path, errno));
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return fail(system_error("cannot read", path, error));
        }
        if (got == 0) break;
        text.append(block.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

Result<void> write_file(const std::string& path, std::string_view content, mode_t mode, bool replace) {
    std::string temp_name = path + ".tmp-XXXXXX";
    std::vector<char> name(temp_name.begin(), temp_name.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return fail(system_error("cannot write", path, errno));
    temp_name = name.data();

    auto written = ::fchmod(fd, mode) == 0 ? write_all(fd, content) : fail(std::strerror(errno));
    if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
    if (written) {
        // link() refuses an existing name, so nothing can be replaced between a check and the move.
        if (replace ? ::rename(temp_name.c_str(), path.c_str()) == 0 : ::link(temp_name.c_str(), path.c_str()) == 0) {
            if (!replace) ::unlink(temp_name.c_str());
            return {};
        }
        written = fail(errno == EEXIST ? path + " already exists (use -f to replace it)"
                                       : system_error("cannot write", path, errno));
        ::unlink(temp_name.c_str());
        return written;
    }
    ::unlink(temp_name.c_str());
    return fail("cannot write " + path + ": " + written.error().message);
}

}  // namespace valdoria::release
