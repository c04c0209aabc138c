#include "updater/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include "updater/url.hpp"

namespace valdoria::updater {
namespace {

constexpr std::string_view builder_error = "builder error";
constexpr std::string_view body_error = "error decoding response body";

Error sending_error(std::string_view url) {
    return Error{"error sending request for url (" + std::string(url) + ")"};
}

Error redirect_error(std::string_view url) {
    return Error{"error following redirect for url (" + std::string(url) + ")"};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

bool is_token_char(char c) {
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           specials.find(c) != std::string_view::npos;
}

// Checked here as well as by the callers because a CR or LF would let a value add headers of
// its own to the request.
bool is_valid_header(std::string_view name, std::string_view value) {
    return !name.empty() && std::ranges::all_of(name, is_token_char) &&
           std::ranges::none_of(value, [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return (byte < 0x20 && c != '\t') || byte == 0x7F;
           });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The proxy's URL if curl can use it: one of curl's proxy schemes and a host. A value without a
// scheme means an HTTP proxy, as it does to curl and other clients.
Result<std::string> usable_proxy(std::string_view text) {
    auto url = parse_url(text.find("://") == std::string_view::npos ? "http://" + std::string(text)
                                                                     : std::string(text));
    constexpr std::array<std::string_view, 6> schemes = {"http",   "https",  "socks4",
                                                         "socks4a", "socks5", "socks5h"};
    if (!url || url->host().empty() || std::ranges::find(schemes, url->scheme()) == schemes.end()) {
        return fail(std::string(builder_error));
    }
    return url->href();
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// curl_global_init is not thread-safe; a function-local static runs it exactly once.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

Result<HeaderList> request_headers(const RequestSettings& settings) {
    const auto has = [&](std::string_view name) {
        return std::ranges::any_of(settings.headers, [&](const auto& h) { return equals_ignoring_case(h.first, name); });
    };
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    if (!has("User-Agent")) lines.emplace_back("User-Agent", default_user_agent());
    if (!has("Accept")) lines.emplace_back("Accept", "*/*");
    for (const auto& [name, value] : settings.headers) {
        if (!is_valid_header(name, value)) return fail(std::string(builder_error));
        lines.emplace_back(name, value);
    }
    HeaderList list;
    for (const auto& [name, value] : lines) {
        // "Name:" alone would tell curl to drop the header; "Name;" sends it with an empty value.
        const std::string line = value.empty() ? std::string(name) + ";" : std::string(name) + ": " + std::string(value);
        // Appending returns the list's first node, which is new only for the first line.
        curl_slist* first = curl_slist_append(list.get(), line.c_str());
        if (!first) return fail(std::string(builder_error));
        if (!list) list.reset(first);
    }
    return list;
}

std::optional<std::uint64_t> content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (!equals_ignoring_case(name, "Content-Length")) continue;
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return length;
    }
    return std::nullopt;
}

// State shared with curl's callbacks for one transfer. Redirect responses that curl follows
// pass through the header callback too; only the final response's head reaches the caller.
struct Transfer {
    Transfer(const HeadHandler& head_handler, const ChunkHandler& chunk_handler)
        : on_head(head_handler), on_chunk(chunk_handler) {}

    const HeadHandler& on_head;
    const ChunkHandler& on_chunk;
    ResponseHead head;
    bool has_location = false;
    int redirects = 0;
    bool head_delivered = false;
    std::optional<Error> handler_error;

    // The handlers are the caller's code; an exception (out of memory while the body grows)
    // must not unwind through curl, so it ends the transfer as an unreadable body.
    template <class Call>
    bool run_handler(Call&& call) {
        try {
            if (auto done = call(); !done) handler_error = std::move(done.error());
        } catch (...) {
            handler_error = Error{std::string(body_error)};
        }
        return !handler_error;
    }

    bool deliver_head() {
        if (head_delivered) return true;
        head_delivered = true;
        head.content_length = content_length(head.headers);
        return run_handler([&] { return on_head(head); });
    }

    bool header_line(std::string_view line) {
        if (head_delivered) return true;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            const auto space = line.find(' ');
            long status = 0;
            if (space != std::string_view::npos) {
                std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            }
            head = ResponseHead{.status = status, .headers = {}, .content_length = std::nullopt};
            has_location = false;
            return true;
        }
        if (trim(line).empty()) {
            if (head.status >= 100 && head.status < 200) return true;  // interim response
            if (head.status >= 300 && head.status < 400 && has_location) {
                ++redirects;
                return true;
            }
            return deliver_head();
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (equals_ignoring_case(name, "Location") && !value.empty()) has_location = true;
        head.headers.emplace_back(std::move(name), std::move(value));
        return true;
    }

    bool body_chunk(std::span<const std::uint8_t> chunk) {
        return deliver_head() && run_handler([&] { return on_chunk(chunk); });
    }
};

std::size_t on_header_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::span chunk(reinterpret_cast<const std::uint8_t*>(data), size * count);
    return transfer.body_chunk(chunk) ? size * count : 0;
}

// The milliseconds curl is given; curl reads 0 as "no limit", so a zero limit becomes 1 ms.
long timeout_millis(std::chrono::milliseconds timeout) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, LONG_MAX));
}

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string_view default_user_agent() {
    return "valdoria-updater/" VALDORIA_LAUNCHER_VERSION;
}

Result<ProxyChoice> choose_proxy(const RequestSettings& settings, std::string_view url_scheme,
                                 const EnvironmentLookup& environment) {
    if (settings.no_proxy) return ProxyChoice{};
    if (settings.proxy) {
        auto proxy = usable_proxy(*settings.proxy);
        if (!proxy) return std::unexpected(proxy.error());
        return ProxyChoice{.proxy = *proxy, .no_proxy = {}};
    }
    const auto read = [&](const char* upper, const char* lower) -> std::optional<std::string> {
        for (const char* name : {upper, lower}) {
            if (auto value = environment(name); value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    const auto read_proxy = [&](const char* upper, const char* lower) -> std::optional<std::string> {
        for (const char* name : {upper, lower}) {
            auto value = environment(name);
            if (!value || value->empty()) continue;
            if (auto proxy = usable_proxy(*value)) return *proxy;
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
    return ProxyChoice{.proxy = *proxy, .no_proxy = read("NO_PROXY", "no_proxy").value_or("")};
}

Result<long> http_get_streaming(const RequestSettings& settings, const HeadHandler& on_head,
                                const ChunkHandler& on_chunk) {
    const auto url = parse_url(settings.url);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return fail(std::string(builder_error));
    const std::string href = url->href();
    auto proxy = choose_proxy(settings, url->scheme(), process_environment);
    if (!proxy) return std::unexpected(proxy.error());
    auto headers = request_headers(settings);
    if (!headers) return std::unexpected(headers.error());

    CurlHandle curl(curl_ready() ? curl_easy_init() : nullptr);
    if (!curl) return fail(std::string(builder_error));
    Transfer transfer(on_head, on_chunk);
    CURL* c = curl.get();
    const bool configured =
        curl_easy_setopt(c, CURLOPT_URL, href.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
        // What was asked for over TLS is never accepted without it: a manifest fetched over
        // plain HTTP could have been altered on the way.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url->scheme() == "https" ? "https" : "http,https") ==
            CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
        // Accepting any certificate means accepting it for any host too.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, settings.accept_invalid_certs ? 0L : 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST,
                         settings.accept_invalid_certs || settings.accept_invalid_hostnames ? 0L : 2L) == CURLE_OK &&
        (!settings.ca_file || (curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK &&
                               curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK)) &&
        (!settings.timeout ||
         curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_millis(*settings.timeout)) == CURLE_OK) &&
        // Both always set, so curl never consults the environment on its own.
        curl_easy_setopt(c, CURLOPT_PROXY, proxy->proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOPROXY, proxy->no_proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_data) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_data) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (!configured) return fail(std::string(builder_error));

    const CURLcode code = curl_easy_perform(c);
    if (transfer.handler_error) return std::unexpected(std::move(*transfer.handler_error));
    switch (code) {
        case CURLE_OK:
            if (!transfer.deliver_head()) return std::unexpected(std::move(*transfer.handler_error));
            return transfer.head.status;
        case CURLE_TOO_MANY_REDIRECTS:
            return std::unexpected(redirect_error(href));
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            // Only a redirect's Location can still be refused here; a first URL curl refuses
            // is one the client cannot be built for.
            if (transfer.redirects > 0) return std::unexpected(redirect_error(href));
            return fail(std::string(builder_error));
        default:
            if (transfer.head_delivered) return fail(std::string(body_error));
            return std::unexpected(sending_error(href));
    }
}

Result<HttpResponse> http_get(const RequestSettings& settings) {
    HttpResponse response;
    auto status = http_get_streaming(
        settings,
        [&](const ResponseHead& head) -> Result<void> {
            response.headers = head.headers;
            return {};
        },
        [&](std::span<const std::uint8_t> chunk) -> Result<void> {
            response.body.insert(response.body.end(), chunk.begin(), chunk.end());
            return {};
        });
    if (!status) return std::unexpected(std::move(status.error()));
    response.status = *status;
    return response;
}

}  // namespace valdoria::updater
