// The Windows build's libraries and runtime, each checked on a known answer: what the launcher's
// core relies on behaves under Windows (wine) as it does on Linux.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <idn2.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Decodes hex text into bytes. The buffer starts at half the text's length, which is an upper
// bound, and is then cut to the count that sodium_hex2bin reports. "af82" gives 2 bytes and ""
// gives an empty vector.
std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> bytes(hex.size() / 2);
    std::size_t length = 0;
    // The ignore set and the end pointer are both null, so any non-hex character makes the call
    // fail. That records a non-fatal failure, and the test goes on.
    if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0) {
        ADD_FAILURE() << "not hex: " << hex;
    }
    bytes.resize(length);
    return bytes;
}

// Ed25519 test vectors 1-3 of RFC 8032, section 7.1.
struct SignatureCase {
    std::string_view public_key;
    std::string_view message;
    std::string_view signature;
};

// Three cases, whose messages are 0, 1 and 2 bytes long.
constexpr SignatureCase kSignatureCases[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Detached verification returns 0 only when the signature matches exactly these message bytes
// under this key.
bool verifies(const std::vector<unsigned char>& signature, const std::vector<unsigned char>& message,
              const std::vector<unsigned char>& public_key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

TEST(Sodium, VerifiesKnownSignaturesAndRejectsOneChangedByte) {
    // sodium_init returns 0 on the first start, 1 when the library was already started and a
    // negative value on failure, hence the >= 0 test.
    ASSERT_GE(sodium_init(), 0);
    for (const auto& c : kSignatureCases) {
        // Tags any failure in this iteration with the case's key, so the failing vector can be
        // told apart from the others.
        SCOPED_TRACE(c.public_key);
        const auto public_key = from_hex(c.public_key);
        const auto message = from_hex(c.message);
        auto signature = from_hex(c.signature);
        // The sizes are checked first because verification reads a fixed number of bytes through
        // the raw pointers.
        ASSERT_EQ(public_key.size(), crypto_sign_PUBLICKEYBYTES);
        ASSERT_EQ(signature.size(), crypto_sign_BYTES);
        EXPECT_TRUE(verifies(signature, message, public_key));
        // Flipping the low bit of one signature byte must turn the same check into a rejection.
        // This shows the accepting result is not a constant.
        signature[7] ^= 0x01;
        EXPECT_FALSE(verifies(signature, message, public_key));
    }
}

// Made by Debian's Linux brotli library (quality 11, window 22, text mode).
constexpr unsigned char kBrotliStream[] = {
    0x1b, 0x50, 0x00, 0x00, 0x8c, 0x93, 0xe5, 0x8a, 0xd3, 0xa0, 0x8d, 0x50, 0xe9, 0x05, 0x62, 0x05, 0xba,
    0xb1, 0x58, 0x0c, 0xc9, 0xd6, 0xc4, 0x3d, 0x08, 0xe2, 0x41, 0x70, 0xc8, 0x81, 0xc3, 0x17, 0x48, 0x82,
    0x25, 0x12, 0xb0, 0x17, 0x2a, 0x6c, 0xc0, 0x79, 0x1c, 0x48, 0xd3, 0x87, 0xb5, 0xf8, 0xa7, 0x02, 0x49,
    0x3e, 0x21, 0x11, 0x7b, 0xc1, 0x6e, 0x51, 0x4b, 0x14, 0xb5, 0x31, 0x8c, 0x1c, 0x15, 0x11,
};
constexpr std::string_view kBrotliText =
    "Valdoria, Valdoria, Valdoria: one page, compressed once, decoded on every system.";

TEST(Brotli, DecodesAStreamMadeOnLinux) {
    // The 16 spare bytes mean an output up to 16 bytes too long shows up as a text mismatch, not
    // as a failed call.
    std::string out(kBrotliText.size() + 16, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(sizeof kBrotliStream, kBrotliStream, &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(size);
    EXPECT_EQ(out, kBrotliText);
}

TEST(Brotli, DecodesWhatItsEncoderMade) {
    std::string text;
    // 2000 numbered lines of 19 to 22 bytes each make about 42890 bytes of highly repetitive text.
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i) + " of the page\n";
    }
    // This is the worst-case bound for any input of this size, so the one-shot encoder cannot run
    // out of room.
    std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t compressed_size = compressed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &compressed_size,
                                      compressed.data()));
    // Requires better than 4:1. For about 42890 input bytes that means under about 10722 bytes, so
    // output stored without compression would fail.
    EXPECT_LT(compressed_size, text.size() / 4);
    std::string out(text.size(), '\0');
    std::size_t size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(compressed_size, compressed.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    // The size is checked on its own because the buffer was pre-sized to the text's length. A
    // short output would otherwise leave trailing zeros that only the content check would catch.
    EXPECT_EQ(size, text.size());
    EXPECT_EQ(out, text);
}

TEST(Zlib, Crc32OfTheCheckString) {
    // The CRC-32 of these nine ASCII digits is the standard check value. A starting crc of 0
    // begins a fresh checksum.
    constexpr std::string_view check = "123456789";
    EXPECT_EQ(crc32(0L, reinterpret_cast<const Bytef*>(check.data()), static_cast<uInt>(check.size())),
              0xCBF43926UL);
}

TEST(Idn2, MapsDomainsNonTransitionally) {
    // Non-transitional mapping keeps the sharp s as its own letter instead of folding it into
    // plain letters. The second case shows uppercase folded to lowercase in both labels.
    constexpr std::pair<std::string_view, std::string_view> cases[] = {
        {"fa\u00DF.example", "xn--fa-hia.example"},
        {"B\u00FCcher.Example", "xn--bcher-kva.example"},
    };
    for (const auto& [domain, ascii] : cases) {
        char* out = nullptr;
        // The std::string copy supplies the terminating zero that the _8z call reads up to, which
        // a string_view need not have.
        ASSERT_EQ(idn2_to_ascii_8z(std::string(domain).c_str(), &out, IDN2_NONTRANSITIONAL), IDN2_OK) << domain;
        // The result is allocated by libidn2 and goes back through idn2_free, including when the
        // EXPECT below fails.
        const std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
        EXPECT_EQ(std::string_view(out), ascii);
    }
}

TEST(Runtime, ThreadsShareAMutex) {
    std::mutex mutex;
    long count = 0;
    std::vector<std::thread> threads;
    // Four threads each make 10000 increments, with the lock taken once per increment, so the
    // threads contend heavily.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                const std::lock_guard lock(mutex);
                ++count;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 × 10000 = 40000. Any lost update under a broken mutex would give a smaller count.
    EXPECT_EQ(count, 40000);
}

TEST(HeaderOnly, JsonAndLogging) {
    const auto message = nlohmann::json::parse(R"({"cmd":"check","id":7})");
    std::ostringstream out;
    // The _mt sink serializes writes into the string stream.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::logger logger("smoke", sink);
    // Level name, a space, then the message, so this call logs "info check #7".
    logger.set_pattern("%l %v");
    logger.info("{} #{}", message.at("cmd").get<std::string>(), message.at("id").get<int>());
    logger.flush();
    // default_eol is the platform's line ending, so one expectation fits Windows and Linux alike.
    EXPECT_EQ(out.str(), std::string("info check #7") + spdlog::details::os::default_eol);
}

}  // namespace
