// The HTTP client as Windows runs it: winhttp_probe.exe (the updater's client over WinHTTP) under
// wine, in a wine prefix of its own, against nginx and a CONNECT proxy on loopback. Wine ignores
// IP addresses in certificates, so every URL names localhost.
//
// VALDORIA_WINHTTP_PROBE names the probe program; VALDORIA_WINE the wine to run it with ("wine"
// when unset).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/https_server.hpp"

// The test process's own environment; spawn copies it into each child, minus the names in
// kCleared.
extern char** environ;

namespace valdoria {
namespace {

namespace fs = std::filesystem;
using test_support::ConnectProxy;
using test_support::HttpsServer;
using test_support::RawReply;
using test_support::TempFolder;
using test_support::header_lines;
using test_support::read_text;
using Environment = std::map<std::string, std::string>;

// The variables the probe must not inherit from whoever runs the tests.
const std::vector<std::string> kCleared = {"ALL_PROXY",  "all_proxy", "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy", "NO_PROXY",   "no_proxy",
                                           "REQUEST_METHOD", "VALDORIA_LOG", "WINEPREFIX", "WINEDEBUG"};

std::string on_localhost(std::string url) {
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    return url;
}

// A Linux path as Windows programs under wine see it.
std::string windows_path(const fs::path& path) {
    // Wine's Z: drive maps the Linux root, so /tmp/a/ca.pem becomes Z:\tmp\a\ca.pem.
    std::string text = "Z:" + path.string();
    std::ranges::replace(text, '/', '\\');
    return text;
}

// A loopback port free at the moment of asking.
std::uint16_t free_port() {
    // sin_port stays zero from value-initialization, so bind lets the kernel choose a port, which
    // getsockname reads back. If bind or getsockname fails, the result is 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // One blocking connect attempt; the caller polls it until a server is listening.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

struct Outcome {
    std::string out;  // "status 200\n<body>" or "error <message>\n"
    std::string err;  // the debug records, with VALDORIA_LOG=debug
};

class WinHttpTest : public ::testing::Test {
protected:
    // The order matters. spawn needs prefix_ for WINEPREFIX and work_ for the output files, so
    // both exist before wineboot runs. Wineboot runs with the mscoree and mshtml DLLs disabled
    // through the override. If any ASSERT here fails, the statics set up after it stay null, and
    // SetUp then fails every test.
    static void SetUpTestSuite() {
        const char* probe = std::getenv("VALDORIA_WINHTTP_PROBE");
        ASSERT_TRUE(probe && fs::exists(probe)) << "VALDORIA_WINHTTP_PROBE must name winhttp_probe.exe";
        probe_ = probe;
        const char* wine = std::getenv("VALDORIA_WINE");
        wine_ = wine && *wine ? wine : "wine";
        // /chain/ answers directly. /chain/x... strips one x per redirect, so /chain/ followed by
        // n x's takes n redirects. Example: /chain/xx goes to /chain/x, then to /chain/.
        auto started = HttpsServer::start(
            "    location = /chain/ { return 200 \"end of chain\"; }\n"
            "    location ~ ^/chain/x { rewrite ^/chain/x(.*)$ /chain/$1 redirect; }\n");
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        std::ofstream(server_->documents() / "latest.json") << R"({"version":"0.1.2"})";
        auto proxy = ConnectProxy::start();
        ASSERT_TRUE(proxy) << proxy.error().message;
        proxy_ = std::move(*proxy);
        prefix_ = std::make_unique<TempFolder>("valdoria-wine");
        work_ = std::make_unique<TempFolder>("valdoria-wine-out");
        // The prefix is made, and everything its making started has ended, before the first
        // request; then one wine server serves the whole suite instead of one per program.
        ASSERT_EQ(spawn_and_wait({wine_, "wineboot", "--init"}, {{"WINEDLLOVERRIDES", "mscoree,mshtml="}}), 0)
            << read_text(work_->path() / "err");
        // "wineserver -w" waits until the server left behind by wineboot has exited. "-p" then
        // starts one that stays up, so every later probe reuses it until TearDownTestSuite sends
        // -k.
        ASSERT_EQ(spawn_and_wait({"wineserver", "-w"}, {}), 0);
        ASSERT_EQ(spawn_and_wait({"wineserver", "-p"}, {}), 0);
    }

    static void TearDownTestSuite() {
        // The kill runs first, while prefix_ and work_ still exist, because spawn uses both. Those
        // two are reset last.
        if (prefix_) spawn_and_wait({"wineserver", "-k"}, {});
        proxy_.reset();
        server_.reset();
        work_.reset();
        prefix_.reset();
    }

    // Catches a suite setup that stopped partway.
    void SetUp() override { ASSERT_TRUE(server_ && proxy_ && prefix_); }

    static int spawn_and_wait(std::vector<std::string> argv, const Environment& extra) {
        const pid_t pid = spawn(std::move(argv), extra);
        int status = 0;
        // The result is -1 when the spawn or the wait fails or the child did not exit normally (a
        // signal, for example); otherwise it is the exit code.
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // Starts argv[0] (from PATH) with the cleared environment and the extra variables, its output
    // in the work folder's "out" and "err".
    static pid_t spawn(std::vector<std::string> argv, const Environment& extra, const fs::path& directory = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            // The name is the text before '='. An entry without '=' is compared whole.
            if (std::ranges::find(kCleared, text.substr(0, text.find('='))) == kCleared.end()) {
                environment.push_back(text);
            }
        }
        // These are appended after the filter removed any inherited copies, so each child has
        // exactly one. The extras come last.
        environment.push_back("WINEPREFIX=" + prefix_->path().string());
        environment.push_back("WINEDEBUG=-all");
        for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
        // The char* arrays point into argv and environment, which stay alive until posix_spawnp
        // returns. The trailing nullptr ends each array.
        const auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> out;
            for (auto& text : texts) out.push_back(text.data());
            out.push_back(nullptr);
            return out;
        };
        auto args = pointers(argv);
        auto env = pointers(environment);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string out = (work_->path() / "out").string();
        const std::string err = (work_->path() / "err").string();
        // Stdin comes from /dev/null, so no child waits for input. Out and err are truncated on
        // every spawn, so reading them right after a wait gives that run's output.
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The openssl servers need this, since s_server -HTTP looks up the requested file relative
        // to its working directory.
        if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&files, directory.c_str());
        pid_t pid = 0;
        // posix_spawnp searches PATH for args[0] and returns an error number rather than setting
        // errno.
        const int spawned = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&files);
        return spawned == 0 ? pid : -1;
    }

    // One request by the probe; arguments before the URL, which comes last.
    static Outcome probe(std::vector<std::string> args, const Environment& environment = {}) {
        args.insert(args.begin(), {wine_, probe_});
        const int status = spawn_and_wait(std::move(args), environment);
        Outcome outcome{read_text(work_->path() / "out"), read_text(work_->path() / "err")};
        // The probe returns 0 even when the request fails and prints "error ..." instead. A
        // nonzero status means the probe itself gave up, for example on usage or on --trust-root.
        EXPECT_EQ(status, 0) << outcome.out << outcome.err;
        return outcome;
    }

    // A Windows path, so the probe under wine can open the file.
    static std::string ca_file() { return windows_path(server_->ca_file()); }

    static std::string sending_error(const std::string& url) {
        // The probe prints "error " before a message that itself starts with "error sending
        // request", hence the doubled word.
        return "error error sending request for url (" + url + ")\n";
    }

    // Inline statics shared by every test of the suite and of RevocationTest, including the one
    // wine prefix.
    static inline std::unique_ptr<HttpsServer> server_;
    static inline std::unique_ptr<ConnectProxy> proxy_;
    static inline std::unique_ptr<TempFolder> prefix_, work_;
    static inline std::string probe_, wine_;
};

TEST_F(WinHttpTest, WindowsJudgesTheCertificates) {
    const std::string valid = on_localhost(server_->url("/latest.json"));
    const std::string self_signed = on_localhost(server_->self_signed_url("/latest.json"));
    const std::string expired = on_localhost(server_->expired_url("/latest.json"));
    const std::string wrong_host = on_localhost(server_->wrong_host_url("/latest.json"));
    const std::string old_tls = on_localhost(server_->old_tls_url("/latest.json"));
    // No newline after the body, because the probe writes the body bytes unchanged.
    const std::string ok = "status 200\n{\"version\":\"0.1.2\"}";
    struct Case {
        std::vector<std::string> args;
        std::string url;
        std::string outcome;
    };
    // With a CA file the chain is built on it alone; without one, WinHTTP and the system's
    // roots judge first, and the test CA is not among them until the last block.
    const Case cases[] = {
        {{"--ca-file", ca_file()}, valid, ok},
        {{"--ca-file", ca_file()}, self_signed, sending_error(self_signed)},
        {{"--ca-file", ca_file()}, expired, sending_error(expired)},
        {{"--ca-file", ca_file()}, wrong_host, sending_error(wrong_host)},
        {{"--ca-file", ca_file()}, old_tls, sending_error(old_tls)},
        {{"--ca-file", ca_file(), "--accept-invalid-hostnames"}, wrong_host, ok},
        {{"--accept-invalid-certs"}, self_signed, ok},
        {{}, valid, sending_error(valid)},
        {{"--trust-root", ca_file()}, valid, ok},
        {{}, expired, sending_error(expired)},
        {{}, wrong_host, sending_error(wrong_host)},
        {{}, self_signed, sending_error(self_signed)},
        {{"--accept-invalid-hostnames"}, wrong_host, ok},
    };
    // Cases run in array order, and the order carries meaning. The plain valid case must fail
    // before --trust-root adds the test CA to the prefix's Root store, which then stays for the
    // rest of the suite. After that, expired, wrong-host and self-signed fail for their own
    // faults, and --accept-invalid-hostnames succeeds on the trusted chain.
    for (const Case& c : cases) {
        auto args = c.args;
        args.push_back(c.url);
        EXPECT_EQ(probe(args).out, c.outcome) << ::testing::PrintToString(args);
    }
}

TEST_F(WinHttpTest, TheReasonGoesToTheDebugLog) {
    const std::string expired = on_localhost(server_->expired_url("/latest.json"));
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        // CERT_E_EXPIRED from the chain policy; WinHTTP's own check only says that the secure
        // channel failed.
        {{"--ca-file", ca_file(), expired}, "0x800b0101"},
        {{expired}, "WinHttpSendRequest: error 12157"},
    };
    // VALDORIA_LOG=debug makes the probe write its diagnostic records to stderr, which ends up in
    // Outcome::err.
    for (const Case& c : cases) {
        const auto outcome = probe(c.args, {{"VALDORIA_LOG", "debug"}});
        EXPECT_EQ(outcome.out, sending_error(expired));
        EXPECT_THAT(outcome.err, ::testing::HasSubstr(c.reason));
    }
}

TEST_F(WinHttpTest, RedirectsProxiesHeadersAndTimeLimits) {
    // A plain-HTTP URL; it is set first because the /raw/to-http reply embeds it as its Location.
    std::string plain = on_localhost(server_->raw_http_url("/raw/plain"));
    server_->set_raw_reply("/raw/plain", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    server_->set_raw_reply("/raw/to-http",
                           RawReply{.bytes = "HTTP/1.1 302 Found\r\nLocation: " + plain + "\r\nContent-Length: 0\r\n\r\n"});
    server_->set_raw_reply("/raw/echo", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    // A Location in raw UTF-8, which the client escapes.
    server_->set_raw_reply("/raw/to-caf%C3%A9",
                           RawReply{.bytes = "HTTP/1.1 302 Found\r\nLocation: /raw/caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n"});
    server_->set_raw_reply("/raw/caf%C3%A9", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    // "silent" keeps the connection open and sends nothing, so only the timeout ends it. "stalled"
    // sends headers promising 10 bytes and then 5 body bytes, and holds the connection open. "cut"
    // sends the same 5 bytes and then closes.
    server_->set_raw_reply("/raw/silent", RawReply{.bytes = "", .hold_open = true});
    server_->set_raw_reply("/raw/stalled",
                           RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"ver", .hold_open = true});
    server_->set_raw_reply("/raw/cut", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"ver"});
    const auto url = [](std::string_view path) { return on_localhost(server_->url(path)); };
    // The CONNECT target the proxy should record for a proxied request.
    const std::string through_proxy = "localhost:" + std::to_string(server_->port());

    struct Case {
        std::string name;
        std::vector<std::string> args;
        Environment environment;
        std::string outcome;
        bool proxied = false;
    };
    // Ten redirects are followed and the eleventh fails, and a redirect from https to http is
    // refused. A NO_PROXY entry ".localhost" also covers localhost itself, and the lowercase
    // https_proxy is honored. Both timeouts are 500 ms, and a body cut short fails even without
    // one.
    const Case cases[] = {
        {"ten redirects", {url("/chain/" + std::string(10, 'x'))}, {}, "status 200\nend of chain"},
        {"eleven redirects",
         {url("/chain/" + std::string(11, 'x'))},
         {},
         "error error following redirect for url (" + url("/chain/" + std::string(11, 'x')) + ")\n"},
        {"https to http", {url("/raw/to-http")}, {}, "error error following redirect for url (" + url("/raw/to-http") + ")\n"},
        {"proxy from HTTPS_PROXY", {url("/latest.json")}, {{"HTTPS_PROXY", proxy_->url()}},
         "status 200\n{\"version\":\"0.1.2\"}", true},
        {"NO_PROXY", {url("/latest.json")}, {{"https_proxy", proxy_->url()}, {"NO_PROXY", "example.com,.localhost"}},
         "status 200\n{\"version\":\"0.1.2\"}"},
        {"NO_PROXY for other hosts", {url("/latest.json")}, {{"HTTPS_PROXY", proxy_->url()}, {"NO_PROXY", "example.com"}},
         "status 200\n{\"version\":\"0.1.2\"}", true},
        {"silent server", {"--timeout", "500", url("/raw/silent")}, {}, sending_error(url("/raw/silent"))},
        {"stalled body", {"--timeout", "500", url("/raw/stalled")}, {}, "error error decoding response body\n"},
        {"cut body", {url("/raw/cut")}, {}, "error error decoding response body\n"},
        {"UTF-8 in a Location", {url("/raw/to-caf%C3%A9")}, {}, "status 200\nok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.begin(), {"--ca-file", ca_file()});
        // Counting the proxy's targets before and after tells whether exactly one CONNECT went
        // through it. The ASSERT ends the test at the first case that gets this wrong.
        const auto before = proxy_->targets().size();
        EXPECT_EQ(probe(args, c.environment).out, c.outcome);
        const auto targets = proxy_->targets();
        ASSERT_EQ(targets.size(), before + (c.proxied ? 1 : 0));
        if (c.proxied) {
            EXPECT_EQ(targets.back(), through_proxy);
        }
    }

    // The headers as WinHTTP sends them: the caller's in order, repeated and empty ones too, the
    // client's defaults where the caller has none, and no Accept-Encoding.
    EXPECT_EQ(probe({"--ca-file", ca_file(), "--version", "4.5.6", "--header", "X-Test:one", "--header", "X-Test:two",
                     "--header", "X-Empty:", "--header", "accept:application/json", "--header",
                     "X-Text:caf\xc3\xa9 \xe2\x82\xac", url("/raw/echo")})
                  .out,
              "status 200\nok");
    // The server's last raw request is the /raw/echo request just made.
    const auto lines = header_lines(server_->last_raw_request());
    for (const std::string line :
         {"User-Agent: valdoria-updater/4.5.6", "X-Test: one", "X-Test: two", "X-Empty: ", "accept: application/json",
          "X-Text: caf\xc3\xa9 \xe2\x82\xac"}) {
        EXPECT_THAT(lines, ::testing::Contains(line));
    }
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("Accept-Encoding"))));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("Accept: */*")));
}

// A CA of the test's own whose server certificates name a revocation list on the fault server,
// and two openssl servers on loopback: one with a good certificate, one with a revoked one.
class RevocationTest : public WinHttpTest {
protected:
    // Runs for each test, building a fresh PKI in pki_. The leaf certificates name the server's
    // plain-HTTP /raw/test.crl URL, rewritten to localhost, as their revocation list.
    void SetUp() override {
        WinHttpTest::SetUp();
        ASSERT_TRUE(fs::exists(pki_.path()));
        const std::string crl_url = on_localhost(server_->raw_http_url("/raw/test.crl"));
        const fs::path dir = pki_.path();
        const auto file = [&](std::string_view name) { return (dir / name).string(); };
        std::ofstream(dir / "pki.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n"
                                         "[ca_ext]\nbasicConstraints = critical,CA:TRUE\n"
                                         "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                                         "[leaf_ext]\nbasicConstraints = critical,CA:FALSE\n"
                                         "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                                         "subjectAltName = DNS:localhost\n"
                                         "crlDistributionPoints = URI:"
                                      << crl_url
                                      << "\n[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = " << file("index.txt")
                                      << "\ncrlnumber = " << file("crlnumber")
                                      << "\ndefault_md = sha256\ndefault_crl_days = 2\n";
        // openssl ca needs an existing, empty index database and a crlnumber file holding the
        // first list number.
        std::ofstream(dir / "index.txt");
        std::ofstream(dir / "crlnumber") << "01\n";
        // Each command runs in a shell after cd into the folder, so relative names such as ca.key
        // resolve there. Output is appended to openssl.log for the failure message.
        const std::string openssl = "cd '" + dir.string() + "' && openssl ";
        // RSA: wine's crypt32 refuses ECDSA signatures with a short r or s now and then.
        const std::string key = " -newkey rsa:2048 -nodes";
        std::vector<std::string> commands = {
            "req -x509 -config pki.cnf" + key + " -days 2 -keyout ca.key -out ca.crt -subj '/CN=Revocation Test CA'"
            " -extensions ca_ext"};
        // Distinct serials, 10 and 11, because a revocation list names certificates by serial;
        // this way only the revoked certificate is listed.
        for (const std::string name : {"good", "revoked"}) {
            commands.push_back("req -config pki.cnf" + key + " -keyout " + name + ".key -out " + name +
                               ".csr -subj /CN=localhost");
            commands.push_back("x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -set_serial " +
                               (name == "good" ? "10" : "11") + " -days 2 -extfile pki.cnf -extensions leaf_ext -out " +
                               name + ".crt");
        }
        // Marks revoked.crt as revoked in index.txt, issues a PEM list from that database, then
        // converts the list to DER for serving.
        commands.push_back("ca -config pki.cnf -keyfile ca.key -cert ca.crt -revoke revoked.crt");
        commands.push_back("ca -config pki.cnf -keyfile ca.key -cert ca.crt -gencrl -out test.crl.pem");
        commands.push_back("crl -in test.crl.pem -outform DER -out test.crl");
        for (const std::string& command : commands) {
            ASSERT_EQ(std::system((openssl + command + " >>openssl.log 2>&1").c_str()), 0)
                << command << "\n" << read_text(dir / "openssl.log");
        }
        // What the servers answer for /ok: a complete response, which openssl sends as it is.
        std::ofstream(dir / "ok") << "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // The DER bytes are read as text, so Content-Length is their byte count.
        const std::string crl = read_text(dir / "test.crl");
        server_->set_raw_reply("/raw/test.crl", RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-crl"
                                                                  "\r\nContent-Length: " +
                                                                  std::to_string(crl.size()) + "\r\n\r\n" + crl});
        for (const std::string name : {"good", "revoked"}) {
            const std::uint16_t port = free_port();
            // -HTTP answers each request path with the file of that name, sent as it is, hence the
            // "ok" file holding a complete response. The loop below polls every 20 ms, for up to
            // 10 seconds, until the port accepts connections.
            const pid_t pid = spawn({"openssl", "s_server", "-quiet", "-HTTP", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", file(name + ".crt"), "-key", file(name + ".key")},
                                    {}, dir);
            ASSERT_GT(pid, 0);
            servers_.push_back(pid);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!accepts_connections(port) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(accepts_connections(port)) << "openssl s_server did not start for " << name;
            // urls_ is filled in loop order: good first, then revoked.
            urls_.push_back("https://localhost:" + std::to_string(port) + "/ok");
        }
    }

    void TearDown() override {
        // Each s_server is terminated and reaped so that none outlives its test.
        for (const pid_t pid : servers_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Wine keeps the lists it fetched and then takes a revoked certificate for a good one, so
    // every request starts without them.
    static void forget_fetched_lists() {
        std::error_code ignored;
        std::vector<fs::path> caches;
        // The error_code overloads make a missing users folder yield nothing. Paths are collected
        // first, because removing folders during a recursive iteration would disturb the iterator.
        for (auto it = fs::recursive_directory_iterator(prefix_->path() / "drive_c" / "users", ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->path().filename() == "CryptnetUrlCache") caches.push_back(it->path());
        }
        for (const auto& cache : caches) fs::remove_all(cache, ignored);
    }

    TempFolder pki_{"valdoria-revocation"};
    std::vector<pid_t> servers_;
    std::vector<std::string> urls_;  // good, revoked
};

TEST_F(RevocationTest, ARevokedCertificateIsRefusedWithOrWithoutACaFile) {
    // The test CA in Windows path form, for --ca-file and --trust-root.
    const std::string ca = windows_path(pki_.path() / "ca.crt");
    const std::string& good = urls_[0];
    const std::string& revoked = urls_[1];
    struct Case {
        std::vector<std::string> args;
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {{"--ca-file", ca}, good, true},
        {{"--ca-file", ca}, revoked, false},
        {{"--trust-root", ca}, good, true},
        {{}, revoked, false},
    };
    // --trust-root leaves the new CA in the Root store, so the last case fails on revocation
    // rather than on an unknown root. That is why its stderr must mention "revoked".
    for (const Case& c : cases) {
        // Each case must fetch the list again from the server.
        forget_fetched_lists();
        auto args = c.args;
        args.push_back(c.url);
        const auto outcome = probe(args, {{"VALDORIA_LOG", "debug"}});
        if (c.accepted) {
            EXPECT_EQ(outcome.out, "status 200\nok") << c.url << "\n" << outcome.err;
        } else {
            EXPECT_EQ(outcome.out, sending_error(c.url));
            EXPECT_THAT(outcome.err, ::testing::HasSubstr("revoked"));
        }
    }
    // The server's most recent raw request was a fetch of the revocation list, so the list did
    // come from the fault server.
    EXPECT_NE(server_->last_raw_request().find("GET /raw/test.crl "), std::string::npos);
}

}  // namespace
}  // namespace valdoria
