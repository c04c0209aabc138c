#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace valdoria::updater {

using KeyId = std::array<std::uint8_t, 8>;

// Line two of a minisign public-key file.
struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Lines two to four of a minisign signature file.
struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// Parse the text of a public-key or signature file (LF or CRLF lines, later lines ignored).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Key-id match, then the Ed25519 signature over the file (or its digest), then the global
// signature over the signature bytes and the trusted comment.
Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignPublicKey& public_key,
                             const MinisignSignature& signature);

// Verify downloaded bytes against the base64 text of a signature file and of a public-key file.
// Safe on untrusted input; every failure is a message.
Result<void> verify_download(std::span<const std::uint8_t> data, std::string_view signature_base64,
                             std::string_view pubkey_base64);

}  // namespace valdoria::updater
