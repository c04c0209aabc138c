#pragma once

#include "base/result.hpp"
#include "shell/app_scheme.hpp"
#include "shell/config.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace valdoria::shell {

// The most a request body on a custom scheme may hold: 1 MiB (1048576 bytes). The page's calls
// send a few kilobytes at most; the platform stops reading a body once it is longer, and the
// bridge refuses such a request.
inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;

struct SchemeRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    // False when reading the body failed part-way: `body` is then only its beginning.
    bool body_complete = true;
};

// Answers one request of a custom scheme, once, from any thread; with nothing, the request
// fails as a load error.
using SchemeReply = std::function<void(std::optional<SchemeResponse>)>;

// A custom URL scheme served from memory by a handler called on the main thread.
struct CustomScheme {
    std::string name;
    std::function<void(const SchemeRequest&, SchemeReply)> handler;
};

// Everything the platform layer needs to open one window with its web view.
struct WindowSetup {
    const WindowConfig& config;
    std::span<const std::uint8_t> icon_rgba;  // square, 8 bits a channel
    int icon_size;
    std::string start_url;
    std::vector<CustomScheme> schemes;
    // Run at document start in the main frame, before the page's own scripts, in this order.
    std::vector<std::string> init_scripts;
    std::optional<std::string> user_data_folder;
    std::string language;  // e.g. "es-ES"
    // A message from the page's native message channel `message_handler`, with the URL of
    // the page that sent it; on the main thread.
    std::string message_handler;
    std::function<void(std::string message, std::string page_url)> on_message;
    // An engine that finishes starting after create_window has returned reports its failure here
    // (a setup failure, with the same kind of text); on the main thread, at most once.
    std::function<void(std::string error)> on_late_failure;
};

// The window toolkit and its browser engine. One implementation per operating system
// (src/platform/<os>); the core never sees the toolkit.
class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Opens a window; an engine that cannot start fails here, as a setup failure.
    virtual Result<void> create_window(const WindowSetup& setup) = 0;

    // Runs the loop on the calling (main) thread; `on_ready` runs once the loop is running.
    // Returns the exit code: 0 when the last window closed, or the code of an exit request.
    virtual int run(const std::function<void()>& on_ready) = 0;

    // Ends the loop with `code`; safe from any thread. False when the loop is no longer running.
    virtual bool request_exit(int code) = 0;

    // Runs a script in the page of a window; safe from any thread.
    virtual void evaluate_script(std::string window_label, std::string script) = 0;

    // Hides every window, so none lingers while the process winds down.
    virtual void hide_windows() = 0;
};

// Creates the platform's shell on the main thread. A missing display or engine does not fail
// here: it is reported when the first window is created.
std::unique_ptr<WindowShell> create_window_shell();

// Where the browser engine keeps the profile of the launcher named `identifier` on this system;
// none when it cannot be resolved, and the engine's default applies.
std::optional<std::string> user_data_folder(std::string_view identifier);

// The user's interface language as the engine takes it ("es-ES").
std::string browser_language();

// The origin under which this system's engine serves the custom scheme `scheme`: the page's
// origin for the app scheme ("shell://localhost" where the engine serves custom schemes
// itself, "http://shell.localhost" where it can only intercept http).
std::string scheme_origin(std::string_view scheme);

}  // namespace valdoria::shell
