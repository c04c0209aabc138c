/*
 * Performs GET requests over the system's HTTP transport and follows redirects itself, so that
 * each hop's headers, credentials and proxy can be decided separately. http_get_streaming parses
 * the URL, picks a proxy with choose_proxy (explicit settings first, then the proxy environment
 * variables) and builds the first request's headers. It then loops over hops, giving each one its
 * own target, headers, proxy and remaining time, while a Relay either records a Location to follow
 * or passes the head and chunks to the caller. A final hop is checked for a short body before its
 * status is returned, and http_get collects the whole response in memory. The IPv4, IPv6 and
 * domain matchers serve no_proxy_matches.
 */
#include "updater/http_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "base/log.hpp"
#include "base/os/http_transport.hpp"
#include "base/text.hpp"
#include "updater/headers.hpp"
#include "updater/url.hpp"

namespace valdoria::updater {
namespace {

constexpr std::string_view kLogTarget = "updater::http";
constexpr std::string_view builder_error = "builder error";
constexpr std::string_view body_error = "error decoding response body";
constexpr int max_redirects = 10;

Error sending_error(std::string_view url) {
    return Error{"error sending request for url (" + std::string(url) + ")"};
}

Error redirect_error(std::string_view url) {
    return Error{"error following redirect for url (" + std::string(url) + ")"};
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The URL's port, or its scheme's default one (SOCKS proxies listen on 1080).
std::uint16_t port_of(const Url& url) {
    if (url.port()) return *url.port();
    return url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : 1080;
}

// The proxy if this system's transport can use it: a URL with a host, of a scheme (and with
// credentials) the transport supports. A value without a scheme means an HTTP proxy, as it does
// to curl and other clients.
Result<os::HttpProxy> usable_proxy(std::string_view text) {
    const auto url = parse_url(text.find("://") == std::string_view::npos ? "http://" + std::string(text)
                                                                           : std::string(text));
    if (!url || url->host().empty()) return fail(std::string(builder_error));
    os::HttpProxy proxy{.href = url->href(),
                        .scheme = url->scheme(),
                        .host = url->host(),
                        .port = port_of(*url),
                        .username = percent_decode(url->username()),
                        .password = percent_decode(url->password())};
    // A scheme or a credential form that the transport rejects fails with the same builder error
    // as a malformed value.
    if (!os::proxy_usable(proxy)) return fail(std::string(builder_error));
    return proxy;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // Only the last part may lack a dot: "1.2.3" fails at its third part, and "1.2.3.4.5"
        // fails at its fourth.
        if ((dot == std::string_view::npos) != (i == bytes.size() - 1)) return std::nullopt;
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(value);
        // On the last part, size + 1 runs past the remaining text, hence the min.
        text.remove_prefix(std::min(text.size(), part.size() + 1));
    }
    return bytes;
}

// Groups of up to four hex digits separated by colons; with `tail`, the last may be an IPv4
// address standing for two groups.
bool parse_ipv6_groups(std::string_view text, bool tail, std::vector<std::uint16_t>& groups) {
    // An empty side of "::" adds no groups.
    if (text.empty()) return true;
    while (true) {
        const auto colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        if (colon == std::string_view::npos && tail && part.find('.') != std::string_view::npos) {
            const auto v4 = parse_ipv4(part);
            if (!v4) return false;
            groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return true;
        }
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
        // A trailing or doubled colon leaves an empty part, which fails here, as does a part over
        // four digits or one with a non-hex character.
        if (part.empty() || part.size() > 4 || ec != std::errc() || end != part.data() + part.size()) return false;
        groups.push_back(value);
        if (colon == std::string_view::npos) return true;
        text.remove_prefix(colon + 1);
    }
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> rest;
    // Without "::" there must be exactly eight groups. With one "::" there may be at most seven
    // explicit groups, so the gap always stands for at least one zero group. A second "::" is
    // refused.
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_ipv6_groups(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        const std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos || !parse_ipv6_groups(text.substr(0, gap), false, head) ||
            !parse_ipv6_groups(after, true, rest) || head.size() + rest.size() > 7) {
            return std::nullopt;
        }
        // For "::1", head is empty and rest is [1]; head is resized to seven zeros and rest is
        // appended, which gives eight groups.
        head.resize(8 - rest.size());
        head.insert(head.end(), rest.begin(), rest.end());
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Each group is stored big-endian, high byte first.
        bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    return bytes;
}

// Whether `address` lies in the range an entry such as "10.0.0.0/8" or "::1" names; an entry
// without bits names the one address.
template <std::size_t N, class Parse>
bool in_range(const std::array<std::uint8_t, N>& address, std::string_view entry, Parse parse) {
    const auto slash = entry.find('/');
    std::string_view text = entry.substr(0, slash);
    // Only IPv6 entries may be bracketed, as in "[::1]/128".
    if (N == 16 && text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const auto network = parse(text);
    if (!network) return false;
    // Without "/bits" all 32 or 128 bits must match.
    unsigned bits = N * 8;
    if (slash != std::string_view::npos) {
        const std::string_view count = entry.substr(slash + 1);
        const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), bits);
        // An empty count, trailing characters or more bits than the address has make the entry
        // match nothing instead of failing.
        if (count.empty() || ec != std::errc() || end != count.data() + count.size() || bits > N * 8) return false;
    }
    // Whole bytes are compared first, then the top bits of a partial byte: for "/12" the first
    // byte uses mask 0xFF, the second 0xF0, and later bytes are ignored.
    for (std::size_t i = 0; i < N && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((address[i] & mask) != ((*network)[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

bool domain_matches(std::string_view domain, std::string_view entry) {
    // A trailing dot on the entry is dropped, just as no_proxy_matches drops one from the host.
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty() || entry.size() > domain.size()) return false;
    if (entry.size() == domain.size()) return ascii_iequals(entry, domain);
    // "example.com" and ".example.com" both match "example.com" and "a.example.com", ignoring
    // case; the required dot keeps "badexample.com" out.
    return domain[domain.size() - entry.size() - 1] == '.' &&
           ascii_iequals(domain.substr(domain.size() - entry.size()), entry);
}

std::string to_base64(std::string_view bytes) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t block = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            // Missing bytes of a final short group count as zeros before the block is split into
            // four six-bit indexes.
            block = block << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        // Only n + 1 characters are real and the rest are '=', so "ab" (n = 2) encodes as "YWI=".
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? alphabet[(block >> (18 - 6 * j)) & 0x3F] : '=';
    }
    return out;
}

// The first request's headers: the caller's, checked here as well as by the callers because a CR
// or LF would let a value add headers of its own, after the client's defaults where the caller
// has none.
Result<HeaderList> request_headers(const RequestSettings& settings) {
    HeaderList headers;
    // Defaults come first and only when the caller has no header of that name (case-insensitive);
    // every caller header follows in order, duplicates included.
    if (!has_header(settings.headers, "User-Agent")) {
        headers.emplace_back("User-Agent", user_agent(settings.launcher_version));
    }
    if (!has_header(settings.headers, "Accept")) headers.emplace_back("Accept", "*/*");
    for (const auto& [name, value] : settings.headers) {
        // One invalid header fails the whole request as a builder error before anything is sent.
        if (!is_header_name(name) || !is_header_value(value)) return fail(std::string(builder_error));
        headers.emplace_back(name, value);
    }
    return headers;
}

bool has_credentials(const Url& url) { return !url.username().empty() || !url.password().empty(); }

// One hop's headers. The caller's credentials and cookies, and those written in the first URL,
// belong to the first URL's origin, so a redirect elsewhere goes without them; credentials
// written in a hop's own URL are sent to it.
HeaderList hop_headers(const HeaderList& headers, const Url& first, const Url& hop) {
    HeaderList out = headers;
    const bool same_origin = hop.origin() == first.origin();
    if (!same_origin) {
        std::erase_if(out, [](const auto& header) {
            return ascii_iequals(header.first, "Authorization") || ascii_iequals(header.first, "Cookie");
        });
    }
    // Credentials in the hop's own URL come first; the first URL's credentials apply only while
    // the hop keeps its origin. An Authorization header that survived the filter above beats both.
    const Url* owner = has_credentials(hop) ? &hop : same_origin && has_credentials(first) ? &first : nullptr;
    if (owner && !has_header(out, "Authorization")) {
        // A username "a" with password "b" gives "Basic YTpi".
        out.emplace_back("Authorization", "Basic " + to_base64(percent_decode(owner->username()) + ":" +
                                                               percent_decode(owner->password())));
    }
    return out;
}

// The URL as the transport sends it: no credentials (they travel in a header) and no fragment.
os::HttpTarget target_of(const Url& url) {
    const std::string href = url.href();
    // A web URL's path always begins with "/", and "/" within credentials is escaped.
    const auto path = href.find('/', url.scheme().size() + 3);
    const auto fragment = href.find('#', path);
    std::string authority = url.host();
    // Not ":" + std::to_string(…): g++ 12 warns wrongly (-Wrestrict) about that in optimised builds.
    if (url.port()) (authority += ':') += std::to_string(*url.port());
    std::string path_and_query = href.substr(path, fragment == std::string::npos ? std::string::npos : fragment - path);
    return os::HttpTarget{.href = url.scheme() + "://" + authority + path_and_query,
                          .scheme = url.scheme(),
                          .host = url.host(),
                          .port = port_of(url),
                          .path_and_query = std::move(path_and_query)};
}

std::optional<std::uint64_t> content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        // Only the first Content-Length counts. If it is not all digits, or it overflows 64 bits,
        // there is no length at all; a later header is not used.
        if (!ascii_iequals(name, "Content-Length")) continue;
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return length;
    }
    return std::nullopt;
}

// What one hop's response asks of the client: to follow a redirect, or to hand its head and body
// to the caller. A sink that stops the exchange always leaves a location or an error behind.
class Relay {
public:
    // Holds references to the handlers, so it must not outlive them. Each hop builds a fresh
    // Relay, so no state carries across redirects.
    Relay(const HeadHandler& on_head, const ChunkHandler& on_chunk) : on_head_(on_head), on_chunk_(on_chunk) {}

    bool head(const os::HttpHead& head) {
        return run([&]() -> Result<void> {
            // A 3xx with a non-blank Location only records it, and the caller's head handler is
            // not run for that hop. A 3xx without one reaches the caller like any other response.
            if (head.status >= 300 && head.status < 400) {
                for (const auto& [name, value] : head.headers) {
                    if (ascii_iequals(name, "Location") && !trim(value).empty()) {
                        location = std::string(trim(value));
                        return {};
                    }
                }
            }
            status = head.status;
            const auto length = content_length(head.headers);
            // Responses to GET that carry no body whatever their Content-Length says.
            if (status != 204 && status != 304) expected_length = length;
            return on_head_(ResponseHead{.status = head.status, .headers = head.headers, .content_length = length});
        }) && !location;
    }

    bool chunk(std::span<const std::uint8_t> bytes) {
        // Bytes are counted before the handler runs, so received includes a chunk that the handler
        // rejected.
        received += bytes.size();
        return run([&] { return on_chunk_(bytes); });
    }

    // A connection closed early can look like the end of the body to the transport.
    bool body_short() const { return expected_length && received < *expected_length; }

    // These fields are read by http_get_streaming after the exchange returns, to choose between
    // redirecting, failing and returning the status.
    long status = 0;
    std::optional<std::uint64_t> expected_length;
    std::uint64_t received = 0;
    std::optional<std::string> location;
    std::optional<Error> error;

private:
    // The handlers are the caller's code; an exception (out of memory while the body grows)
    // must not unwind through the system's HTTP stack, so it ends the transfer as an unreadable
    // body.
    template <class Call>
    bool run(Call&& call) {
        try {
            // The handler's own error is kept as it is; only an exception is replaced by the
            // body-decoding message.
            if (auto done = call(); !done) error = std::move(done.error());
        } catch (...) {
            error = Error{std::string(body_error)};
        }
        return !error;
    }

    const HeadHandler& on_head_;
    const ChunkHandler& on_chunk_;
};

}  // namespace

// For example, "1.4.0" gives "valdoria-updater/1.4.0".
std::string user_agent(std::string_view launcher_version) {
    return "valdoria-updater/" + std::string(launcher_version);
}

bool no_proxy_matches(std::string_view host, std::string_view no_proxy) {
    // Only a whole value of "*" exempts every host; a "*" among other entries is compared as a
    // domain and matches nothing useful.
    if (no_proxy == "*") return true;
    std::optional<std::array<std::uint8_t, 16>> v6;
    std::optional<std::array<std::uint8_t, 4>> v4;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // A bracketed host that is not valid IPv6 matches no entry.
        v6 = parse_ipv6(host.substr(1, host.size() - 2));
        if (!v6) return false;
    } else {
        // IPv4 is parsed before the trailing dot is dropped, so "10.0.0.1." is compared as a name.
        v4 = parse_ipv4(host);
        if (host.ends_with('.')) host.remove_suffix(1);
    }
    constexpr std::string_view separators = ", \t";
    while (!no_proxy.empty()) {
        const auto start = no_proxy.find_first_not_of(separators);
        if (start == std::string_view::npos) break;
        no_proxy.remove_prefix(start);
        const std::string_view entry = no_proxy.substr(0, no_proxy.find_first_of(separators));
        no_proxy.remove_prefix(entry.size());
        const bool match = v6   ? in_range(*v6, entry, parse_ipv6)
                           : v4 ? in_range(*v4, entry, parse_ipv4)
                                : domain_matches(host, entry);
        if (match) return true;
    }
    return false;
}

Result<ProxyChoice> choose_proxy(const RequestSettings& settings, std::string_view url_scheme,
                                 const os::EnvironmentLookup& environment) {
    // An explicit no-proxy setting wins over everything, including an explicit proxy.
    if (settings.no_proxy) return ProxyChoice{};
    if (settings.proxy) {
        // An explicit proxy that cannot be used fails the request. A usable one is used for every
        // host, with no NO_PROXY exemptions.
        auto proxy = usable_proxy(*settings.proxy);
        if (!proxy) return proxy.propagate();
        return ProxyChoice{.proxy = proxy->href, .no_proxy = {}};
    }
    const auto read = [&](const char* upper, const char* lower) -> std::optional<std::string> {
        for (const char* name : {upper, lower}) {
            // The uppercase variable is tried first, and an empty value counts as unset.
            if (auto value = environment(name); value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    const auto read_proxy = [&](const char* upper, const char* lower) -> std::optional<std::string> {
        for (const char* name : {upper, lower}) {
            auto value = environment(name);
            if (!value || value->empty()) continue;
            // Unlike an explicit proxy, an unusable environment value is only skipped, so the
            // lowercase variable or ALL_PROXY may still supply one.
            if (auto proxy = usable_proxy(*value)) return proxy->href;
        }
        return std::nullopt;
    };
    std::optional<std::string> proxy;
    if (url_scheme == "https") {
        proxy = read_proxy("HTTPS_PROXY", "https_proxy");
    } else if (url_scheme == "http" && !environment("REQUEST_METHOD")) {
        proxy = read_proxy("HTTP_PROXY", "http_proxy");
    }
    if (!proxy) proxy = read_proxy("ALL_PROXY", "all_proxy");
    if (!proxy) return ProxyChoice{};
    // NO_PROXY is read only once a proxy has been found; when it is unset the empty list matches
    // no host.
    return ProxyChoice{.proxy = *proxy, .no_proxy = read("NO_PROXY", "no_proxy").value_or("")};
}

Result<long> http_get_streaming(const RequestSettings& settings, const HeadHandler& on_head,
                                const ChunkHandler& on_chunk) {
    const auto first = parse_url(settings.url);
    if (!first || !is_web_scheme(first->scheme())) return fail(std::string(builder_error));
    // Every sending and redirect error names this first URL, even when a later hop failed.
    const std::string href = first->href();
    const auto choice = choose_proxy(settings, first->scheme(), os::environment);
    if (!choice) return choice.propagate();
    std::optional<os::HttpProxy> proxy;
    // choice->proxy is the href that usable_proxy produced, converted again into the transport's
    // form.
    if (!choice->proxy.empty()) proxy = *usable_proxy(choice->proxy);
    const auto headers = request_headers(settings);
    if (!headers) return headers.propagate();

    using Clock = std::chrono::steady_clock;
    // With a timeout, one deadline covers all hops together; without one, the deadline is never
    // read.
    const auto deadline = Clock::now() + settings.timeout.value_or(std::chrono::milliseconds(0));
    Url hop = *first;
    for (int redirects = 0;; ++redirects) {
        os::HttpExchange exchange{
            .target = target_of(hop),
            .headers = hop_headers(*headers, *first, hop),
            .timeout = std::nullopt,
            .proxy = proxy && !no_proxy_matches(hop.host(), choice->no_proxy) ? proxy : std::nullopt,
            // Accepting any certificate means accepting it for any host too.
            .verify_certificate = !settings.accept_invalid_certs,
            .verify_host_name = !settings.accept_invalid_certs && !settings.accept_invalid_hostnames,
            .ca_file = settings.ca_file,
        };
        if (settings.timeout) {
            // Rounding up means a fraction of a millisecond left still gives the transport 1 ms
            // instead of zero.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                log::debug(kLogTarget, "GET " + exchange.target.href + ": the time limit ran out during redirects");
                return std::unexpected(sending_error(href));
            }
            exchange.timeout = left;
        }
        Relay relay(on_head, on_chunk);
        const auto end = os::http_exchange(
            exchange, [&](const os::HttpHead& head) { return relay.head(head); },
            [&](std::span<const std::uint8_t> bytes) { return relay.chunk(bytes); });
        if (relay.location) {
            // A relative Location resolves against the current hop, not the first URL.
            auto next = parse_url(*relay.location, &hop);
            // What was asked for over TLS is never accepted without it: a manifest fetched over
            // plain HTTP could have been altered on the way.
            const bool allowed = next && is_web_scheme(next->scheme()) &&
                                 !(hop.scheme() == "https" && next->scheme() == "http");
            // At most ten redirects are followed; a Location after the tenth fails, as does one
            // that does not parse, is not http(s), or goes from https to http.
            if (redirects == max_redirects || !allowed) {
                log::debug(kLogTarget, "GET " + exchange.target.href + ": not following the redirect to " +
                                           *relay.location +
                                           (allowed ? " (too many redirects)" : " (scheme or URL refused)"));
                return std::unexpected(redirect_error(href));
            }
            hop = std::move(*next);
            continue;
        }
        // An error from the caller's handler, or a thrown exception turned into one, outranks how
        // the transport says the exchange ended.
        if (relay.error) return std::unexpected(std::move(*relay.error));
        switch (end) {
            case os::ExchangeEnd::complete:
                // A complete body with its full Content-Length, or with none to check, returns the
                // final status unjudged, 4xx and 5xx included.
                if (!relay.body_short()) return relay.status;
                log::debug(kLogTarget, "GET " + exchange.target.href + ": the body ended after " +
                                           std::to_string(relay.received) + " of " +
                                           std::to_string(*relay.expected_length) + " bytes");
                // A short body falls through to the body error below.
                break;
            case os::ExchangeEnd::not_built: return fail(std::string(builder_error));
            case os::ExchangeEnd::not_sent: return std::unexpected(sending_error(href));
            case os::ExchangeEnd::stopped:
            // Both end states report a broken body; a stop that left an error behind was already
            // returned above.
            case os::ExchangeEnd::body_broken: break;
        }
        return fail(std::string(body_error));
    }
}

Result<HttpResponse> http_get(const RequestSettings& settings) {
    HttpResponse response;
    auto status = http_get_streaming(
        settings,
        [&](const ResponseHead& head) -> Result<void> {
            // Redirect hops never reach this handler, so these are the final response's headers.
            response.headers = head.headers;
            return {};
        },
        [&](std::span<const std::uint8_t> chunk) -> Result<void> {
            response.body.insert(response.body.end(), chunk.begin(), chunk.end());
            return {};
        });
    // On any failure only the error is returned, and any headers or body gathered so far are
    // dropped.
    if (!status) return std::move(status).propagate();
    response.status = *status;
    return response;
}

}  // namespace valdoria::updater
