#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "release/secret.hpp"
#include "updater/signature.hpp"

namespace valdoria::release {

// The secret half of a minisign key pair: the key id and libsodium's 64-byte Ed25519 secret key
// (seed, then public key). Wiped when destroyed; never copied, and a move leaves the old bytes
// to be wiped by their own destructor.
struct SecretKey {
    updater::KeyId key_id{};
    std::array<std::uint8_t, 64> key{};

    SecretKey() = default;
    SecretKey(SecretKey&&) noexcept = default;
    SecretKey& operator=(SecretKey&&) noexcept = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();
};

[[nodiscard]] SecretKey generate_secret_key();

// The two-line public-key file that the launcher's configuration takes base64-encoded.
[[nodiscard]] std::string public_key_file(const SecretKey& secret);

// The secret-key file minisign reads: encrypted with scrypt at minisign's own cost when a
// password is given, stored in the clear otherwise.
[[nodiscard]] Result<Secret> secret_key_file(const SecretKey& secret, const std::optional<std::string_view>& password);

// Whether a secret-key file needs a password (and is a secret-key file at all).
[[nodiscard]] Result<bool> secret_key_is_encrypted(std::string_view file_text);

// Reads a secret-key file; the password is ignored for a key stored in the clear.
[[nodiscard]] Result<SecretKey> read_secret_key_file(std::string_view file_text, std::string_view password);

// A signature file over `data`: prehashed ("ED", BLAKE2b-512 of the data) or legacy ("Ed").
[[nodiscard]] std::string signature_file(std::span<const std::uint8_t> data, const SecretKey& secret, bool prehashed,
                                         std::string_view trusted_comment);

[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_base64(std::string_view text);

}  // namespace valdoria::release
