// URL texts: a parsed URL's serialisation must parse to a URL with the same serialisation, and
// the same against a base.
#include "updater/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace valdoria::updater;

namespace {

void check_idempotent(const Url& url) {
    const std::string href = url.href();
    const auto again = parse_url(href);
    if (!again || again->href() != href || again->origin() != url.origin()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Url base = parse_url("https://updates.example/valdoria/launcher/latest.json?x=1#f").value();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto url = parse_url(text)) check_idempotent(*url);
    if (const auto relative = parse_url(text, &base)) check_idempotent(*relative);
    return 0;
}
