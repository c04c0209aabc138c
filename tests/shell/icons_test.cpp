/*
 * Checks the launcher's icons from two sides. The compiled-in 32 by 32 window icon is probed pixel
 * by pixel, and the committed files under icons/ are compared with fresh generator output and then
 * decoded. ico_entries splits an icon file into one PNG span per directory entry. decode_png turns
 * each span into RGBA rows, after checking every CRC and inflating the data with zlib. rgb_at then
 * reads single colours from those rows. The GeneratedIcons fixture gives each generator run a
 * temporary folder, which TearDown removes.
 */
#include "shell/window_icon.hpp"

#include "base/result.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using valdoria::Result;
using valdoria::fail;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const fs::path kIconDir = fs::path(VALDORIA_SOURCE_DIR) / "icons";
// The files the generator writes with --icons. The first generator test expects exactly these
// names in its output folder.
constexpr const char* kIconFiles[] = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.ico"};

// Returns an empty vector when the file cannot be opened, which callers treat as a missing file.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian 32-bit read, the byte order PNG uses for lengths and CRCs. There is no bounds check,
// so callers check sizes first.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Little-endian reads, the byte order the icon directory uses. le32 joins two le16 values, with
// the low half first.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | std::uint32_t{b[at + 1]} << 8; }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// A decoded square image: size pixels per side, with size*size*4 bytes of RGBA stored row by row.
struct Image {
    int size = 0;
    Bytes rgba;
};

// Reads the square 8-bit RGBA PNGs that the generator writes, checking every chunk's CRC.
Result<Image> decode_png(std::span<const std::uint8_t> png) {
    constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) return fail("no PNG signature");
    Image image;
    Bytes packed;
    // Walks the chunks. Each has a 4-byte length, a 4-byte type, the body and a 4-byte CRC, so a
    // chunk takes 12 bytes plus its body.
    for (std::size_t at = 8; at < png.size();) {
        // Fewer than 12 remaining bytes cannot hold even an empty chunk.
        if (png.size() - at < 12) return fail("truncated chunk");
        const std::size_t length = be32(png, at);
        // Written as remaining minus 12 instead of adding length, so a huge stored length cannot
        // overflow the sum.
        if (png.size() - at - 12 < length) return fail("truncated chunk");
        const std::string type(png.begin() + at + 4, png.begin() + at + 8);
        const auto body = png.subspan(at + 8, length);
        // The CRC covers the type and the body but not the length. It is started on the 4 type
        // bytes, continued over the body, and compared with the stored value that follows the
        // body.
        if (crc32(crc32(0, png.data() + at + 4, 4), body.data(), static_cast<uInt>(length)) != be32(png, at + 8 + length))
            return fail("bad CRC in " + type);
        if (type == "IHDR") {
            // IHDR holds width, height, bit depth, colour type, compression, filter method and
            // interlace. Width must equal height.
            if (length != 13 || be32(body, 0) != be32(body, 4)) return fail("not a square image");
            // Requires bit depth 8, colour type 6 (RGBA) and interlace 0, the only layout the row
            // copy below handles.
            if (body[8] != 8 || body[9] != 6 || body[12] != 0) return fail("not 8-bit RGBA without interlacing");
            image.size = static_cast<int>(be32(body, 0));
        }
        // IDAT bodies are joined because the zlib stream may be split across several chunks.
        if (type == "IDAT") packed.insert(packed.end(), body.begin(), body.end());
        at += 12 + length;
    }
    // Each row is one filter byte plus size*4 pixel bytes. For 32 pixels that is 129 bytes per row
    // and 4128 bytes in all.
    const std::size_t row = static_cast<std::size_t>(image.size) * 4;
    Bytes raw((row + 1) * image.size);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    // The inflated size must match exactly, so a stream that is too short or too long is refused.
    if (uncompress(raw.data(), &raw_size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK || raw_size != raw.size())
        return fail("pixel data does not inflate to the image size");
    for (std::size_t y = 0; y < static_cast<std::size_t>(image.size); ++y) {
        const auto line = raw.begin() + static_cast<std::ptrdiff_t>(y * (row + 1));
        // Only filter type 0 is accepted, so the bytes after the filter byte are the pixels
        // unchanged.
        if (*line != 0) return fail("row filter other than none");
        image.rgba.insert(image.rgba.end(), line + 1, line + 1 + static_cast<std::ptrdiff_t>(row));
    }
    return image;
}

// One directory entry: its side length and a view into the icon file's bytes. The view is valid
// only while those bytes live.
struct IcoEntry {
    int size;
    std::span<const std::uint8_t> png;
};

Result<std::vector<IcoEntry>> ico_entries(std::span<const std::uint8_t> ico) {
    // The header holds a reserved 0, type 1 and the entry count, each as a 16-bit little-endian
    // value.
    if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return fail("not an icon directory");
    const std::size_t count = le16(ico, 4);
    // Each entry takes 16 bytes after the 6-byte header, so six entries need 102 bytes.
    if (ico.size() < 6 + 16 * count) return fail("truncated directory");
    std::vector<IcoEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const auto e = ico.subspan(6 + 16 * i, 16);
        // Bytes 0 and 1 are width and height, 2 and 3 are palette size and reserved, then come
        // planes and bits per pixel. Only square 32-bit entries with one plane pass.
        if (e[0] != e[1] || e[2] != 0 || e[3] != 0 || le16(e, 4) != 1 || le16(e, 6) != 32)
            return fail("entry " + std::to_string(i) + " is not a square 32-bit image");
        const std::size_t length = le32(e, 8), offset = le32(e, 12);
        // Checked as size minus offset, so offset plus length is never computed and cannot
        // overflow.
        if (offset > ico.size() || ico.size() - offset < length) return fail("entry " + std::to_string(i) + " lies outside the file");
        // A stored width of 0 means 256, because one byte cannot hold 256.
        entries.push_back({e[0] == 0 ? 256 : e[0], ico.subspan(offset, length)});
    }
    return entries;
}

struct Pixel {
    int x;
    int y;
    std::uint32_t rgb;
};

// Drops alpha and packs red, green and blue as 0xRRGGBB. Pixel (x, y) starts at byte (y*size +
// x)*4, so (1, 1) of a 32-pixel image starts at byte 132.
std::uint32_t rgb_at(std::span<const std::uint8_t> rgba, int size, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
    return std::uint32_t{rgba[at]} << 16 | std::uint32_t{rgba[at + 1]} << 8 | rgba[at + 2];
}

constexpr std::uint32_t kBackground = 0x14191b, kGold = 0xd7b66a, kPanel = 0x1b2426, kBar = 0x7fb7a5;

// Probes the corners, each shape's edge pixels and the pixel just outside each edge, so a
// one-pixel shift in any span fails. The bar's end columns and edge rows are checked against
// literal colour values.
TEST(WindowIcon, PixelsOfTheEmblem) {
    const Pixel cases[] = {
        // corners
        {0, 0, kBackground}, {31, 0, kBackground}, {0, 31, kBackground}, {31, 31, kBackground},
        // gold rectangle, columns 7 to 24, rows 9 to 22, and just outside it
        {7, 9, kGold}, {24, 9, kGold}, {7, 22, kGold}, {24, 22, kGold}, {15, 9, kGold}, {7, 15, kGold},
        {6, 9, kBackground}, {7, 8, kBackground}, {25, 22, kBackground}, {24, 23, kBackground},
        // panel, columns 10 to 21, rows 12 to 19, with gold around it
        {10, 12, kPanel}, {21, 12, kPanel}, {10, 19, kPanel}, {21, 19, kPanel},
        {9, 12, kGold}, {10, 11, kGold}, {22, 19, kGold}, {21, 20, kGold},
        // bar, columns 11 to 20, rows 14 to 16, with panel around it
        {11, 15, 0x4d6e66}, {12, 15, kBar}, {16, 15, kBar}, {19, 15, kBar}, {20, 15, 0x4d6e66},
        {11, 14, 0x344946}, {12, 14, 0x4d6d65}, {19, 14, 0x4d6d65}, {20, 14, 0x344946},
        {11, 16, 0x344946}, {12, 16, 0x4d6e66}, {19, 16, 0x4d6e66}, {20, 16, 0x344946},
        {10, 15, kPanel}, {21, 15, kPanel}, {15, 13, kPanel}, {15, 17, kPanel},
    };
    // rgb_at is called with 32 below, which holds only while the compiled-in icon is 32 by 32.
    static_assert(valdoria::shell::kDefaultWindowIconWidth == 32 && valdoria::shell::kDefaultWindowIconHeight == 32);
    for (const auto& [x, y, rgb] : cases)
        EXPECT_EQ(rgb_at(valdoria::shell::kDefaultWindowIcon, 32, x, y), rgb) << "at column " << x << ", row " << y;
}

TEST(WindowIcon, IsOpaque) {
    const auto& icon = valdoria::shell::kDefaultWindowIcon;
    // Every fourth byte from index 3 is an alpha value, and i / 4 gives the pixel number for the
    // message.
    for (std::size_t i = 3; i < icon.size(); i += 4) ASSERT_EQ(icon[i], 255) << "alpha of pixel " << i / 4;
}

class GeneratedIcons : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "icons_test.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern becomes the path of the
        // folder it created.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // dir_ stays empty when SetUp failed before setting it, and then nothing is removed.
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(GeneratedIcons, CommittedFilesAreTheGeneratorOutput) {
    const std::string command = std::string("'") + GEN_ICONS + "' --icons '" + dir_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const char* name : kIconFiles) {
        const Bytes committed = read_file(kIconDir / name);
        ASSERT_FALSE(committed.empty()) << name << " is missing from icons/";
        // The comparison is byte for byte, so the committed files go stale whenever the
        // generator's output changes.
        EXPECT_TRUE(committed == read_file(dir_ / name)) << name << " differs from the generator output; regenerate it";
    }
    // The folder's entry count must equal the number of expected names, so any leftover file fails
    // the test.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())), std::size(kIconFiles))
        << "the generator leaves no temporary files behind";
}

// The tests of the Windows executable compare its icon with these bytes.
TEST_F(GeneratedIcons, RawWindowIconIsTheCompiledInOne) {
    const fs::path out = dir_ / "window_icon.rgba";
    const std::string command = std::string("'") + GEN_ICONS + "' --window-icon-rgba '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto& icon = valdoria::shell::kDefaultWindowIcon;
    // The generator's raw RGBA output must equal the compiled-in array exactly.
    EXPECT_TRUE(read_file(out) == Bytes(icon.begin(), icon.end()));
}

// Checks entry order as well as sizes: 32 first, then 16 up to 256 in ascending order.
TEST(IconFile, ListsSixPngImagesInOrder) {
    const Bytes ico = read_file(kIconDir / "icon.ico");
    const auto entries = ico_entries(ico);
    ASSERT_TRUE(entries) << entries.error().message;
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    ASSERT_EQ(entries->size(), std::size(sizes));
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& entry = (*entries)[i];
        EXPECT_EQ(entry.size, sizes[i]) << "entry " << i;
        // Each entry must be a PNG that decode_png accepts, of the size its directory entry
        // states, and fully opaque.
        const auto image = decode_png(entry.png);
        ASSERT_TRUE(image) << "entry " << i << ": " << image.error().message;
        EXPECT_EQ(image->size, sizes[i]) << "entry " << i;
        for (std::size_t a = 3; a < image->rgba.size(); a += 4)
            ASSERT_EQ(image->rgba[a], 255) << "entry " << i << ", pixel " << a / 4;
    }
}

TEST(IconFile, ThirtyTwoPixelImagesAreTheWindowIcon) {
    const Bytes ico = read_file(kIconDir / "icon.ico");
    const auto entries = ico_entries(ico);
    ASSERT_TRUE(entries && !entries->empty());
    const Bytes png = read_file(kIconDir / "32x32.png");
    // Both the standalone 32x32.png and the icon file's first entry must decode to exactly the
    // compiled-in window icon.
    for (const auto source : {std::span<const std::uint8_t>(png), entries->front().png}) {
        const auto image = decode_png(source);
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_TRUE(std::ranges::equal(image->rgba, valdoria::shell::kDefaultWindowIcon));
    }
}

// At 256 pixels: gold x 56 to 199, y 72 to 183; panel x 80 to 175, y 96 to 159; bar x 92 to 163,
// y 116 to 131. Smaller sizes that divide 256 evenly scale these spans exactly.
std::uint32_t expected_at_256(int x, int y) {
    auto in = [&](int x0, int x1, int y0, int y1) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
    // The shapes are tested innermost first, because the bar lies inside the panel and the panel
    // inside the gold. For example x=100, y=120 falls in all three and gives kBar.
    if (in(92, 163, 116, 131)) return kBar;
    if (in(80, 175, 96, 159)) return kPanel;
    if (in(56, 199, 72, 183)) return kGold;
    return kBackground;
}

TEST(IconFile, LargeImagesHaveExactSpansInFourColours) {
    const Bytes ico = read_file(kIconDir / "icon.ico");
    const auto entries = ico_entries(ico);
    // Entries 4 and 5 are the 64 and 256 pixel images, given the order checked above.
    ASSERT_TRUE(entries && entries->size() == 6);
    const Bytes png128 = read_file(kIconDir / "128x128.png"), png256 = read_file(kIconDir / "128x128@2x.png");
    const std::pair<const char*, std::span<const std::uint8_t>> sources[] = {
        {"icon.ico 64", (*entries)[4].png},
        {"icon.ico 256", (*entries)[5].png},
        {"128x128.png", png128},
        {"128x128@2x.png", png256},
    };
    for (const auto& [what, png] : sources) {
        const auto image = decode_png(png);
        ASSERT_TRUE(image) << what << ": " << image.error().message;
        // Pixel (x, y) is compared with the reference colour at (x*scale, y*scale). At 64 pixels
        // scale is 4, so pixel (14, 18) maps to (56, 72), the gold corner.
        const int scale = 256 / image->size;
        int wrong = 0;
        // Only the first five wrong pixels are reported one by one, but wrong counts every
        // mismatch.
        for (int y = 0; y < image->size; ++y)
            for (int x = 0; x < image->size; ++x)
                if (rgb_at(image->rgba, image->size, x, y) != expected_at_256(x * scale, y * scale) && ++wrong <= 5)
                    ADD_FAILURE() << what << ": wrong colour at column " << x << ", row " << y;
        EXPECT_EQ(wrong, 0) << what;
    }
}

}  // namespace
