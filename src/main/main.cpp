// The launcher's entry point: start-up, the run loop and the end of the process.

#include "base/log.hpp"
#include "base/os/process.hpp"
#include "base/os/system.hpp"
#include "base/worker_pool.hpp"
#include "process/process_service.hpp"
#include "updater/updater_service.hpp"
#include "shell/app.hpp"
#include "shell/app_scheme.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/builtin_services.hpp"
#include "shell/permissions.hpp"
#include "shell/window_shell.hpp"

#include <sodium.h>

#include <iostream>
#include <optional>
#include <string>

namespace {

using namespace valdoria;
using namespace valdoria::shell;

// Reports on standard error and ends the process with code 1; it serves every failure before the
// loop runs and every failure to create a window.
[[noreturn]] void startup_failure(const std::string& report) {
    std::cerr << report << std::endl;
    os::end_process(1);
}

// Draws from libsodium's generator, so it must not be called before sodium_init has succeeded.
std::uint64_t random_u64() {
    std::uint64_t n;
    randombytes_buf(&n, sizeof n);
    return n;
}

// Quotes each argument and separates them with commas; a size above 1 means something already
// follows the "[". For example, a and b give ["a", "b"].
std::string describe_arguments(const std::vector<std::string>& arguments) {
    std::string text = "[";
    for (const std::string& a : arguments) text += (text.size() > 1 ? ", \"" : "\"") + a + "\"";
    return text + "]";
}

}  // namespace

int main(int argc, char** argv) {
    log::init_from_environment();
    // The launcher reads no options; it keeps its arguments only to hand them to a restart.
    const std::vector<std::string> arguments = os::own_arguments(argc, argv);
    log::debug("shell", "started, process " + std::to_string(os::process_id()) + ", arguments " +
                            describe_arguments(arguments));
    // sodium_init returns a negative value only on failure; a value of 1, meaning it was already
    // initialised, passes.
    if (sodium_init() < 0) startup_failure("no se pudo iniciar Valdoria Launcher: libsodium could not start");

    // Both the process hooks below and the window callbacks capture this by reference; it is set
    // only further down, so request_exit and clean_up must not run before the shell exists.
    std::unique_ptr<WindowShell> window_shell;
    // Filled as windows are created, so that clean_up can clear each webview's resources.
    std::vector<std::shared_ptr<Webview>> webviews;
    ResourceTable app_resources;
    process::ProcessService process_service(process::ProcessControl{
        .request_exit = [&](int code) { return window_shell->request_exit(code); },
        .clean_up =
            [&] {
                app_resources.clear();
                window_shell->hide_windows();
                for (const auto& webview : webviews) webview->resources().clear();
            },
        .end = os::end_process,
        .start_new_instance =
            [&] {
                // Relaunches the running executable with the same arguments; it reports false when
                // the executable's path cannot be read.
                const auto executable = os::own_executable();
                return executable && os::start_detached(*executable, arguments);
            },
    });

    // Two worker threads for the updater's long work.
    WorkerPool workers(2);
    updater::UpdaterService updater_service(updater::UpdaterEnvironment{
        .platform = updater::running_platform(),
        .launcher_args = arguments,
        .executable_path = []() -> Result<std::string> {
            if (auto path = os::own_executable()) return *path;
            return fail("the path of the running executable could not be read");
        },
        .before_exit = [&] { process_service.clean_up(); },
        .workers = &workers,
        .fetch = &updater::http_get_streaming,
        .install = {},
    });

    AppBuilder builder;
    builder.register_service(process_service.bridge_service());
    builder.register_service(updater_service.service());

    ContextRecord context;
    // The context is built through os::run_on_thread with a stack of kContextThreadStack bytes; a
    // failure there ends start-up with its message.
    if (auto r = os::run_on_thread(os::kContextThreadStack, [&] { context = build_context(); }); !r)
        startup_failure(r.error().message);

    // Created before the services are set up and before any hook can call it. On Linux, this also
    // records the current thread as the loop's thread.
    window_shell = create_window_shell();
    if (auto r = builder.set_up_services(context); !r)
        startup_failure("no se pudo iniciar Valdoria Launcher: " + r.error().message);

    const LauncherConfig& config = *context.config;
    const std::string origin = scheme_origin(kAppScheme);
    const AppScheme app_scheme{*context.assets, config.security, origin, &random_u64};
    // The same key goes to the bridge's settings and to every window's injected scripts; the two
    // must match.
    const std::string invoke_key = make_invoke_key();
    // The built-in services come first, followed by those registered with the builder.
    std::vector<Service> services{app_service(config), resources_service()};
    services.insert(services.end(), builder.services().begin(), builder.services().end());
    std::vector<std::string_view> service_scripts;
    for (const Service& service : services)
        if (!service.page_script.empty()) service_scripts.push_back(service.page_script);
    const Bridge bridge(BridgeSettings{origin, invoke_key, &launcher_permissions()}, std::move(services));

    const std::string language = browser_language();
    // May be empty; in that case each window gets the engine's default profile.
    const std::optional<std::string> data_folder = user_data_folder(config.identifier);

    // The callback runs once the loop is running, so every window is created on the loop's thread;
    // run returns only when the loop ends, with its exit code.
    const int code = window_shell->run([&] {
        for (const WindowConfig& window : config.windows) {
            if (!window.create) continue;
            const std::string label(window.label);
            auto webview = std::make_shared<Webview>(
                label, label, [&, label](std::string script) { window_shell->evaluate_script(label, std::move(script)); });
            webviews.push_back(webview);
            WindowSetup setup{
                .config = window,
                .icon_rgba = context.window_icon,
                .icon_size = context.window_icon_size,
                // The configured page is the scheme's default document, so the URL names no path.
                .start_url = origin + "/",
                .schemes = {CustomScheme{std::string(kAppScheme),
                                         [&](const SchemeRequest& request, SchemeReply reply) {
                                             // App pages are answered at once from the bundled
                                             // assets.
                                             reply(respond(app_scheme, request.url));
                                         }},
                            CustomScheme{std::string(kIpcScheme),
                                         [&, webview](const SchemeRequest& request, SchemeReply reply) {
                                             // IPC requests go to the bridge together with this
                                             // window's webview, so that replies reach the right
                                             // page.
                                             bridge.handle_request(request, webview, std::move(reply));
                                         }}},
                .init_scripts = bridge_scripts({.invoke_key = invoke_key,
                                                .os_name = std::string(os::system_name()),
                                                .freeze_prototype = config.security.freeze_prototype,
                                                .with_global_bridge = config.with_global_bridge,
                                                .window_label = label,
                                                .webview_label = label,
                                                .service_scripts = service_scripts}),
                .user_data_folder = data_folder,
                .language = language,
                .message_handler = std::string(kFallbackHandler),
                .on_message = [&, webview](std::string message, std::string page_url) {
                    bridge.handle_message(message, page_url, webview);
                },
                .on_late_failure = [](std::string error) { startup_failure("Failed to setup app: " + error); },
            };
            if (auto r = window_shell->create_window(setup); !r)
                startup_failure("Failed to setup app: " + r.error().message);
        }
    });
    log::debug("shell", "loop ended with exit code " + std::to_string(code));
    // Takes the code the loop ended with: 0 when the last window was closed, or the code passed to
    // request_exit.
    process_service.finish(code);
}
