// The launcher without its window, for the update test under wine: it calls the updater service's
// commands the way the page does through the bridge — "check" without options, then
// "download_and_install" with the resource id that the check returned and a progress channel —
// with the configuration compiled into it (the test's server, CA and key). A successful
// installation ends this process with 0 from inside the command, as it ends the launcher.
//
// usage: update-driver REPORT-FOLDER [ARGUMENT...]
// On start it writes started-<version>.txt into REPORT-FOLDER, with its arguments one per line,
// so that the test can see which build the installer started again and with what; when the check
// finds no update, up-to-date-<version>.txt, so that the test sees that build reach the server.
// Exit status: 0 when there is no update (or from the installation), 1 when a command fails.

#include "base/os/process.hpp"
#include "base/worker_pool.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "updater/check.hpp"
#include "updater/http_client.hpp"
#include "updater/updater_service.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace valdoria;
namespace fs = std::filesystem;

constexpr auto kAnswerDeadline = std::chrono::minutes(2);

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Written aside and renamed, so that the test never reads half of it.
bool write_report(const fs::path& folder, const std::string& name, const std::vector<std::string>& lines) {
    const fs::path file = folder / (name + ".txt");
    fs::path partial = file;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) out << line << '\n';
        if (!out.flush()) return false;
    }
    std::error_code failed;
    fs::rename(partial, file, failed);
    return !failed;
}

struct Answer {
    bool ok = false;
    std::string text;
};

// Sends one command to the service and waits for its answer, which comes from a worker.
std::optional<Answer> call(const shell::Service& service, const std::shared_ptr<shell::Webview>& webview,
                           std::string command, shell::Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = promise->get_future();
    shell::Invocation inv{command,
                          std::move(args),
                          std::nullopt,
                          {},
                          webview,
                          shell::Responder([promise](bool ok, shell::Payload value) {
                              promise->set_value({ok, shell::payload_text(value)});
                          }),
                          "plugin:updater|" + command};
    if (!service.handler(inv)) return Answer{false, "unknown command " + command};
    if (answered.wait_for(kAnswerDeadline) != std::future_status::ready) return std::nullopt;
    return answered.get();
}

int failure(const std::string& what) {
    std::cerr << "update-driver: " << what << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = os::own_arguments(argc, argv);
    if (arguments.empty()) {
        std::cerr << "usage: update-driver REPORT-FOLDER [ARGUMENT...]\n";
        return 2;
    }
    if (sodium_init() < 0) return failure("libsodium could not start");
    const shell::ContextRecord context = shell::build_context();
    const fs::path reports = utf8_path(arguments.front());
    const std::string version(context.config->version);
    if (!write_report(reports, "started-" + version, arguments))
        return failure("cannot write the report into " + arguments.front());

    auto webview = std::make_shared<shell::Webview>("main", "main", [](std::string) {});
    WorkerPool workers(2);
    updater::UpdaterService updater_service(updater::UpdaterEnvironment{
        .platform = updater::running_platform(),
        .launcher_args = arguments,
        .executable_path = []() -> Result<std::string> {
            if (auto path = os::own_executable()) return *path;
            return valdoria::fail("the path of the running executable could not be read");
        },
        .before_exit = [&] { webview->resources().clear(); },
        .workers = &workers,
        .fetch = &updater::http_get_streaming,
        .install = {},
    });
    if (auto set_up = updater_service.set_up(context.config->updater_settings_json,
                                             std::string(context.config->product_name), context.version);
        !set_up)
        return failure(set_up.error().message);
    const shell::Service service = updater_service.service();

    const auto checked = call(service, webview, "check", shell::Json::object());
    if (!checked) return failure("the check did not answer in time");
    if (!checked->ok) return failure("check: " + checked->text);
    const shell::Json summary = shell::Json::parse(checked->text);
    if (summary.is_null()) {
        std::cout << "up to date" << std::endl;
        if (!write_report(reports, "up-to-date-" + version, {})) return failure("cannot write the report");
        return 0;
    }
    std::cout << "update " << summary.at("version").get<std::string>() << std::endl;

    const auto installed = call(service, webview, "download_and_install",
                                {{"rid", summary.at("rid")}, {"onEvent", "__CHANNEL__:1"}});
    if (!installed) return failure("the download did not answer in time");
    if (!installed->ok) return failure("download_and_install: " + installed->text);
    return failure("download_and_install answered although the installation ends the process");
}
