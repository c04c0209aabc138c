/*
 * Checks that a file hashed or verified piece by piece, as a download receives it, ends with the
 * same digest and verdict as a check of the whole file at once. StreamingDigest and
 * StreamingVerifier are fed through receive, which calls settle before an append could move the
 * buffer and update with the whole buffer after each piece; finish comes last. The verifier cases
 * use files that minisign signs once for the suite. The last test runs download_update against a
 * local HTTPS server and checks the order of its events against the verdict.
 */
#include "updater/signature.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/https_server.hpp"
#include "updater/download.hpp"

namespace valdoria::updater {
namespace {

namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::read_text;
using test_support::TempFolder;
using test_support::to_base64;
using Bytes = std::vector<std::uint8_t>;

// More than the hashing thread's blocks hold at once, and not a multiple of any piece size below.
constexpr std::size_t kFileSize = (std::size_t{5} << 19) + 3;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& byte : bytes) {  // xorshift, so that no two blocks are alike
        // One xorshift32 step with shifts 13, 17 and 5; each byte is the low byte of the new
        // state.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// Receives `file` as the download does: in pieces of `piece` bytes (the last one shorter)
// appended to a buffer that grows as they come, moving now and then, and hands the buffer to
// `sink` after each piece. Gives the buffer back at the end.
template <class Sink>
Bytes receive(Sink& sink, std::span<const std::uint8_t> file, std::size_t piece) {
    Bytes buffer;
    for (std::size_t at = 0; at < file.size(); at += piece) {
        const auto next = file.subspan(at, std::min(piece, file.size() - at));
        // Spare capacity below the piece size means the insert will reallocate, so the sink
        // settles while the old storage is still valid. A buffer with no capacity settles before
        // its first piece.
        if (buffer.capacity() - buffer.size() < next.size()) sink.settle();
        buffer.insert(buffer.end(), next.begin(), next.end());
        // The sink gets the whole buffer so far, not just the new piece, and must track how far it
        // has read.
        sink.update(buffer);
    }
    return buffer;
}

// Reference value: libsodium's unkeyed generic hash (BLAKE2b) of all the data at once, at the
// Digest's length.
Digest one_shot(std::span<const std::uint8_t> data) {
    Digest digest{};
    EXPECT_EQ(crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0), 0);
    return digest;
}

TEST(StreamingDigest, EqualsTheOneShotDigestWhereverThePiecesEnd) {
    ASSERT_GE(sodium_init(), 0);
    const Bytes file = pattern(kFileSize);
    const Digest expected = one_shot(file);
    // Around BLAKE2b's 128-byte block and the hashing thread's 256 KiB blocks, curl's 16 KiB
    // chunks, and the whole file in one piece.
    const std::size_t pieces[] = {1,      63,     127,    128,    129,    4096,      16384,
                                  262143, 262144, 262145, 524295, 1048576, kFileSize};
    // kFileSize is 2,621,443 bytes, ten 256 KiB blocks plus 3. 524295 is two such blocks plus 7,
    // and kFileSize itself delivers the whole file as one piece.
    for (const std::size_t piece : pieces) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        StreamingDigest digest;
        // Held until finish() returns, as a download's own buffer would be.
        const Bytes buffer = receive(digest, file, piece);
        EXPECT_EQ(digest.finish(), expected);
    }
    // A buffer reserved for the whole file never moves, and is never settled.
    Bytes reserved;
    reserved.reserve(file.size());
    StreamingDigest in_place;
    // 16 KiB pieces: 160 full ones and a last piece of 3 bytes.
    for (std::size_t at = 0; at < file.size(); at += 16384) {
        reserved.insert(reserved.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(std::min(at + 16384, file.size())));
        in_place.update(reserved);
    }
    EXPECT_EQ(in_place.finish(), expected);
    StreamingDigest nothing;
    // With no update at all, finish gives the digest of empty input.
    EXPECT_EQ(nothing.finish(), one_shot({}));
}

// A download that breaks off leaves its digest unfinished, with bytes still to hash: it ends
// without them, and before the buffer does.
TEST(StreamingDigest, CanBeAbandonedHalfWay) {
    const Bytes file = pattern(kFileSize);
    Bytes buffer;
    {
        StreamingDigest digest;
        // Half the file arrives as one piece. The digest is destroyed at the closing brace while
        // `buffer`, declared outside, still holds the bytes.
        buffer = receive(digest, std::span(file).first(kFileSize / 2), kFileSize / 2);
    }
}

bool run(const std::string& command) {
    // Output is discarded; only an exit status of zero counts as success.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file signed by the minisign tool with a key made for this run, prehashed and legacy.
class StreamingVerifyTest : public testing::Test {
protected:
    // Runs once for the whole suite. minisign is required here, not skipped. An ASSERT that stops
    // this function leaves pubkey_ empty, and SetUp checks that before each test.
    static void SetUpTestSuite() {
        ASSERT_GE(sodium_init(), 0);
        folder_ = std::make_unique<TempFolder>("valdoria-streaming");
        const fs::path dir = folder_->path();
        ASSERT_FALSE(dir.empty());
        // The same pattern the digest tests use, so the file spans many hashing blocks.
        file_ = pattern(kFileSize);
        std::ofstream(dir / "file.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
        std::ofstream(dir / "empty.bin", std::ios::binary);
        const std::string in_dir = "cd '" + dir.string() + "' && minisign ";
        ASSERT_TRUE(run(in_dir + "-G -W -p pub -s sec"));
        ASSERT_TRUE(run(in_dir + "-G -W -p other.pub -s other.sec"));
        // file.bin is signed prehashed, legacy (-l) and by the other key, and the empty file gets
        // a prehashed signature.
        ASSERT_TRUE(run(in_dir + "-S -s sec -m file.bin -x prehashed.sig"));
        ASSERT_TRUE(run(in_dir + "-S -l -s sec -m file.bin -x legacy.sig"));
        ASSERT_TRUE(run(in_dir + "-S -s sec -m empty.bin -x empty.sig"));
        ASSERT_TRUE(run(in_dir + "-S -s other.sec -m file.bin -x other.sig"));
        pubkey_ = to_base64(read_text(dir / "pub"));
        prehashed_ = to_base64(read_text(dir / "prehashed.sig"));
        legacy_ = to_base64(read_text(dir / "legacy.sig"));
        empty_ = to_base64(read_text(dir / "empty.sig"));
        other_ = to_base64(read_text(dir / "other.sig"));
    }

    // Drops the temporary folder once every test in the suite has run.
    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override { ASSERT_FALSE(pubkey_.empty()); }

    // Builds the verifier from the base64 signature and key texts, feeds it the file, and hands
    // finish the final buffer, as a download would.
    static Result<void> verify_streaming(std::span<const std::uint8_t> file, const std::string& signature,
                                         std::size_t piece) {
        StreamingVerifier verifier(signature, pubkey_);
        const Bytes buffer = receive(verifier, file, piece);
        return verifier.finish(buffer);
    }

    // Suite-wide state filled by SetUpTestSuite and only read by the tests.
    static inline std::unique_ptr<TempFolder> folder_;
    static inline Bytes file_;
    static inline std::string pubkey_, prehashed_, legacy_, empty_, other_;
};

TEST_F(StreamingVerifyTest, PrehashedAndLegacySignaturesVerify) {
    // The kind is read from the base64 signature text alone, before any data arrives.
    EXPECT_TRUE(is_prehashed_signature(prehashed_));
    EXPECT_FALSE(is_prehashed_signature(legacy_));
    const struct {
        const char* name;
        std::string signature;
        std::size_t size;
    } cases[] = {
        {"prehashed", prehashed_, kFileSize},
        {"legacy", legacy_, kFileSize},
        {"prehashed, empty file", empty_, 0},
    };
    for (const auto& c : cases) {
        // Tries 16 KiB pieces, 1000-byte pieces that never line up with a block, and the whole
        // file. For the empty file the receive loop never runs, so finish gets an empty buffer.
        for (const std::size_t piece : {std::size_t{16384}, std::size_t{1000}, kFileSize}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const auto verified = verify_streaming(std::span(file_).first(c.size), c.signature, piece);
            EXPECT_TRUE(verified.has_value()) << verified.error().message;
        }
    }
}

TEST_F(StreamingVerifyTest, OneChangedByteFailsWhicheverPieceItIsIn) {
    constexpr std::size_t piece = 16384;
    for (const std::string& signature : {prehashed_, legacy_}) {
        // Tries the first byte, the last byte of the first piece, the middle, the byte 16384 from
        // the end, and the last byte. Flipping the top bit must fail both the prehashed and the
        // legacy path.
        for (const std::size_t at : {std::size_t{0}, piece - 1, kFileSize / 2, kFileSize - piece, kFileSize - 1}) {
            SCOPED_TRACE((signature == prehashed_ ? "prehashed, byte " : "legacy, byte ") + std::to_string(at));
            Bytes tampered = file_;
            tampered[at] ^= 0x80;
            const auto verified = verify_streaming(tampered, signature, piece);
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error().message, "The signature verification failed");
        }
    }
}

// Edits the file text behind a base64 text.
std::string edited(const std::string& base64_text, const std::function<void(std::string&)>& change) {
    // Decoded bytes never outnumber the text, so its size bounds the buffer; only the `length`
    // bytes actually decoded become text.
    Bytes bytes(base64_text.size());
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), base64_text.data(), base64_text.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    change(text);
    return to_base64(text);
}

// Whatever the streaming check reads ahead of time, a faulty signature text fails with
// verify_download's own message.
TEST_F(StreamingVerifyTest, FaultySignaturesFailAsTheWholeFileCheckDoes) {
    // "\ntrusted comment: " is 18 characters, so +17 is the blank after the colon and +18 the
    // first comment character. rfind from size - 2 finds the line feed before the last line.
    const auto drop_last_line = [](std::string& text) { text.erase(text.rfind('\n', text.size() - 2) + 1); };
    const auto cut_trusted_comment = [](std::string& text) { text.erase(text.find("\ntrusted comment: ") + 17, 1); };
    const auto edit_comment = [](std::string& text) { text.insert(text.find("\ntrusted comment: ") + 18, "x"); };
    const struct {
        const char* name;
        std::string signature;
        std::string message;
    } cases[] = {
        {"empty", "", "Invalid encoding in minisign data"},
        {"spare bits set", "Zh==", "Invalid last symbol 104, offset 1."},
        {"not UTF-8", "/w==",
         "The signature /w== could not be decoded, please check if it is a valid base64 string."
         " The signature must be the contents of the release's `.sig` file, as a string."},
        {"prehashed, global signature line missing", edited(prehashed_, drop_last_line),
         "Invalid encoding in minisign data"},
        {"prehashed, trusted comment without the blank", edited(prehashed_, cut_trusted_comment),
         "Invalid encoding in minisign data"},
        {"prehashed, trusted comment changed", edited(prehashed_, edit_comment), "The signature verification failed"},
        {"legacy, trusted comment changed", edited(legacy_, edit_comment), "The signature verification failed"},
        {"signed by another key", other_, "The signature was created with a different key than the one provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each faulty text goes through both paths, and both must give the same message. Reading
        // the signature ahead of time must not change which fault is named.
        const auto whole = verify_download(file_, c.signature, pubkey_);
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().message, c.message);
        const auto streamed = verify_streaming(file_, c.signature, 16384);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().message, c.message);
    }
}

// The download reports the whole transfer before the check's verdict, as it did when the check
// read the file only after the last byte.
TEST_F(StreamingVerifyTest, DownloadReportsTheTransferBeforeTheVerdict) {
    // A local HTTPS server serves the file. Its CA file is passed to download_update below.
    auto server = HttpsServer::start();
    ASSERT_TRUE(server) << server.error().message;
    std::ofstream((*server)->documents() / "file.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
    const struct {
        const char* name;
        std::string signature;
        std::string error;  // empty: verified
    } cases[] = {
        {"prehashed", prehashed_, ""},
        {"legacy", legacy_, ""},
        {"signature of another file", empty_, "The signature verification failed"},
        {"signed by another key", other_, "The signature was created with a different key than the one provided"},
        {"not base64", "Zh==", "Invalid last symbol 104, offset 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case downloads the same file with a different signature against the suite's key.
        PendingUpdate update;
        update.download_url = (*server)->url("/file.bin");
        update.signature = c.signature;
        update.settings.pubkey = pubkey_;
        update.no_proxy = true;
        std::vector<std::string> events;
        std::uint64_t received = 0;
        const auto result = download_update(
            update,
            [&](const nlohmann::ordered_json& event) {
                // Progress events are summed by chunkLength, and a run of them is recorded once.
                // The list must then read Started, Progress, Finished however many pieces arrive.
                if (event["event"] == "Progress") {
                    received += event["data"]["chunkLength"].get<std::uint64_t>();
                    if (!events.empty() && events.back() == "Progress") return;
                }
                events.push_back(event["event"].get<std::string>());
            },
            (*server)->ca_file());
        // Finished comes before the verdict even in failing cases, and the summed chunk lengths
        // must cover the whole file.
        EXPECT_EQ(events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
        EXPECT_EQ(received, kFileSize);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            // On success the result holds the downloaded bytes, equal to the served file.
            EXPECT_TRUE(*result == file_);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace valdoria::updater
