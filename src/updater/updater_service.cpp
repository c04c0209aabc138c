/*
 * Exposes the updater to pages as the "updater" service, with four commands. check finds an update
 * and stores it as a PendingUpdate resource. download fetches that update's bytes and either
 * stores them as a DownloadedUpdate or installs them at once. install pairs a stored update with
 * stored bytes. Arguments are checked on the calling thread, while network and install work runs
 * on env_.workers, which answers through a copy of the respond handle. set_up supplies the
 * settings, app name and version that check reads.
 */
#include "updater/updater_service.hpp"

#include "base/json_messages.hpp"
#include "shell/app.hpp"
#include "shell/bridge_scripts.hpp"
#include "updater/download.hpp"
#include "updater/headers.hpp"
#include "updater/settings.hpp"
#include "updater/url.hpp"

#include <filesystem>

namespace valdoria::updater {

using shell::Invocation;
using shell::Json;

shell::Service UpdaterService::service() {
    return {
        .name = "updater",
        .handler =
            [this](Invocation& inv) {
                // Unknown commands return false; known ones return true as soon as they are
                // started, even though their answer usually comes later from a worker.
                if (inv.command == "check") check(inv);
                else if (inv.command == "download_and_install") download(inv, true);
                else if (inv.command == "download") download(inv, false);
                else if (inv.command == "install") install(inv);
                else return false;
                return true;
            },
        .setup =
            [this](const shell::ContextRecord& context) {
                return set_up(context.config->updater_settings_json, std::string(context.config->product_name),
                              context.version);
            },
        .page_script = shell::scripts::updater,
    };
}

Result<void> UpdaterService::set_up(std::string_view settings_json, std::string app_name, Version current_version) {
    auto settings = read_updater_settings(settings_json);
    // The settings are stored only when they parse, so a failed set_up leaves earlier values in
    // place; the reader's reason follows the fixed prefix.
    if (!settings) return fail("invalid updater settings (services.updater): " + settings.error().message);
    settings_ = std::move(*settings);
    app_name_ = std::move(app_name);
    current_version_ = std::move(current_version);
    return {};
}

Result<CheckOptions> UpdaterService::check_options(const Invocation& inv) const {
    CheckOptions options;
    // Options are checked in the order headers, timeout, proxy, target, allowDowngrades, and the
    // first bad one ends the check; headers must pass the shape test before they are read with
    // replace on.
    if (const auto headers = inv.optional("headers")) {
        if (auto reason = header_pairs_shape_error(*headers)) return std::unexpected(inv.invalid("headers", *reason));
        auto list = read_header_pairs(*headers, /*replace=*/true);
        if (!list) return list.propagate();
        options.headers = std::move(*list);
    }
    if (const auto timeout = inv.optional("timeout")) {
        // Only non-negative integers pass, so 1.5 or -1 is refused; 30000 becomes a 30-second
        // timeout.
        if (!timeout->is_number_unsigned())
            return std::unexpected(inv.invalid("timeout", json_type_error(*timeout, "u64").error().message));
        options.timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    }
    if (const auto proxy = inv.optional("proxy")) {
        if (!proxy->is_string())
            return std::unexpected(inv.invalid("proxy", json_type_error(*proxy, "a string").error().message));
        // A proxy is stored as the href of its parsed URL; one that does not parse returns
        // parse_url's error without the option name.
        auto url = parse_url(proxy->get<std::string>());
        if (!url) return url.propagate();
        options.proxy = url->href();
    }
    if (const auto target = inv.optional("target")) {
        if (!target->is_string())
            return std::unexpected(inv.invalid("target", json_type_error(*target, "a string").error().message));
        options.target = target->get<std::string>();
    }
    if (const auto downgrades = inv.optional("allowDowngrades")) {
        if (!downgrades->is_boolean())
            return std::unexpected(
                inv.invalid("allowDowngrades", json_type_error(*downgrades, "a boolean").error().message));
        options.allow_downgrades = downgrades->get<bool>();
    }
    return options;
}

void UpdaterService::check(Invocation& inv) {
    auto options = check_options(inv);
    if (!options) return inv.respond.error(options.error().message);
    // Bad options are reported before an empty endpoint list.
    if (settings_->endpoints.empty()) return inv.respond.error("Updater does not have any endpoints set.");

    CheckRequest request{
        .settings = *settings_,
        .app_name = app_name_,
        .current_version = current_version_,
        .platform = env_.platform,
        .options = std::move(*options),
        .extract_directory = {},
        .launcher_args = env_.launcher_args,
        .before_exit = env_.before_exit,
    };
    // The network work runs on a worker; the window's thread never waits for it.
    env_.workers->spawn([this, request = std::move(request), respond = inv.respond, webview = inv.webview]() mutable {
        // The extract directory is the folder of the running executable; a path with no parent
        // gives the extract-path error.
        if (auto known = check_architecture(request.platform); !known) return respond.error(known.error().message);
        auto executable = env_.executable_path();
        if (!executable) return respond.error(executable.error().message);
        const auto directory = std::filesystem::path(*executable).parent_path();
        if (directory.empty()) return respond.error("Failed to determine updater package extract path.");
        request.extract_directory = directory.string();

        auto found = run_check(request, env_.fetch);
        if (!found) return respond.error(found.error().message);
        // When no update is found, the answer is JSON null rather than an error.
        if (!*found) return respond.ok(Json());
        // The date is written before the update is stored: a date that cannot be written
        // leaves nothing behind.
        auto preview = update_summary(0, **found);
        if (!preview) return respond.error(preview.error().message);
        const auto rid = webview->resources().add(std::make_shared<PendingUpdate>(std::move(**found)));
        auto summary = std::move(*preview);
        // The rid is added only after the update is stored, since the id exists only then.
        summary["rid"] = rid;
        // Output is compact, and error_handler_t::replace turns invalid UTF-8 in a string into
        // U+FFFD instead of throwing.
        respond.ok(shell::JsonText{summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
    });
}

namespace {

std::string invalid_rid(shell::ResourceId rid) { return "The resource id " + std::to_string(rid) + " is invalid."; }

}  // namespace

void UpdaterService::download(Invocation& inv, bool then_install) {
    // Every argument is read before anything is looked up, as the bridge decodes them.
    const auto rid = inv.rid("rid");
    if (!rid) return inv.respond.error(rid.error().message);
    auto channel = inv.channel("onEvent");
    if (!channel) return inv.respond.error(channel.error().message);
    const auto headers = inv.optional("headers");
    // Only the header shape is checked here; the full read, with replace off, waits until the
    // update is found, so an unknown rid is reported before anything read_header_pairs rejects.
    if (headers) {
        if (auto reason = header_pairs_shape_error(*headers))
            return inv.respond.error(inv.invalid("headers", *reason).message);
    }
    const auto timeout = inv.optional("timeout");
    if (timeout && !timeout->is_number_unsigned())
        return inv.respond.error(inv.invalid("timeout", json_type_error(*timeout, "u64").error().message).message);

    const auto pending = inv.webview->resources().get<PendingUpdate>(*rid);
    if (!pending) return inv.respond.error(invalid_rid(*rid));
    // The copy takes these headers and timeout, so a later download of the same rid starts again
    // from the stored values.
    PendingUpdate update = *pending;  // the stored update stays as it is
    if (headers) {
        auto list = read_header_pairs(*headers, /*replace=*/false);
        if (!list) return inv.respond.error(list.error().message);
        update.headers = std::move(*list);
    }
    if (timeout) update.timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());

    env_.workers->spawn([this, update = std::move(update), channel = std::move(*channel), respond = inv.respond,
                         webview = inv.webview, then_install]() mutable {
        // Each progress event goes to the page as it arrives, and the settings' caFile is passed
        // along for the connection.
        auto bytes = download_update(
            update, [&](const nlohmann::ordered_json& event) { channel->send(shell::JsonText{event.dump()}); },
            update.settings.ca_file);
        channel.reset();  // the page learns that no more events follow
        if (!bytes) return respond.error(bytes.error().message);
        if (!then_install) {
            // A download-only call stores the bytes and answers with their resource id, for a
            // later install.
            const auto id = webview->resources().add(std::make_shared<DownloadedUpdate>(std::move(*bytes)));
            return respond.ok(Json(id));
        }
        if (auto installed = install_update(update, *bytes, env_.install); !installed)
            return respond.error(installed.error().message);
        respond.ok(Json());
    });
}

void UpdaterService::install(Invocation& inv) {
    const auto update_rid = inv.rid("updateRid");
    // updateRid is checked before bytesRid, and both ids are read before either lookup.
    if (!update_rid) return inv.respond.error(update_rid.error().message);
    const auto bytes_rid = inv.rid("bytesRid");
    if (!bytes_rid) return inv.respond.error(bytes_rid.error().message);
    const auto update = inv.webview->resources().get<PendingUpdate>(*update_rid);
    if (!update) return inv.respond.error(invalid_rid(*update_rid));
    const auto downloaded = inv.webview->resources().get<DownloadedUpdate>(*bytes_rid);
    if (!downloaded) return inv.respond.error(invalid_rid(*bytes_rid));

    env_.workers->spawn([this, update, downloaded, respond = inv.respond, webview = inv.webview,
                         bytes_rid = *bytes_rid] {
        if (auto installed = install_update(*update, downloaded->bytes, env_.install); !installed)
            return respond.error(installed.error().message);
        // The bytes resource is closed only after a successful install; on failure it stays, and
        // the PendingUpdate resource is not closed here.
        webview->resources().close(bytes_rid);
        respond.ok(Json());
    });
}

}  // namespace valdoria::updater
