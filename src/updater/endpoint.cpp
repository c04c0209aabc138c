/*
 * Builds an update endpoint's request URL and works out which installer kind this executable was
 * packaged as. build_request_url percent-encodes the version, substitutes the four values in both
 * the escaped and the literal brace spelling, and parses the text again. running_installer_kind
 * copies the patchable marker out of the binary and passes it to installer_kind, which maps the
 * code after the prefix to a kind name.
 */
#include "updater/endpoint.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace valdoria::updater {

// Packaging looks for all 27 bytes of the placeholder (prefix and "UNK") and overwrites the
// last three with its code. volatile makes every read go to the bytes in the file; used keeps
// them there even if the optimiser sees no reader.
[[gnu::used]] volatile const char bundle_type_marker[28] = "__VALDORIA_BUNDLE_TYPE__UNK";

namespace {

std::string percent_encode_version(std::string_view text) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes, DEL, bytes from 0x80 and '+' become %XX in uppercase hex, so
        // "1.2.0+build" becomes "1.2.0%2Bbuild".
        if (byte <= 0x1F || byte >= 0x7F || c == '+') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains the placeholder is not
    // expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

Result<Url> build_request_url(const Url& endpoint, const Version& current, std::string_view os_name,
                              std::string_view arch, std::string_view installer_kind) {
    const std::string version = percent_encode_version(to_string(current));
    // Both spellings are needed because the parser has already escaped the braces wherever they
    // lay in the path.
    const std::array<std::pair<std::string_view, std::string_view>, 8> placeholders = {{
        {"%7B%7Bcurrent_version%7D%7D", version},
        {"%7B%7Btarget%7D%7D", os_name},
        {"%7B%7Barch%7D%7D", arch},
        {"%7B%7Bbundle_type%7D%7D", installer_kind},
        {"{{current_version}}", version},
        {"{{target}}", os_name},
        {"{{arch}}", arch},
        {"{{bundle_type}}", installer_kind},
    }};
    std::string text = endpoint.href();
    for (const auto& [placeholder, value] : placeholders) replace_all(text, placeholder, value);
    return parse_url(text);
}

std::optional<std::string_view> installer_kind(std::string_view marker) {
    if (marker.size() != kBundleTypeSize || !marker.starts_with(kBundleTypePrefix)) return std::nullopt;
    const std::string_view code = marker.substr(kBundleTypePrefix.size());
    if (code == "DEB") return "deb";
    if (code == "RPM") return "rpm";
    if (code == "APP") return "appimage";
    if (code == "MSI") return "msi";
    if (code == "NSS") return "nsis";
    return std::nullopt;
}

std::optional<std::string_view> running_installer_kind() {
    std::array<char, kBundleTypeSize> marker{};
    // Reading byte by byte through the volatile array gives a plain copy that a view can point at;
    // the closing NUL is left out.
    for (std::size_t i = 0; i < kBundleTypeSize; ++i) marker[i] = bundle_type_marker[i];
    return installer_kind(std::string_view(marker.data(), marker.size()));
}

}  // namespace valdoria::updater
