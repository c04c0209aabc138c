/*
 * Implements the manifest subcommand. It builds a JSON document from --version, the optional
 * --notes and --pub-date, and one entry per --platform holding the installer URL and the base64 of
 * its signature file. Each signature file is first parsed as the launcher would parse it. The
 * finished document is read back with the launcher's manifest reader and written only if that
 * succeeds.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "release/commands.hpp"
#include "release/files.hpp"
#include "release/keys.hpp"
#include "updater/manifest.hpp"
#include "updater/rfc3339.hpp"
#include "updater/signature.hpp"

namespace valdoria::release {
namespace {

Result<std::string> now_rfc3339() {
    using namespace std::chrono;
    // The current UTC time to whole seconds, split into its calendar day and the time since that
    // day's midnight.
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    return updater::format_rfc3339({
        .year = static_cast<std::int32_t>(date.year()),
        .month = static_cast<std::uint8_t>(static_cast<unsigned>(date.month())),
        .day = static_cast<std::uint8_t>(static_cast<unsigned>(date.day())),
        .hour = static_cast<std::uint8_t>(time.hours().count()),
        .minute = static_cast<std::uint8_t>(time.minutes().count()),
        .second = static_cast<std::uint8_t>(time.seconds().count()),
    });
}

// KEY=URL,SIGFILE: the key ends at the first "=", the signature file starts after the last ",".
Result<void> add_platform(nlohmann::json& platforms, const std::string& argument) {
    const auto equals = argument.find('=');
    const auto comma = argument.rfind(',');
    // Splitting at the first "=" and the last "," lets the URL contain both: "k=u=1,v,s.sig" gives
    // key "k", URL "u=1,v" and file "s.sig". A comma before the "=" or an empty key fails.
    if (equals == std::string::npos || comma == std::string::npos || comma < equals || equals == 0)
        return fail("--platform takes KEY=URL,SIGFILE, not " + argument);
    const std::string key = argument.substr(0, equals);
    const std::string signature_file = argument.substr(comma + 1);
    // Keys must be unique across the repeated --platform options; a second use of a key fails
    // rather than replacing the first.
    if (platforms.contains(key)) return fail("platform " + key + " is given twice");
    auto signature = read_file(signature_file);
    if (!signature) return signature.propagate();
    // A signature the launcher cannot even read would fail every player's download.
    if (auto parsed = updater::parse_minisign_signature(*signature); !parsed)
        return fail(signature_file + ": " + parsed.error().message);
    // The signature file's whole text is base64-encoded as the entry's signature.
    platforms[key] = {{"url", argument.substr(equals + 1, comma - equals - 1)}, {"signature", encode_base64(*signature)}};
    return {};
}

Result<void> manifest(const Arguments& args) {
    if (!args.positionals.empty()) return fail("manifest takes no file arguments (see --help)");
    const auto version = args.value("--version");
    if (!version) return fail("manifest needs --version (see --help)");
    const auto platform_arguments = args.all("--platform");
    // --platform may repeat; all() returns every value in the order given.
    if (platform_arguments.empty()) return fail("manifest needs at least one --platform (see --help)");

    nlohmann::json document{{"version", *version}};
    if (const auto notes = args.value("--notes")) document["notes"] = *notes;
    if (auto date = args.value("--pub-date")) {
        // Only the exact word "now" is replaced; any other text goes in as given and is left to
        // the launcher's reader below.
        if (*date == "now") {
            auto now = now_rfc3339();
            if (!now) return now.propagate();
            date = *now;
        }
        document["pub_date"] = *date;
    }
    nlohmann::json platforms = nlohmann::json::object();
    for (const std::string& argument : platform_arguments)
        if (auto added = add_platform(platforms, argument); !added) return added;
    document["platforms"] = std::move(platforms);

    // Nothing is written unless the launcher's own reader accepts the finished document.
    if (auto read = updater::read_manifest(document); !read)
        return fail("the launcher would refuse this manifest: " + read.error().message);
    const std::string output = args.value("-o").value_or("latest.json");
    // replace is always true, so an existing output file is overwritten without -f.
    if (auto written = write_file(output, document.dump(2) + "\n", os::FileAccess::Shared, true); !written) return written;
    std::printf("%s\n", output.c_str());
    return {};
}

}  // namespace

const Subcommand kManifest{
    "manifest",
    "usage: valdoria-release manifest --version V [--notes T] [--pub-date now|RFC3339]\n"
    "                                 --platform KEY=URL,SIGFILE ... [-o latest.json]\n"
    "\n"
    "Writes the release manifest that the update endpoint serves, after reading it back as the\n"
    "launcher does.\n"
    "  --version V                  the release's version, e.g. 0.1.2\n"
    "  --notes T                    release notes\n"
    "  --pub-date now|RFC3339       publication date, e.g. 2026-12-01T10:00:00Z\n"
    "  --platform KEY=URL,SIGFILE   an installer: platform key (e.g. windows-x86_64-nsis), where it\n"
    "                               is published, and its signature file; repeat for more\n"
    "  -o FILE                      output file (default latest.json)\n",
    {.valued = {"--version", "--notes", "--pub-date", "--platform", "-o"}, .flags = {}},
    manifest,
};

}  // namespace valdoria::release
