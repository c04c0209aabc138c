/*
 * Verifies downloaded files against minisign signatures using Ed25519 from libsodium. The key and
 * signature arrive as base64 of each file's text. decode_file_text turns each into text, and the
 * parse functions take fixed-size fields from the decoded lines. verify_signature then checks the
 * key id, then the file signature, then the global signature. For prehashed "ED" signatures the
 * signed message is the BLAKE2b-512 digest of the file, which StreamingDigest computes on its own
 * thread while the file arrives, so StreamingVerifier::finish has only short messages left to
 * check.
 */
#include "updater/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "updater/base64.hpp"

namespace valdoria::updater {
namespace {

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view unsupported_algorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view different_key = "The signature was created with a different key than the one provided";
constexpr std::string_view verification_failed = "The signature verification failed";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";

std::unexpected<Error> fail_with(std::string_view message) {
    return fail(std::string(message));
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // The lead byte fixes the sequence length and the range allowed for the second byte; C0
        // and C1 are refused because they could only start overlong two-byte forms, and F5 to FF
        // because they would pass U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 needs a second byte of at least A0, refusing three-byte forms below U+0800, and
            // ED stops at 9F, refusing the surrogates U+D800 to U+DFFF.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 needs at least 90, refusing four-byte forms below U+10000, and F4 stops at 8F, so
            // F4 90 80 80 (U+110000) is refused.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The remaining length is checked before indexing, so a sequence cut off at the end of the
        // buffer fails instead of reading past it.
        if (bytes.size() - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// The outer base64 that the configuration and the manifest carry, decoded to the file's text.
Result<std::string> decode_file_text(std::string_view base64_text) {
    auto bytes = decode_base64(base64_text);
    if (!bytes) return std::move(bytes).propagate();
    // A base64 failure returns decode_base64's own error; this message covers only bytes that
    // decode but are not UTF-8.
    if (!is_utf8(*bytes)) {
        return fail("The signature " + std::string(base64_text) +
                    " could not be decoded, please check if it is a valid base64 string."
                    " The signature must be the contents of the release's `.sig` file, as a string.");
    }
    return std::string(bytes->begin(), bytes->end());
}

// Up to `wanted` lines split at LF, each without its LF and a CR directly before it.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t wanted) {
    std::vector<std::string_view> lines;
    // Only LF ends a line, and a CR is dropped only when an LF follows, so "a\r\nb\r" gives "a"
    // and "b\r". Empty text gives no lines, and a text ending in LF gives no empty last line.
    while (!text.empty() && lines.size() < wanted) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    return lines;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_line(std::string_view line) {
    const auto bytes = decode_base64(line);
    // Exactly N bytes are required; a line decoding to one byte more or fewer is refused the same
    // way as bad base64.
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::ranges::copy(*bytes, out.begin());
    return out;
}

// "Ed" and "ED", the two Ed25519 tags.
bool is_ed25519(std::span<const std::uint8_t> raw) {
    // Both callers pass at least 42 bytes, so both indexes are in range; only the second letter
    // separates the plain "Ed" from the prehashed "ED".
    return raw[0] == 'E' && (raw[1] == 'd' || raw[1] == 'D');
}

bool sodium_ready() {
    // sodium_init is thread-safe by itself; the static spares the repeated calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool ed25519_verify(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 32> public_key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    // Line one, the untrusted comment, is split off but never read. Line two must decode to 42
    // bytes: two for the algorithm, the 8-byte key id from offset 2, and the 32-byte key from
    // offset 10.
    const auto lines = split_lines(file_text, 2);
    if (lines.size() < 2) return fail_with(invalid_encoding);
    const auto raw = decode_line<42>(lines[1]);
    if (!raw) return fail_with(invalid_encoding);
    if (!is_ed25519(*raw)) return fail_with(unsupported_algorithm);

    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    const auto lines = split_lines(file_text, 4);
    if (lines.size() < 4) return fail_with(invalid_encoding);
    // Line two holds 74 bytes (algorithm, 8-byte key id and 64-byte signature at offsets 0, 2 and
    // 10), and line four holds the 64-byte global signature. Every encoding fault is reported
    // before an unknown algorithm.
    const auto raw = decode_line<74>(lines[1]);
    const auto global = decode_line<64>(lines[3]);
    if (!raw || !global || !lines[2].starts_with(trusted_comment_prefix)) return fail_with(invalid_encoding);
    if (!is_ed25519(*raw)) return fail_with(unsupported_algorithm);

    MinisignSignature signature;
    signature.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(raw->begin() + 10, signature.signature.size(), signature.signature.begin());
    signature.trusted_comment = lines[2].substr(trusted_comment_prefix.size());
    signature.global_signature = *global;
    return signature;
}

namespace {

// verify_minisign, with the file's digest when it was computed as the file arrived.
Result<void> verify_signature(std::span<const std::uint8_t> data, const std::optional<Digest>& data_digest,
                              const MinisignPublicKey& public_key, const MinisignSignature& signature) {
    // Key ids are compared before any cryptography, so a signature made with another key gets its
    // own message and no verification is attempted.
    if (public_key.key_id != signature.key_id) return fail_with(different_key);
    if (!sodium_ready()) return fail_with(verification_failed);

    // crypto_sign_verify_detached itself refuses an S not below the group order and a
    // small-order public key such as the identity, so neither needs a check of its own here.
    Digest digest{};
    std::span<const std::uint8_t> message = data;
    // For a prehashed signature the message is the 64-byte digest: the one computed while the file
    // arrived if it was given, else crypto_generichash over the whole file, which with no key and
    // a 64-byte output is BLAKE2b-512.
    if (signature.prehashed) {
        if (data_digest) {
            digest = *data_digest;
        } else if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0) {
            return fail_with(verification_failed);
        }
        message = digest;
    }
    if (!ed25519_verify(signature.signature, message, public_key.key)) return fail_with(verification_failed);

    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix. This binds the comment to this signature, and it is checked only after the file
    // signature passes.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(signature.global_signature, global_message, public_key.key)) {
        return fail_with(verification_failed);
    }
    return {};
}

Result<void> verify_file(std::span<const std::uint8_t> data, const std::optional<Digest>& data_digest,
                         std::string_view signature_base64, std::string_view pubkey_base64) {
    // The key is decoded and parsed before the signature, so when both are malformed the key's
    // error is the one reported.
    const auto key_text = decode_file_text(pubkey_base64);
    if (!key_text) return key_text.propagate();
    const auto key = parse_minisign_public_key(*key_text);
    if (!key) return key.propagate();

    const auto signature_text = decode_file_text(signature_base64);
    if (!signature_text) return signature_text.propagate();
    const auto signature = parse_minisign_signature(*signature_text);
    if (!signature) return signature.propagate();

    return verify_signature(data, data_digest, *key, *signature);
}

}  // namespace

Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignPublicKey& public_key,
                             const MinisignSignature& signature) {
    return verify_signature(data, std::nullopt, public_key, signature);
}

Result<void> verify_download(std::span<const std::uint8_t> data, std::string_view signature_base64,
                             std::string_view pubkey_base64) {
    return verify_file(data, std::nullopt, signature_base64, pubkey_base64);
}

namespace {

// Incremental unkeyed BLAKE2b-512.
class Blake2b512 {
public:
    Blake2b512() {
        static_cast<void>(sodium_ready());  // lets libsodium choose its BLAKE2b code for this processor
        // crypto_generichash_blake2b_BYTES_MAX is 64, the size of Digest, so this is the same
        // digest verify_signature computes for a whole file.
        crypto_generichash_blake2b_init(&state_, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    }
    void update(std::span<const std::uint8_t> piece) {
        crypto_generichash_blake2b_update(&state_, piece.data(), piece.size());
    }
    Digest finish() {
        Digest digest{};
        crypto_generichash_blake2b_final(&state_, digest.data(), digest.size());
        return digest;
    }

private:
    crypto_generichash_blake2b_state state_{};
};

}  // namespace

// The writer publishes how far the file has come; the hasher takes what is new in batches, reading
// the buffer outside the lock. The buffer moves only after settle, so a batch being read stays in
// place; bytes past the published end are the writer's alone.
class StreamingDigest::Hasher {
public:
    Hasher() : thread_([this] { run(); }) {}

    // Abandoned: the thread ends after its current batch.
    ~Hasher() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::span<const std::uint8_t> file) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            file_ = file;
            // The hasher is woken only while it waits and at least min_batch bytes are new; while
            // it is busy, it sees the new size itself the next time it checks its condition.
            wake = idle_ && file_.size() - hashed_ >= min_batch;
        }
        if (wake) work_.notify_one();
    }

    void settle() {
        std::unique_lock lock(mutex_);
        // draining_ lets the hasher take a batch smaller than min_batch, so the wait ends even
        // when only, say, 100 bytes remain; if everything given is already hashed, the wait
        // returns at once.
        draining_ = true;
        work_.notify_one();
        done_.wait(lock, [&] { return hashed_ == file_.size(); });
        // Cleared again so that later updates go back to waiting for at least min_batch new bytes.
        draining_ = false;
    }

    Digest finish() {
        settle();
        {
            std::lock_guard lock(mutex_);
            // finished_ is set only after settle has seen every byte given hashed, so the thread
            // leaves its loop with nothing left over.
            finished_ = true;
        }
        work_.notify_one();
        thread_.join();
        // blake2b_ is read only after the join, when no other thread touches it.
        return blake2b_.finish();
    }

private:
    // Fewer bytes than this wait for more before the hasher is woken; a batch is no larger than
    // the second, so that an abandoned digest ends soon.
    static constexpr std::size_t min_batch = std::size_t{256} << 10;
    // 256 << 10 is 262144 bytes (256 KiB), and 4 << 20 is 4194304 bytes (4 MiB).
    static constexpr std::size_t max_batch = std::size_t{4} << 20;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_ = true;
            work_.wait(lock, [&] {
                const std::size_t waiting = file_.size() - hashed_;
                return abandoned_ || finished_ || waiting >= min_batch || (draining_ && waiting > 0);
            });
            idle_ = false;
            // Abandonment and finish take precedence over waiting bytes, so a destroyed digest
            // hashes nothing after its current batch.
            if (abandoned_ || finished_) return;
            // With 5 MiB waiting the batch is 4 MiB, and the next loop takes the last 1 MiB
            // because that reaches min_batch. The span is taken under the lock and hashed without
            // it, so update can publish more in the meantime.
            const auto batch = file_.subspan(hashed_, std::min(file_.size() - hashed_, max_batch));
            lock.unlock();
            blake2b_.update(batch);
            lock.lock();
            hashed_ += batch.size();
            // Reaching the published end wakes a writer waiting in settle.
            if (hashed_ == file_.size()) done_.notify_one();
        }
    }

    Blake2b512 blake2b_;  // the thread's until it is joined

    std::mutex mutex_;
    std::condition_variable work_;  // to the hasher
    std::condition_variable done_;  // to a writer in settle
    std::span<const std::uint8_t> file_;  // all below under mutex_
    std::size_t hashed_ = 0;
    bool idle_ = false;
    bool draining_ = false;
    bool finished_ = false;
    bool abandoned_ = false;

    std::thread thread_;  // last: it starts once everything above is in place
};

StreamingDigest::StreamingDigest() : hasher_(std::make_unique<Hasher>()) {}

StreamingDigest::~StreamingDigest() = default;

void StreamingDigest::update(std::span<const std::uint8_t> file) {
    hasher_->update(file);
}

void StreamingDigest::settle() {
    hasher_->settle();
}

Digest StreamingDigest::finish() {
    return hasher_->finish();
}

bool is_prehashed_signature(std::string_view signature_base64) {
    const auto text = decode_base64(signature_base64);
    if (!text) return false;
    // The outer decode is not checked for UTF-8 here; a malformed text is left for verify_file to
    // report at finish.
    const auto lines = split_lines({reinterpret_cast<const char*>(text->data()), text->size()}, 2);
    if (lines.size() < 2) return false;
    const auto raw = decode_line<74>(lines[1]);
    // Only "ED" counts; "Ed" and any text that fails to decode leave the verifier to hash the
    // whole file inside finish.
    return raw && (*raw)[0] == 'E' && (*raw)[1] == 'D';
}

StreamingVerifier::StreamingVerifier(std::string signature_base64, std::string pubkey_base64)
    : signature_base64_(std::move(signature_base64)), pubkey_base64_(std::move(pubkey_base64)) {
    // Without a prehashed signature there is no digest and no thread, and update and settle do
    // nothing.
    if (is_prehashed_signature(signature_base64_)) digest_.emplace();
}

void StreamingVerifier::update(std::span<const std::uint8_t> file) {
    if (digest_) digest_->update(file);
}

void StreamingVerifier::settle() {
    if (digest_) digest_->settle();
}

Result<void> StreamingVerifier::finish(std::span<const std::uint8_t> file) {
    std::optional<Digest> digest;
    if (digest_) {
        // The whole file is given once more before finishing, so bytes that arrived after the last
        // update are hashed too.
        digest_->update(file);
        digest = digest_->finish();
    }
    return verify_file(file, digest, signature_base64_, pubkey_base64_);
}

}  // namespace valdoria::updater
