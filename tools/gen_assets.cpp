// Compresses the page folder into the asset table and computes the policy hashes.
// usage: valdoria-gen-assets PAGE_FOLDER OUT.cpp
//
// The output is constant data only: a perfect-hash index (SipHash-1-3 under a seed chosen here,
// hash-and-displace buckets) over the Brotli-compressed files, the 'sha256-…' source of every
// script file, and the hashes of each HTML page's inline scripts.

#include "shell/siphash.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using valdoria::shell::siphash13;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::string compressed;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The contents of every <script> element that has any, in document order. A page with an
// inline script needs its hash in the policy, or the engine refuses to run it.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> scripts;
    const std::string folded = lower(html);
    std::size_t pos = 0;
    while ((pos = folded.find("<script", pos)) != std::string::npos) {
        const std::size_t open_end = folded.find('>', pos);
        if (open_end == std::string::npos) break;
        const std::size_t close = folded.find("</script", open_end);
        if (close == std::string::npos) break;
        std::string body = html.substr(open_end + 1, close - open_end - 1);
        if (!body.empty()) scripts.push_back(std::move(body));
        pos = close;
    }
    return scripts;
}

struct Index {
    std::uint64_t k0 = 0, k1 = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::vector<std::size_t> order;  // order[slot] = file index
};

// Hash and displace: bucket the keys by the high half of the hash, then give each bucket,
// largest first, the first displacement that sends all its keys to free slots.
std::optional<Index> try_index(const std::vector<File>& files, std::uint64_t k0, std::uint64_t k1) {
    const std::size_t n = files.size();
    const std::size_t bucket_count = (n + 4) / 5;
    struct Hashes {
        std::uint32_t g, f1, f2;
    };
    std::vector<Hashes> hashes;
    for (const File& f : files) {
        const std::uint64_t h = siphash13(k0, k1, f.key);
        hashes.push_back({static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
                          static_cast<std::uint32_t>(h >> 16)});
    }
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
    std::vector<std::size_t> bucket_order(bucket_count);
    std::iota(bucket_order.begin(), bucket_order.end(), 0);
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Index index{k0, k1, std::vector<std::pair<std::uint32_t, std::uint32_t>>(bucket_count), {}};
    std::vector<std::optional<std::size_t>> slots(n);
    for (std::size_t b : bucket_order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                std::vector<std::size_t> chosen;
                for (std::size_t i : buckets[b]) {
                    const std::size_t slot = (d2 + hashes[i].f1 * d1 + hashes[i].f2) % n;
                    if (slots[slot] || std::find(chosen.begin(), chosen.end(), slot) != chosen.end()) break;
                    chosen.push_back(slot);
                }
                if (chosen.size() != buckets[b].size()) continue;
                for (std::size_t j = 0; j < chosen.size(); ++j) slots[chosen[j]] = buckets[b][j];
                index.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    for (const auto& s : slots) index.order.push_back(*s);
    return index;
}

// The seed is drawn from the keys themselves and an attempt counter, so that the same page
// gives the same table, byte for byte, on every build.
Index build_index(const std::vector<File>& files) {
    for (std::uint32_t attempt = 0; attempt < 10000; ++attempt) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, 16);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&attempt), sizeof attempt);
        for (const File& f : files)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(f.key.c_str()), f.key.size() + 1);
        std::uint64_t key[2];
        crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(key), sizeof key);
        if (auto index = try_index(files, key[0], key[1])) return *index;
    }
    throw std::runtime_error("no perfect hash found for the page files");
}

std::string bytes_literal(const std::string& bytes) {
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
        if (i % 24 == 23) out << "\n    ";
    }
    return out.str();
}

std::string text_literal(const std::string& s) { return "R\"__(" + s + ")__\""; }

std::string generate(const std::vector<File>& files) {
    std::ostringstream out;
    out << "// Generated by valdoria-gen-assets from the page folder. Do not edit.\n"
        << "#include \"shell/assets.hpp\"\n\n#include <array>\n\nnamespace valdoria::shell {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        out << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes, " << files[i].compressed.size()
            << " compressed\nconstexpr std::uint8_t kAsset" << i << "[] = {\n    "
            << bytes_literal(files[i].compressed) << "\n};\n\n";

    std::vector<std::string> global;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const File& f : files) {
        if (f.key.ends_with(".js")) global.push_back(sha256_source(f.bytes));
        if (f.key.ends_with(".html")) {
            std::vector<std::string> hashes;
            for (const std::string& script : inline_scripts(f.bytes)) hashes.push_back(sha256_source(script));
            pages.emplace_back(f.key, std::move(hashes));
        }
    }

    if (files.empty()) {
        out << "constexpr std::span<const AssetEntry> kEntries{};\nconstexpr std::span<const Displacement> kDisplacements{};\n";
    } else {
        const Index index = build_index(files);
        out << "constexpr Displacement kDisplacements[] = {";
        for (auto [d1, d2] : index.displacements) out << "{" << d1 << "u, " << d2 << "u}, ";
        out << "};\n\nconstexpr AssetEntry kEntries[] = {\n";
        for (std::size_t slot : index.order)
            out << "    {" << text_literal(files[slot].key) << ", kAsset" << slot << "},\n";
        out << "};\n\nconstexpr std::uint64_t kSeed0 = " << index.k0 << "ull;\nconstexpr std::uint64_t kSeed1 = "
            << index.k1 << "ull;\n\n";
    }
    // std::array, not a built-in array: a list may be empty.
    out << "constexpr std::array<CspHash, " << global.size() << "> kGlobalHashes{{";
    for (const std::string& h : global) out << "{" << text_literal(h) << ", HashKind::Script}, ";
    out << "}};\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        out << "constexpr std::array<CspHash, " << pages[i].second.size() << "> kPage" << i << "Hashes{{";
        for (const std::string& h : pages[i].second) out << "{" << text_literal(h) << ", HashKind::Script}, ";
        out << "}};\n";
    }
    out << "constexpr std::array<PageHashes, " << pages.size() << "> kPageHashes{{";
    for (std::size_t i = 0; i < pages.size(); ++i)
        out << "{" << text_literal(pages[i].first) << ", kPage" << i << "Hashes}, ";
    out << "}};\n\nconstexpr AssetTable kTable{PerfectHash{" << (files.empty() ? "0, 0" : "kSeed0, kSeed1")
        << ", kDisplacements}, kEntries, kGlobalHashes, kPageHashes};\n\n"
        << "}  // namespace\n\nconst AssetTable& asset_table() { return kTable; }\n\n}  // namespace valdoria::shell\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: valdoria-gen-assets PAGE_FOLDER OUT.cpp\n";
        return 2;
    }
    try {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
        const fs::path root = argv[1];
        std::vector<File> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            File f;
            f.key = '/';
            f.key += fs::relative(entry.path(), root).generic_string();
            f.bytes = read_file(entry.path());
            f.compressed = brotli(f.bytes);
            files.push_back(std::move(f));
        }
        std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
        const std::string tmp = std::string(argv[2]) + ".tmp";
        std::ofstream out(tmp, std::ios::binary);
        out << generate(files);
        out.close();
        if (!out || std::rename(tmp.c_str(), argv[2]) != 0) throw std::runtime_error("cannot write the generated source");
    } catch (const std::exception& e) {
        std::cerr << "valdoria-gen-assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
