/*
 * Checks the updater's strict base64 decoder and its minisign signature verifier. Test data is
 * encoded and decoded through libsodium, so the decoder under test never checks itself. Signature
 * cases run twice through the parameterised Signatures fixture: once on files committed to the
 * tree, and once on files the minisign tool makes on this run, skipped when the tool is absent.
 * Each tampering case starts from a valid Download, decodes the key or signature file behind its
 * base64 text, changes a line or byte, re-encodes it, and expects verify_download to succeed or to
 * fail with one exact message.
 */
#include "updater/signature.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "updater/base64.hpp"

namespace valdoria::updater {
using valdoria::test_support::read_text;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Encoding and decoding in the tests go through libsodium, not through the decoder under test.
std::string to_base64(std::span<const std::uint8_t> bytes) {
    // The length includes room for the NUL that sodium_bin2base64 writes: for 3 bytes it is 5,
    // four symbols and the NUL.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::string to_base64(std::string_view text) {
    // Views the text's characters as bytes, so a whole file text can be wrapped in base64 as well
    // as a byte vector.
    return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes from_base64(std::string_view text) {
    // Decoded output is never longer than its text, so a buffer of the text's size always suffices
    // and is cut to the decoded length below. A decode failure is only recorded as a test failure;
    // the buffer is still returned, resized to the length libsodium reported.
    Bytes out(text.size());
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

// Copies each character as one byte, so expected values can be written as text.
Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// ---------------------------------------------------------------------------------------------
// Strict base64

TEST(DecodeBase64, DecodesCanonicalText) {
    // Covers the empty text, every padding length, and a case using '+' and '/', the two symbols
    // outside letters and digits.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"", {}},
        {"Zg==", bytes_of("f")},
        {"Zm8=", bytes_of("fo")},
        {"Zm9v", bytes_of("foo")},
        {"Zm9vYg==", bytes_of("foob")},
        {"Zm9vYmE=", bytes_of("fooba")},
        {"Zm9vYmFy", bytes_of("foobar")},
        {"+/+/AA==", {0xFB, 0xFF, 0xBF, 0x00}},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        const auto decoded = decode_base64(text);
        // googletest evaluates the streamed message only when the assertion fails, that is only
        // when there is an error to read.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(DecodeBase64, NamesTheFirstFault) {
    // Each symbol message gives the character's byte value and its offset: the blank in "Zm9v
    // Zg==" is byte 32 at offset 4. A misplaced '=' is named as a symbol before any length or
    // padding check, as "=" and "Z===" show. One symbol left in the last quad is a length error;
    // two or three symbols without '=' are a padding error; spare bits set in the last symbol
    // before padding are a last-symbol error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v Zg==", "Invalid symbol 32, offset 4."},
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        // A stray last character is named before an earlier fault.
        {"Zm 9vYmF\n", "Invalid symbol 10, offset 8."},
        {"Zm-_", "Invalid symbol 45, offset 2."},
        {"Zm9v\xC3\xA9", "Invalid symbol 195, offset 4."},
        {"=", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        const auto decoded = decode_base64(text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, message);
    }
}

// ---------------------------------------------------------------------------------------------
// Signatures made by the minisign tool

bool run(const std::string& command) {
    // Output is discarded; only an exit status of zero counts as success, both for the `command
    // -v` probe and for minisign runs.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}


// What verify_download receives.
struct Download {
    // The file bytes whose signature is checked.
    Bytes data;
    // Base64 text of the whole four-line .sig file.
    std::string signature;
    // Base64 text of the whole public key file.
    std::string pubkey;
};

// Edit the file text behind a base64 text.
void edit_file(std::string& base64_text, const std::function<void(std::string&)>& change) {
    // The change works on the decoded file text, and the result is wrapped again, so a case can
    // alter a line while the verifier still receives valid base64.
    const Bytes bytes = from_base64(base64_text);
    std::string file(bytes.begin(), bytes.end());
    change(file);
    base64_text = to_base64(file);
}

// Edit the bytes behind base64 line `index` (from 0) of a file text.
void edit_line_bytes(std::string& file, std::size_t index, const std::function<void(Bytes&)>& change) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < index; ++i) begin = file.find('\n', begin) + 1;
    // The line must end with a line feed for the length to stop there. The line is replaced in
    // place by its re-encoded bytes, so an edit that changes the byte count stays confined to that
    // line.
    const std::size_t length = file.find('\n', begin) - begin;
    Bytes bytes = from_base64(file.substr(begin, length));
    change(bytes);
    file.replace(begin, length, to_base64(bytes));
}

// Adds the Ed25519 group order L to the little-endian scalar S in bytes 32 to 63 of a signature.
// [S + L]B equals [S]B, so the result still satisfies the verification equation; only a verifier
// that insists on S < L refuses it.
void add_group_order(std::span<std::uint8_t> signature) {
    static constexpr std::array<std::uint8_t, 32> order = {
        0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    // Adds byte by byte from byte 32, the least significant byte of S, carrying bit 8 of each sum
    // into the next byte: 0xFF + 0x02 + 0 gives byte 0x01 and a carry of 1.
    unsigned carry = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
}

// A key file whose public key is the identity point, and a signature file that it "verifies"
// for any data: with A the identity, [k]A vanishes, so R = [r]B and S = r satisfy
// [S]B = R + [k]A whatever the message. Only a verifier that refuses small-order keys refuses it.
void forge_for_identity_key(Download& download) {
    const std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    // The key line is the tag "Ed", the 8-byte key id and a 32-byte key. That key is 0x01 followed
    // by zeros, the Ed25519 encoding of the identity point, padded out to 2 + 8 + 32 = 42 bytes.
    Bytes key = bytes_of("Ed");
    key.insert(key.end(), key_id.begin(), key_id.end());
    key.push_back(0x01);
    key.resize(42, 0x00);

    std::array<std::uint8_t, 32> r{};
    std::array<std::uint8_t, 64> signature{};
    // For a random scalar r, R = [r]B goes into bytes 0 to 31 without clamping, so S = r in bytes
    // 32 to 63 matches it exactly.
    crypto_core_ed25519_scalar_random(r.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(signature.data(), r.data()), 0);
    std::ranges::copy(r, signature.begin() + 32);
    // The signature line carries the key's own id, so the key-id check passes and only a
    // small-order check is left to refuse the forgery.
    Bytes line2 = bytes_of("Ed");
    line2.insert(line2.end(), key_id.begin(), key_id.end());
    line2.insert(line2.end(), signature.begin(), signature.end());

    // The same 64 bytes also serve as the global signature, since with this key they satisfy the
    // equation over the signature and trusted comment too. Both files are built as text and then
    // wrapped in base64, the form the verifier takes.
    download.pubkey = to_base64("untrusted comment: identity\n" + to_base64(key) + "\n");
    download.signature = to_base64("untrusted comment: forged\n" + to_base64(line2) +
                                   "\ntrusted comment: forged\n" + to_base64(signature) + "\n");
}

// A key, a file and its signatures, each key and signature file as the base64 text that the
// configuration and the manifest carry.
struct SignedSet {
    // The bytes that prehashed, legacy and other_key sign.
    Bytes payload;
    std::string pubkey;
    std::string prehashed;  // of payload
    std::string legacy;     // of payload
    std::string empty;      // prehashed, of an empty file
    std::string other_key;  // prehashed, of payload, by another key
};

// Made once with the minisign tool and committed, so the verifier's main paths are checked on
// every machine, minisign or not.
const SignedSet& known_answers() {
    // Built on first call and kept for the process. Each file is read as text and wrapped in
    // base64, the form verify_download takes. The tree's location comes from the
    // VALDORIA_SOURCE_DIR macro.
    static const SignedSet set = [] {
        const fs::path dir = fs::path(VALDORIA_SOURCE_DIR) / "tests/data/minisign";
        return SignedSet{
            .payload = bytes_of(read_text(dir / "payload.txt")),
            .pubkey = to_base64(read_text(dir / "key.pub")),
            .prehashed = to_base64(read_text(dir / "prehashed.sig")),
            .legacy = to_base64(read_text(dir / "legacy.sig")),
            .empty = to_base64(read_text(dir / "empty.sig")),
            .other_key = to_base64(read_text(dir / "other-key.sig")),
        };
    }();
    return set;
}

// Made on this run by the minisign tool with fresh keys, when the tool is installed.
const std::optional<SignedSet>& minisign_peer() {
    // Made at most once per process. It is nullopt when minisign is not on the PATH, when no
    // temporary folder could be made, or when any minisign command fails; the last two also fail
    // the test that first asks for the set.
    static const std::optional<SignedSet> set = []() -> std::optional<SignedSet> {
        if (!run("command -v minisign")) return std::nullopt;
        const test_support::TempFolder folder("valdoria-minisign");
        const fs::path& dir = folder.path();
        if (dir.empty()) {
            ADD_FAILURE() << "no temporary folder for the minisign peer";
            return std::nullopt;
        }

        SignedSet made;
        // 5000 bytes of i * 31 + 7 kept to one byte: 7, 38, 69, and so on, with i = 9 giving 286 -
        // 256 = 30.
        made.payload.resize(5000);
        for (std::size_t i = 0; i < made.payload.size(); ++i)
            made.payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
        std::ofstream(dir / "payload.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(made.payload.data()),
                   static_cast<std::streamsize>(made.payload.size()));
        // A zero-length file, for the empty-file signature.
        std::ofstream(dir / "empty.bin", std::ios::binary);

        // The folder path is single-quoted and each command runs from inside it, so the file names
        // in the commands are relative.
        const std::string in_dir = "cd '" + dir.string() + "' && minisign ";
        // Order matters: both key pairs are generated (-G, with -W for no password) before any
        // signing. -S signs prehashed by default, -l makes a legacy signature, and -x names the
        // output file.
        for (const char* command : {"-G -W -p pub -s sec", "-G -W -p other.pub -s other.sec",
                                    "-S -s sec -m payload.bin -x prehashed.sig",
                                    "-S -l -s sec -m payload.bin -x legacy.sig", "-S -s sec -m empty.bin -x empty.sig",
                                    "-S -s other.sec -m payload.bin -x other.sig"}) {
            if (!run(in_dir + command)) {
                ADD_FAILURE() << "minisign " << command << " failed";
                return std::nullopt;
            }
        }
        // Only file contents are kept, so the set no longer depends on the folder once the lambda
        // returns.
        made.pubkey = to_base64(read_text(dir / "pub"));
        made.prehashed = to_base64(read_text(dir / "prehashed.sig"));
        made.legacy = to_base64(read_text(dir / "legacy.sig"));
        made.empty = to_base64(read_text(dir / "empty.sig"));
        made.other_key = to_base64(read_text(dir / "other.sig"));
        return made;
    }();
    return set;
}

enum class Source { KnownAnswers, MinisignPeer };

// Gives the names used in test names and in printed parameters.
const char* name_of(Source source) {
    return source == Source::KnownAnswers ? "KnownAnswers" : "MinisignPeer";
}

// Lets googletest print the parameter by name instead of as a raw enum value.
void PrintTo(Source source, std::ostream* out) {
    *out << name_of(source);
}

// Every case runs against the committed known answers and against the minisign tool itself.
class Signatures : public testing::TestWithParam<Source> {
protected:
    // sodium_init returns 1 when libsodium is already initialised and -1 on failure, so only a
    // negative result stops the test. The forged-key case needs libsodium's point functions.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        if (GetParam() == Source::KnownAnswers) {
            set_ = &known_answers();
            // An empty payload means the committed files could not be read.
            ASSERT_FALSE(set_->payload.empty()) << "the known-answer files are missing";
            return;
        }
        // When minisign is absent the peer cases are skipped, not failed. set_ then points into
        // the process-wide optional, which outlives every test.
        if (!minisign_peer()) GTEST_SKIP() << "minisign is not installed: no peer to sign with";
        set_ = &*minisign_peer();
    }

    const SignedSet& set() const { return *set_; }

private:
    // Non-owning; it points at one of the static sets and is null only before SetUp.
    const SignedSet* set_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Sources, Signatures, testing::Values(Source::KnownAnswers, Source::MinisignPeer),
                         [](const testing::TestParamInfo<Source>& source) { return name_of(source.param); });

// Each signature is parsed from its decoded file text to check its kind. It is then verified, as
// base64 text, against the payload, or against no bytes for the empty-file signature.
TEST_P(Signatures, PrehashedAndLegacySignaturesVerify) {
    const struct {
        const char* name;
        std::string signature;
        Bytes data;
        bool prehashed;
    } cases[] = {
        {"prehashed", set().prehashed, set().payload, true},
        {"legacy", set().legacy, set().payload, false},
        {"prehashed, empty file", set().empty, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = from_base64(c.signature);
        const auto parsed = parse_minisign_signature({reinterpret_cast<const char*>(file.data()), file.size()});
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->prehashed, c.prehashed);
        const auto verified = verify_download(c.data, c.signature, set().pubkey);
        EXPECT_TRUE(verified.has_value()) << verified.error().message;
    }
}

// The committed files read back as what the minisign tool wrote into them: the key id in the
// order the files hold it (the tool prints it reversed) and the trusted comment given at signing.
TEST(KnownAnswers, ParseToTheFieldsTheToolWrote) {
    const fs::path dir = fs::path(VALDORIA_SOURCE_DIR) / "tests/data/minisign";
    const KeyId key_id = {0xF4, 0x62, 0xC7, 0x47, 0xCA, 0x8F, 0xD7, 0xE6};
    // Unlike verify_download, the parse functions take the file text itself, not its base64 form.
    const auto key = parse_minisign_public_key(read_text(dir / "key.pub"));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->key_id, key_id);
    const struct {
        const char* file;
        bool prehashed;
        std::string trusted_comment;
    } cases[] = {
        {"prehashed.sig", true, "known-answer payload, prehashed"},
        {"legacy.sig", false, "known-answer payload, legacy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto signature = parse_minisign_signature(read_text(dir / c.file));
        ASSERT_TRUE(signature.has_value()) << signature.error().message;
        EXPECT_EQ(signature->prehashed, c.prehashed);
        EXPECT_EQ(signature->key_id, key_id);
        EXPECT_EQ(signature->trusted_comment, c.trusted_comment);
    }
}

using Tamper = std::function<void(Download&)>;
using FileEdit = std::function<void(std::string&)>;
using BytesEdit = std::function<void(Bytes&)>;

Tamper signature_file(FileEdit change) {
    // Each Tamper edits a copied Download. signature_line and key_line nest an edit of one decoded
    // line inside an edit of the whole file.
    return [change](Download& d) { edit_file(d.signature, change); };
}

Tamper key_file(FileEdit change) {
    return [change](Download& d) { edit_file(d.pubkey, change); };
}

Tamper signature_line(std::size_t index, BytesEdit change) {
    return signature_file([index, change](std::string& f) { edit_line_bytes(f, index, change); });
}

Tamper key_line(std::size_t index, BytesEdit change) {
    return key_file([index, change](std::string& f) { edit_line_bytes(f, index, change); });
}

BytesEdit flip_byte(std::size_t index) {
    // Flips the lowest bit of one decoded byte. In a signature line, byte 2 is the first key-id
    // byte, and byte 40 falls inside the 64-byte signature after the 2-byte tag and 8-byte id. In
    // a key line, byte 9 is the last key-id byte.
    return [index](Bytes& b) { b[index] ^= 0x01; };
}

void crlf(std::string& file) {
    // Inserting '\r' moves the found line feed one place right, so the next search starts two
    // places past it: "a\nb\n" becomes "a\r\nb\r\n".
    for (std::size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 2)) file.insert(at, "\r");
}

TEST_P(Signatures, EachTamperingHasItsMessage) {
    const std::string mismatch = "The signature verification failed";
    const std::string bad_encoding = "Invalid encoding in minisign data";
    const std::string unsupported = "This signature algorithm is not supported by this implementation";
    const std::string not_utf8 =
        " could not be decoded, please check if it is a valid base64 string."
        " The signature must be the contents of the release's `.sig` file, as a string.";
    const std::string different_key = "The signature was created with a different key than the one provided";
    // Measured before any tampering, for the messages that name an offset or length at the end of
    // the key text.
    const std::size_t key_length = set().pubkey.size();
    const std::string& legacy = set().legacy;
    const std::string& other_key = set().other_key;
    // Offsets used below: "\ntrusted comment: " is 18 characters, so +17 is the blank after the
    // colon and +18 the first comment character. rfind from size - 2 finds the line feed ending
    // the third line, so erasing after it drops the fourth. Cutting 3 base64 symbols leaves one in
    // the last quad, a length error; cutting 2 leaves two, a padding error. A signature line is 2
    // + 8 + 64 = 74 bytes, so popping one leaves 73.
    const struct {
        const char* name;
        Tamper tamper;
        std::string message;  // empty: the download still verifies
    } cases[] = {
        {"one byte of the file changed", [](Download& d) { d.data[d.data.size() / 2] ^= 0x01; }, mismatch},
        {"one byte of the file changed, legacy",
         [&](Download& d) {
             // The legacy signature replaces the prehashed one before the byte changes, so the
             // legacy path is the one that sees the change.
             d.signature = legacy;
             d.data[d.data.size() / 2] ^= 0x01;
         },
         mismatch},
        {"one byte of the signature changed", signature_line(1, flip_byte(40)), mismatch},
        {"one byte of the legacy signature changed",
         [&](Download& d) {
             d.signature = legacy;
             signature_line(1, flip_byte(40))(d);
         },
         mismatch},
        {"signed by another key", [&](Download& d) { d.signature = other_key; }, different_key},
        {"key id changed in the signature", signature_line(1, flip_byte(2)), different_key},
        {"key id changed in the public key", key_line(1, flip_byte(9)), different_key},
        {"one byte of the global signature changed", signature_line(3, flip_byte(0)), mismatch},
        {"CRLF line ends",
         [](Download& d) {
             // Both files get CRLF ends and are wrapped in base64 again.
             edit_file(d.signature, crlf);
             edit_file(d.pubkey, crlf);
         },
         ""},
        {"no line feed after the last line", signature_file([](std::string& f) { f.pop_back(); }), ""},
        {"lines after the fourth", signature_file([](std::string& f) { f += "more\n\n"; }), ""},
        {"public key tagged ED", key_line(1, [](Bytes& b) { b[1] = 'D'; }), ""},
        {"trailing blank on a base64 line",
         signature_file([](std::string& f) { f.insert(f.find('\n', f.find('\n') + 1), " "); }), bad_encoding},
        {"trailing blank on the public key line", key_file([](std::string& f) { f.insert(f.size() - 1, " "); }),
         bad_encoding},
        {"empty signature", [](Download& d) { d.signature.clear(); }, bad_encoding},
        {"trusted comment without the blank",
         signature_file([](std::string& f) { f.erase(f.find("\ntrusted comment: ") + 17, 1); }), bad_encoding},
        {"fourth line missing", signature_file([](std::string& f) { f.erase(f.rfind('\n', f.size() - 2) + 1); }),
         bad_encoding},
        {"signature line one byte short", signature_line(1, [](Bytes& b) { b.pop_back(); }), bad_encoding},
        {"tampered trusted comment",
         signature_file([](std::string& f) { f.insert(f.find("\ntrusted comment: ") + 18, "x"); }), mismatch},
        {"prehashed signature relabelled legacy", signature_line(1, [](Bytes& b) { b[1] = 'd'; }), mismatch},
        {"unknown signature algorithm", signature_line(1, [](Bytes& b) { b[1] = 'x'; }), unsupported},
        {"unknown key algorithm", key_line(1, [](Bytes& b) { b[0] = 'X'; }), unsupported},
        {"global signature with S + L", signature_line(3, add_group_order), mismatch},
        {"identity public key", forge_for_identity_key, mismatch},
        {"blank in the signature text", [](Download& d) { d.signature.insert(5, " "); },
         "Invalid symbol 32, offset 5."},
        {"line feed after the public key text", [](Download& d) { d.pubkey += "\n"; },
         "Invalid symbol 10, offset " + std::to_string(key_length) + "."},
        {"public key text cut after one symbol of its last quad",
         [](Download& d) { d.pubkey.resize(d.pubkey.size() - 3); },
         "Invalid input length: " + std::to_string(key_length - 3)},
        {"public key text cut after two symbols of its last quad",
         [](Download& d) { d.pubkey.resize(d.pubkey.size() - 2); }, "Invalid padding"},
        {"signature text with spare bits set", [](Download& d) { d.signature = "Zh=="; },
         "Invalid last symbol 104, offset 1."},
        {"signature text not UTF-8", [](Download& d) { d.signature = "/w=="; }, "The signature /w==" + not_utf8},
        {"public key text not UTF-8", [](Download& d) { d.pubkey = "gA=="; }, "The signature gA==" + not_utf8},
    };
    // Each case starts from a fresh valid Download, so no tampering carries over. An empty
    // expected message means the result must verify; that holds for CRLF ends, a dropped final
    // line feed, extra lines, and the "ED" key tag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Download download{set().payload, set().prehashed, set().pubkey};
        c.tamper(download);
        const auto verified = verify_download(download.data, download.signature, download.pubkey);
        if (c.message.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error().message;
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace valdoria::updater
