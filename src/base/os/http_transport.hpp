#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The operating system's HTTP stack: one GET over one new connection, redirects not followed.
// The updater's client decides everything else (URLs, headers, proxies, redirects, messages) the
// same way on every system; each system's layer defines these functions once.
namespace valdoria::os {

// A URL the caller has parsed and checked: scheme "http" or "https", a host, no user name.
struct HttpTarget {
    std::string href;
    std::string scheme;
    // A domain, a dotted IPv4 address or a bracketed IPv6 address, as the URL writes it.
    std::string host;
    // The URL's port, or the scheme's default one.
    std::uint16_t port = 0;
    // The request line's target: the path and the query, already escaped.
    std::string path_and_query;
};

struct HttpProxy {
    std::string href;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    // Percent-decoded credentials; empty when the proxy URL has none.
    std::string username;
    std::string password;
};

struct HttpExchange {
    HttpTarget target;
    // Every request header but Host, checked by the caller and sent as given, in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Time limit of the whole exchange, body included; none means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // None: a direct connection.
    std::optional<HttpProxy> proxy;
    bool verify_certificate = true;
    bool verify_host_name = true;
    // A PEM file whose certificate authorities are trusted in place of the system's.
    std::optional<std::string> ca_file;
};

struct HttpHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

enum class ExchangeEnd {
    // The body has ended and all of it has been handed over. The transport may take a
    // connection that closed early for the end: the caller compares the length.
    complete,
    // A sink asked to stop.
    stopped,
    // The transport could not be set up for this exchange.
    not_built,
    // No response head arrived: connection, proxy, TLS, certificate or time limit.
    not_sent,
    // The body broke off, or the time ran out, after the head was handed over.
    body_broken,
};

// Each returns false to end the exchange at once. The head sink runs once, for the final
// response (never an interim 1xx one) and only after the server's certificate was accepted.
using HeadSink = std::function<bool(const HttpHead&)>;
using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

// Why an exchange failed goes to the debug log; the caller only learns how it ended.
[[nodiscard]] ExchangeEnd http_exchange(const HttpExchange& exchange, const HeadSink& on_head,
                                        const BodySink& on_body);

// Whether the transport can reach servers through this proxy (its scheme, its credentials).
[[nodiscard]] bool proxy_usable(const HttpProxy& proxy);

}  // namespace valdoria::os
