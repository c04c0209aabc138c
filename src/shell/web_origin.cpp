/*
 * Converts between the http and scheme forms of a custom scheme's URLs and reduces URLs to origin
 * strings by slicing their text, not by a full URL parse. on_app_origin runs both URLs through
 * url_origin, so both get the same normalisation.
 */
#include "shell/web_origin.hpp"

#include "base/text.hpp"

namespace valdoria::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

std::string http_form_origin(std::string_view scheme) {
    return "http://" + std::string(scheme) + ".localhost";
}

std::optional<std::string> scheme_form(std::string_view http_url, std::string_view scheme) {
    const std::string origin = http_form_origin(scheme);
    if (http_url.size() < origin.size() || !ascii_iequals(http_url.substr(0, origin.size()), origin))
        return std::nullopt;
    std::string_view rest = http_url.substr(origin.size());
    // "http://shell.localhost.example/" is another host, and a port makes another origin.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
    std::string url = std::string(scheme) + "://localhost";
    if (!rest.starts_with('/')) url += '/';
    url += rest;
    return url;
}

std::string url_origin(std::string_view url) {
    const std::size_t colon = url.find(':');
    // Needs a non-empty scheme followed by "://", so "about:blank" and "data:" URLs give an empty
    // origin.
    if (colon == 0 || colon == std::string_view::npos || url.substr(colon, 3) != "://") return {};
    for (char c : url.substr(0, colon))
        if (!is_scheme_char(c)) return {};
    const std::string scheme = lower(url.substr(0, colon));
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // The port follows the last colon, unless that colon is inside an IPv6 literal.
    std::string_view host = authority;
    std::string_view port;
    // In "[::1]:8080" the ']' comes before the last colon, giving port "8080"; in "[::1]" a ']'
    // follows the last colon, so the whole authority is the host.
    if (const std::size_t port_colon = authority.rfind(':');
        port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty()) return {};
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
    // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about "literal" + temporary.
    std::string origin(scheme);
    origin += "://";
    origin += lower(host);
    if (!port.empty()) (origin += ':') += port;
    return origin;
}

bool on_app_origin(std::string_view url, std::string_view app_origin) {
    const std::string origin = url_origin(url);
    // An empty origin never matches, even when app_origin has no host either.
    return !origin.empty() && origin == url_origin(app_origin);
}

}  // namespace valdoria::shell
