#include "base/os/http_transport.hpp"
#include "base/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/log.hpp"

namespace valdoria::os {
namespace {

constexpr std::string_view kLogTarget = "http::curl";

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

// A header line as curl hands it over, with its line end.
std::string_view trim_line(std::string_view text) { return trim(text, " \t\r\n"); }

HeaderList header_list(const HttpExchange& exchange) {
    HeaderList list;
    for (const auto& [name, value] : exchange.headers) {
        // "Name:" alone would tell curl to drop the header; "Name;" sends it with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Appending returns the list's first node, which is new only for the first line.
        curl_slist* first = curl_slist_append(list.get(), line.c_str());
        if (!first) return nullptr;
        if (!list) list.reset(first);
    }
    return list;
}

// State shared with curl's callbacks for one exchange.
struct Transfer {
    Transfer(const HeadSink& head_sink, const BodySink& body_sink) : on_head(head_sink), on_body(body_sink) {}

    const HeadSink& on_head;
    const BodySink& on_body;
    HttpHead head;
    bool head_delivered = false;
    bool stopped = false;

    bool deliver_head() {
        if (head_delivered) return true;
        head_delivered = true;
        stopped = !on_head(head);
        return !stopped;
    }

    bool header_line(std::string_view line) {
        if (head_delivered) return true;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            const auto space = line.find(' ');
            long status = 0;
            if (space != std::string_view::npos) {
                std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            }
            head = HttpHead{.status = status, .headers = {}};
            return true;
        }
        if (trim_line(line).empty()) {
            if (head.status >= 100 && head.status < 200) return true;  // interim response
            return deliver_head();
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        head.headers.emplace_back(trim_line(line.substr(0, colon)), trim_line(line.substr(colon + 1)));
        return true;
    }

    bool body(std::span<const std::uint8_t> chunk) {
        if (!deliver_head()) return false;
        stopped = !on_body(chunk);
        return !stopped;
    }
};

std::size_t on_header_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::span chunk(reinterpret_cast<const std::uint8_t*>(data), size * count);
    return transfer.body(chunk) ? size * count : 0;
}

// The milliseconds curl is given; curl reads 0 as "no limit", so a zero limit becomes 1 ms.
long timeout_millis(std::chrono::milliseconds timeout) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, LONG_MAX));
}

// Without a CA file of its own, the request trusts what OpenSSL-based programs trust: a
// certificate file and directories named by SSL_CERT_FILE and SSL_CERT_DIR take the place of
// the system's defaults, so a root can be added (behind a TLS-inspecting proxy, say) without a
// rebuild.
bool set_trust(CURL* c, const HttpExchange& exchange) {
    if (exchange.ca_file) {
        return curl_easy_setopt(c, CURLOPT_CAINFO, exchange.ca_file->c_str()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
    }
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* directories = std::getenv("SSL_CERT_DIR");
    return (!file || !*file || curl_easy_setopt(c, CURLOPT_CAINFO, file) == CURLE_OK) &&
           (!directories || !*directories || curl_easy_setopt(c, CURLOPT_CAPATH, directories) == CURLE_OK);
}

}  // namespace

bool proxy_usable(const HttpProxy& proxy) {
    constexpr std::array<std::string_view, 6> schemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    return std::ranges::find(schemes, proxy.scheme) != schemes.end();
}

ExchangeEnd http_exchange(const HttpExchange& exchange, const HeadSink& on_head, const BodySink& on_body) {
    const HeaderList headers = header_list(exchange);
    CurlHandle curl(curl_ready() ? curl_easy_init() : nullptr);
    if (!curl || (!headers && !exchange.headers.empty())) return ExchangeEnd::not_built;
    Transfer transfer(on_head, on_body);
    std::array<char, CURL_ERROR_SIZE> reason{};
    CURL* c = curl.get();
    const bool configured =
        curl_easy_setopt(c, CURLOPT_URL, exchange.target.href.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, exchange.verify_certificate ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, exchange.verify_host_name ? 2L : 0L) == CURLE_OK &&
        set_trust(c, exchange) &&
        (!exchange.timeout ||
         curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_millis(*exchange.timeout)) == CURLE_OK) &&
        // Both always set, so curl never consults the environment on its own.
        curl_easy_setopt(c, CURLOPT_PROXY, exchange.proxy ? exchange.proxy->href.c_str() : "") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOPROXY, "") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason.data()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_data) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_data) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (!configured) {
        log::debug(kLogTarget, "GET " + exchange.target.href + ": the transfer could not be set up");
        return ExchangeEnd::not_built;
    }

    const CURLcode code = curl_easy_perform(c);
    if (transfer.stopped) return ExchangeEnd::stopped;
    if (code == CURLE_OK) return transfer.deliver_head() ? ExchangeEnd::complete : ExchangeEnd::stopped;
    log::debug(kLogTarget, "GET " + exchange.target.href + ": " +
                               (reason[0] ? std::string(reason.data()) : std::string(curl_easy_strerror(code))) +
                               " (curl error " + std::to_string(code) + ")");
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) return ExchangeEnd::not_built;
    return transfer.head_delivered ? ExchangeEnd::body_broken : ExchangeEnd::not_sent;
}

}  // namespace valdoria::os
