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

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = s.find(sep, start);
        parts.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

void add_nonces_and_hashes(CspPolicy& policy, std::string& html, std::string_view placeholder,
                           const std::string& directive, const std::vector<std::string_view>& hashes,
                           const NonceSource& nonce) {
    std::vector<std::string> nonces;
    for (std::size_t pos = html.find(placeholder); pos != std::string::npos;
         pos = html.find(placeholder, pos)) {
        std::string n = std::to_string(nonce());
        html.replace(pos, placeholder.size(), n);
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
    for (const std::string& piece : split(text, ';')) {
        const std::string_view directive = trim(piece);
        if (directive.empty()) continue;
        std::vector<std::string> tokens = split(directive, ' ');
        std::string name = std::move(tokens.front());
        tokens.erase(tokens.begin());
        policy[std::move(name)] = std::move(tokens);
    }
    return policy;
}

std::string write_csp(const CspPolicy& policy) {
    std::string out;
    for (const auto& [name, sources] : policy) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const std::string& s : sources) out += ' ' + s;
    }
    return out;
}

std::string page_policy(std::string_view configured, const SecurityConfig& security,
                        const std::vector<CspHash>& hashes, std::string& html, const NonceSource& nonce) {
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
