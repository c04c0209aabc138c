#include "shell/csp.hpp"

#include <algorithm>

namespace valdoria::shell {
namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n\r\f");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\n\r\f");
    return s.substr(first, last - first + 1);
}

std::size_t find(const std::vector<std::uint8_t>& text, std::string_view what, std::size_t from) {
    return std::string_view(reinterpret_cast<const char*>(text.data()), text.size()).find(what, from);
}

void add_nonces_and_hashes(CspPolicy& policy, std::vector<std::uint8_t>& html, std::string_view placeholder,
                           const std::string& directive, const std::vector<std::string_view>& hashes,
                           const NonceSource& nonce) {
    std::vector<std::string> nonces;
    for (std::size_t pos = find(html, placeholder, 0); pos != std::string_view::npos;
         pos = find(html, placeholder, pos)) {
        std::string n = std::to_string(nonce());
        const auto at = html.begin() + static_cast<std::ptrdiff_t>(pos);
        html.insert(html.erase(at, at + static_cast<std::ptrdiff_t>(placeholder.size())), n.begin(), n.end());
        pos += n.size();
        nonces.push_back(std::move(n));
    }
    if (nonces.empty() && hashes.empty()) return;
    std::vector<std::string>& sources = policy[directive];
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const std::string& n : nonces) sources.push_back("'nonce-" + n + "'");
    sources.insert(sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

CspPolicy parse_csp(std::string_view text) {
    CspPolicy policy;
    policy.reserve(8);
    while (!text.empty()) {
        const std::size_t end = text.find(';');
        const std::string_view directive = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (directive.empty()) continue;

        const std::size_t name_end = directive.find(' ');
        std::vector<std::string> sources;
        if (name_end != std::string_view::npos) {
            // Single spaces separate sources, so a doubled space gives an empty one, as it always has.
            std::string_view rest = directive.substr(name_end + 1);
            for (;;) {
                const std::size_t space = rest.find(' ');
                sources.emplace_back(rest.substr(0, space));
                if (space == std::string_view::npos) break;
                rest.remove_prefix(space + 1);
            }
        }
        policy.insert_or_assign(std::string(directive.substr(0, name_end)), std::move(sources));
    }
    return policy;
}

std::string write_csp(const CspPolicy& policy) {
    std::size_t size = 0;
    for (const auto& [name, sources] : policy) {
        size += name.size() + 2;
        for (const std::string& source : sources) size += source.size() + 1;
    }
    std::string out;
    out.reserve(size);
    for (const auto& [name, sources] : policy) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const std::string& source : sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

std::string page_policy(std::string_view configured, const SecurityConfig& security,
                        const std::vector<CspHash>& hashes, std::vector<std::uint8_t>& html, const NonceSource& nonce) {
    CspPolicy policy = parse_csp(configured);
    std::vector<std::string_view> script_hashes;
    std::vector<std::string_view> style_hashes;
    for (const CspHash& h : hashes) (h.kind == HashKind::Script ? script_hashes : style_hashes).push_back(h.source);
    if (security.may_modify("script-src"))
        add_nonces_and_hashes(policy, html, kScriptNoncePlaceholder, "script-src", script_hashes, nonce);
    if (security.may_modify("style-src"))
        add_nonces_and_hashes(policy, html, kStyleNoncePlaceholder, "style-src", style_hashes, nonce);
    return write_csp(policy);
}

}  // namespace valdoria::shell
