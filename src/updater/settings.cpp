/*
 * Parses the updater's JSON settings text into UpdaterSettings, checking each field's JSON type
 * and returning the first mismatch as an error. Optional members go through member, which accepts
 * a name or its hyphenated alias and treats null as absent. The three boolean switches go through
 * flag, which defaults to false. The https rule for endpoints is applied last, so a type error
 * anywhere is reported before it.
 */
#include "updater/settings.hpp"

#include "base/json_messages.hpp"
#include "updater/url.hpp"

#include <nlohmann/json.hpp>

namespace valdoria::updater {
namespace {

using nlohmann::json;

// The member under its name or its hyphenated alias; null counts as absent.
const json* member(const json& object, std::string_view name, std::string_view alias = {}) {
    // The name is tried before the alias, so when both are present and not null the name's value
    // wins; the default empty alias is skipped.
    for (std::string_view key : {name, alias}) {
        if (key.empty()) continue;
        if (const auto it = object.find(key); it != object.end() && !it->is_null()) return &*it;
    }
    return nullptr;
}

// An absent or null member reads as false; any other non-boolean, such as the string "true", is a
// type error.
Result<bool> flag(const json& object, std::string_view name, std::string_view alias = {}) {
    const json* value = member(object, name, alias);
    if (!value) return false;
    if (!value->is_boolean()) return json_type_error(*value, "a boolean");
    return value->get<bool>();
}

Result<WindowsInstallSettings> read_windows(const json& value) {
    if (!value.is_object()) return json_type_error(value, "struct WindowsInstallSettings");
    WindowsInstallSettings windows;
    if (const json* mode = member(value, "installMode")) {
        if (!mode->is_string()) return json_type_error(*mode, "a string");
        const std::string text = mode->get<std::string>();
        // Matching is exact, so "Quiet" is an unknown variant; with no installMode the
        // install_mode of a default WindowsInstallSettings stays.
        if (text == "basicUi") windows.install_mode = InstallMode::BasicUi;
        else if (text == "quiet") windows.install_mode = InstallMode::Quiet;
        else if (text == "passive") windows.install_mode = InstallMode::Passive;
        else return fail("unknown variant `" + text + "`, expected one of `basicUi`, `quiet`, `passive`");
    }
    if (const json* args = member(value, "installerArgs")) {
        if (!args->is_array()) return json_type_error(*args, "a sequence");
        for (const json& arg : *args) {
            if (!arg.is_string()) return json_type_error(arg, "a string");
            windows.installer_args.push_back(arg.get<std::string>());
        }
    }
    return windows;
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(std::string_view json_text) {
    // With exceptions turned off, nlohmann::json returns a discarded value for malformed text
    // instead of throwing.
    const json value = json::parse(json_text, nullptr, false);
    if (value.is_discarded()) return fail("the updater settings are not valid JSON");
    if (!value.is_object()) return json_type_error(value, "struct UpdaterSettings");

    UpdaterSettings settings;
    // endpoints is looked up directly rather than through member, so a null value here fails the
    // sequence check instead of counting as absent. Each endpoint is stored as the href of its
    // parsed URL, and the first one that does not parse ends the read.
    if (const auto it = value.find("endpoints"); it != value.end()) {
        if (!it->is_array()) return json_type_error(*it, "a sequence");
        for (const json& endpoint : *it) {
            if (!endpoint.is_string()) return json_type_error(endpoint, "a string");
            auto url = parse_url(endpoint.get<std::string>());
            if (!url) return url.propagate();
            settings.endpoints.push_back(url->href());
        }
    }
    const json* pubkey = member(value, "pubkey");
    // A null pubkey also counts as missing, because member skips null.
    if (!pubkey) return fail("missing field `pubkey`");
    if (!pubkey->is_string()) return json_type_error(*pubkey, "a string");
    settings.pubkey = pubkey->get<std::string>();
    if (const json* windows = member(value, "windows")) {
        auto read = read_windows(*windows);
        if (!read) return read.propagate();
        settings.windows = std::move(*read);
    }
    // All three flags are read before any is stored, so the first malformed one in this order is
    // the error reported.
    auto insecure = flag(value, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol");
    if (!insecure) return insecure.propagate();
    auto certs = flag(value, "dangerousAcceptInvalidCerts");
    if (!certs) return certs.propagate();
    auto hostnames = flag(value, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames");
    if (!hostnames) return hostnames.propagate();
    settings.insecure_transport = *insecure;
    settings.accept_invalid_certs = *certs;
    settings.accept_invalid_hostnames = *hostnames;
    if (const json* ca = member(value, "caFile")) {
        if (!ca->is_string()) return json_type_error(*ca, "a string");
        settings.ca_file = ca->get<std::string>();
    }

    // The prefix test runs on the stored href strings: with insecure transport off, an http
    // endpoint fails here, while an empty endpoint list passes.
    if (!settings.insecure_transport) {
        for (const std::string& endpoint : settings.endpoints)
            if (!endpoint.starts_with("https:"))
                return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
    return settings;
}

}  // namespace valdoria::updater
