/*
 * Reads a ZIP archive held whole in memory and writes its entries to disk, accepting only what it
 * can check. read_zip finds the end-of-central-directory record by scanning backwards from the
 * end. It then walks the central directory header by header, reaches each entry's data through its
 * local header and checks the CRC-32 before returning. The returned entries hold spans into the
 * caller's buffer, so that buffer must outlive them. extract_zip only makes folders and new files
 * from those already checked paths, so read_zip has to run first.
 */
#include "updater/zip.hpp"

#include "base/log.hpp"

#include <zlib.h>

#include <optional>
#include <string_view>
#include <utility>

namespace valdoria::updater {
namespace {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_record_signature = 0x06054b50;
// Fixed sizes of the three record kinds before their variable name, extra and comment fields; each
// is checked to fit before any of its fields is read.
constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t end_record_size = 22;
// Largest length a 16-bit comment field can hold, so the end record starts no further than this
// many bytes before the last possible record position.
constexpr std::size_t max_comment_size = 0xFFFF;
constexpr std::uint16_t encrypted_flag = 0x0001;
constexpr std::uint16_t stored_method = 0;

std::unexpected<Error> invalid(std::string_view detail) {
    return fail("invalid Zip archive: " + std::string(detail));
}

std::unexpected<Error> unsupported(std::string_view detail) {
    return fail("unsupported Zip archive: " + std::string(detail));
}

std::unexpected<Error> io_error() {
    return fail("i/o error");
}

// Whether [offset, offset + length) lies within a buffer of `size` bytes, without overflow.
bool fits(std::size_t offset, std::size_t length, std::size_t size) {
    // Comparing length with size - offset, after offset <= size holds, avoids the wraparound of
    // offset + length: offset 10, length SIZE_MAX, size 20 passes the first test and fails the
    // second.
    return offset <= size && length <= size - offset;
}

std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Little-endian, low byte first; the span's operator[] does not check bounds, so callers must
    // have checked that at + 1 (at + 3 for u32) lies inside.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16(bytes, at)) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

// The last end-of-central-directory record whose comment fits in what follows it.
std::optional<std::size_t> find_end_record(std::span<const std::uint8_t> archive) {
    if (archive.size() < end_record_size) return std::nullopt;
    // last is the final position where a whole 22-byte record fits; for a 100-byte archive last is
    // 78 and first is 0, so every position from 78 down to 0 is tried.
    const std::size_t last = archive.size() - end_record_size;
    const std::size_t first = last > max_comment_size ? last - max_comment_size : 0;
    // Starting at last + 1 and decrementing in the test visits last down to first inclusive
    // without underflow when first is 0.
    for (std::size_t at = last + 1; at-- > first;) {
        // Scanning backwards, the first signature whose comment length (offset 20) fits in the
        // last - at bytes behind it wins; a record at 78 in a 100-byte archive needs a comment
        // length of 0.
        if (u32(archive, at) == end_record_signature && u16(archive, at + 20) <= last - at) return at;
    }
    return std::nullopt;
}

// The entry's name as normal components joined by "/", or nothing when it could leave the
// folder it is extracted into. Backslashes are separators too, as the archive's Windows
// consumers read them.
std::optional<std::string> enclosed_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string normal(name);
    for (char& c : normal) {
        if (c == '\\') c = '/';
    }
    // Absolute names and drive-letter names such as "C:x" are refused before any component is
    // looked at.
    if (normal.starts_with('/')) return std::nullopt;
    const bool letter = normal.size() >= 2 && ((normal[0] >= 'A' && normal[0] <= 'Z') || (normal[0] >= 'a' && normal[0] <= 'z'));
    if (letter && normal[1] == ':') return std::nullopt;
    std::string path;
    std::string_view rest = normal;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty and "." components are dropped, so "a//./b" becomes "a/b"; ".." refuses the whole
        // name even where it would stay inside, as in "a/../b".
        if (component.empty() || component == ".") continue;
        if (component == "..") return std::nullopt;
        if (!path.empty()) path += '/';
        path += component;
    }
    // A name made only of separators and dots, such as "./", leaves no component and is refused.
    if (path.empty()) return std::nullopt;
    return path;
}

Result<std::span<const std::uint8_t>> entry_data(std::span<const std::uint8_t> archive, std::size_t offset,
                                                 std::size_t size) {
    if (!fits(offset, local_header_size, archive.size()) || u32(archive, offset) != local_header_signature)
        return invalid("Invalid local file header");
    // The local header's own name and extra lengths (offsets 26 and 28) place the data, not the
    // central directory's; each is at most 65535 and offset is within the archive, so the sum
    // cannot overflow.
    const std::size_t start = offset + local_header_size + u16(archive, offset + 26) + u16(archive, offset + 28);
    if (!fits(start, size, archive.size())) return invalid("Invalid local file header");
    return archive.subspan(start, size);
}

}  // namespace

Result<std::vector<ZipEntry>> read_zip(std::span<const std::uint8_t> archive) {
    const std::optional<std::size_t> end = find_end_record(archive);
    if (!end) return invalid("Could not find EOCD");
    // find_end_record guarantees 22 bytes from *end, so each fixed-offset read of record below is
    // in range.
    const auto record = archive.subspan(*end);
    const std::uint16_t disk = u16(record, 4);
    const std::uint16_t directory_disk = u16(record, 6);
    const std::uint16_t disk_entries = u16(record, 8);
    const std::uint16_t entry_count = u16(record, 10);
    const std::uint32_t directory_size = u32(record, 12);
    const std::uint32_t directory_offset = u32(record, 16);
    // An entry count on this disk that differs from the total means the directory spans other
    // disks.
    if (disk != 0 || directory_disk != 0 || disk_entries != entry_count)
        return unsupported("Multi-disk ZIP files are not supported");
    // All-ones values in these fields mean, in the ZIP format, that the real value sits in a ZIP64
    // record.
    if (entry_count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF)
        return unsupported("ZIP64 archives are not supported");
    // The directory must end at or before the end record, so it is checked against *end rather
    // than the archive size.
    if (!fits(directory_offset, directory_size, *end)) return invalid("Invalid central directory");
    const auto directory = archive.subspan(directory_offset, directory_size);

    std::vector<ZipEntry> entries;
    std::size_t at = 0;
    // Stored data cannot take more room than the archive has; more means entries share bytes.
    std::size_t total_size = 0;
    // The count comes from the end record; a directory that runs out sooner fails, while bytes
    // after the last header are ignored.
    for (std::size_t i = 0; i < entry_count; ++i) {
        if (!fits(at, central_header_size, directory.size()) || u32(directory, at) != central_header_signature)
            return invalid("Invalid central directory header");
        const auto header = directory.subspan(at);
        const std::uint16_t flags = u16(header, 8);
        const std::uint16_t method = u16(header, 10);
        const std::uint32_t crc = u32(header, 16);
        const std::uint32_t compressed_size = u32(header, 20);
        const std::uint32_t size = u32(header, 24);
        const std::size_t name_length = u16(header, 28);
        // Name, extra and comment lengths (offsets 28, 30 and 32) give at most 46 + 3 * 65535
        // bytes, far from overflowing.
        const std::size_t header_length = central_header_size + name_length + u16(header, 30) + u16(header, 32);
        const std::uint16_t start_disk = u16(header, 34);
        const std::uint32_t local_offset = u32(header, 42);
        // This check must come before the name is taken, so the string_view below never reaches
        // past the directory.
        if (!fits(at, header_length, directory.size())) return invalid("Invalid central directory header");
        const std::string_view name(reinterpret_cast<const char*>(header.data()) + central_header_size, name_length);
        at += header_length;

        if (start_disk != 0) return unsupported("Multi-disk ZIP files are not supported");
        if (compressed_size == 0xFFFFFFFF || size == 0xFFFFFFFF || local_offset == 0xFFFFFFFF)
            return unsupported("ZIP64 archives are not supported");
        if (flags & encrypted_flag) return unsupported("Password required to decrypt file");
        if (method != stored_method) return unsupported("Compression method not supported");
        // A stored entry's data is its bytes as they are, so both sizes must agree; size is then
        // the length read behind the local header.
        if (compressed_size != size) return invalid("Stored entry sizes differ");
        std::optional<std::string> path = enclosed_path(name);
        if (!path) return invalid("Invalid file path");
        const auto data = entry_data(archive, local_offset, size);
        if (!data) return data.propagate();
        // Two entries of 60 bytes that point at the same data in a 100-byte archive give 120 > 100
        // and fail.
        total_size += size;
        if (total_size > archive.size()) return invalid("Overlapping entries");
        // zlib's crc32_z with an initial value of 0 gives the standard CRC-32; a mismatch is
        // reported as an i/o error, not as an invalid archive.
        if (crc32_z(0, data->data(), data->size()) != crc) return io_error();
        // enclosed_path drops a trailing separator, so the directory flag is read from the raw
        // name instead.
        const bool is_directory = name.ends_with('/') || name.ends_with('\\');
        entries.push_back(ZipEntry{std::move(*path), is_directory, *data});
    }
    return entries;
}

Result<void> extract_zip(const std::vector<ZipEntry>& entries, const os::Folder& folder) {
    for (const ZipEntry& entry : entries) {
        const std::string_view path = entry.path;
        const std::size_t slash = path.rfind('/');
        // A directory entry creates its whole path; a file creates only the part before its last
        // slash: "a/b/c.txt" gives "a/b", and a top-level "c.txt" gives none.
        const std::string_view folders = entry.directory ? path : path.substr(0, slash == std::string_view::npos ? 0 : slash);
        os::SystemResult<void> written;
        if (!folders.empty()) written = os::create_folders(folder, folders);
        // A file is written only once its folders exist; the first failure stops the loop, and
        // entries already written stay on disk.
        if (written && !entry.directory) written = os::write_new_file(folder, path, entry.data, false);
        if (!written) {
            // The message stays the reader's; the system's reason is for whoever reads the log.
            log::debug("updater::zip", "extracting \"" + entry.path + "\": " + written.error().text);
            return io_error();
        }
    }
    return {};
}

}  // namespace valdoria::updater
