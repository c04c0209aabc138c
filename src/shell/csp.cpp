#include "shell/csp.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace valdoria::shell {
namespace {

// A policy's white space is ASCII white space.
std::string_view trim_policy(std::string_view s) { return trim(s, " \t\n\r\f"); }

std::size_t find(const std::vector<std::uint8_t>& text, std::string_view what, std::size_t from) {
    return std::string_view(reinterpret_cast<const char*>(text.data()), text.size()).find(what, from);
}

// Puts a fresh nonce in place of each placeholder, in order, and returns the nonces.
std::vector<std::string> replace_placeholders(std::vector<std::uint8_t>& html, std::string_view placeholder,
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
    return nonces;
}

bool has_source(std::string_view sources, std::string_view wanted) {
    for (;;) {
        const std::size_t space = sources.find(' ');
        if (sources.substr(0, space) == wanted) return true;
        if (space == std::string_view::npos) return false;
        sources.remove_prefix(space + 1);
    }
}

// One directive of the configured policy: its sources stay the text they were written as
// (sources split at single spaces and joined by single spaces again are that same text), and
// what a request adds is appended.
struct Directive {
    std::string_view name;
    std::string_view sources;
    std::string added;
};

}  // namespace

CspPolicy parse_csp(std::string_view text) {
    CspPolicy policy;
    policy.reserve(8);
    while (!text.empty()) {
        const std::size_t end = text.find(';');
        const std::string_view directive = trim_policy(text.substr(0, end));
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

std::string page_policy(std::string_view configured, const SecurityConfig& security,
                        const std::vector<CspHash>& hashes, std::vector<std::uint8_t>& html, const NonceSource& nonce) {
    // The directives' order carries no meaning, so the configured text is not made into a map
    // for every page: each request writes the header once, in the configured order.
    std::vector<Directive> directives;
    directives.reserve(8);
    for (std::string_view text = configured; !text.empty();) {
        const std::size_t end = text.find(';');
        const std::string_view piece = trim_policy(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (piece.empty()) continue;
        const std::size_t name_end = piece.find(' ');
        const std::string_view name = piece.substr(0, name_end);
        const std::string_view sources = name_end == std::string_view::npos ? std::string_view{} : piece.substr(name_end + 1);
        const auto same = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
        if (same != directives.end()) same->sources = sources;  // a later directive replaces an earlier one
        else directives.push_back({name, sources, {}});
    }

    const auto add = [&](std::string_view placeholder, std::string_view name, HashKind kind) {
        const std::vector<std::string> nonces = replace_placeholders(html, placeholder, nonce);
        const bool any_hash = std::any_of(hashes.begin(), hashes.end(), [&](const CspHash& h) { return h.kind == kind; });
        if (nonces.empty() && !any_hash) return;
        auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
        if (it == directives.end()) it = directives.insert(directives.end(), Directive{name, {}, {}});
        if (!has_source(it->sources, "'self'")) it->added += " 'self'";
        for (const std::string& n : nonces) it->added += " 'nonce-" + n + "'";
        for (const CspHash& h : hashes)
            if (h.kind == kind) (it->added += ' ') += h.source;
    };
    if (security.may_modify("script-src")) add(kScriptNoncePlaceholder, "script-src", HashKind::Script);
    if (security.may_modify("style-src")) add(kStyleNoncePlaceholder, "style-src", HashKind::Style);

    std::string header;
    header.reserve(configured.size() + 128);
    for (const Directive& d : directives) {
        if (!header.empty()) header += "; ";
        header += d.name;
        if (!d.sources.empty()) (header += ' ') += d.sources;
        header += d.added;
    }
    return header;
}

}  // namespace valdoria::shell
