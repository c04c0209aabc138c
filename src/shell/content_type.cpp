/*
 * Picks the content type of a response body. sniff compares the body's leading bytes with a table
 * of format signatures at fixed offsets, in table order, so the first match wins. If none matches,
 * it tries textual HTML and then XML checks. content_type_for uses a non-empty sniff result unless
 * the request path ends in ".svg", and otherwise the extension table decides, with "text/html" for
 * any extension it does not list.
 */
#include "shell/content_type.hpp"

#include <algorithm>
#include <array>

namespace valdoria::shell {
namespace {

// A format is recognised when `bytes` appear exactly at `offset` in the body; `type` is then what
// sniff returns.
struct Signature {
    std::size_t offset;
    std::string_view bytes;
    std::string_view type;
};

using namespace std::string_view_literals;

// Common binary formats by their magic bytes.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{8, "WEBP"sv, "image/webp"sv},
    Signature{0, "BM"sv, "image/bmp"sv},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Signature{0, "II*\x00"sv, "image/tiff"sv},
    Signature{0, "MM\x00*"sv, "image/tiff"sv},
    Signature{4, "ftypavif"sv, "image/avif"sv},
    Signature{4, "ftypisom"sv, "video/mp4"sv},
    Signature{4, "ftypmp42"sv, "video/mp4"sv},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{8, "WAVE"sv, "audio/x-wav"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"sv},
    Signature{0, "OTTO"sv, "font/otf"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "\x1F\x8B"sv, "application/gzip"sv},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"sv},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"sv},
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"sv},
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"sv},
    Signature{0, "\x7F" "ELF"sv, "application/x-executable"sv},
    Signature{0, "\0asm"sv, "application/wasm"sv},
    Signature{0, "#!/"sv, "text/x-shellscript"sv},
};

// is_html upper-cases only the body's characters before comparing, so these openings must stay
// upper case to match anything.
constexpr std::array kHtmlStarts{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,  "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
};

// ASCII only and independent of locale: every byte outside a–z, non-ASCII bytes included, comes
// back unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Skips leading ASCII white space, then needs a tag opening followed by a space or '>'; e.g. "
// <p>hi" matches "<P" with '>' next, while "<pre>" does not, because 'r' follows "<P".
bool is_html(std::string_view text) {
    const std::size_t start = text.find_first_not_of("\t\n\f\r "sv);
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    for (std::string_view tag : kHtmlStarts) {
        // Strictly longer, because the character at index tag.size() is read below; a body that is
        // exactly "<P" is rejected.
        if (text.size() <= tag.size()) continue;  // the tag must be followed by a space or '>'
        if (!std::equal(tag.begin(), tag.end(), text.begin(), [](char a, char b) { return a == upper(b); }))
            continue;
        const char next = text[tag.size()];
        if (next == ' ' || next == '>') return true;
    }
    return false;
}

// Case-sensitive, unlike is_html: only a lower-case "<?xml" after leading white space counts.
bool is_xml(std::string_view text) {
    const std::size_t start = text.find_first_not_of("\t\n\f\r "sv);
    return start != std::string_view::npos && text.substr(start).starts_with("<?xml"sv);
}

// Takes the text after the last dot; with no dot the whole path is looked up, so "index" is
// compared as if it were an extension. Matching is case-sensitive, so "CSS" finds no entry.
std::string_view by_extension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry kTable[] = {
        {"css", "text/css"},         {"less", "text/css"},          {"sass", "text/css"},
        {"styl", "text/css"},        {"csv", "text/csv"},           {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
        {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"}, {"rtf", "application/rtf"}, {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const Entry& e : kTable)
        if (e.ext == ext) return e.type;
    // An unlisted extension, including the empty one left by a trailing dot, falls back to HTML.
    return "text/html";
}

}  // namespace

// Views the bytes as characters without copying. The length check keeps substr inside the body, so
// a 10-byte body cannot match an entry at offset 8 with four bytes, which needs 12.
std::string_view sniff(std::span<const std::uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    for (const Signature& s : kSignatures)
        if (text.size() >= s.offset + s.bytes.size() && text.substr(s.offset, s.bytes.size()) == s.bytes)
            return s.type;
    if (is_html(text)) return "text/html";
    if (is_xml(text)) return "text/xml";
    return {};
}

// The ".svg" test is case-sensitive, so a path ending ".SVG" is sniffed; a body the sniff does not
// recognise falls through to the extension table.
std::string content_type_for(std::span<const std::uint8_t> body, std::string_view request_path) {
    if (!request_path.ends_with(".svg")) {
        if (const std::string_view sniffed = sniff(body); !sniffed.empty()) return std::string(sniffed);
    }
    return std::string(by_extension(request_path));
}

}  // namespace valdoria::shell
