#pragma once

#include <array>
#include <cstdint>

namespace valdoria::shell {

inline constexpr int kDefaultWindowIconWidth = 32;
inline constexpr int kDefaultWindowIconHeight = 32;

// The launcher emblem for every window without an icon of its own: RGBA, 8 bits a channel,
// rows top to bottom, fully opaque. Rendered when the launcher is built.
extern const std::array<std::uint8_t, 4 * kDefaultWindowIconWidth * kDefaultWindowIconHeight> kDefaultWindowIcon;

}  // namespace valdoria::shell
