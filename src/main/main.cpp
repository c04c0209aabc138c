// The launcher's entry point: start-up, the run loop and the end of the process.

#include "shell/app.hpp"
#include "shell/app_scheme.hpp"
#include "shell/context_thread.hpp"
#include "shell/log.hpp"
#include "shell/window_settings.hpp"
#include "shell/window_shell.hpp"

#include <sodium.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

using namespace valdoria;
using namespace valdoria::shell;

[[noreturn]] void end_process(int code) {
    // Like the Windows original's ExitProcess: flush what was written, then end without
    // running destructors of objects the browser engine may still be using.
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void startup_failure(const std::string& report) {
    std::cerr << report << std::endl;
    end_process(1);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::uint64_t random_u64() {
    std::uint64_t n;
    randombytes_buf(&n, sizeof n);
    return n;
}

}  // namespace

int main() {
    log::init_from_environment();
    if (sodium_init() < 0) startup_failure("no se pudo iniciar Valdoria Launcher: libsodium could not start");

    AppBuilder builder;
    // Their commands arrive with the page bridge; the order is the order their setups run in.
    builder.register_service({.name = "process", .setup = {}});
    builder.register_service({.name = "updater", .setup = {}});

    ContextRecord context;
    if (auto r = run_on_thread(kContextThreadStack, [&] { context = build_context(); }); !r)
        startup_failure(r.error().message);

    std::unique_ptr<WindowShell> window_shell = create_window_shell();
    if (auto r = builder.set_up_services(context); !r)
        startup_failure("no se pudo iniciar Valdoria Launcher: " + r.error().message);

    const LauncherConfig& config = *context.config;
    const std::string origin = std::string(kAppSchemePrefix);
    const AppScheme app_scheme{*context.assets, config.security, origin, &random_u64};
    const std::string locale = std::setlocale(LC_MESSAGES, "") ? std::setlocale(LC_MESSAGES, nullptr) : "";
    const std::string language = browser_language(locale);
    const std::optional<std::string> data_folder = user_data_folder(config.identifier, &environment);

    const int code = window_shell->run([&] {
        for (const WindowConfig& window : config.windows) {
            if (!window.create) continue;
            WindowSpec spec{
                .config = window,
                .icon_rgba = context.window_icon,
                .icon_size = context.window_icon_size,
                // The configured page is the scheme's default document, so the URL names no path.
                .start_url = origin + "/",
                .schemes = {CustomScheme{std::string(kAppScheme),
                                         [&](const SchemeRequest& request) { return respond(app_scheme, request.url); }}},
                .init_scripts = {},
                .user_data_folder = data_folder,
                .language = language,
            };
            if (auto r = window_shell->create_window(spec); !r)
                startup_failure("Failed to setup app: " + r.error().message);
        }
    });
    log::debug("shell", "loop ended with exit code " + std::to_string(code));
    end_process(code);
}
