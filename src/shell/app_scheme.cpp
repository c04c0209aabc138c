#include "shell/app_scheme.hpp"

#include "shell/content_type.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <optional>

namespace valdoria::shell {
namespace {

constexpr std::string_view kLogTarget = "shell::manager";

bool is_separator(char c) { return c == '/' || c == '\\'; }

struct ResolvedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
};

std::optional<ResolvedAsset> try_candidate(const AssetTable& assets, std::string_view candidate) {
    std::string key = asset_key(candidate);
    if (auto bytes = assets.get(key)) return ResolvedAsset{std::move(key), std::move(*bytes)};
    return std::nullopt;
}

std::optional<ResolvedAsset> resolve(const AssetTable& assets, const std::string& path) {
    if (auto found = try_candidate(assets, path)) return found;
    log::debug(kLogTarget, "Asset `" + path + "` not found; fallback to " + path + ".html");
    if (auto found = try_candidate(assets, path + ".html")) return found;
    log::debug(kLogTarget, "Asset `" + path + "` not found; fallback to " + path + "/index.html");
    if (auto found = try_candidate(assets, path + "/index.html")) return found;
    log::debug(kLogTarget, "Asset `" + path + "` not found; fallback to index.html");
    return try_candidate(assets, "index.html");
}

std::string request_path(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    // A URL without the prefix gives an empty path, which becomes the root index.html below.
    std::string_view path = url.starts_with(kAppSchemePrefix) ? url.substr(kAppSchemePrefix.size()) : std::string_view{};
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (!is_valid_utf8(decoded)) decoded = utf8_lossy(decoded);
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

}  // namespace

const std::string* SchemeResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::string asset_key(std::string_view candidate) {
    std::string path;
    // Adding a leading / when it is missing makes every key absolute: "main.js" and "/main.js"
    // both become "/main.js".
    if (candidate.empty() || !is_separator(candidate.front())) path = '/';
    path += candidate;

    std::string key;
    std::size_t pos = 1;
    // Two leading separators start a UNC prefix (\\server\share), kept as text: no key has one.
    if (path.size() > 2 && is_separator(path[1]) && !is_separator(path[2])) {
        std::size_t end = path.find_first_of("/\\", 2);
        if (end != std::string::npos) end = path.find_first_of("/\\", end + 1);
        if (end == std::string::npos) end = path.size();
        // For example, "\\srv\share\a.js" keeps "\\srv\share" as it stands, and the loop then
        // appends "/a.js".
        key = path.substr(0, end);
        pos = end;
    }
    key += '/';
    while (pos < path.size()) {
        std::size_t end = path.find_first_of("/\\", pos);
        if (end == std::string::npos) end = path.size();
        const std::string_view component = std::string_view(path).substr(pos, end - pos);
        // Empty and "." components drop out, so "/a//./b/" gives "/a/b". A ".." component is kept
        // as an ordinary component.
        if (!component.empty() && component != ".") {
            key += component;
            key += '/';
        }
        pos = end + 1;
    }
    // Drops the trailing slash, except when the key is a bare "/" because the path had no
    // components.
    if (key != "/") key.pop_back();
    return key;
}

SchemeResponse respond(const AppScheme& scheme, std::string_view url) {
    const std::string path = request_path(url);

    SchemeResponse response;
    for (const HeaderValue& h : scheme.security.extra_headers) response.headers.emplace_back(h.name, h.value);
    response.headers.emplace_back("Access-Control-Allow-Origin", scheme.origin);

    std::optional<ResolvedAsset> asset = resolve(scheme.assets, path);
    if (!asset) {
        const std::string message = "asset not found: " + path;
        // This happens only when even index.html is absent or fails to decompress. The configured
        // extra headers are replaced, leaving only a plain-text type and the origin header.
        response.status = 500;
        response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", scheme.origin}};
        response.body.assign(message.begin(), message.end());
        return response;
    }

    std::optional<std::string> policy;
    // Only HTML assets are repaired and given a policy, because page_policy works on the page
    // bytes and that page's inline-script hashes.
    if (asset->key.ends_with(".html")) {
        const std::string_view text(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
        if (!is_valid_utf8(text)) {
            const std::string repaired = utf8_lossy(text);
            asset->bytes.assign(repaired.begin(), repaired.end());
        }
        if (scheme.security.csp)
            policy = page_policy(*scheme.security.csp, scheme.security, scheme.assets.csp_hashes(asset->key),
                                 asset->bytes, scheme.nonce);
    }

    // The content type is chosen from the final bytes and the requested path, not from the key
    // that was resolved.
    response.headers.emplace_back("Content-Type", content_type_for(asset->bytes, path));
    if (policy) response.headers.emplace_back("Content-Security-Policy", std::move(*policy));
    response.body = std::move(asset->bytes);
    return response;
}

}  // namespace valdoria::shell
