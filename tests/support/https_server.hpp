#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valdoria::test_support {

class TcpListener;

// What the fault server answers for one path under /raw/: these bytes, then it either closes
// the connection or keeps it open and silent until the client goes away.
struct RawReply {
    std::string bytes;
    bool hold_open = false;
};

// nginx over TLS on loopback, run as the current user from a temporary folder that also holds
// a test CA and the certificates (made with the openssl tool): one for 127.0.0.1 and localhost
// signed by the CA, one self-signed, one signed by the CA for another host name and one signed
// by the CA that has expired; a fifth server speaks only TLS 1.0 and 1.1. Requests
// under /raw/ are passed on to a plain-HTTP fault server of ours, which TLS reaches only
// through nginx. Everything is stopped and removed when the object goes.
class HttpsServer {
public:
    // extra_directives go into the trusted server block, e.g. "location = /e { return 204; }".
    static Result<std::unique_ptr<HttpsServer>> start(std::string_view extra_directives = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // The folder the three servers serve at "/"; tests fill it.
    const std::filesystem::path& documents() const { return documents_; }
    // PEM file of the test CA, for RequestSettings::ca_file.
    std::string ca_file() const { return (folder_ / "ca.crt").string(); }

    std::string url(std::string_view path) const;
    std::string self_signed_url(std::string_view path) const;
    std::string wrong_host_url(std::string_view path) const;
    std::string expired_url(std::string_view path) const;
    std::string old_tls_url(std::string_view path) const;
    // The fault server itself, over plain HTTP with nothing in between (path includes /raw/).
    std::string raw_http_url(std::string_view path) const;
    std::uint16_t port() const { return ports_[0]; }

    // path includes the /raw/ prefix.
    void set_raw_reply(std::string path, RawReply reply);
    // The head of the last request the fault server received, as nginx passed it on.
    std::string last_raw_request() const;

private:
    HttpsServer() = default;
    void serve_raw(int client, int stop);

    std::filesystem::path folder_;
    std::filesystem::path documents_;
    std::vector<std::uint16_t> ports_;
    pid_t nginx_ = -1;
    mutable std::mutex mutex_;
    std::map<std::string, RawReply, std::less<>> raw_replies_;
    std::string last_raw_request_;
    std::unique_ptr<TcpListener> raw_server_;  // last: its threads use the members above
};

// The header lines of a request head as nginx passed it on to the fault server ("Name: value").
std::vector<std::string> header_lines(std::string_view head);

// A forward proxy on loopback that serves CONNECT only and relays the tunnel's bytes.
class ConnectProxy {
public:
    static Result<std::unique_ptr<ConnectProxy>> start();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const;
    // The host:port of every CONNECT received, in order.
    std::vector<std::string> targets() const;

private:
    ConnectProxy() = default;
    void serve(int client, int stop);

    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::unique_ptr<TcpListener> listener_;  // last: its threads use the members above
};

}  // namespace valdoria::test_support
