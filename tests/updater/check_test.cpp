/*
 * Tests the update check against a real HTTPS server on loopback, plus the updater settings reader
 * and the check command of the updater service. CheckTest starts one HttpsServer for the whole
 * suite, publishes release JSON files into its documents folder, then builds a CheckRequest for
 * each test and runs run_check through a fetch that records every URL before calling the real
 * client. Tests compare exact error messages, request counts, the chosen platform entry, version
 * rules and the request head the fault server saw. The last test replaces the network with a fake
 * fetch and waits on each asynchronous answer with a deadline.
 */
#include "shell/bridge.hpp"
#include "support/https_server.hpp"
#include "updater/check.hpp"
#include "updater/settings.hpp"
#include "updater/updater_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

using namespace valdoria;
using namespace valdoria::updater;
using valdoria::test_support::HttpsServer;
using valdoria::test_support::RawReply;

namespace {

// Default platform: with this identity the check looks up "windows-x86_64-nsis" first, then
// "windows-x86_64", as the expected fallback message in the outcome cases shows.
const PlatformIdentity kWindows{"windows", "x86_64", "nsis"};

// Each proxy variable is listed in upper and lower case so both spellings are cleared.
const char* kProxyVariables[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

class CheckTest : public ::testing::Test {
protected:
    // Runs once before the suite; every test shares the one server and the files published here.
    static void SetUpTestSuite() {
        // The loopback server must be reached directly, whatever proxy the machine names.
        for (const char* name : kProxyVariables) unsetenv(name);
        // Four fixed answers for the trusted server: 204 with no body, 404, 500, and 200 with an
        // HTML body that is not JSON.
        auto started = HttpsServer::start("    location = /none { return 204; }\n"
                                          "    location = /missing { return 404; }\n"
                                          "    location = /broken { return 500; }\n"
                                          "    location = /text { return 200 \"<html>not json</html>\"; }\n");
        // If the server cannot start, server_ stays null and the check in SetUp fails every test
        // instead of dereferencing it.
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        // The version carries a leading "v": the found update reports "0.1.2", while the raw JSON
        // keeps "v0.1.2".
        publish("dynamic.json", R"({"version":"v0.1.2","url":"https://cdn.example/x.exe","signature":"c2ln"})");
        publish("no-version.json", R"({"url":"https://cdn.example/x.exe","signature":"c2ln"})");
        // Same version as the current one, but only a linux entry: the expected outcome is the
        // platform error, so the missing platform is reported even though this release is not
        // newer.
        publish("same-linux-only.json",
                R"({"version":"0.1.1","platforms":{"linux-x86_64":{"url":"https://cdn.example/l","signature":"s"}}})");
        // The fractional seconds and +00:00 offset come back from update_summary as
        // "2024-05-01T10:00:00.5Z".
        publish("both.json", R"({"version":"0.1.2","notes":"Notas","pub_date":"2024-05-01T10:00:00.500+00:00",
            "platforms":{"windows-x86_64":{"url":"https://cdn.example/plain.exe","signature":"plain"},
                         "windows-x86_64-nsis":{"url":"https://cdn.example/nsis.exe","signature":"nsis"},
                         "beta":{"url":"https://cdn.example/beta.exe","signature":"beta"}}})");
        publish("older.json", R"({"version":"0.1.0","url":"https://cdn.example/old.exe","signature":"old"})");
        publish("same.json", R"({"version":"0.1.1","url":"https://cdn.example/same.exe","signature":"same"})");
        // 100000 nested arrays: the expected outcome is a plain decoding error for this deep
        // nesting.
        publish("deep.json", std::string(100000, '[') + std::string(100000, ']'));
    }
    // Destroying the server stops nginx and removes its folder before the process exits.
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { ASSERT_TRUE(server_); }

    static void publish(const std::string& name, const std::string& text) {
        // Writes or overwrites the file under the folder nginx serves at "/".
        std::ofstream(server_->documents() / name) << text;
    }

    // Paths that start with "https:" are used as given; any other path becomes a URL on the
    // trusted server, e.g. "/none" becomes server_->url("/none"). The current version is always
    // 0.1.1.
    static CheckRequest request(std::vector<std::string> paths, CheckOptions options = {},
                                PlatformIdentity platform = kWindows) {
        CheckRequest r;
        for (const std::string& p : paths) r.settings.endpoints.push_back(p.starts_with("https:") ? p : server_->url(p));
        r.settings.pubkey = "key";
        r.settings.ca_file = server_->ca_file();
        r.app_name = "Valdoria Launcher";
        r.current_version = parse_version("0.1.1").value();
        r.platform = std::move(platform);
        r.options = std::move(options);
        r.extract_directory = "/opt/valdoria";
        return r;
    }

    // The real client, counting the requests that went out.
    Fetch counting_fetch() {
        // The URL is recorded before the request goes out, so endpoints that fail to connect are
        // counted too; requested_ belongs to the fixture object of the running test.
        return [this](const RequestSettings& s, const HeadHandler& head, const ChunkHandler& chunk) {
            requested_.push_back(s.url);
            return http_get_streaming(s, head, chunk);
        };
    }

    Result<std::optional<PendingUpdate>> check(std::vector<std::string> paths, CheckOptions options = {},
                                              PlatformIdentity platform = kWindows) {
        return run_check(request(std::move(paths), std::move(options), std::move(platform)), counting_fetch());
    }

    // inline static lets the suite-wide setup and every test object share one server.
    static inline std::unique_ptr<HttpsServer> server_;
    std::vector<std::string> requested_;
};

// A loopback URL on a port the cases expect to refuse the connection, giving the "error sending
// request" message.
std::string unreachable() { return "https://127.0.0.1:9/latest.json"; }

}  // namespace

// Each case lists the endpoints, the expected error (empty: no update) and how many requests went
// out. A 204 ends the check with no update, so "/dynamic.json" after it is never fetched; a
// connection error moves on to the next endpoint; an error kept from an earlier endpoint is
// reported instead of a later 500 or 404; a body that fails to decode stops the check at once.
TEST_F(CheckTest, EndpointOutcomesFollowTheRememberedErrorRules) {
    struct Case {
        std::vector<std::string> endpoints;
        std::string error;  // empty: no update
        std::size_t requests;
    };
    const Case cases[] = {
        {{"/none", "/dynamic.json"}, "", 1},
        {{unreachable(), "/none", "/dynamic.json"}, "", 2},
        {{"/missing"}, "Could not fetch a valid release JSON from the remote", 1},
        {{unreachable()}, "error sending request for url (" + unreachable() + ")", 1},
        {{unreachable(), "/broken"}, "error sending request for url (" + unreachable() + ")", 2},
        {{"/no-version.json", "/missing"}, "missing field `version`", 2},
        {{"/text", "/dynamic.json"}, "error decoding response body", 1},
        {{"/deep.json"}, "error decoding response body", 1},
        {{"/same-linux-only.json"},
         "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response "
         "`platforms` object",
         1},
    };
    for (const Case& c : cases) {
        // Labels failures with the first endpoint of the case.
        SCOPED_TRACE(c.endpoints.front());
        // One fixture object runs every case, so the request log is cleared between them.
        requested_.clear();
        const auto result = check(c.endpoints);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            // Success with an empty optional means the check found no update.
            EXPECT_FALSE(*result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
        EXPECT_EQ(requested_.size(), c.requests);
    }
}

TEST_F(CheckTest, FindsTheUpdateAndItsPlatformEntry) {
    // The first file lacks a version and its error is dropped once the second endpoint yields an
    // update; a flat url and signature give the target "windows", the OS name.
    const auto dynamic = check({"/no-version.json", "/dynamic.json"});
    ASSERT_TRUE(dynamic && *dynamic) << (dynamic ? "no update" : dynamic.error().message);
    const PendingUpdate& update = **dynamic;
    EXPECT_EQ(update.version, "0.1.2");
    EXPECT_EQ(update.current_version, "0.1.1");
    EXPECT_EQ(update.download_url, "https://cdn.example/x.exe");
    EXPECT_EQ(update.target, "windows");
    EXPECT_EQ(update.extract_directory, "/opt/valdoria");
    EXPECT_TRUE(update.headers.empty());  // the Accept the check sent is its own

    // rid 7 is echoed back; date and body are null because dynamic.json has neither; rawJson holds
    // the document as received, with keys in sorted order.
    const auto summary = update_summary(7, update);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->dump(),
              R"({"rid":7,"currentVersion":"0.1.1","version":"0.1.2","date":null,"body":null,)"
              R"("rawJson":{"signature":"c2ln","url":"https://cdn.example/x.exe","version":"v0.1.2"}})");

    const auto both = check({"/both.json"});
    ASSERT_TRUE(both && *both);
    // The bundle-specific "windows-x86_64-nsis" entry wins over "windows-x86_64"; the unrelated
    // "beta" key is ignored.
    EXPECT_EQ((*both)->download_url, "https://cdn.example/nsis.exe");
    EXPECT_EQ((*both)->body, "Notas");
    EXPECT_EQ(update_summary(1, **both)->at("date"), "2024-05-01T10:00:00.5Z");

    // A platform with no bundle type tries only "linux-x86_64".
    const auto linux_only = check({"/both.json"}, {}, {"linux", "x86_64", std::nullopt});
    EXPECT_EQ(linux_only.error().message,
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");

    // The target option both fills {{target}} in the URL, giving "/beta/../both.json", which leads
    // to both.json, and replaces the platform key, so the "beta" entry is chosen and reported as
    // the target.
    const auto beta = check({server_->url("/{{target}}/../both.json")}, CheckOptions{.target = "beta"});
    ASSERT_TRUE(beta && *beta);
    EXPECT_EQ((*beta)->download_url, "https://cdn.example/beta.exe");
    EXPECT_EQ((*beta)->target, "beta");
    // An explicit target that is absent has its own message naming that key.
    const auto missing = check({"/both.json"}, CheckOptions{.target = "gamma"});
    EXPECT_EQ(missing.error().message, "the platform `gamma` was not found in the response `platforms` object");
}

// Only a newer version is an update by default; allow_downgrades also accepts an older one, but an
// equal version is still no update.
TEST_F(CheckTest, VersionRules) {
    EXPECT_FALSE(check({"/older.json"}).value().has_value());
    EXPECT_FALSE(check({"/same.json"}).value().has_value());
    EXPECT_TRUE(check({"/older.json"}, CheckOptions{.allow_downgrades = true}).value().has_value());
    EXPECT_FALSE(check({"/same.json"}, CheckOptions{.allow_downgrades = true}).value().has_value());
}

TEST_F(CheckTest, TemplateAndHeadersReachTheServer) {
    // The fault server answers with a bare 204, which the check takes as "no update".
    const RawReply none{.bytes = "HTTP/1.1 204 No Content\r\n\r\n"};
    // The expected template expansion: current_version 0.1.1, target windows, arch x86_64,
    // bundle_type nsis.
    server_->set_raw_reply("/raw/latest?v=0.1.1&t=windows&a=x86_64&k=nsis", none);
    server_->set_raw_reply("/raw/latest", none);
    const auto templated =
        check({server_->url("/raw/latest?v={{current_version}}&t={{target}}&a={{arch}}&k={{bundle_type}}")});
    ASSERT_TRUE(templated) << templated.error().message;
    std::string head = server_->last_raw_request();
    EXPECT_NE(head.find("GET /raw/latest?v=0.1.1&t=windows&a=x86_64&k=nsis "), std::string::npos) << head;
    // With no headers given, the check sends its own Accept: application/json.
    EXPECT_NE(head.find("Accept: application/json\r\n"), std::string::npos) << head;

    // An Accept given in the options replaces the default rather than being sent next to it.
    ASSERT_TRUE(check({server_->url("/raw/latest")}, CheckOptions{.headers = {{"Accept", "text/plain"}}}));
    head = server_->last_raw_request();
    EXPECT_NE(head.find("Accept: text/plain\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("application/json"), std::string::npos) << head;

    // The User-Agent names the running launcher's version, whatever this project was built as.
    auto other = request({"/raw/latest"});
    // The User-Agent takes its version from current_version, including any pre-release part.
    other.current_version = parse_version("5.6.7-beta.1").value();
    ASSERT_TRUE(run_check(other, counting_fetch()));
    head = server_->last_raw_request();
    EXPECT_NE(head.find("User-Agent: valdoria-updater/5.6.7-beta.1\r\n"), std::string::npos) << head;
}

// An unknown architecture or OS is refused before any request, so requested_ stays empty.
TEST_F(CheckTest, UnknownSystemsAreRefused) {
    EXPECT_EQ(check({"/dynamic.json"}, {}, {"windows", "riscv64", "nsis"}).error().message,
              "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.");
    EXPECT_EQ(check({"/dynamic.json"}, {}, {"haiku", "x86_64", std::nullopt}).error().message,
              "Unsupported OS, expected one of `linux`, `darwin` or `windows`.");
    EXPECT_TRUE(requested_.empty());
}

TEST(UpdaterSettings, ReadsTheSectionWithTheReadersMessages) {
    // Each invalid section must fail with exactly this message: a missing pubkey, wrong JSON
    // types, a relative endpoint, a plain-http endpoint, an unknown install mode.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"endpoints":["https://h.example/l.json"]})", "missing field `pubkey`"},
        {R"({"pubkey":1})", "invalid type: integer `1`, expected a string"},
        {R"({"pubkey":"k","endpoints":"https://h.example"})", "invalid type: string \"https://h.example\", expected a sequence"},
        {R"({"pubkey":"k","endpoints":["/relative"]})", "relative URL without a base"},
        {R"({"pubkey":"k","endpoints":["https://h.example/a","http://h.example/b"]})",
         "The configured updater endpoint must use a secure protocol like `https`."},
        {R"({"pubkey":"k","windows":{"installMode":"loud"}})",
         "unknown variant `loud`, expected one of `basicUi`, `quiet`, `passive`"},
        {R"({"pubkey":"k","dangerousAcceptInvalidCerts":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [json, message] : cases) {
        const auto settings = read_updater_settings(json);
        ASSERT_FALSE(settings) << json;
        EXPECT_EQ(settings.error().message, message);
    }
    // The kebab-case flag lets the http endpoint through; accept_invalid_certs is not given and
    // stays false.
    const auto allowed = read_updater_settings(
        R"({"pubkey":"k","endpoints":["http://h.example/b"],"dangerous-insecure-transport-protocol":true,
            "dangerous-accept-invalid-hostnames":true,"windows":{"installMode":"quiet","installerArgs":["/D=x"]}})");
    ASSERT_TRUE(allowed) << allowed.error().message;
    EXPECT_TRUE(allowed->insecure_transport);
    EXPECT_TRUE(allowed->accept_invalid_hostnames);
    EXPECT_FALSE(allowed->accept_invalid_certs);
    EXPECT_EQ(allowed->windows->install_mode, InstallMode::Quiet);
    EXPECT_EQ(allowed->windows->installer_args, std::vector<std::string>{"/D=x"});
}

TEST(UpdaterService, CheckCommandReadsOptionsAndStoresEachUpdate) {
    WorkerPool workers(1);
    std::size_t requests = 0;
    std::string version_named;
    // The fake fetch counts calls, keeps the launcher version it was given and feeds a fixed
    // release body through the head handler and then the chunk handler, returning status 200.
    UpdaterService service(UpdaterEnvironment{
        .platform = kWindows,
        .launcher_args = {},
        .executable_path = [] { return Result<std::string>("/opt/valdoria/valdoria-launcher"); },
        .before_exit = [] {},
        .workers = &workers,
        .fetch =
            [&](const RequestSettings& settings, const HeadHandler& head, const ChunkHandler& chunk) -> Result<long> {
                ++requests;
                version_named = settings.launcher_version;
                const std::string body = R"({"version":"0.1.2","url":"https://cdn.example/x.exe","signature":"s"})";
                // A handler error is passed back as the fetch's own failure, as the real client
                // would do.
                if (auto r = head(ResponseHead{200, {}, body.size()}); !r) return std::unexpected(r.error());
                if (auto r = chunk({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}); !r)
                    return std::unexpected(r.error());
                return 200;
            },
        .install = {},
    });
    // Not this project's version: the configured one, which the User-Agent names.
    ASSERT_TRUE(service.set_up(R"({"pubkey":"k","endpoints":["https://h.example/latest.json"]})", "Valdoria Launcher",
                               parse_version("0.1.1-rc.3").value()));
    // The webview's resource table is where the command stores each update it finds.
    auto webview = std::make_shared<shell::Webview>("main", "main", [](std::string) {});
    shell::Service updater = service.service();

    // The command answers from a worker; an answer that never comes fails the call after a
    // deadline instead of hanging the suite.
    auto call = [&](shell::Json args) -> std::pair<bool, std::string> {
        // The promise is shared so the responder, which may run later on a worker, keeps it alive;
        // each call answers once.
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        std::future<std::pair<bool, std::string>> answered = answer->get_future();
        shell::Invocation inv{"check", std::move(args), std::nullopt, {}, webview,
                              shell::Responder([answer](bool ok, shell::Payload value) {
                                  answer->set_value({ok, shell::payload_text(value)});
                              })};
        // The handler only accepts the invocation; the answer arrives through the responder.
        EXPECT_TRUE(updater.handler(inv));
        if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the check command had not answered after 60 s";
            return {false, "no answer"};
        }
        return answered.get();
    };

    const struct {
        shell::Json args;
        std::string error;
    } refused[] = {
        {shell::Json::parse(R"({"headers":[["bad name","v"]]})"), "\"invalid HTTP header name\""},
        {shell::Json::parse(R"({"headers":[["X-Ok","line\nbreak"]]})"), "\"failed to parse header value\""},
        {shell::Json::parse(R"({"headers":"x"})"),
         R"("invalid args `headers` for command `check`: invalid type: string \"x\", expected a sequence")"},
        {shell::Json::parse(R"({"timeout":-1})"),
         R"("invalid args `timeout` for command `check`: invalid type: integer `-1`, expected u64")"},
        {shell::Json::parse(R"({"proxy":"not a url"})"), "\"relative URL without a base\""},
    };
    for (const auto& c : refused) EXPECT_EQ(call(c.args), std::make_pair(false, c.error));
    EXPECT_EQ(requests, 0u);

    // Two calls with no arguments each find the update and store it under a different rid.
    const auto first = shell::Json::parse(call(shell::Json::object()).second);
    const auto second = shell::Json::parse(call(shell::Json::object()).second);
    EXPECT_NE(first.at("rid"), second.at("rid"));
    // The fetch received the version passed to set_up, not this project's own.
    EXPECT_EQ(version_named, "0.1.1-rc.3");
    EXPECT_EQ(webview->resources().size(), 2u);
    // The rid returned to the caller is the key for the stored PendingUpdate.
    EXPECT_EQ(webview->resources().get<PendingUpdate>(first.at("rid").get<std::uint32_t>())->version, "0.1.2");
}
