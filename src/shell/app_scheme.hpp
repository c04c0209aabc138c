#pragma once

#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/csp.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace valdoria::shell {

inline constexpr std::string_view kAppScheme = "shell";
// The URL of the page as the engine requests it from the scheme handler.
inline constexpr std::string_view kAppSchemePrefix = "shell://localhost";

struct SchemeResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
    std::vector<std::uint8_t> body;

    const std::string* header(std::string_view name) const;
};

struct AppScheme {
    const AssetTable& assets;
    const SecurityConfig& security;
    // The window's origin, sent as Access-Control-Allow-Origin on every response.
    std::string origin;
    NonceSource nonce;
};

// Answers one request of the page for `url`; never fails: unknown paths end at the page.
SchemeResponse respond(const AppScheme& scheme, std::string_view url);

// The table key that a requested path names, by the path rules of the Windows build:
// both separators, empty and "." components dropped, ".." kept as text (never resolved).
std::string asset_key(std::string_view candidate);

}  // namespace valdoria::shell
