/*
 * Looks up compiled assets through a perfect hash. SipHash-1-3 of the key picks a bucket's
 * displacement pair, which maps the key to exactly one table slot. The key stored in that slot is
 * then compared, so unknown names are rejected. A found entry is Brotli-decompressed on every
 * lookup into an output buffer that doubles until the stream ends.
 */
#include "shell/assets.hpp"

#include "shell/siphash.hpp"

#include <brotli/decode.h>

#include <memory>

namespace valdoria::shell {

std::size_t PerfectHash::slot(std::string_view key, std::size_t size) const {
    const std::uint64_t h = siphash13(k0, k1, key);
    // The high 32 bits choose the bucket. The low 32 bits and bits 16 to 47 are the two slot
    // hashes, combined with d1 and d2 in 32-bit arithmetic that wraps before the modulo.
    const auto g = static_cast<std::uint32_t>(h >> 32);
    const auto f1 = static_cast<std::uint32_t>(h);
    const auto f2 = static_cast<std::uint32_t>(h >> 16);
    const Displacement d = displacements[g % displacements.size()];
    return (d.d2 + f1 * d.d1 + f2) % size;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    // An empty table has no slots, and slot() would otherwise take a modulo by zero.
    if (entries_.empty()) return std::nullopt;
    const AssetEntry& entry = entries_[index_.slot(key, entries_.size())];
    if (entry.key != key) return std::nullopt;
    return brotli_decompress(entry.compressed);
}

std::vector<CspHash> AssetTable::csp_hashes(std::string_view key) const {
    std::vector<CspHash> hashes(global_hashes_.begin(), global_hashes_.end());
    for (const PageHashes& page : page_hashes_)
        if (page.key == key) hashes.insert(hashes.end(), page.inline_scripts.begin(), page.inline_scripts.end());
    return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    // The output starts at the compressed size and grows as the stream needs.
    std::vector<std::uint8_t> out(std::max<std::size_t>(compressed.size(), 64));
    const std::uint8_t* next_in = compressed.data();
    std::size_t avail_in = compressed.size();
    std::size_t written = 0;
    for (;;) {
        std::uint8_t* next_out = out.data() + written;
        std::size_t avail_out = out.size() - written;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // A stream that ends before its input does is refused rather than returned with
                // the extra bytes ignored.
                if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
                out.resize(written);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // Doubling keeps the number of rounds logarithmic in the output size. The bytes
                // already produced stay in place, and written points past them.
                out.resize(out.size() * 2);
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace valdoria::shell
