/*
 * Decides whether a newer release exists and, if so, what to install. run_check validates the
 * architecture and OS, then asks each configured endpoint in order through the injected fetch,
 * stopping at the first body that reads as a release manifest. It then picks that manifest's
 * platform entry and fills a PendingUpdate from the request and the manifest. Across endpoints the
 * loop keeps only the last endpoint error and the parsed release. update_summary later turns a
 * PendingUpdate into the object the page receives.
 */
#include "updater/check.hpp"

#include "base/log.hpp"
#include "base/os/system.hpp"
#include "updater/endpoint.hpp"
#include "updater/headers.hpp"
#include "updater/manifest.hpp"
#include "updater/url.hpp"

#include <algorithm>
#include <array>

namespace valdoria::updater {
namespace {

constexpr std::string_view kLogTarget = "updater";
// Deeper documents are refused before parsing: no release manifest needs more than a few
// levels, and writing a deeply nested value back out for the page would recurse that deep.
constexpr std::size_t kMaxJsonDepth = 512;
// A body's announced length is trusted for the first reservation only up to this much.
constexpr std::uint64_t kMaxReservation = 64ull << 20;

// Counts open brackets outside strings, so a "[" inside a quoted value or after \" does not count,
// and returns true as soon as the depth passes `limit`. A closer at depth 0 is ignored. With limit
// 512, 513 opening brackets in a row are refused, while {"a":"[["} reaches depth 1 only.
bool nesting_exceeds(std::span<const std::uint8_t> text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const std::uint8_t c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The separator depends on whether anything follows the opening "[": {"linux-x86_64-nsis",
// "linux-x86_64"} gives ["linux-x86_64-nsis", "linux-x86_64"].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? ", \"" : "\"") + item + "\"";
    return out + "]";
}

// A manifest with a single entry serves every platform. With a target, only that exact key is
// accepted. Otherwise the keys are tried from most to least specific, for example
// "windows-x86_64-nsis" and then "windows-x86_64".
Result<PlatformEntry> select_entry(const ReleaseManifest& release, const PlatformIdentity& platform,
                                   const std::optional<std::string>& target, std::string_view os) {
    if (const auto* dynamic = std::get_if<PlatformEntry>(&release.platforms)) return *dynamic;
    const auto& platforms = std::get<std::map<std::string, PlatformEntry>>(release.platforms);
    if (target) {
        const auto it = platforms.find(*target);
        if (it == platforms.end())
            return fail("the platform `" + *target + "` was not found in the response `platforms` object");
        return it->second;
    }
    std::vector<std::string> candidates;
    const std::string base = std::string(os) + "-" + platform.arch;
    if (platform.installer_kind) candidates.push_back(base + "-" + *platform.installer_kind);
    candidates.push_back(base);
    for (const std::string& key : candidates) {
        log::debug(kLogTarget, "Searching for updater target '" + key + "' in release data");
        if (const auto it = platforms.find(key); it != platforms.end()) return it->second;
    }
    return fail("None of the fallback platforms `" + quoted_list(candidates) +
                "` were found in the response `platforms` object");
}

}  // namespace

PlatformIdentity running_platform() {
    const auto kind = running_installer_kind();
    return {std::string(os::system_name()), std::string(os::architecture()),
            kind ? std::optional<std::string>(*kind) : std::nullopt};
}

// The name must match one of these four exactly; running_platform's value is checked here before
// any request is made.
Result<void> check_architecture(const PlatformIdentity& platform) {
    static constexpr std::array kArchs{"x86", "x86_64", "arm", "aarch64"};
    if (std::find(kArchs.begin(), kArchs.end(), platform.arch) == kArchs.end())
        return fail("Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.");
    return {};
}

Result<std::optional<PendingUpdate>> run_check(const CheckRequest& request, const Fetch& fetch) {
    const PlatformIdentity& platform = request.platform;
    if (auto known = check_architecture(platform); !known) return known.propagate();

    const CheckOptions& options = request.options;
    // The page's Accept wins; the default is added only when the page sent none.
    HeaderList headers = options.headers;
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");

    std::string os;
    // A target replaces the OS name both in the request URL and as the platform key, and skips the
    // OS check, so any target text is accepted here.
    if (options.target) {
        os = *options.target;
    } else {
        static constexpr std::array kOses{"linux", "darwin", "windows"};
        if (std::find(kOses.begin(), kOses.end(), platform.os) == kOses.end())
            return fail("Unsupported OS, expected one of `linux`, `darwin` or `windows`.");
        os = platform.os;
    }

    // Holds the most recent endpoint failure worth reporting; it is cleared when an endpoint
    // yields a manifest.
    std::optional<std::string> remembered_error;
    std::optional<std::pair<ReleaseManifest, nlohmann::json>> release;
    for (const std::string& endpoint_text : request.settings.endpoints) {
        // An endpoint that cannot be parsed or turned into a URL ends the whole check instead of
        // moving on to the next endpoint.
        auto endpoint = parse_url(endpoint_text);
        if (!endpoint) return endpoint.propagate();
        auto url = build_request_url(*endpoint, request.current_version, os, platform.arch,
                                     platform.installer_kind.value_or("unknown"));
        if (!url) return url.propagate();

        log::debug(kLogTarget, "checking for updates " + url->href());
        if (options.proxy) log::debug(kLogTarget, "using proxy " + *options.proxy);
        RequestSettings settings{
            .url = url->href(),
            .headers = headers,
            .timeout = options.timeout,
            .proxy = options.proxy,
            .no_proxy = false,
            .accept_invalid_certs = request.settings.accept_invalid_certs,
            .accept_invalid_hostnames = request.settings.accept_invalid_hostnames,
            .launcher_version = to_string(request.current_version),
            .ca_file = request.settings.ca_file,
        };
        // Stays 0 when no response head arrived, for example when the connection failed, which the
        // checks below tell apart from an HTTP status.
        long status = 0;
        std::vector<std::uint8_t> body;
        const auto fetched = fetch(
            settings,
            [&](const ResponseHead& head) -> Result<void> {
                status = head.status;
                // Only a 2xx answer other than 204 has a body worth reading.
                if (status < 200 || status > 299 || status == 204) return fail("not read");
                // The announced length is capped at 64 MiB for the reservation; the vector still
                // grows as chunks arrive.
                if (head.content_length) body.reserve(std::min(*head.content_length, kMaxReservation));
                return {};
            },
            [&](std::span<const std::uint8_t> chunk) -> Result<void> {
                body.insert(body.end(), chunk.begin(), chunk.end());
                return {};
            });

        // A 204 answer means no update and ends the check at once, without asking later endpoints.
        if (status == 204) {
            log::debug(kLogTarget, "update endpoint returned 204 No Content");
            return std::nullopt;
        }
        // A non-2xx status moves on to the next endpoint without setting remembered_error, so if
        // every endpoint answers this way the generic "Could not fetch" message is returned.
        if (status != 0 && (status < 200 || status > 299)) {
            log::error(kLogTarget, "update endpoint did not respond with a successful status code");
            continue;
        }
        if (!fetched) {
            const std::string& message = fetched.error().message;
            // A client that cannot be built, or a body that broke off, ends the check at once.
            if (message == "builder error" || status != 0) return fetched.propagate();
            log::error(kLogTarget, "failed to check for updates: " + message);
            remembered_error = message;
            continue;
        }

        // Parsing without exceptions yields a discarded value on malformed text. A body that is
        // too deep or malformed ends the check instead of trying the next endpoint.
        const nlohmann::json value = nesting_exceeds(body, kMaxJsonDepth)
                                         ? nlohmann::json(nlohmann::json::value_t::discarded)
                                         : nlohmann::json::parse(body, nullptr, false);
        if (value.is_discarded()) return fail("error decoding response body");
        // The dump is built only when debug logging is on, because serializing the whole response
        // costs time.
        if (log::debug_enabled()) log::debug(kLogTarget, "update response: " + value.dump());

        auto manifest = read_manifest(value);
        if (!manifest) {
            log::error(kLogTarget, "failed to deserialize update response: " + manifest.error().message);
            remembered_error = manifest.error().message;
            continue;
        }
        log::debug(kLogTarget, "parsed release response " + to_string(manifest->version));
        // The parsed JSON is kept with the manifest so that the page can later receive the raw
        // release data.
        release.emplace(std::move(*manifest), value);
        remembered_error.reset();
        break;
    }
    // An error is still remembered only when no endpoint succeeded, so the last endpoint's failure
    // is reported ahead of the generic message.
    if (remembered_error) return fail(*remembered_error);
    if (!release) return fail("Could not fetch a valid release JSON from the remote");

    const ReleaseManifest& manifest = release->first;
    // With current version 1.2.0 and a manifest of 1.1.0, this is an update only when downgrades
    // are allowed; an equal version is never an update.
    const bool is_update = options.allow_downgrades ? !(manifest.version == request.current_version)
                                                    : manifest.version > request.current_version;
    // The entry is looked up whatever the decision, so a release without one fails the check.
    auto entry = select_entry(manifest, platform, options.target, os);
    if (!entry) return entry.propagate();
    if (!is_update) return std::nullopt;

    // Only a real update reaches here. The target recorded is the same text used for the platform
    // key, either the target option or the OS name.
    PendingUpdate update;
    update.settings = request.settings;
    update.app_name = request.app_name;
    update.current_version = to_string(request.current_version);
    update.target = os;
    update.extract_directory = request.extract_directory;
    update.version = to_string(manifest.version);
    update.date = manifest.pub_date;
    update.download_url = entry->url.href();
    update.body = manifest.notes;
    update.signature = entry->signature;
    update.raw_json = std::move(release->second);
    update.proxy = options.proxy;
    // These are the page's headers without the added JSON Accept, so download_request adds its own
    // application/octet-stream default.
    update.headers = options.headers;
    update.launcher_args = request.launcher_args;
    update.before_exit = request.before_exit;
    return update;
}

// `rid` comes from the caller, which uses it to refer to this update. A date that cannot be
// formatted fails the whole summary, and an absent date or body becomes JSON null.
Result<nlohmann::ordered_json> update_summary(std::uint32_t rid, const PendingUpdate& update) {
    nlohmann::ordered_json date = nullptr;
    if (update.date) {
        auto text = format_rfc3339(*update.date);
        if (!text) return text.propagate();
        date = *text;
    }
    nlohmann::ordered_json summary;
    summary["rid"] = rid;
    summary["currentVersion"] = update.current_version;
    summary["version"] = update.version;
    summary["date"] = std::move(date);
    summary["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json(nullptr);
    // Converted member by member, so the manifest keeps the reader's order: sorted by name.
    summary["rawJson"] = nlohmann::ordered_json(update.raw_json);
    return summary;
}

}  // namespace valdoria::updater
