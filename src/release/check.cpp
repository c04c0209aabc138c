/*
 * Implements the check subcommand. It builds the updater settings a launcher would have from the
 * endpoint, key and optional CA file, then runs the launcher's own update check for the requested
 * platform. It prints "up to date", or the version with the matching platform keys and URL. With
 * --download it then fetches the installer through the same updater code and reports its size and
 * kind without writing it. Updater errors are propagated as the tool's error line.
 */
#include <nlohmann/json.hpp>

#include <cstdio>
#include <variant>

#include "release/commands.hpp"
#include "release/terminal.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/settings.hpp"

namespace valdoria::release {
namespace {

// The platform keys whose entry the check chose; the release's single entry serves them all.
std::string chosen_platform(const updater::PendingUpdate& update) {
    // The manifest is read again because PendingUpdate carries only the chosen URL and signature;
    // "?" marks a manifest that does not read.
    const auto manifest = updater::read_manifest(update.raw_json);
    if (!manifest) return "?";
    const auto* platforms = std::get_if<std::map<std::string, updater::PlatformEntry>>(&manifest->platforms);
    if (!platforms) return "every platform";
    std::string keys;
    for (const auto& [key, entry] : *platforms) {
        // An entry matches only when both its URL and its signature equal the update's. Two keys
        // naming the same installer therefore both show, e.g. "windows-x86_64 or
        // windows-x86_64-nsis", and no match leaves an empty string.
        if (entry.url.href() != update.download_url || entry.signature != update.signature) continue;
        keys += (keys.empty() ? "" : " or ") + key;
    }
    return keys;
}

std::string_view format_name(updater::UpdateFormat format) {
    switch (format) {
        case updater::UpdateFormat::Zip: return "a ZIP archive";
        case updater::UpdateFormat::Nsis: return "an executable installer";
        case updater::UpdateFormat::Msi: return "an MSI package";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

// Fetches and verifies the installer as the launcher would, and stops short of writing it.
Result<void> download(const updater::PendingUpdate& update) {
    ProgressBar bar;
    auto bytes = updater::download_update(
        update,
        [&](const nlohmann::ordered_json& event) {
            // Any event other than "Started" or "Progress" ends the bar; a null contentLength
            // starts it with no known total.
            const auto& name = event.at("event");
            if (name == "Started") {
                const auto& length = event.at("data").at("contentLength");
                bar.start(length.is_null() ? std::nullopt : std::optional(length.get<std::uint64_t>()));
            } else if (name == "Progress") {
                bar.advance(event.at("data").at("chunkLength").get<std::uint64_t>());
            } else {
                bar.finish();
            }
        },
        update.settings.ca_file);
    if (!bytes) return bytes.propagate();
    // The kind is judged from the downloaded bytes themselves, not from --kind.
    const auto format = updater::classify_update(*bytes);
    if (!format) return format.propagate();
    std::printf("downloaded %zu bytes, signature verified: the launcher would start %s\n", bytes->size(),
                std::string(format_name(*format)).c_str());
    return {};
}

Result<void> check(const Arguments& args) {
    // Exactly one positional, the endpoint URL; zero or two fail here.
    if (args.positionals.size() != 1) return fail("check takes one endpoint URL (see --help)");
    const auto pubkey = args.value("--pubkey");
    if (!pubkey) return fail("check needs --pubkey (see --help)");
    // The settings as a launcher built with this endpoint and key would have them.
    nlohmann::json section{{"endpoints", {args.positionals.front()}}, {"pubkey", *pubkey}};
    if (const auto ca_file = args.value("--ca-file")) section["caFile"] = *ca_file;
    // Going through the launcher's settings reader applies its own validation to the endpoint, key
    // and CA file, so a bad value fails as it would in the launcher.
    auto settings = updater::read_updater_settings(section.dump());
    if (!settings) return settings.propagate();
    auto current = parse_version(args.value("--current").value_or("0.0.0"));
    if (!current) return fail("--current: " + current.error().message);

    // An explicitly empty --kind (--kind "") sends no installer kind at all, while an absent
    // --kind means nsis.
    const std::string kind = args.value("--kind").value_or("nsis");
    const updater::CheckRequest request{
        .settings = std::move(*settings),
        .app_name = "Valdoria Launcher",
        .current_version = std::move(*current),
        .platform = {.os = args.value("--os").value_or("windows"),
                     .arch = args.value("--arch").value_or("x86_64"),
                     .installer_kind = kind.empty() ? std::nullopt : std::optional(kind)},
        .options = {},
        .extract_directory = {},
        .launcher_args = {},
        .before_exit = {},
    };
    // The result has two layers: an error, an empty optional when there is no update, or the
    // pending update.
    auto found = updater::run_check(request, &updater::http_get_streaming);
    if (!found) return found.propagate();
    if (!*found) {
        std::printf("up to date\n");
        return {};
    }
    const updater::PendingUpdate& update = **found;
    // The launcher writes the page's summary before it keeps the update; a date it cannot write
    // fails the check there too.
    if (auto summary = updater::update_summary(0, update); !summary) return summary.propagate();
    std::printf("update %s from %s (%s)\n", update.version.c_str(), chosen_platform(update).c_str(),
                update.download_url.c_str());
    // Flushed so the update line is out before the download's progress bar draws or an error is
    // printed.
    std::fflush(stdout);
    // Without --download the check ends successfully here.
    return args.flag("--download") ? download(update) : Result<void>{};
}

}  // namespace

// Only --download is a flag; every other option takes the next word as its value.
const Subcommand kCheck{
    "check",
    "usage: valdoria-release check [--current VERSION] [--os windows] [--arch x86_64] [--kind nsis]\n"
    "                              [--ca-file PEM] [--download] ENDPOINT_URL --pubkey B64\n"
    "\n"
    "Runs the launcher's update check against a published endpoint and prints what the launcher\n"
    "would do: \"up to date\", \"update V from KEY (URL)\", or the launcher's error message.\n"
    "  ENDPOINT_URL       the configured endpoint; {{current_version}}, {{target}}, {{arch}} and\n"
    "                     {{bundle_type}} are filled in as the launcher does\n"
    "  --pubkey B64       the configuration's \"pubkey\"\n"
    "  --current VERSION  the version of the launcher asking, which its User-Agent names (default 0.0.0)\n"
    "  --os, --arch       the launcher's platform (default windows, x86_64)\n"
    "  --kind KIND        its installer kind (default nsis; empty for none)\n"
    "  --ca-file PEM      trust these certificate authorities instead of the system's (test servers);\n"
    "                     without it, SSL_CERT_FILE and SSL_CERT_DIR name the trusted roots when set\n"
    "  --download         also download the installer and verify it as the launcher would; nothing\n"
    "                     is written or started\n"
    "Proxies come from the environment (HTTPS_PROXY, NO_PROXY, ...), as in the launcher.\n",
    {.valued = {"--pubkey", "--current", "--os", "--arch", "--kind", "--ca-file"}, .flags = {"--download"}},
    check,
};

}  // namespace valdoria::release
