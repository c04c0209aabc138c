#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace valdoria::shell {

// The content type of a response of the app scheme: a signature sniff of the body (never for
// ".svg", which would sniff as XML) and otherwise the request path's extension.
std::string content_type_for(std::span<const std::uint8_t> body, std::string_view request_path);

// The type that the body's first bytes announce, or empty when they announce nothing but text.
std::string_view sniff(std::span<const std::uint8_t> body);

}  // namespace valdoria::shell
