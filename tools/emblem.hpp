#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace valdoria::emblem {

// The launcher emblem is drawn on a 64 by 64 grid, the same picture as the page's favicon.
inline constexpr int kGrid = 64;

struct Colour {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};

// An axis-aligned box in grid units, right and bottom exclusive.
struct Box {
    int left;
    int top;
    int right;
    int bottom;
};

// A horizontal line stroked with square caps covers its length plus half the stroke width at
// each end, and half the width above and below.
constexpr Box square_capped_line(int x0, int x1, int y, int width) {
    const int half = width / 2;
    return {x0 - half, y - half, x1 + half, y + half};
}

struct Shape {
    Box box;
    Colour colour;
};

// Painted in this order, each over the ones before.
inline constexpr std::array<Shape, 4> kShapes{{
    {{0, 0, kGrid, kGrid}, {0x14, 0x19, 0x1b}},             // background
    {{14, 18, 50, 46}, {0xd7, 0xb6, 0x6a}},                 // gold rectangle
    {{20, 24, 44, 40}, {0x1b, 0x24, 0x26}},                 // inner panel
    {square_capped_line(25, 39, 31, 4), {0x7f, 0xb7, 0xa5}},  // bar
}};

// The emblem as size by size opaque RGBA pixels, 8 bits a channel, rows top to bottom. Edges
// that fall between pixels blend by the area they cover; at multiples of 64 pixels there are
// none, so only the four colours appear. A size below 1 gives no pixels.
std::vector<std::uint8_t> render_emblem(int size);

}  // namespace valdoria::emblem
