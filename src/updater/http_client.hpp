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

#include "base/os/system.hpp"
#include "base/result.hpp"

namespace valdoria::updater {

// What the updater's HTTP client sends: one GET over HTTP/1.1 and TLS 1.2 or newer, through a
// connection of its own. Calls block, so they belong on worker threads, never the GUI thread.
struct RequestSettings {
    std::string url;
    // Sent in order; names compare case-insensitively, and a User-Agent or Accept given here
    // replaces the client's own. A repeated name is sent repeatedly.
    std::vector<std::pair<std::string, std::string>> headers;
    // Total time limit of the request, body included; none means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // A proxy for every scheme, in place of the environment's.
    std::optional<std::string> proxy;
    // No proxy at all; wins over proxy and the environment.
    bool no_proxy = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // The running launcher's version, which the User-Agent names.
    std::string launcher_version;
    // A PEM file of trusted certificates used instead of the system store, for servers whose
    // certificates a private test CA signed. The launcher leaves it unset; tests set it here, and
    // a studio's test build sets it where the updater fills in its RequestSettings. Without it,
    // on Linux, SSL_CERT_FILE and SSL_CERT_DIR name the trusted roots when they are set.
    std::optional<std::string> ca_file;
};

struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Content-Length, when the response has a valid one.
    std::optional<std::uint64_t> content_length;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

// The updater's product token: "valdoria-updater/" and the launcher's version.
[[nodiscard]] std::string user_agent(std::string_view launcher_version);

// GET with the body held in memory. Any status is a response; errors are the client's
// messages: "builder error", "error sending request for url (<url>)", "error following
// redirect for url (<url>)" and "error decoding response body" (the body broke off). The
// operating system's reason for a failure goes to the debug log.
//
// Redirects (any 3xx with a Location) are followed up to 10 in a row, never from https to
// http; each hop has a connection of its own and its own choice of proxy, and the caller's
// Authorization and Cookie headers go only to the first URL's origin. Credentials in a URL are
// sent as Basic authorization to that URL.
[[nodiscard]] Result<HttpResponse> http_get(const RequestSettings& settings);

// GET that hands over the final response's head once, before any body, and then the body chunk
// by chunk as it arrives. An error returned by either handler stops the transfer at once and is
// the call's result, so a caller can refuse a status before a single body byte is delivered.
// Gives the status on success.
using HeadHandler = std::function<Result<void>(const ResponseHead&)>;
using ChunkHandler = std::function<Result<void>(std::span<const std::uint8_t>)>;
[[nodiscard]] Result<long> http_get_streaming(const RequestSettings& settings,
                                              const HeadHandler& on_head,
                                              const ChunkHandler& on_chunk);

// The proxy a request uses and the hosts exempt from it; an empty proxy means a direct
// connection.
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
    bool operator==(const ProxyChoice&) const = default;
};

// The no-proxy flag, else the settings' proxy ("builder error" if it is not a usable proxy URL),
// else the environment: HTTPS_PROXY for https URLs, or HTTP_PROXY for http URLs unless
// REQUEST_METHOD is set (under CGI a request's own Proxy header arrives as HTTP_PROXY), before
// ALL_PROXY; NO_PROXY lists the exempt hosts (no_proxy_matches). Each variable is read upper
// case first, then lower case; empty values, and proxies this system's transport cannot use
// (on Windows: other than http, or with credentials), count as unset, and a value without a
// scheme is taken as http. The proxy is chosen by the first URL's scheme and kept across
// redirects; NO_PROXY is asked again for every hop.
[[nodiscard]] Result<ProxyChoice> choose_proxy(const RequestSettings& settings,
                                               std::string_view url_scheme,
                                               const os::EnvironmentLookup& environment);

// Whether a NO_PROXY list exempts a URL's host. "*" exempts every host. Otherwise the entries,
// separated by commas or blanks, are domains, IPv4 or IPv6 addresses, or address ranges
// (address/bits). A domain entry matches the host itself and every name below it, ignoring
// case and a leading or trailing dot ("example.com" and ".example.com" both match
// "cdn.example.com" but not "badexample.com"); an address entry matches that address only when
// the host is written as an address.
[[nodiscard]] bool no_proxy_matches(std::string_view host, std::string_view no_proxy);

}  // namespace valdoria::updater
