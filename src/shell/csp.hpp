#pragma once

#include "shell/assets.hpp"
#include "shell/config.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace valdoria::shell {

// Directive name → sources. Unordered on purpose: nothing may depend on directive order.
using CspPolicy = std::unordered_map<std::string, std::vector<std::string>>;

// The policy's directives by name, a later directive of a name replacing an earlier one.
CspPolicy parse_csp(std::string_view text);

inline constexpr std::string_view kScriptNoncePlaceholder = "__SHELL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__SHELL_STYLE_NONCE__";

// Eight bytes from the operating system's random source, read as one number.
using NonceSource = std::function<std::uint64_t()>;

// Puts a fresh nonce in place of each placeholder of the page's text and adds the nonces and the
// page's hashes to the policy; returns the header value.
std::string page_policy(std::string_view configured, const SecurityConfig& security,
                        const std::vector<CspHash>& hashes, std::vector<std::uint8_t>& html, const NonceSource& nonce);

}  // namespace valdoria::shell
