#include "updater/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_server.hpp"

namespace valdoria::updater {
namespace {

using test_support::ConnectProxy;
using test_support::HttpsServer;
using test_support::header_lines;
using test_support::RawReply;

constexpr const char* proxy_variables[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy", "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};

// Sets the given proxy variables, clears the others, and puts everything back afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : proxy_variables) {
            if (const char* old = std::getenv(name)) saved_[name] = old;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const char* name : proxy_variables) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::map<std::string, std::string> saved_;
};

std::string text(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = HttpsServer::start(
            "    location = /empty { return 204; }\n"
            "    location = /chain/ { return 200 \"end of chain\"; }\n"
            "    location ~ ^/chain/x { rewrite ^/chain/x(.*)$ /chain/$1 redirect; }\n"
            "    location = /to-ftp { return 302 \"ftp://127.0.0.1/latest.json\"; }\n");
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        std::ofstream(server_->documents() / "latest.json") << R"({"version":"0.1.2"})";
        std::ofstream(server_->documents() / "large.bin") << std::string(300000, 'v');
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override { ASSERT_TRUE(server_); }

    // A request that trusts the test CA, with no proxy from the surrounding environment.
    static RequestSettings settings(std::string url) {
        RequestSettings s;
        s.url = std::move(url);
        s.launcher_version = "3.4.5";
        s.ca_file = server_->ca_file();
        return s;
    }

    static inline std::unique_ptr<HttpsServer> server_;
    ProxyEnvironment no_proxy_variables_{{}};
};

TEST_F(HttpClientTest, ReadsStatusHeadersAndBody) {
    const auto response = http_get(settings(server_->url("/latest.json")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(text(response->body), R"({"version":"0.1.2"})");
    EXPECT_THAT(response->headers, ::testing::Contains(std::pair<std::string, std::string>("Content-Length", "19")));
}

TEST_F(HttpClientTest, AnyStatusIsAResponse) {
    const std::pair<std::string_view, long> cases[] = {{"/missing.json", 404}, {"/empty", 204}};
    for (const auto& [path, status] : cases) {
        const auto response = http_get(settings(server_->url(path)));
        ASSERT_TRUE(response) << path << ": " << response.error().message;
        EXPECT_EQ(response->status, status) << path;
    }
}

TEST_F(HttpClientTest, UnreachableServerFailsWhileSending) {
    // Bound but not listening: connections are refused for as long as the socket is open.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";
    const auto response = http_get(settings(url));
    ::close(fd);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, FollowsTenRedirectsInARowButNotEleven) {
    const auto ten = http_get(settings(server_->url("/chain/" + std::string(10, 'x'))));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(text(ten->body), "end of chain");

    for (const std::string& path : {"/chain/" + std::string(11, 'x'), std::string("/to-ftp")}) {
        const auto response = http_get(settings(server_->url(path)));
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().message, "error following redirect for url (" + server_->url(path) + ")");
    }
}

TEST_F(HttpClientTest, RequestsTheClientCannotBuild) {
    const auto with = [](auto change) {
        auto s = settings(server_->url("/latest.json"));
        change(s);
        return s;
    };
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
    server_->set_raw_reply("/raw/echo", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Headers headers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The version the request names, not the one this project is configured with.
    const std::string product = "valdoria-updater/3.4.5";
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
        const ProxyEnvironment environment(c.environment);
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
            EXPECT_EQ(targets.back(), "127.0.0.1:" + std::to_string(server_->port()));
        } else {
            EXPECT_EQ(targets.size(), before);
        }
    }
}

TEST_F(HttpClientTest, TimeLimitAndBrokenBodies) {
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
        s.timeout = std::chrono::milliseconds(300);
        const auto started = std::chrono::steady_clock::now();
        const auto response = http_get(s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << path;
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().message, message) << path;
    }
}

TEST_F(HttpClientTest, StreamingGivesTheHeadBeforeTheBody) {
    std::vector<std::string> events;
    std::string body;
    const auto status = http_get_streaming(
        settings(server_->url("/large.bin")),
        [&](const ResponseHead& head) -> Result<void> {
            events.push_back("head " + std::to_string(head.status) + " " +
                             std::to_string(head.content_length.value_or(0)));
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

EnvironmentLookup lookup(const Environment& environment) {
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
        const auto choice = choose_proxy(RequestSettings{}, c.scheme, lookup(c.environment));
        ASSERT_TRUE(choice);
        EXPECT_EQ(*choice, c.expected) << c.scheme << " " << ::testing::PrintToString(c.environment);
    }
}

TEST(ChooseProxy, SettingsComeBeforeTheEnvironment) {
    const Environment environment = {{"HTTPS_PROXY", "http://env:1"}, {"NO_PROXY", "*"}};
    RequestSettings given;
    given.proxy = "http://given:2";
    EXPECT_EQ(choose_proxy(given, "https", lookup(environment)), (ProxyChoice{"http://given:2/", ""}));
    given.no_proxy = true;
    EXPECT_EQ(choose_proxy(given, "https", lookup(environment)), ProxyChoice{});
    RequestSettings unusable;
    unusable.proxy = "ftp://proxy.example:21";
    const auto refused = choose_proxy(unusable, "https", lookup(environment));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "builder error");
}

}  // namespace
}  // namespace valdoria::updater
