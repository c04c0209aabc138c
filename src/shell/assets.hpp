#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace valdoria::shell {

enum class HashKind { Script, Style };

// A content-security-policy source expression such as 'sha256-…'.
struct CspHash {
    std::string_view source;
    HashKind kind;
};

struct AssetEntry {
    std::string_view key;  // "/main.js"
    std::span<const std::uint8_t> compressed;  // Brotli
};

struct PageHashes {
    std::string_view key;  // an HTML asset
    std::span<const CspHash> inline_scripts;
};

// Perfect-hash displacement of one bucket.
struct Displacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

struct PerfectHash {
    std::uint64_t k0;
    std::uint64_t k1;
    std::span<const Displacement> displacements;

    // Slot of `key` in a table of `size` entries; the caller compares the key found there.
    std::size_t slot(std::string_view key, std::size_t size) const;
};

// The page files compiled into the program, compressed, with the policy hashes the build computed.
// The generated table is constant data: nothing is built when the program starts.
class AssetTable {
public:
    constexpr AssetTable(PerfectHash index, std::span<const AssetEntry> entries,
                         std::span<const CspHash> global_hashes, std::span<const PageHashes> page_hashes)
        : index_(index), entries_(entries), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

    // The asset's bytes, decompressed anew on every call; absent when the key is unknown or its
    // stored value is not one complete Brotli stream.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // The global hash list followed by the inline-script hashes of `key`.
    std::vector<CspHash> csp_hashes(std::string_view key) const;

    std::span<const AssetEntry> entries() const { return entries_; }

private:
    PerfectHash index_;
    std::span<const AssetEntry> entries_;
    std::span<const CspHash> global_hashes_;
    std::span<const PageHashes> page_hashes_;
};

// Decompresses one complete Brotli stream; absent on any damage or trailing bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

// The page compiled into this build (generated from the page folder).
const AssetTable& asset_table();

}  // namespace valdoria::shell
