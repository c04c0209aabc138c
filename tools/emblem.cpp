#include "emblem.hpp"

#include <algorithm>
#include <cstddef>

namespace valdoria::emblem {
namespace {

// Positions are kept in 64ths of a pixel: a grid coordinate times the size is then an exact
// integer at every size, so the rendering has no rounding except the final one.
constexpr int kSub = kGrid;

// How much of the pixel span [from, from + kSub) the edge pair [lo, hi) covers, in 64ths.
int overlap(int lo, int hi, int from) {
    return std::clamp(std::min(hi, from + kSub) - std::max(lo, from), 0, kSub);
}

// Coverage of one pixel as an 8-bit alpha: the covered area, counted in 256ths of the pixel
// height with the last 256th left out so that a fully covered pixel is exactly 255. This is how
// scanline rasterisers keep full coverage within 8 bits; it is also why a shape whose top edge
// falls halfway down a pixel covers it 127, while one whose bottom edge does covers it 128.
int alpha(const Box& box, int size, int x, int y) {
    const int width = overlap(box.left * size, box.right * size, x * kSub);
    if (width == 0) return 0;
    const int top = std::clamp(box.top * size - y * kSub, 0, kSub);
    const int bottom = std::clamp(box.bottom * size - y * kSub, 0, kSub);
    auto height_256ths = [](int sub) { return std::min(255, sub * 256 / kSub); };
    const int height = height_256ths(bottom) - height_256ths(top);
    return (width * height + kSub / 2) / kSub;
}

std::uint8_t blend(std::uint8_t under, std::uint8_t over, int a) {
    return static_cast<std::uint8_t>((under * (255 - a) + over * a + 127) / 255);
}

}  // namespace

std::vector<std::uint8_t> render_emblem(int size) {
    if (size < 1) return {};
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            Colour c{0, 0, 0};
            for (const Shape& shape : kShapes) {
                const int a = alpha(shape.box, size, x, y);
                c = {blend(c.r, shape.colour.r, a), blend(c.g, shape.colour.g, a), blend(c.b, shape.colour.b, a)};
            }
            std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            pixel[0] = c.r;
            pixel[1] = c.g;
            pixel[2] = c.b;
            pixel[3] = 255;
        }
    }
    return rgba;
}

}  // namespace valdoria::emblem
