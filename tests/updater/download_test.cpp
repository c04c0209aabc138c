/*
 * Tests the updater's download against a loopback HTTPS server: the JSON events it reports, its
 * result for whole, chunked, empty, tampered and broken transfers, and the request headers it
 * sends. Suite setup writes a patterned installer, a copy with one flipped bit and an empty file.
 * It signs the first and last with a fresh minisign key and keeps the key and signatures
 * base64-encoded in static members that every case reads. Each case builds a PendingUpdate through
 * update() and runs download_update on it. It then compares the events, folded by folded(), and
 * the bytes or the error message.
 */
#include "updater/download.hpp"

#include <gmock/gmock.h>
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/https_server.hpp"
#include "updater/http_client.hpp"

namespace valdoria::updater {
using valdoria::test_support::read_text;

using valdoria::test_support::to_base64;

namespace {

namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::header_lines;
using test_support::RawReply;
using Bytes = std::vector<std::uint8_t>;

// The dump text must match exactly. ordered_json keeps the keys in insertion order, an unknown
// length is written as null, and UINT64_MAX passes through as a full unsigned number.
TEST(TransferEvents, AreTheCompactJsonThePageReads) {
    const std::pair<nlohmann::ordered_json, std::string_view> cases[] = {
        {started_event(1234), R"({"event":"Started","data":{"contentLength":1234}})"},
        {started_event(std::nullopt), R"({"event":"Started","data":{"contentLength":null}})"},
        {started_event(UINT64_MAX), R"({"event":"Started","data":{"contentLength":18446744073709551615}})"},
        {progress_event(8192), R"({"event":"Progress","data":{"chunkLength":8192}})"},
        {finished_event(), R"({"event":"Finished"})"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(event.dump(), text);
}

// The command's output is discarded, and only a zero exit status counts as success.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}


void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}


// Lowercase hex with no prefix, as the chunk-size line of a chunked body needs; 16 digits hold any
// 64-bit size. For example, the 300000-byte installer gives 493e0.
std::string hex(std::size_t value) {
    std::array<char, 16> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
    return {digits.data(), end};
}

// The events as the page would read them, with each run of Progress messages folded into one
// line holding their sum, so that how the transfer happened to be chunked does not matter.
std::vector<std::string> folded(const std::vector<nlohmann::ordered_json>& events) {
    std::vector<std::string> lines;
    std::uint64_t progress = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i]["event"] != "Progress") {
            lines.push_back(events[i].dump());
            continue;
        }
        progress += events[i]["data"]["chunkLength"].get<std::uint64_t>();
        // A run closes at the last event or before a non-Progress one. For example, Progress 8192,
        // Progress 4096 and then Finished give "Progress 12288" and then the Finished line, and
        // the sum restarts at zero for the next run.
        if (i + 1 == events.size() || events[i + 1]["event"] != "Progress") {
            lines.push_back("Progress " + std::to_string(progress));
            progress = 0;
        }
    }
    return lines;
}


class DownloadTest : public ::testing::Test {
protected:
    // The installer and an empty file, signed with a key made for this run by the minisign tool;
    // tampered.bin is the installer with one byte changed, served under its signature.
    static void SetUpTestSuite() {
        // sodium_init returns a negative value on failure, and libsodium must not be used after
        // that.
        ASSERT_GE(sodium_init(), 0);
        auto started = HttpsServer::start();
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);

        installer_.resize(300000);
        // Each byte is i*31+7 truncated to eight bits, so the content varies along the file and is
        // the same on every run.
        for (std::size_t i = 0; i < installer_.size(); ++i) installer_[i] = static_cast<std::uint8_t>(i * 31 + 7);
        Bytes tampered = installer_;
        // Byte 123456 lies inside the 300000 bytes. Flipping its lowest bit keeps the size the
        // same, so only the signature check can tell the two files apart. tampered.bin is never
        // signed itself.
        tampered[123456] ^= 0x01;
        const fs::path documents = server_->documents();
        write_bytes(documents / "installer.bin", installer_);
        write_bytes(documents / "tampered.bin", tampered);
        write_bytes(documents / "empty.bin", {});

        // mkdtemp replaces the XXXXXX in the buffer itself, so folder then names the directory it
        // created.
        char folder[] = "/tmp/valdoria-download-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        keys_ = folder;
        const std::string in_keys = "cd '" + keys_.string() + "' && minisign ";
        // -W makes the key pair without a password, so minisign asks nothing; the public key goes
        // to pub and the secret key to sec.
        ASSERT_TRUE(run(in_keys + "-G -W -p pub -s sec"));
        ASSERT_TRUE(run(in_keys + "-S -s sec -m '" + (documents / "installer.bin").string() + "' -x installer.sig"));
        ASSERT_TRUE(run(in_keys + "-S -s sec -m '" + (documents / "empty.bin").string() + "' -x empty.sig"));
        // The whole text of each file is base64-encoded, not only the key or signature line.
        pubkey_ = to_base64(read_text(keys_ / "pub"));
        installer_signature_ = to_base64(read_text(keys_ / "installer.sig"));
        empty_signature_ = to_base64(read_text(keys_ / "empty.sig"));
    }

    static void TearDownTestSuite() {
        server_.reset();
        // keys_ stays empty when setup stopped before mkdtemp, and then nothing is removed.
        if (!keys_.empty()) fs::remove_all(keys_);
    }

    // An empty key means suite setup stopped early, so each case fails here instead of running
    // without a key.
    void SetUp() override { ASSERT_FALSE(pubkey_.empty()); }

    static PendingUpdate update(std::string_view path, std::string signature) {
        PendingUpdate u;
        // Not the project's own version: the User-Agent names the running launcher's.
        u.current_version = "2.7.0";
        u.download_url = server_->url(path);
        u.signature = std::move(signature);
        u.settings.pubkey = pubkey_;
        // The environment's proxy would not reach the loopback server.
        u.no_proxy = true;
        return u;
    }

    struct Outcome {
        Result<Bytes> result;
        std::vector<std::string> events;
    };

    // The callback only appends, so the events keep the order in which download_update reported
    // them before they are folded.
    static Outcome download(const PendingUpdate& u) {
        std::vector<nlohmann::ordered_json> events;
        auto result = download_update(
            u, [&](const nlohmann::ordered_json& event) { events.push_back(event); }, server_->ca_file());
        return {std::move(result), folded(events)};
    }

    // The download on a thread of its own, waited for with a deadline far above any time limit
    // under test: a download that never ends fails the case instead of hanging the suite.
    static std::optional<Outcome> download_within_deadline(const PendingUpdate& u) {
        auto outcome = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> done = outcome->get_future();
        // The thread shares ownership of the promise and holds its own copy of u. After a timeout
        // it can outlive this call without touching this frame.
        std::thread([outcome, u] { outcome->set_value(download(u)); }).detach();
        // After 60 s this gives nullopt so the case can fail; the detached thread is left running.
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
        return done.get();
    }

    static inline std::unique_ptr<HttpsServer> server_;
    static inline fs::path keys_;
    static inline Bytes installer_;
    static inline std::string pubkey_, installer_signature_, empty_signature_;
};

TEST_F(DownloadTest, EventsAndResultOfEachTransfer) {
    const std::string installer_size = std::to_string(installer_.size());
    // The installer bytes seen as characters, so they can be pasted into the raw chunked reply.
    const std::string_view installer_text(reinterpret_cast<const char*>(installer_.data()), installer_.size());
    // One chunk holding the whole installer, then the zero-size last chunk. No Content-Length is
    // sent, so Started reports null.
    server_->set_raw_reply("/raw/chunked", RawReply{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                             hex(installer_.size()) + "\r\n" +
                                                             std::string(installer_text) + "\r\n0\r\n\r\n"});
    server_->set_raw_reply("/raw/503", RawReply{.bytes = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"});
    server_->set_raw_reply("/raw/599", RawReply{.bytes = "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n"});
    // Announces 100 bytes but sends only 10, so the body ends early.
    server_->set_raw_reply("/raw/cut", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"});
    // The largest length nginx passes on; only the bytes that come are held.
    server_->set_raw_reply("/raw/boastful",
                           RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc"});
    // Accepts the connection and sends nothing while keeping it open, so only the time limit ends
    // the request.
    server_->set_raw_reply("/raw/silent", RawReply{.bytes = "", .hold_open = true});
    // Sends half of the announced 10 bytes, then keeps the connection open.
    server_->set_raw_reply("/raw/stalled",
                           RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", .hold_open = true});

    const std::string finished = R"({"event":"Finished"})";
    const auto started = [](std::string_view length) {
        return R"({"event":"Started","data":{"contentLength":)" + std::string(length) + "}}";
    };
    const Bytes empty;
    // As the rows show, Started comes only with a 2xx body: status errors give no events, and an
    // empty body gives Finished alone. A signature failure still reports Finished first. A body
    // that breaks off stops after Progress, with no Finished.
    const struct Case {
        std::string path;
        std::string signature;
        bool time_limit;
        std::vector<std::string> events;
        std::string error;  // empty: the download verifies and gives `bytes`
        // The bytes expected on success; null whenever an error is expected.
        const Bytes* bytes;
    } cases[] = {
        {"/installer.bin", installer_signature_, false,
         {started(installer_size), "Progress " + installer_size, finished}, "", &installer_},
        {"/raw/chunked", installer_signature_, false,
         {started("null"), "Progress " + installer_size, finished}, "", &installer_},
        {"/empty.bin", empty_signature_, false, {finished}, "", &empty},
        {"/empty.bin", installer_signature_, false, {finished}, "The signature verification failed", nullptr},
        {"/tampered.bin", installer_signature_, false,
         {started(installer_size), "Progress " + installer_size, finished}, "The signature verification failed",
         nullptr},
        {"/missing.bin", installer_signature_, false, {},
         "`Download request failed with status: 404 Not Found`", nullptr},
        {"/raw/503", installer_signature_, false, {},
         "`Download request failed with status: 503 Service Unavailable`", nullptr},
        {"/raw/599", installer_signature_, false, {},
         "`Download request failed with status: 599 <unknown status code>`", nullptr},
        {"/raw/cut", installer_signature_, false, {started("100"), "Progress 10"}, "error decoding response body",
         nullptr},
        {"/raw/boastful", installer_signature_, false, {started("9223372036854775807"), "Progress 3"},
         "error decoding response body", nullptr},
        {"/raw/silent", installer_signature_, true, {},
         "error sending request for url (" + server_->url("/raw/silent") + ")", nullptr},
        {"/raw/stalled", installer_signature_, true, {started("10"), "Progress 5"}, "error decoding response body",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto u = update(c.path, c.signature);
        // Only the silent and stalled rows set a limit; one second ends them well inside the
        // 60-second deadline.
        if (c.time_limit) u.timeout = std::chrono::seconds(1);
        const auto outcome = download_within_deadline(u);
        ASSERT_TRUE(outcome) << "the download had not ended after 60 s";
        const auto& [result, events] = *outcome;
        EXPECT_EQ(events, c.events);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            // EXPECT_TRUE on == reports a mismatch without printing both byte vectors.
            EXPECT_TRUE(*result == *c.bytes);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// The echo path answers with an empty body, which verifies against the empty file's signature, so
// each call succeeds and the request can be read back. The User-Agent carries the version set in
// update(). A caller's Accept header, in any letter case, replaces the default octet-stream one,
// and other headers pass through unchanged.
TEST_F(DownloadTest, AsksForOctetStreamUnlessTheHeadersSayOtherwise) {
    server_->set_raw_reply("/raw/echo", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    const std::string product = "User-Agent: valdoria-updater/2.7.0";
    const struct Case {
        HeaderList headers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {{}, {"Accept: application/octet-stream", product}, {"Accept: */*"}},
        {{{"accept", "text/plain"}, {"X-Build", "7"}},
         {"accept: text/plain", "X-Build: 7", product},
         {"Accept: application/octet-stream", "Accept: */*"}},
    };
    for (const auto& c : cases) {
        auto u = update("/raw/echo", empty_signature_);
        u.headers = c.headers;
        const auto result = download(u).result;
        ASSERT_TRUE(result) << result.error().message;
        const auto lines = header_lines(server_->last_raw_request());
        for (const auto& line : c.present) EXPECT_THAT(lines, ::testing::Contains(line));
        for (const auto& line : c.absent) EXPECT_THAT(lines, ::testing::Not(::testing::Contains(line)));
    }
}

}  // namespace
}  // namespace valdoria::updater
