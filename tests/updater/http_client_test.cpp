/*
 * Exercises the updater's HTTP client against a local HTTPS test server and a CONNECT proxy. It
 * covers statuses, redirects, header handling, certificate checks, proxy selection, time limits
 * and streaming. One server is started for the whole suite, with extra location rules and two
 * documents, and each fixture test builds its request through settings(), which trusts that
 * server's CA file. Every fixture test also holds a ScopedEnvironment that clears the variables
 * the client reads, so the host's environment cannot steer a request; tests that need variables
 * open a nested scope inside it. The last three tests call choose_proxy and no_proxy_matches
 * directly, with an injected environment lookup.
 */
#include "updater/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"

namespace valdoria::updater {
namespace {

using test_support::ConnectProxy;
using test_support::HttpsServer;
using test_support::header_lines;
using test_support::RawReply;

// What the client reads from the environment.
constexpr const char* client_variables[] = {"ALL_PROXY",  "all_proxy",     "HTTPS_PROXY",   "https_proxy",
                                            "HTTP_PROXY", "http_proxy",    "NO_PROXY",      "no_proxy",
                                            "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR", "VALDORIA_LOG"};

// Sets the given variables, clears the client's others, and puts everything back afterwards.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : client_variables) {
            // Saves only the variables that were set before clearing them, so a variable absent
            // beforehand is still absent after the scope ends.
            if (const char* old = std::getenv(name)) saved_[name] = old;
            ::unsetenv(name);
        }
        // The given values are applied after the clearing, so an entry with an empty value sets
        // the variable to the empty string rather than leaving it unset.
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // Unsets every client variable, including those this scope set, before restoring the saved
        // ones. Nested scopes are destroyed in reverse order, so each one puts back exactly what
        // was there when it was built.
        for (const char* name : client_variables) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Copying is deleted because two destructors restoring the same snapshot could overwrite
    // changes made by a scope built in between.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Values the client variables had at construction, keyed by name; only these are set again by
    // the destructor.
    std::map<std::string, std::string> saved_;
};

// Copies the body byte for byte into a string so that expected text can be compared directly.
std::string text(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

class HttpClientTest : public ::testing::Test {
protected:
    // The added rules make /empty answer 204 with no body, /chain/ answer 200 with "end of chain",
    // and each /chain/x… path redirect to the same path with one x removed; /to-ftp answers 302
    // toward an ftp URL. For example, /chain/xxx → /chain/xx → /chain/x → /chain/ takes three
    // redirects.
    static void SetUpTestSuite() {
        auto started = HttpsServer::start(
            "    location = /empty { return 204; }\n"
            "    location = /chain/ { return 200 \"end of chain\"; }\n"
            "    location ~ ^/chain/x { rewrite ^/chain/x(.*)$ /chain/$1 redirect; }\n"
            "    location = /to-ftp { return 302 \"ftp://127.0.0.1/latest.json\"; }\n");
        // A failed assertion here leaves server_ null, and SetUp then stops every test before it
        // dereferences it.
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        // This document is 19 bytes long, which is the Content-Length the first test expects.
        std::ofstream(server_->documents() / "latest.json") << R"({"version":"0.1.2"})";
        // A 300000-byte document that the streaming tests read back in full and cancel part way.
        std::ofstream(server_->documents() / "large.bin") << std::string(300000, 'v');
    }
    static void TearDownTestSuite() { server_.reset(); }

    // Stops each test at once if the suite's server never started, since every test calls through
    // server_.
    void SetUp() override { ASSERT_TRUE(server_); }

    // A request that trusts the test CA, with no proxy from the surrounding environment.
    static RequestSettings settings(std::string url) {
        RequestSettings s;
        s.url = std::move(url);
        // The User-Agent the client sends is built from this version, as the header test expects
        // "valdoria-updater/3.4.5".
        s.launcher_version = "3.4.5";
        // Tests that need the system or environment roots reset this field, so the request no
        // longer trusts the test CA.
        s.ca_file = server_->ca_file();
        return s;
    }

    // Shared by every test in the suite; it is created in SetUpTestSuite and destroyed in
    // TearDownTestSuite.
    static inline std::unique_ptr<HttpsServer> server_;
    // Built before each test body and destroyed after it, so any scope a test opens unwinds first
    // and the host's variables come back last.
    ScopedEnvironment clean_environment_{{}};
};

TEST_F(HttpClientTest, ReadsStatusHeadersAndBody) {
    const auto response = http_get(settings(server_->url("/latest.json")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(text(response->body), R"({"version":"0.1.2"})");
    // Headers are kept as name and value pairs with the server's spelling, so the exact pair is
    // looked up.
    EXPECT_THAT(response->headers, ::testing::Contains(std::pair<std::string, std::string>("Content-Length", "19")));
}

TEST_F(HttpClientTest, AnyStatusIsAResponse) {
    // No document named missing.json was written, so the server answers 404. Neither status is
    // turned into an error.
    const std::pair<std::string_view, long> cases[] = {{"/missing.json", 404}, {"/empty", 204}};
    for (const auto& [path, status] : cases) {
        const auto response = http_get(settings(server_->url(path)));
        ASSERT_TRUE(response) << path << ": " << response.error().message;
        EXPECT_EQ(response->status, status) << path;
    }
}

// A loopback port that is bound but not listening: connections are refused for as long as the
// object lives.
class ClosedPort {
public:
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
    // back. Without listen(), connections to that port are refused. If bind or getsockname fails,
    // port_ keeps its default of 0.
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    // Closing the socket releases the port, which another process may then take.
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST_F(HttpClientTest, UnreachableServerFailsWhileSending) {
    const ClosedPort closed;
    const std::string url = closed.url("/latest.json");
    const auto response = http_get(settings(url));
    ASSERT_FALSE(response);
    // A refused connection is reported as the generic send error naming the full request URL.
    EXPECT_EQ(response.error().message, "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, FollowsTenRedirectsInARowButNotEleven) {
    // Ten x characters take ten redirects, each dropping one x, before /chain/ answers with its
    // body.
    const auto ten = http_get(settings(server_->url("/chain/" + std::string(10, 'x'))));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(text(ten->body), "end of chain");

    // Eleven x characters need an eleventh redirect, and /to-ftp points at a scheme the client
    // does not follow. Both fail with an error that names the first URL of the chain.
    for (const std::string& path : {"/chain/" + std::string(11, 'x'), std::string("/to-ftp")}) {
        const auto response = http_get(settings(server_->url(path)));
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().message, "error following redirect for url (" + server_->url(path) + ")");
    }
}

TEST_F(HttpClientTest, RequestsTheClientCannotBuild) {
    // Copies the valid baseline request and applies a single change, so each case differs from a
    // working request in one field only.
    const auto with = [](auto change) {
        auto s = settings(server_->url("/latest.json"));
        change(s);
        return s;
    };
    // In order: a file URL, a relative URL, a proxy with an unsupported scheme, an unparsable
    // proxy, a header name containing a space, and a header value containing CR LF. Each is
    // rejected before anything is sent.
    const RequestSettings cases[] = {
        with([](RequestSettings& s) { s.url = "file:///etc/hostname"; }),
        with([](RequestSettings& s) { s.url = "/latest.json"; }),
        with([](RequestSettings& s) { s.proxy = "ftp://127.0.0.1:21"; }),
        with([](RequestSettings& s) { s.proxy = "not a proxy"; }),
        with([](RequestSettings& s) { s.headers = {{"Bad Name", "x"}}; }),
        with([](RequestSettings& s) { s.headers = {{"X-Test", "a\r\nX-Injected: b"}}; }),
    };
    for (const auto& s : cases) {
        const auto response = http_get(s);
        ASSERT_FALSE(response) << s.url;
        EXPECT_EQ(response.error().message, "builder error") << s.url;
    }
}


TEST_F(HttpClientTest, CallerHeadersReplaceTheDefaultsAndRepeat) {
    // The raw reply makes the server answer this fixed response and keep the bytes of the request,
    // so the header lines the client actually sent can be inspected.
    server_->set_raw_reply("/raw/echo", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Headers headers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The version the request names, not the one this project is configured with.
    const std::string product = "valdoria-updater/3.4.5";
    // The cases are: the defaults; a lowercase "accept" that replaces the default Accept despite
    // the case difference; a replaced User-Agent; and a repeated name plus an empty value, all
    // sent as given.
    const Case cases[] = {
        {{}, {"Accept: */*", "User-Agent: " + product}, {}},
        {{{"accept", "application/json"}}, {"accept: application/json", "User-Agent: " + product}, {"Accept: */*"}},
        {{{"User-Agent", "studio-build/7"}}, {"User-Agent: studio-build/7", "Accept: */*"}, {"User-Agent: " + product}},
        {{{"X-Test", "one"}, {"X-Test", "two"}, {"X-Empty", ""}}, {"X-Test: one", "X-Test: two", "X-Empty: "}, {}},
    };
    for (const auto& c : cases) {
        auto s = settings(server_->url("/raw/echo"));
        s.headers = c.headers;
        const auto response = http_get(s);
        ASSERT_TRUE(response) << response.error().message;
        const auto lines = header_lines(server_->last_raw_request());
        for (const auto& line : c.present) EXPECT_THAT(lines, ::testing::Contains(line));
        for (const auto& line : c.absent) EXPECT_THAT(lines, ::testing::Not(::testing::Contains(line)));
        // No case may send Accept-Encoding, whatever headers the caller gave.
        EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("Accept-Encoding"))));
    }
}

TEST_F(HttpClientTest, RefusesCertificatesUnlessTheFlagsAllowThem) {
    struct Case {
        std::string url;
        bool accept_invalid_certs;
        bool accept_invalid_hostnames;
        bool trust_test_ca;
        bool accepted;
    };
    // A self-signed certificate passes only with accept_invalid_certs, not with
    // accept_invalid_hostnames alone. A certificate for the wrong host passes with
    // accept_invalid_hostnames. The normal server fails once the test CA is no longer trusted.
    const Case cases[] = {
        {server_->self_signed_url("/latest.json"), false, false, true, false},
        {server_->self_signed_url("/latest.json"), false, true, true, false},
        {server_->self_signed_url("/latest.json"), true, false, true, true},
        {server_->wrong_host_url("/latest.json"), false, false, true, false},
        {server_->wrong_host_url("/latest.json"), false, true, true, true},
        {server_->url("/latest.json"), false, false, false, false},
    };
    for (const auto& c : cases) {
        auto s = settings(c.url);
        s.accept_invalid_certs = c.accept_invalid_certs;
        s.accept_invalid_hostnames = c.accept_invalid_hostnames;
        // With no CA file the request falls back to the default roots, and the fixture has cleared
        // SSL_CERT_FILE and SSL_CERT_DIR.
        if (!c.trust_test_ca) s.ca_file.reset();
        const auto response = http_get(s);
        if (c.accepted) {
            ASSERT_TRUE(response) << c.url << ": " << response.error().message;
            EXPECT_EQ(response->status, 200);
        } else {
            ASSERT_FALSE(response) << c.url;
            EXPECT_EQ(response.error().message, "error sending request for url (" + c.url + ")");
        }
    }
}

TEST_F(HttpClientTest, WithoutACaFileTheOpenSslVariablesNameTheTrustedRoots) {
    // A folder of hashed links, as OpenSSL looks certificates up in SSL_CERT_DIR.
    const test_support::TempFolder roots("valdoria-roots");
    // The CA is copied into a fresh folder so that only that folder's links name it.
    std::filesystem::copy_file(server_->ca_file(), roots.path() / "test-ca.pem");
    // openssl rehash adds the hash-named links that a directory lookup needs; the test stops if
    // the command returns non-zero.
    ASSERT_EQ(std::system(("openssl rehash '" + roots.path().string() + "'").c_str()), 0);
    // This certificate sits beside the CA file but does not verify the main server, as the last
    // case shows.
    const std::string self_signed = (std::filesystem::path(server_->ca_file()).parent_path() / "self.crt").string();
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<std::string> ca_file;
        bool accepted;
    };
    // An empty SSL_CERT_FILE trusts nothing. A missing folder at the head of the SSL_CERT_DIR list
    // is skipped. In the last case, setting the request's own CA file means the environment's
    // roots are ignored.
    const Case cases[] = {
        {{}, std::nullopt, false},
        {{{"SSL_CERT_FILE", server_->ca_file()}}, std::nullopt, true},
        {{{"SSL_CERT_DIR", roots.path().string()}}, std::nullopt, true},
        // A list of folders, as OpenSSL reads it.
        {{{"SSL_CERT_DIR", "/nonexistent:" + roots.path().string()}}, std::nullopt, true},
        {{{"SSL_CERT_FILE", ""}}, std::nullopt, false},
        // A CA file of the request's own is all that is trusted.
        {{{"SSL_CERT_FILE", server_->ca_file()}, {"SSL_CERT_DIR", roots.path().string()}}, self_signed, false},
    };
    const std::string url = server_->url("/latest.json");
    for (const auto& c : cases) {
        // Nested inside the fixture's scope and rebuilt for each case, so every case sees only its
        // own variables.
        const ScopedEnvironment environment(c.environment);
        auto s = settings(url);
        s.ca_file = c.ca_file;
        const auto response = http_get(s);
        if (c.accepted) {
            ASSERT_TRUE(response) << ::testing::PrintToString(c.environment) << ": " << response.error().message;
            EXPECT_EQ(text(response->body), R"({"version":"0.1.2"})");
        } else {
            ASSERT_FALSE(response) << ::testing::PrintToString(c.environment);
            EXPECT_EQ(response.error().message, "error sending request for url (" + url + ")");
        }
    }
}

// The error message stays generic, while the debug records written to stderr name the underlying
// reason.
TEST_F(HttpClientTest, TheDebugLogSaysWhySendingFailed) {
    auto started = ConnectProxy::start();
    ASSERT_TRUE(started) << started.error().message;
    const auto proxy = std::move(*started);
    const ClosedPort closed;
    const ScopedEnvironment environment(std::map<std::string, std::string>{{"VALDORIA_LOG", "debug"}});
    // The log level is read from the environment when this call runs, so the call has to come
    // after the variable is set.
    log::init_from_environment();
    struct Case {
        std::string url;
        bool through_proxy;
        std::string reason;
    };
    const Case cases[] = {
        {server_->expired_url("/latest.json"), false, "certificate has expired"},
        {server_->wrong_host_url("/latest.json"), false, "no alternative certificate subject name matches"},
        {closed.url("/latest.json"), false, "Couldn't connect to server"},
        {closed.url("/latest.json"), true, "CONNECT tunnel failed, response 502"},
    };
    for (const auto& c : cases) {
        auto s = settings(c.url);
        if (c.through_proxy) s.proxy = proxy->url();
        ::testing::internal::CaptureStderr();
        const auto response = http_get(s);
        const std::string records = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error().message, "error sending request for url (" + c.url + ")");
        EXPECT_THAT(records, ::testing::HasSubstr(c.reason)) << c.url;
    }
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
    // The same server and port reached under the name localhost, which counts as a different
    // origin from 127.0.0.1.
    const std::string elsewhere = "https://localhost:" + std::to_string(server_->port()) + "/raw/echo";
    server_->set_raw_reply("/raw/echo", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    // A relative Location stays on the same origin; /raw/away sends the client to the localhost
    // origin instead.
    server_->set_raw_reply("/raw/here", RawReply{.bytes = "HTTP/1.1 302 Found\r\nLocation: /raw/echo\r\n\r\n"});
    server_->set_raw_reply("/raw/away",
                           RawReply{.bytes = "HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\n\r\n"});
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Kept", "yes"}};
    const auto with_user = [](std::string_view path) {
        std::string url = server_->url(path);
        return url.insert(url.find("127.0.0.1"), "user:p%40ss@");
    };
    struct Case {
        std::string url;
        bool caller_headers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // A same-origin redirect keeps every header. A cross-origin redirect drops Authorization and
    // Cookie but keeps X-Kept. Userinfo becomes a Basic header unless the caller sent its own
    // Authorization, and it is dropped on a cross-origin hop.
    const Case cases[] = {
        {server_->url("/raw/here"), true, {"Authorization: Bearer t", "Cookie: c=1", "X-Kept: yes"}, {}},
        {server_->url("/raw/away"), true, {"X-Kept: yes"}, {"Authorization: Bearer t", "Cookie: c=1"}},
        // "user:p@ss"
        {with_user("/raw/echo"), false, {"Authorization: Basic dXNlcjpwQHNz"}, {}},
        {with_user("/raw/echo"), true, {"Authorization: Bearer t"}, {"Authorization: Basic dXNlcjpwQHNz"}},
        {with_user("/raw/here"), false, {"Authorization: Basic dXNlcjpwQHNz"}, {}},
        {with_user("/raw/away"), false, {}, {"Authorization: Basic dXNlcjpwQHNz"}},
    };
    for (const auto& c : cases) {
        auto s = settings(c.url);
        if (c.caller_headers) s.headers = headers;
        const auto response = http_get(s);
        ASSERT_TRUE(response) << c.url << ": " << response.error().message;
        EXPECT_EQ(text(response->body), "ok");
        // The recorded request is the last one received, which is the /raw/echo hop in every case.
        const auto lines = header_lines(server_->last_raw_request());
        for (const auto& line : c.present) EXPECT_THAT(lines, ::testing::Contains(line)) << c.url;
        for (const auto& line : c.absent) EXPECT_THAT(lines, ::testing::Not(::testing::Contains(line))) << c.url;
    }
}

TEST_F(HttpClientTest, NoProxyIsAskedAgainForEveryHop) {
    auto started = ConnectProxy::start();
    ASSERT_TRUE(started) << started.error().message;
    const auto proxy = std::move(*started);
    const std::string port = std::to_string(server_->port());
    server_->set_raw_reply("/raw/to-localhost", RawReply{.bytes = "HTTP/1.1 302 Found\r\nLocation: https://localhost:" +
                                                                   port + "/latest.json\r\n\r\n"});
    struct Case {
        std::string no_proxy;
        std::vector<std::string> proxied;
    };
    const Case cases[] = {
        {"127.0.0.1", {"localhost:" + port}},
        {"localhost", {"127.0.0.1:" + port}},
        {"localhost, 127.0.0.0/8", {}},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment({{"HTTPS_PROXY", proxy->url()}, {"NO_PROXY", c.no_proxy}});
        // Only the CONNECT targets added after this snapshot belong to this case.
        const auto before = proxy->targets();
        const auto response = http_get(settings(server_->url("/raw/to-localhost")));
        ASSERT_TRUE(response) << c.no_proxy << ": " << response.error().message;
        EXPECT_EQ(text(response->body), R"({"version":"0.1.2"})");
        const auto after = proxy->targets();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
                  c.proxied)
            << c.no_proxy;
    }
}

TEST_F(HttpClientTest, UsesTheEnvironmentsProxyUnlessExempt) {
    auto started = ConnectProxy::start();
    ASSERT_TRUE(started) << started.error().message;
    const auto proxy = std::move(*started);
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<std::string> proxy_option;
        bool no_proxy_flag;
        bool through_proxy;
    };
    // HTTPS_PROXY, https_proxy and ALL_PROXY apply to https, but HTTP_PROXY does not. A NO_PROXY
    // entry or the no_proxy flag bypasses an environment proxy. An explicit proxy ignores NO_PROXY
    // in the environment, but the no_proxy flag still wins over it.
    const Case cases[] = {
        {{{"HTTPS_PROXY", proxy->url()}}, std::nullopt, false, true},
        {{{"https_proxy", proxy->url()}}, std::nullopt, false, true},
        {{{"ALL_PROXY", proxy->url()}}, std::nullopt, false, true},
        {{{"HTTP_PROXY", proxy->url()}}, std::nullopt, false, false},
        {{{"HTTPS_PROXY", proxy->url()}, {"NO_PROXY", "127.0.0.1"}}, std::nullopt, false, false},
        {{{"HTTPS_PROXY", proxy->url()}}, std::nullopt, true, false},
        {{{"NO_PROXY", "127.0.0.1"}}, proxy->url(), false, true},
        {{}, proxy->url(), true, false},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment(c.environment);
        auto s = settings(server_->url("/latest.json"));
        s.proxy = c.proxy_option;
        s.no_proxy = c.no_proxy_flag;
        const auto before = proxy->targets().size();
        const auto response = http_get(s);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(text(response->body), R"({"version":"0.1.2"})");
        const auto targets = proxy->targets();
        if (c.through_proxy) {
            ASSERT_EQ(targets.size(), before + 1);
            // A proxied request shows up as a single CONNECT to the server's host and port.
            EXPECT_EQ(targets.back(), "127.0.0.1:" + std::to_string(server_->port()));
        } else {
            EXPECT_EQ(targets.size(), before);
        }
    }
}

TEST_F(HttpClientTest, TimeLimitAndBrokenBodies) {
    // Silent sends nothing at all. The other two send headers promising 10 bytes and then only 5
    // ({"ver): the stalled body keeps the connection open, while the cut body closes it.
    server_->set_raw_reply("/raw/silent", RawReply{.bytes = "", .hold_open = true});
    server_->set_raw_reply("/raw/stalled-body",
                           RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"ver", .hold_open = true});
    server_->set_raw_reply("/raw/cut-body",
                           RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"ver", .hold_open = false});
    const std::pair<std::string_view, std::string> cases[] = {
        {"/raw/silent", "error sending request for url (" + server_->url("/raw/silent") + ")"},
        {"/raw/stalled-body", "error decoding response body"},
        {"/raw/cut-body", "error decoding response body"},
    };
    for (const auto& [path, message] : cases) {
        auto s = settings(server_->url(path));
        // The limit covers the whole exchange, so the stalled body fails once 300 ms are used
        // rather than waiting on the open connection.
        s.timeout = std::chrono::milliseconds(300);
        const auto started = std::chrono::steady_clock::now();
        const auto response = http_get(s);
        // Checked before the assertions, so a hang shows up even in a case that fails.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << path;
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().message, message) << path;
    }
}

TEST_F(HttpClientTest, StreamingGivesTheHeadBeforeTheBody) {
    std::vector<std::string> events;
    std::string body;
    // The head handler runs once, with the status and Content-Length, before any chunk.
    // Consecutive chunks collapse into a single "chunk" event, so the expected list does not
    // depend on how the body was split.
    const auto status = http_get_streaming(
        settings(server_->url("/large.bin")),
        [&](const ResponseHead& head) -> Result<void> {
            events.push_back("head " + std::to_string(head.status) + " " +
                             std::to_string(head.content_length.value_or(0)));
            // Reserving the announced length; value_or(0) covers a response without
            // Content-Length.
            body.reserve(head.content_length.value_or(0));
            return {};
        },
        [&](std::span<const std::uint8_t> chunk) -> Result<void> {
            if (events.back() != "chunk") events.push_back("chunk");
            body.append(chunk.begin(), chunk.end());
            return {};
        });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(events, (std::vector<std::string>{"head 200 300000", "chunk"}));
    EXPECT_EQ(body, std::string(300000, 'v'));
}

TEST_F(HttpClientTest, StreamingStopsWhenAHandlerFails) {
    bool chunk_seen = false;
    // An error from the head handler becomes the call's error, and the body is then never
    // delivered.
    const auto refused = http_get_streaming(
        settings(server_->url("/missing.json")),
        [](const ResponseHead& head) -> Result<void> { return fail("status " + std::to_string(head.status)); },
        [&](std::span<const std::uint8_t>) -> Result<void> {
            chunk_seen = true;
            return {};
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "status 404");
    EXPECT_FALSE(chunk_seen);

    int chunks = 0;
    // An error from the chunk handler stops the transfer after the first chunk, and its message is
    // returned.
    const auto cancelled = http_get_streaming(
        settings(server_->url("/large.bin")), [](const ResponseHead&) -> Result<void> { return {}; },
        [&](std::span<const std::uint8_t>) -> Result<void> {
            ++chunks;
            return fail("cancelled");
        });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "cancelled");
    EXPECT_EQ(chunks, 1);
}

using Environment = std::map<std::string, std::string>;

// The returned lookup refers to the map, so the map must outlive every call to it; each case's map
// lives for its loop iteration.
os::EnvironmentLookup lookup(const Environment& environment) {
    return [&environment](const char* name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
}

TEST(ChooseProxy, ReadsTheEnvironmentInItsOrder) {
    struct Case {
        std::string_view scheme;
        Environment environment;
        ProxyChoice expected;
    };
    const Case cases[] = {
        {"https", {}, {}},
        {"https", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"}}, {"http://a:1/", ""}},
        {"https", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:1"}}, {"http://b:1/", ""}},
        {"https", {{"HTTPS_PROXY", "ftp://a:1"}, {"https_proxy", "http://b:1"}}, {"http://b:1/", ""}},
        {"https", {{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, {"http://b:1/", ""}},
        {"https", {{"ALL_PROXY", "socks5h://a:1"}, {"all_proxy", "http://b:1"}}, {"socks5h://a:1", ""}},
        {"https", {{"all_proxy", "b:3128"}}, {"http://b:3128/", ""}},
        {"https", {{"HTTP_PROXY", "http://a:1"}}, {}},
        {"https", {{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", "x.example"}, {"no_proxy", "y"}},
         {"http://a:1/", "x.example"}},
        {"https", {{"HTTPS_PROXY", "http://a:1"}, {"no_proxy", "y.example"}}, {"http://a:1/", "y.example"}},
        {"http", {{"HTTP_PROXY", "http://a:1"}, {"ALL_PROXY", "http://b:1"}}, {"http://a:1/", ""}},
        {"http", {{"http_proxy", "http://a:1"}}, {"http://a:1/", ""}},
        {"http", {{"HTTP_PROXY", "http://a:1"}, {"ALL_PROXY", "http://b:1"}, {"REQUEST_METHOD", "GET"}},
         {"http://b:1/", ""}},
        {"http", {{"http_proxy", "http://a:1"}, {"REQUEST_METHOD", ""}}, {}},
        {"http", {{"HTTPS_PROXY", "http://a:1"}}, {}},
    };
    for (const auto& c : cases) {
        // Default settings give no explicit proxy and leave no_proxy unset, so only the
        // environment decides.
        const auto choice = choose_proxy(RequestSettings{}, c.scheme, lookup(c.environment));
        ASSERT_TRUE(choice);
        EXPECT_EQ(*choice, c.expected) << c.scheme << " " << ::testing::PrintToString(c.environment);
    }
}

TEST(NoProxy, MatchesDomainsBelowAnEntryAndAddressesInARange) {
    struct Case {
        std::string_view host;
        std::string_view no_proxy;
        bool exempt;
    };
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"cdn.example.com", "example.com", true},
        {"cdn.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"cdn.example.com", "EXAMPLE.com.", true},
        {"example.com.", "example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "cdn.example.com", false},
        {"b.test", "a.test, b.test", true},
        {"b.test", "a.test\tb.test", true},
        {"b.test", ",,b.test,,", true},
        {"b.test", "", false},
        {"b.test", "*", true},
        {"b.test", "*.test", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.0/24", true},
        {"10.1.3.3", "10.1.2.0/24", false},
        {"10.1.2.3", "10.1.2.3/33", false},
        {"10.1.2.3", "2.3", false},
        {"10.1.2.3", "*", true},
        {"[::1]", "::1", true},
        {"[::1]", "[::1]", true},
        {"[::1]", "::2", false},
        {"[2001:db8::5]", "2001:db8::/32", true},
        {"[2001:db9::5]", "2001:db8::/32", false},
        {"[::ffff:a01:203]", "::ffff:10.1.2.3", true},
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_proxy_matches(c.host, c.no_proxy), c.exempt) << c.host << " / " << c.no_proxy;
    }
}

TEST(ChooseProxy, SettingsComeBeforeTheEnvironment) {
    const Environment environment = {{"HTTPS_PROXY", "http://env:1"}, {"NO_PROXY", "*"}};
    RequestSettings given;
    given.proxy = "http://given:2";
    // An explicit proxy is used even though the environment's NO_PROXY is "*".
    EXPECT_EQ(choose_proxy(given, "https", lookup(environment)), (ProxyChoice{"http://given:2/", ""}));
    given.no_proxy = true;
    EXPECT_EQ(choose_proxy(given, "https", lookup(environment)), ProxyChoice{});
    RequestSettings unusable;
    unusable.proxy = "ftp://proxy.example:21";
    // An unusable explicit proxy is an error rather than a reason to fall back to the
    // environment's proxy.
    const auto refused = choose_proxy(unusable, "https", lookup(environment));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "builder error");
}

}  // namespace
}  // namespace valdoria::updater
