/*
 * Converts the update endpoint's JSON answer into a ReleaseManifest. read_members walks either an
 * object's members in sorted name order or a fixed-length array whose positions map to member
 * names. It hands each member to a reader that fills an optional; read_manifest_member does this
 * for the manifest and read_entry_member for each platform entry. finish then checks the required
 * members and chooses between the static form, a platforms map, and the dynamic form built from
 * the top-level url and signature. Every step stops at its first error, so the message a bad
 * document yields depends on this reading order.
 */
#include "updater/manifest.hpp"

#include "base/json_messages.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace valdoria::updater {

namespace {

using nlohmann::json;

// Example: a five-element manifest array gives "invalid length 5, expected struct ReleaseManifest
// with 6 elements".
std::unexpected<Error> length_error(std::size_t length, std::string_view expected) {
    return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const json& value) {
    if (!value.is_string()) return json_type_error(value, "a string");
    return value.get<std::string>();
}

Result<Version> read_version(const json& value) {
    auto text = read_string(value);
    // The error is moved into a new unexpected because the value types differ, string here and
    // Version in the result.
    if (!text) return std::unexpected(std::move(text).error());
    return parse_version(*text);
}

Result<Url> read_url(const json& value) {
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text).error());
    return parse_url(*text);
}

// On failure the field is left unchanged and the read's error is returned.
template <class T>
Result<void> assign(std::optional<T>& field, Result<T> read) {
    if (!read) return std::unexpected(std::move(read).error());
    field = std::move(*read);
    return {};
}

// Null stands for an absent member.
template <class T>
Result<void> store(std::optional<T>& field, const json& value, Result<T> (*read)(const json&)) {
    // Used only for optional members: a null notes, pub_date, platforms, url or signature leaves
    // the field empty. Version and entry members go through assign and so reject null as a type
    // error.
    if (value.is_null()) return {};
    return assign(field, read(value));
}

// Reads an object's members in ascending byte order of their names (std::map keeps them so)
// or an array's elements as the members that `order` names; the first failure is the result.
template <class Members>
Result<Members> read_members(const json& value, std::span<const std::string_view> order, std::string_view what,
                             Result<void> (*read_member)(Members&, std::string_view, const json&)) {
    Members members;
    if (value.is_object()) {
        // Iteration follows the object_t map, so names arrive sorted by bytes and unknown members
        // fall between the known ones.
        for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
            if (auto read = read_member(members, name, member); !read) return read.propagate();
        }
    } else if (value.is_array()) {
        // The array must have exactly as many elements as there are names; the n-th element is
        // read as the n-th name.
        if (value.size() != order.size())
            return length_error(value.size(),
                                std::string(what) + " with " + std::to_string(order.size()) + " elements");
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (auto read = read_member(members, order[i], value[i]); !read) return read.propagate();
        }
    } else {
        return json_type_error(value, what);
    }
    return members;
}

struct EntryMembers {
    std::optional<Url> url;
    std::optional<std::string> signature;
};

constexpr std::array<std::string_view, 2> k_entry_order{"url", "signature"};

// Other members of an entry are ignored; null is no valid url or signature.
Result<void> read_entry_member(EntryMembers& members, std::string_view name, const json& value) {
    // Object keys are unique, so url can be set here at most once and assign needs no duplicate
    // check.
    if (name == "url") return assign(members.url, read_url(value));
    if (name == "signature") return assign(members.signature, read_string(value));
    return {};
}

Result<PlatformEntry> read_entry(const json& value) {
    auto members = read_members<EntryMembers>(value, k_entry_order, "struct PlatformEntry", read_entry_member);
    if (!members) return std::unexpected(std::move(members).error());
    // url is checked before signature, so an entry missing both reports url.
    if (!members->url) return fail("missing field `url`");
    if (!members->signature) return fail("missing field `signature`");
    return PlatformEntry{std::move(*members->url), std::move(*members->signature)};
}

Result<std::map<std::string, PlatformEntry>> read_platforms(const json& value) {
    if (!value.is_object()) return json_type_error(value, "a map");
    std::map<std::string, PlatformEntry> platforms;
    for (const auto& [key, entry_value] : value.get_ref<const json::object_t&>()) {
        auto entry = read_entry(entry_value);
        if (!entry) return std::unexpected(std::move(entry).error());
        // Keys arrive in ascending order from the object, so hinting at the end places each insert
        // without a search.
        platforms.emplace_hint(platforms.end(), key, std::move(*entry));
    }
    return platforms;
}

struct ManifestMembers {
    std::optional<Version> version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<Url> url;
    std::optional<std::string> signature;
};

constexpr std::array<std::string_view, 6> k_manifest_order{"version",   "notes", "pub_date",
                                                           "platforms", "url",   "signature"};

Result<void> read_manifest_member(ManifestMembers& members, std::string_view name, const json& value) {
    // "name" is an alias for "version". Sorted order reads "name" first, so an object holding both
    // fails with the duplicate error when "version" arrives, even if both strings are equal.
    if (name == "name" || name == "version") {
        if (members.version) return fail("duplicate field `version`");
        return assign(members.version, read_version(value));
    }
    if (name == "notes") return store(members.notes, value, read_string);
    // Only the JSON type is checked here: the date text is parsed after every member has
    // been read, so a bad date wins over a missing url but not over a bad one.
    if (name == "pub_date") return store(members.pub_date, value, read_string);
    // A bad platform entry fails the whole manifest at once with that entry's own error.
    if (name == "platforms") return store(members.platforms, value, read_platforms);
    if (name == "url") return store(members.url, value, read_url);
    if (name == "signature") return store(members.signature, value, read_string);
    // Unknown members are ignored.
    return {};
}

Result<ReleaseManifest> finish(ManifestMembers members) {
    // A missing version is reported before any date, url or signature problem.
    if (!members.version) return fail("missing field `version`");
    std::optional<DateTime> pub_date;
    if (members.pub_date) {
        auto parsed = parse_rfc3339(*members.pub_date);
        if (!parsed) return fail("invalid value for `pub_date`: " + parsed.error().message);
        pub_date = *parsed;
    }
    ReleaseManifest manifest{std::move(*members.version), std::move(members.notes), pub_date, {}};
    // A platforms member wins, and the top-level url and signature are then ignored, though they
    // were already type-checked while reading.
    if (members.platforms) {
        manifest.platforms = std::move(*members.platforms);
        return manifest;
    }
    if (!members.url) return fail("the `url` field was not set on the updater response");
    if (!members.signature) return fail("the `signature` field was not set on the updater response");
    // The dynamic form: one entry for every platform, built from the top-level url and signature.
    manifest.platforms = PlatformEntry{std::move(*members.url), std::move(*members.signature)};
    return manifest;
}

}  // namespace

Result<ReleaseManifest> read_manifest(const json& value) {
    auto members =
        read_members<ManifestMembers>(value, k_manifest_order, "struct ReleaseManifest", read_manifest_member);
    if (!members) return std::unexpected(std::move(members).error());
    return finish(std::move(*members));
}

}  // namespace valdoria::updater
