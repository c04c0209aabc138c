#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace valdoria::updater {

// A parsed URL as the WHATWG URL Standard defines it. The accessors give the texts that the
// standard's URL API gives: search() and hash() carry their "?" and "#" and are empty when the
// query or fragment is absent or empty.
class Url {
public:
    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The serialised host (a domain, a dotted IPv4 address, a bracketed IPv6 address or an
    // opaque host); empty when the URL has none.
    std::string host() const { return host_.value_or(std::string()); }
    // Absent when the URL has no port or its port is the scheme's default one.
    std::optional<std::uint16_t> port() const { return port_; }
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    std::string href() const;
    // The serialised origin, "null" when the origin is opaque.
    std::string origin() const;

private:
    friend class UrlParser;
    Url() = default;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    // Set instead of path_ for URLs such as "mailto:a@b" whose path is a single opaque text.
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses input (UTF-8; invalid sequences read as U+FFFD) against base, if given.
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace valdoria::updater
