// Faults on the wire during a check and a download: each ends in the client's exact message,
// leaves nothing in the temporary folder, and the same request works once the fault is gone.
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace valdoria::updater {
using valdoria::test_support::to_base64;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::RawReply;
using test_support::read_text;
using Bytes = std::vector<std::uint8_t>;

// Both spellings of each proxy variable are cleared in suite setup, so check requests go straight
// to the loopback server instead of through an inherited proxy.
const char* kProxyVariables[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
// Version 0.1.2 is newer than the 0.1.1 that check() sends, so a successful check gives a pending
// update.
const std::string kManifest = R"({"version":"0.1.2","url":"https://cdn.example/x.exe","signature":"c2ln"})";
// The message both for a body that ends early and for JSON nested too deep.
const std::string kDecodeError = "error decoding response body";

// A 200 reply whose announced Content-Length may differ from the body sent, so short and long
// bodies can be faked; the one-argument form announces the true length.
std::string response(std::string_view body, std::size_t content_length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n" + std::string(body);
}
std::string response(std::string_view body) { return response(body, body.size()); }

// A 302 with an empty body that points at location.
std::string redirect(std::string_view location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + std::string(location) + "\r\nContent-Length: 0\r\n\r\n";
}


// One fault: the request goes to `url`; a fault of the raw server at `raw_path` is then mended
// with `mended` and the same URL asked again, any other is retried at the sound server.
struct Fault {
    std::string name;
    std::string url;
    std::string error;  // empty: the request succeeds in spite of the fault
    // Set only for faults that hang, so a time limit and not the server ends the request.
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    // Empty for faults on the sound or special-purpose servers; the retry then asks the sound
    // server's copy instead.
    std::string raw_path = {};
    // The reply put at raw_path before the retry.
    std::string mended = {};
};

class FaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_GE(sodium_init(), 0);
        // unsetenv changes the whole process, so the clearing holds for every case of the suite.
        for (const char* name : kProxyVariables) unsetenv(name);
        auto started = HttpsServer::start();
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);

        // 1 MiB, so cutting it in half still leaves a large partial body.
        installer_.resize(1 << 20);
        for (std::size_t i = 0; i < installer_.size(); ++i) installer_[i] = static_cast<std::uint8_t>(i * 13 + 5);
        const fs::path documents = server_->documents();
        std::ofstream(documents / "installer.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(installer_.data()), static_cast<std::streamsize>(installer_.size()));
        std::ofstream(documents / "latest.json") << kManifest;
        // 100,000 nested arrays; the case expects the decode error.
        std::ofstream(documents / "deep.json") << std::string(100000, '[') + std::string(100000, ']');
        // 50 << 20 is 52428800 characters of notes, so the file is over 50 MB, and the case
        // expects the check to succeed.
        std::ofstream(documents / "large.json") << R"({"version":"0.1.2","notes":")" << std::string(50 << 20, 'n')
                                                << R"(","url":"https://cdn.example/x.exe","signature":"c2ln"})";

        keys_ = std::make_unique<test_support::TempFolder>("valdoria-fault-keys");
        const std::string in_keys = "cd '" + keys_->path().string() + "' && minisign ";
        // Each minisign call must exit with 0; -W makes the key without a password prompt.
        ASSERT_EQ(std::system((in_keys + "-G -W -p pub -s sec >/dev/null").c_str()), 0);
        ASSERT_EQ(std::system((in_keys + "-S -s sec -m '" + (documents / "installer.bin").string() +
                               "' -x installer.sig >/dev/null")
                                  .c_str()),
                  0);
        pubkey_ = to_base64(read_text(keys_->path() / "pub"));
        signature_ = to_base64(read_text(keys_->path() / "installer.sig"));

        // Everything the updater might write goes to the temporary folder; from here on it is
        // this one, which must stay empty.
        watched_ = std::make_unique<test_support::TempFolder>("valdoria-fault-tmp");
        // The old TMPDIR, or the fact that it was unset, is kept so teardown can restore the
        // environment exactly.
        previous_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        setenv("TMPDIR", watched_->path().c_str(), 1);
    }

    static void TearDownTestSuite() {
        // The environment is restored before the watched folder is deleted, so TMPDIR never names
        // a folder that is gone.
        if (previous_tmpdir_) setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
        watched_.reset();
        keys_.reset();
        server_.reset();
    }

    void SetUp() override { ASSERT_TRUE(server_ && watched_); }

    // Any file or folder left behind by a check or download makes this false.
    static bool temporary_folder_empty() { return fs::is_empty(watched_->path()); }

    static std::string raw(std::string_view path) { return server_->url(path); }

    // One endpoint, app version 0.1.1 on windows, x86_64 and nsis, and the server's CA file, so
    // its test certificates can be accepted; the reply is read through http_get_streaming.
    static Result<std::optional<PendingUpdate>> check(const std::string& url,
                                                      std::optional<std::chrono::milliseconds> timeout) {
        CheckRequest request;
        request.settings.endpoints = {url};
        request.settings.pubkey = pubkey_;
        request.settings.ca_file = server_->ca_file();
        request.app_name = "Valdoria Launcher";
        request.current_version = parse_version("0.1.1").value();
        request.platform = {"windows", "x86_64", "nsis"};
        request.options.timeout = timeout;
        return run_check(request, http_get_streaming);
    }

    struct Download {
        Result<Bytes> result;
        bool finished = false;
    };

    // finished becomes true at the first Finished event and stays true, so the caller learns
    // whether the download ever reported it.
    static Download download(const std::string& url, std::optional<std::chrono::milliseconds> timeout) {
        PendingUpdate update;
        update.download_url = url;
        update.signature = signature_;
        update.settings.pubkey = pubkey_;
        update.timeout = timeout;
        update.no_proxy = true;
        bool finished = false;
        auto result = download_update(
            update, [&](const nlohmann::ordered_json& event) { finished = finished || event["event"] == "Finished"; },
            server_->ca_file());
        return {std::move(result), finished};
    }

    static inline std::unique_ptr<HttpsServer> server_;
    static inline std::unique_ptr<test_support::TempFolder> keys_, watched_;
    static inline std::optional<std::string> previous_tmpdir_;
    static inline Bytes installer_;
    static inline std::string pubkey_, signature_;
};

TEST_F(FaultTest, ManifestFaultsEndInTheClientsMessageAndARetryWorks) {
    // Half the manifest sent under the full length, so the body ends early.
    const std::string cut = kManifest.substr(0, kManifest.size() / 2);
    server_->set_raw_reply("/raw/m-cut", {.bytes = response(cut, kManifest.size())});
    // Announces 50 more bytes than are sent.
    server_->set_raw_reply("/raw/m-short", {.bytes = response(kManifest, kManifest.size() + 50)});
    server_->set_raw_reply("/raw/m-silent", {.bytes = "", .hold_open = true});
    // Eleven redirects in a row, one more than the client follows.
    for (int hop = 0; hop <= 10; ++hop) {
        // hop0 to hop10 each point to the next path, so reaching hop11 from hop0 takes 11
        // redirects.
        server_->set_raw_reply("/raw/hop" + std::to_string(hop), {.bytes = redirect("/raw/hop" + std::to_string(hop + 1))});
    }
    server_->set_raw_reply("/raw/hop11", {.bytes = response(kManifest)});
    // Named by host name, so that nginx does not rewrite it into a path on its own server.
    std::string plain = server_->raw_http_url("/raw/m-plain");
    plain.replace(plain.find("127.0.0.1"), 9, "localhost");
    server_->set_raw_reply("/raw/m-plain", {.bytes = response(kManifest)});
    server_->set_raw_reply("/raw/to-http", {.bytes = redirect(plain)});
    // Extra bytes follow the announced length; the row asks for it through raw_http_url.
    server_->set_raw_reply("/raw/m-long", {.bytes = response(kManifest + "garbage", kManifest.size())});

    // For the hop row, mending hop10 makes it answer directly, which leaves ten redirects from
    // hop0. That is within what the client follows, so the retry succeeds.
    const Fault faults[] = {
        {"closed mid-manifest", raw("/raw/m-cut"), kDecodeError, {}, "/raw/m-cut", response(kManifest)},
        {"accepts and never answers", raw("/raw/m-silent"),
         "error sending request for url (" + raw("/raw/m-silent") + ")", 1000ms, "/raw/m-silent", response(kManifest)},
        {"11 redirects", raw("/raw/hop0"), "error following redirect for url (" + raw("/raw/hop0") + ")", {},
         "/raw/hop10", response(kManifest)},
        // A manifest over plain HTTP could be altered on the way: refused, even though the
        // installer it names would still have to pass the signature check.
        {"https to http redirect", raw("/raw/to-http"), "error following redirect for url (" + raw("/raw/to-http") + ")"},
        {"TLS 1.0 and 1.1 only", server_->old_tls_url("/latest.json"),
         "error sending request for url (" + server_->old_tls_url("/latest.json") + ")"},
        {"expired certificate", server_->expired_url("/latest.json"),
         "error sending request for url (" + server_->expired_url("/latest.json") + ")"},
        {"certificate for another host", server_->wrong_host_url("/latest.json"),
         "error sending request for url (" + server_->wrong_host_url("/latest.json") + ")"},
        {"50 MB manifest", server_->url("/large.json"), ""},
        {"nested 100,000 deep", server_->url("/deep.json"), kDecodeError},
        {"Content-Length larger than the body", raw("/raw/m-short"), kDecodeError, {}, "/raw/m-short",
         response(kManifest)},
        // The client reads no further than the announced length: the rest is never parsed.
        {"body larger than its Content-Length", server_->raw_http_url("/raw/m-long"), ""},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const auto failed = check(fault.url, fault.timeout);
        // An empty error means the check must get past the fault and still read version 0.1.2.
        if (fault.error.empty()) {
            ASSERT_TRUE(failed && *failed) << (failed ? "no update" : failed.error().message);
            EXPECT_EQ((*failed)->version, "0.1.2");
        } else {
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().message, fault.error);
        }
        // Checked after failures too: a failed check may leave nothing in the watched folder.
        EXPECT_TRUE(temporary_folder_empty());

        // Mending replaces the reply at the same raw path, so the retry asks the same URL.
        if (!fault.raw_path.empty()) server_->set_raw_reply(fault.raw_path, {.bytes = fault.mended});
        // A row without a raw path retries the sound server's latest.json, because its fault
        // belongs to the server it used.
        const auto retried = check(fault.raw_path.empty() ? server_->url("/latest.json") : fault.url, fault.timeout);
        ASSERT_TRUE(retried && *retried) << (retried ? "no update" : retried.error().message);
        EXPECT_EQ((*retried)->download_url, "https://cdn.example/x.exe");
        EXPECT_TRUE(temporary_folder_empty());
    }
}

TEST_F(FaultTest, InstallerFaultsEndInTheClientsMessageAndARetryWorks) {
    const std::string whole(installer_.begin(), installer_.end());
    // The first half of the 1 MiB installer under the full Content-Length.
    server_->set_raw_reply("/raw/i-cut", {.bytes = response(whole.substr(0, whole.size() / 2), whole.size())});
    server_->set_raw_reply("/raw/i-short", {.bytes = response(whole, whole.size() + 4096)});
    server_->set_raw_reply("/raw/i-silent", {.bytes = "", .hold_open = true});
    // The whole installer plus four bytes; only the announced length may be read for the result to
    // equal installer_.
    server_->set_raw_reply("/raw/i-long", {.bytes = response(whole + "tail", whole.size())});

    const Fault faults[] = {
        {"closed mid-installer", raw("/raw/i-cut"), kDecodeError, {}, "/raw/i-cut", response(whole)},
        {"Content-Length larger than the body", raw("/raw/i-short"), kDecodeError, {}, "/raw/i-short",
         response(whole)},
        {"accepts and never answers", raw("/raw/i-silent"),
         "error sending request for url (" + raw("/raw/i-silent") + ")", 1000ms, "/raw/i-silent", response(whole)},
        {"body larger than its Content-Length", server_->raw_http_url("/raw/i-long"), ""},
        {"expired certificate", server_->expired_url("/installer.bin"),
         "error sending request for url (" + server_->expired_url("/installer.bin") + ")"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const Download failed = download(fault.url, fault.timeout);
        if (fault.error.empty()) {
            ASSERT_TRUE(failed.result) << failed.result.error().message;
            EXPECT_EQ(*failed.result, installer_);
        } else {
            ASSERT_FALSE(failed.result);
            EXPECT_EQ(failed.result.error().message, fault.error);
            // A failed download must not have reported Finished.
            EXPECT_FALSE(failed.finished);
        }
        EXPECT_TRUE(temporary_folder_empty());

        if (!fault.raw_path.empty()) server_->set_raw_reply(fault.raw_path, {.bytes = fault.mended});
        // The retry sets no time limit; a mended silent path now answers at once.
        const Download retried = download(fault.raw_path.empty() ? server_->url("/installer.bin") : fault.url, {});
        ASSERT_TRUE(retried.result) << retried.result.error().message;
        EXPECT_EQ(*retried.result, installer_);
        // A successful retry must report Finished.
        EXPECT_TRUE(retried.finished);
        EXPECT_TRUE(temporary_folder_empty());
    }
}

}  // namespace
}  // namespace valdoria::updater
