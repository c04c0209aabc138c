#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "updater/url.hpp"
#include "base/version.hpp"

namespace valdoria::updater {

// The bundle type marker: this prefix and a three-letter code, 27 bytes in all. The build leaves
// the code "UNK"; packaging overwrites it with the code of the installer kind.
inline constexpr std::string_view kBundleTypePrefix = "__VALDORIA_BUNDLE_TYPE__";
inline constexpr std::size_t kBundleTypeSize = 27;
inline constexpr std::string_view kBundleTypeUnpatchedCode = "UNK";

// The request URL of one update endpoint: in the endpoint's serialised text the placeholders
// {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} are replaced (in a path the
// parser has already written their braces as %7B and %7D), then the text is parsed again.
// The version is percent-encoded so that build metadata survives as %2B; the other values go in
// as they are. installer_kind is the kind's name or "unknown". Fails with the parser's message.
[[nodiscard]] Result<Url> build_request_url(const Url& endpoint, const Version& current,
                                            std::string_view os_name, std::string_view arch,
                                            std::string_view installer_kind);

// The installer kind that a 27-byte bundle type marker names ("deb", "rpm", "appimage", "msi",
// "nsis"), or none for any other content, such as the unpatched placeholder.
[[nodiscard]] std::optional<std::string_view> installer_kind(std::string_view marker);

// The installer kind of this executable, read from the marker that packaging patches.
[[nodiscard]] std::optional<std::string_view> running_installer_kind();

}  // namespace valdoria::updater
