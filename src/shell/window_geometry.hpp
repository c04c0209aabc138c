#pragma once

// Window sizes: the configuration gives logical pixels (96 to the inch); a display of another
// density shows them with more or fewer physical pixels.

namespace valdoria::shell {

inline constexpr unsigned kLogicalDpi = 96;

struct PixelSize {
    int width;
    int height;

    friend constexpr bool operator==(PixelSize, PixelSize) = default;
};

// Rounded to the nearest pixel, halves up, so that 680 logical pixels at 150 % are 1020.
constexpr int physical_pixels(double logical, unsigned dpi) {
    return static_cast<int>(logical * dpi / kLogicalDpi + 0.5);
}

constexpr PixelSize physical_size(double width, double height, unsigned dpi) {
    return {physical_pixels(width, dpi), physical_pixels(height, dpi)};
}

// Where a window of `size` starts so that it sits in the middle of an area starting at `left`,
// `top` (a monitor's work area); a window larger than the area starts at its corner.
struct PixelPoint {
    int x;
    int y;

    friend constexpr bool operator==(PixelPoint, PixelPoint) = default;
};

constexpr PixelPoint centred(int left, int top, PixelSize area, PixelSize size) {
    const int dx = area.width > size.width ? (area.width - size.width) / 2 : 0;
    const int dy = area.height > size.height ? (area.height - size.height) / 2 : 0;
    return {left + dx, top + dy};
}

}  // namespace valdoria::shell
