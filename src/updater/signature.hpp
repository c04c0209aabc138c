#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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

using Digest = std::array<std::uint8_t, 64>;

// The unkeyed BLAKE2b-512 of a file that arrives into one growing buffer: the message a
// prehashed signature covers. A thread of its own reads the buffer behind its writer, so the
// bytes are hashed while the next ones are fetched and no copy of them is made.
class StreamingDigest {
public:
    StreamingDigest();
    // Unfinished, the digest is abandoned; the buffer may go once it is destroyed.
    ~StreamingDigest();
    StreamingDigest(const StreamingDigest&) = delete;
    StreamingDigest& operator=(const StreamingDigest&) = delete;

    // The file so far, from its first byte: the bytes after those given before are hashed later,
    // in place. The buffer must stay where it is, its bytes unchanged, until the next update
    // (which may name a new place, after settle), settle or finish.
    void update(std::span<const std::uint8_t> file);
    // Waits until everything given is hashed; call it before the buffer moves.
    void settle();
    // Once, with the last bytes given.
    Digest finish();

private:
    class Hasher;
    std::unique_ptr<Hasher> hasher_;
};

// Whether the signature text is that of a prehashed signature, read only as far as the algorithm
// id. A text that does not get that far counts as not prehashed; its fault is reported by the
// check itself.
bool is_prehashed_signature(std::string_view signature_base64);

// verify_download for a file that arrives into one growing buffer. For a prehashed signature the
// digest is computed while the file arrives, so that after its last byte only the two Ed25519
// checks of short messages are left; any other signature text is checked against the whole file
// at the end. Either way the checks, their order and their messages are verify_download's, and
// none of them runs before finish. The buffer rules are StreamingDigest's.
class StreamingVerifier {
public:
    StreamingVerifier(std::string signature_base64, std::string pubkey_base64);

    void update(std::span<const std::uint8_t> file);
    void settle();
    // Once: `file` is the whole file.
    Result<void> finish(std::span<const std::uint8_t> file);

private:
    std::string signature_base64_;
    std::string pubkey_base64_;
    std::optional<StreamingDigest> digest_;  // prehashed signatures only
};

}  // namespace valdoria::updater
