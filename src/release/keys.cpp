/*
 * Builds and reads minisign-format keys and signatures with libsodium. A new key is an Ed25519
 * pair plus a random key id. Its secret file holds a 158-byte binary line, base64-encoded, whose
 * protected tail is XORed with an scrypt stream of the password and ends in a BLAKE2b checksum.
 * Reading reverses this: decode, check the algorithm ids and cost limits, XOR with the same
 * stream, then check the checksum and that the seed regenerates the stored key.
 */
#include "release/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace valdoria::release {
namespace {

// Layout of the decoded secret-key line: algorithm ids, the scrypt salt and limits, then the
// part that the password protects (key id, secret key, checksum).
constexpr std::size_t kSaltAt = 6;
constexpr std::size_t kOpsAt = 38;
constexpr std::size_t kMemAt = 46;
constexpr std::size_t kKeyIdAt = 54;
constexpr std::size_t kKeyAt = 62;
constexpr std::size_t kChecksumAt = 126;
constexpr std::size_t kSecretLineSize = 158;
// 104 bytes: an 8-byte key id, a 64-byte key and a 32-byte checksum, at offsets 54, 62 and 126.
constexpr std::size_t kProtectedSize = kSecretLineSize - kKeyIdAt;

// minisign's cost for new keys (libsodium's "sensitive" scrypt limits).
constexpr std::uint64_t kOpsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr std::uint64_t kMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

void put_le64(std::uint8_t* out, std::uint64_t value) {
    // Little-endian: 0x0102 is written as 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::array<std::uint8_t, 32> checksum(const SecretKey& secret) {
    std::array<std::uint8_t, 32> out{};
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with a 32-byte output over "Ed", the key id and the full 64-byte key.
    crypto_generichash_init(&state, nullptr, 0, out.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
    crypto_generichash_update(&state, secret.key_id.data(), secret.key_id.size());
    crypto_generichash_update(&state, secret.key.data(), secret.key.size());
    crypto_generichash_final(&state, out.data(), out.size());
    sodium_memzero(&state, sizeof state);  // it buffered the key
    return out;
}

// XORs the protected part with the scrypt stream of the password.
Result<void> apply_password(Secret& line, std::string_view password) {
    // XOR is its own inverse, so the same call seals a key when writing and opens it when reading.
    // The salt and limits are read from the line itself, so they must be in place before the call.
    std::array<std::uint8_t, kProtectedSize> stream{};
    const bool derived =
        crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                           line.data() + kSaltAt, get_le64(line.data() + kOpsAt),
                                           static_cast<std::size_t>(get_le64(line.data() + kMemAt))) == 0;
    if (derived)
        for (std::size_t i = 0; i < kProtectedSize; ++i) line.data()[kKeyIdAt + i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
    // On failure the line is left unchanged, since the XOR runs only after a successful
    // derivation.
    if (!derived) return fail("cannot derive a key from the password with this secret key's scrypt limits");
    return {};
}

std::string_view second_line(std::string_view text) {
    const auto first_end = text.find('\n');
    // A text with no newline yields an empty line, which then fails to decode and is reported as a
    // damaged file.
    if (first_end == std::string_view::npos) return {};
    std::string_view line = text.substr(first_end + 1);
    line = line.substr(0, line.find('\n'));
    // A trailing carriage return is dropped so that files with CRLF line endings also read.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The decoded second line, straight into a Secret: strict base64, padded, nothing else on the line.
Result<Secret> secret_key_line(std::string_view file_text) {
    const std::string_view text = second_line(file_text);
    Secret line(kSecretLineSize);
    std::size_t decoded = 0;
    if (sodium_base642bin(line.data(), line.size(), text.data(), text.size(), nullptr, &decoded, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        decoded != kSecretLineSize)
        return fail("damaged secret key file");
    const auto bytes = line.bytes();
    // Bytes 0-1 name the signature algorithm and bytes 4-5 the checksum; bytes 2-3 name the key
    // derivation and are checked next.
    if (!std::equal(bytes.begin(), bytes.begin() + 2, "Ed") || !std::equal(bytes.begin() + 4, bytes.begin() + 6, "B2"))
        return fail("unsupported secret key: expected an Ed25519 key with a BLAKE2b checksum");
    const bool scrypt = bytes[2] == 'S' && bytes[3] == 'c';
    // Two zero bytes mark a key stored in the clear; "Sc" marks scrypt.
    if (!scrypt && (bytes[2] != 0 || bytes[3] != 0)) return fail("unsupported secret key: unknown key derivation");
    // minisign never goes above these; a larger cost would only make a damaged file hang or
    // exhaust memory.
    if (scrypt && (get_le64(line.data() + kOpsAt) > kOpsLimit || get_le64(line.data() + kMemAt) > kMemLimit))
        return fail("damaged secret key file");
    return line;
}

Secret encode_base64_secret(std::span<const std::uint8_t> bytes) {
    // The encoded length counts the terminating NUL: 158 bytes give 4 × 53 = 212 characters, plus
    // one.
    Secret out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(reinterpret_cast<char*>(out.data()), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.shrink(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

SecretKey::~SecretKey() {
    sodium_memzero(key_id.data(), key_id.size());
    sodium_memzero(key.data(), key.size());
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::string encode_base64(std::string_view text) {
    return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretKey generate_secret_key() {
    SecretKey secret;
    std::array<std::uint8_t, 32> public_key{};
    // Only the secret half is kept; libsodium's 64-byte secret key already ends with the public
    // key, which public_key_file reads from there.
    crypto_sign_keypair(public_key.data(), secret.key.data());
    randombytes_buf(secret.key_id.data(), secret.key_id.size());
    return secret;
}

std::string public_key_file(const SecretKey& secret) {
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), secret.key_id.begin(), secret.key_id.end());
    // Bytes 32-63 of the secret key are the public key, so the line is "Ed", the key id and the
    // 32-byte public key.
    line.insert(line.end(), secret.key.begin() + 32, secret.key.end());
    char id[17];
    // The id is printed as 16 uppercase hex digits of the key id read little-endian.
    std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(get_le64(secret.key_id.data())));
    return std::string("untrusted comment: minisign public key ") + id + "\n" + encode_base64(line) + "\n";
}

Result<Secret> secret_key_file(const SecretKey& secret, const std::optional<std::string_view>& password) {
    Secret line(kSecretLineSize);
    const auto bytes = line.bytes();
    std::copy_n("Ed", 2, bytes.begin());
    std::copy_n("B2", 2, bytes.begin() + 4);
    std::ranges::copy(secret.key_id, bytes.begin() + kKeyIdAt);
    std::ranges::copy(secret.key, bytes.begin() + kKeyAt);
    // The key id and key go at the same offsets in both cases; only the encrypted path writes the
    // derivation id, salt, limits and checksum.
    std::string_view comment = "minisign unencrypted secret key";
    // As minisign does, a key in the clear carries no checksum.
    if (password) {
        comment = "minisign encrypted secret key";
        std::copy_n("Sc", 2, bytes.begin() + 2);
        randombytes_buf(line.data() + kSaltAt, 32);
        put_le64(line.data() + kOpsAt, kOpsLimit);
        put_le64(line.data() + kMemAt, kMemLimit);
        auto sum = checksum(secret);
        std::ranges::copy(sum, bytes.begin() + kChecksumAt);
        sodium_memzero(sum.data(), sum.size());
        // The checksum is written before sealing because it lies inside the protected part and is
        // encrypted with it.
        if (auto sealed = apply_password(line, *password); !sealed) return sealed.propagate();
    }
    const Secret encoded = encode_base64_secret(line.bytes());
    return join_secret({"untrusted comment: ", comment, "\n", encoded.view(), "\n"});
}

Result<bool> secret_key_is_encrypted(std::string_view file_text) {
    auto line = secret_key_line(file_text);
    if (!line) return line.propagate();
    // secret_key_line has already limited bytes 2-3 to "Sc" or two zeros, so the first of them
    // decides.
    return line->data()[2] == 'S';
}

Result<SecretKey> read_secret_key_file(std::string_view file_text, std::string_view password) {
    auto line = secret_key_line(file_text);
    if (!line) return line.propagate();
    const bool encrypted = line->data()[2] == 'S';
    if (encrypted) {
        // A wrong password does not fail here: the XOR just yields wrong bytes, which the checksum
        // below catches.
        if (auto opened = apply_password(*line, password); !opened) return opened.propagate();
    }
    const auto bytes = line->bytes();
    SecretKey secret;
    std::copy_n(bytes.begin() + kKeyIdAt, secret.key_id.size(), secret.key_id.begin());
    std::copy_n(bytes.begin() + kKeyAt, secret.key.size(), secret.key.begin());
    if (encrypted) {
        auto sum = checksum(secret);
        const bool matches = std::ranges::equal(bytes.subspan(kChecksumAt), sum);
        sodium_memzero(sum.data(), sum.size());
        if (!matches) return fail("wrong password for the secret key");
    }

    // The public half kept in the key must be the one its seed gives.
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> rebuilt{};
    // Regenerating from the 32-byte seed (the first half of key) must give back all 64 bytes. For
    // a key in the clear, which has no checksum, this is the only damage check.
    crypto_sign_seed_keypair(public_key.data(), rebuilt.data(), secret.key.data());
    const bool consistent = rebuilt == secret.key;
    sodium_memzero(rebuilt.data(), rebuilt.size());
    if (!consistent) return fail("damaged secret key file");
    return secret;
}

std::string signature_file(std::span<const std::uint8_t> data, const SecretKey& secret, bool prehashed,
                           std::string_view trusted_comment) {
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> message = data;
    if (prehashed) {
        // Prehashing signs a 64-byte BLAKE2b digest instead of the whole data.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        message = digest;
    }
    // Signature line: algorithm id, key id, then the 64-byte Ed25519 signature.
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), secret.key_id.begin(), secret.key_id.end());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.key.data());
    line.insert(line.end(), signature.begin(), signature.end());

    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    // The global signature covers the first signature followed by the trusted comment. The comment
    // therefore cannot be changed, or paired with another signature, without failing verification.
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret.key.data());

    return "untrusted comment: signature from valdoria-release secret key\n" + encode_base64(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + encode_base64(global) + "\n";
}

}  // namespace valdoria::release
