#pragma once

// Origins and the two forms of a custom scheme's URLs: engines that serve a custom scheme
// directly ask for "shell://localhost/a"; engines that can only intercept http ask for
// "http://shell.localhost/a", under a host named after the scheme.

#include <optional>
#include <string>
#include <string_view>

namespace valdoria::shell {

// "http://{scheme}.localhost": the origin of a custom scheme reached over http.
std::string http_form_origin(std::string_view scheme);

// The scheme's own form ("{scheme}://localhost/{rest}") of a URL in the http form of `scheme`;
// nothing when the URL is not under that origin.
std::optional<std::string> scheme_form(std::string_view http_url, std::string_view scheme);

// "scheme://host[:port]" as browsers compare origins: scheme and host in lower case, without user
// information, without the default port of http and https; empty for a URL without a host
// (about:blank, data:).
std::string url_origin(std::string_view url);

// Whether a page at `url` is on the app's origin, the only one its window may show.
bool on_app_origin(std::string_view url, std::string_view app_origin);

}  // namespace valdoria::shell
