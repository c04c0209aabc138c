#include "base/os/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace valdoria::os {
namespace {

SystemError system_error(int error, bool creating = true) {
    return SystemError{std::generic_category().message(error), error == EEXIST, creating};
}

std::unexpected<SystemError> last_error() {
    return std::unexpected(system_error(errno));
}

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

int folder_fd(const Folder& folder) {
    return static_cast<int>(folder.handle());
}

std::vector<std::string> components_of(std::string_view relative) {
    std::vector<std::string> components;
    for (std::size_t slash; (slash = relative.find('/')) != std::string_view::npos; relative.remove_prefix(slash + 1))
        components.emplace_back(relative.substr(0, slash));
    components.emplace_back(relative);
    return components;
}

Descriptor open_folder_at(int parent, const char* name) {
    return Descriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the folder that holds the last component of `components`, creating the ones before it
// when `create` is set. Returns the open parent (or a copy of the root) and leaves the last name.
SystemResult<Descriptor> open_parent(int root, const std::vector<std::string>& components, bool create) {
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return last_error();
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const char* name = components[i].c_str();
        if (create && ::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) return last_error();
        Descriptor next = open_folder_at(current.get(), name);
        if (next.get() < 0) return last_error();
        current = std::move(next);
    }
    return current;
}

int write_fully(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(handle_, other.handle_);
    return *this;
}

Folder::~Folder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::filesystem::path temp_folder() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && std::filesystem::path(value).is_absolute()) return value;
    return "/tmp";
}

SystemResult<Folder> create_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return last_error();
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return last_error();
    // In a temporary folder that others may write to (without the sticky bit), the new folder can
    // be renamed away and replaced by another user's before it is opened: what was opened must be
    // ours and closed to everyone else, and from here on only the open folder is used.
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return last_error();
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return std::unexpected(system_error(EPERM));
    if (::fchmod(folder.get(), 0700) != 0) return last_error();
    return Folder(path, folder.release());
}

SystemResult<void> create_folders(const Folder& folder, std::string_view relative) {
    auto components = components_of(relative);
    components.emplace_back();  // every component is a folder to make
    auto parent = open_parent(folder_fd(folder), components, true);
    if (!parent) return std::unexpected(parent.error());
    return {};
}

SystemResult<void> write_new_file(const Folder& folder, std::string_view relative,
                                  std::span<const std::uint8_t> bytes, bool executable) {
    const auto components = components_of(relative);
    auto parent = open_parent(folder_fd(folder), components, false);
    if (!parent) return std::unexpected(parent.error());
    Descriptor file(::openat(parent->get(), components.back().c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return last_error();
    // Through the open file, not its name: the umask cannot take the owner's bits away.
    int error = executable && ::fchmod(file.get(), 0700) != 0 ? errno : write_fully(file.get(), bytes);
    if (::close(file.release()) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(system_error(error, false));
    return {};
}

SystemResult<std::vector<FolderEntry>> list_folder(const Folder& folder) {
    const int copy = ::fcntl(folder_fd(folder), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_error();
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), ::closedir);
    if (!listing) {
        const int error = errno;
        ::close(copy);
        return std::unexpected(system_error(error));
    }
    ::rewinddir(listing.get());
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return last_error();
            return entries;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
            regular = S_ISREG(status.st_mode);
        }
        entries.push_back(FolderEntry{std::string(name), regular});
    }
}

void advise_large_buffer(std::span<std::uint8_t> memory) noexcept {
    // With huge pages the kernel faults a large buffer in 2 MiB at a time instead of 4 KiB.
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(memory.data());
    const auto begin = (start + kHuge - 1) & ~(kHuge - 1);
    const auto end = (start + memory.size()) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void populate_memory(std::span<const std::uint8_t> memory) noexcept {
    // From the start of the first 4 KiB page, mapped already when the memory begins on it; where
    // pages are larger, or the kernel predates the request, it is refused harmlessly.
    constexpr std::uintptr_t kPage = 4u << 10;
    const auto start = reinterpret_cast<std::uintptr_t>(memory.data());
    const auto begin = start & ~(kPage - 1);
    const auto end = (start + memory.size()) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace valdoria::os
