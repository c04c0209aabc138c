// The window shell on Linux: GTK 3 windows hosting WebKitGTK web views.

#include "base/log.hpp"
#include "shell/main_loop.hpp"
#include "shell/window_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace valdoria::shell {
namespace {

constexpr std::string_view kLogTarget = "shell::gtk";

// With a log sink on, the page's console goes to it too, through a message handler.
constexpr const char* kConsoleHandler = "valdoriaConsole";
constexpr const char* kConsoleForwarder = R"js((() => {
  const post = (level, args) => {
    try {
      window.webkit.messageHandlers.valdoriaConsole.postMessage(
        level + ": " + args.map((a) => (typeof a === "string" ? a : String(a))).join(" "));
    } catch (_) {}
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...args) {
      post(level, args);
      return original.apply(this, args);
    };
  }
})();)js";

template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Reads the request's body to its end, or until it is longer than any handler takes. A read
// error leaves the body marked incomplete, so that its beginning is not taken for all of it.
void read_body(WebKitURISchemeRequest* request, SchemeRequest& out) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return;
    std::uint8_t chunk[16384];
    while (out.body.size() <= kMaxRequestBody) {
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
        if (n < 0) {
            log::debug(kLogTarget, std::string("a request body could not be read: ") + error->message);
            g_error_free(error);
            out.body_complete = false;
            break;
        }
        if (n == 0) break;
        out.body.insert(out.body.end(), chunk, chunk + n);
    }
    g_object_unref(stream);
}

void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
    webkit_uri_scheme_response_set_status(reply.get(), response.status, nullptr);
    // The engine shows the page only the headers of this map, Content-Type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<const CustomScheme*>(data);
    SchemeRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
            },
            &req);
    }
    read_body(request, req);

    g_object_ref(request);
    // The reply may come from a worker; the request is finished on the loop's thread.
    scheme->handler(req, [request](std::optional<SchemeResponse> response) {
        platform::run_on_loop([request, response = std::move(response)] {
            if (response) {
                finish(request, *response);
            } else {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "request refused");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
            g_object_unref(request);
        });
    });
}

// "scheme://host[:port]" of a URL as the engine compares origins (case and port normalised);
// empty for a URL without a host, such as about:blank or data:.
std::string engine_origin(const char* uri) {
    if (!uri) return {};
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    std::string text;
    if (webkit_security_origin_get_host(origin)) {
        char* written = webkit_security_origin_to_string(origin);
        if (written) text = written;
        g_free(written);
    }
    webkit_security_origin_unref(origin);
    return text;
}

// What the signal handlers of one web view need; owned by the shell for the whole run.
struct ViewState {
    // The only origin the view may show: that of its start URL.
    std::string app_origin;
    // The URI of the document that the main frame shows, taken when it commits. The view's own
    // URI names a pending load as soon as one is asked for, so it is no sender's address.
    std::string committed_uri;
    std::function<void(std::string, std::string)> on_message;
};

// Keeps the view on the app's origin: a navigation elsewhere, in any frame, is refused before
// anything is requested, and so is every new window (this window is the app's only one).
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    const auto* state = static_cast<const ViewState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        log::debug(kLogTarget, "new window for " + target + " refused");
    } else {
        const std::string origin = engine_origin(uri);
        if (!origin.empty() && origin == state->app_origin) return FALSE;
        log::debug(kLogTarget, "navigation to " + target + " refused: not the app's origin");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// window.open does not ask for a policy first; answering no view refuses it.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    log::debug(kLogTarget, std::string("new window for ") + (uri ? uri : "") + " refused");
    return nullptr;
}

void forward_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    log::debug("page", text);
    g_free(text);
}

class GtkShell final : public WindowShell {
public:
    explicit GtkShell(bool display_ok) : display_ok_(display_ok) {}

    Result<void> create_window(const WindowSetup& setup) override;
    int run(const std::function<void()>& on_ready) override;
    bool request_exit(int code) override;
    void evaluate_script(std::string window_label, std::string script) override;
    void hide_windows() override;

private:
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
    };

    static void on_destroy(GtkWidget* widget, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

    void end_loop(int code);
    void hide_now();

    bool display_ok_;
    // Whether the loop runs, for the threads that hand it work: a worker that waits for the
    // loop's thread stops waiting when the loop ends.
    platform::LoopState loop_;
    int exit_code_ = 0;
    std::map<std::string, Window> windows_;
    std::vector<std::unique_ptr<CustomScheme>> schemes_;
    std::vector<std::unique_ptr<ViewState>> view_states_;
    WebKitWebView* automated_view_ = nullptr;
};

Result<void> GtkShell::create_window(const WindowSetup& setup) {
    if (!display_ok_)
        return fail("runtime error: Could not open a display for the window (is DISPLAY or WAYLAND_DISPLAY set?)");
    const WindowConfig& config = setup.config;

    // A profile of our own, unless no folder could be resolved.
    GObjectPtr<WebKitWebsiteDataManager> data;
    if (setup.user_data_folder) {
        const std::string cache = *setup.user_data_folder + "/cache";
        data.reset(webkit_website_data_manager_new("base-data-directory", setup.user_data_folder->c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr));
    }
    GObjectPtr<WebKitWebContext> context(data ? webkit_web_context_new_with_website_data_manager(data.get())
                                              : webkit_web_context_new());
    const char* languages[] = {setup.language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context.get(), languages);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    for (const CustomScheme& scheme : setup.schemes) {
        schemes_.push_back(std::make_unique<CustomScheme>(scheme));
        webkit_web_context_register_uri_scheme(context.get(), scheme.name.c_str(), &serve, schemes_.back().get(),
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
    }

    // WebKitWebDriver starts the browser with WEBKIT_INSPECTOR_SERVER set; only then may a
    // driver take control of the view (the engine's own automation, used by QA).
    const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::vector<std::string> scripts = setup.init_scripts;
    if (log::debug_enabled()) {
        webkit_user_content_manager_register_script_message_handler(content.get(), kConsoleHandler);
        g_signal_connect(content.get(), "script-message-received::valdoriaConsole", G_CALLBACK(&forward_console),
                         nullptr);
        scripts.insert(scripts.begin(), kConsoleForwarder);
    }
    view_states_.push_back(
        std::make_unique<ViewState>(ViewState{engine_origin(setup.start_url.c_str()), {}, setup.on_message}));
    ViewState* state = view_states_.back().get();
    if (setup.on_message) {
        // The engine does not say which frame posted a message, only that it came from this view.
        // The bridge is injected into the main frame alone and the view never leaves the app's
        // origin, so the sender is taken to be the main frame's committed document.
        const std::string signal = "script-message-received::" + setup.message_handler;
        g_signal_connect(content.get(), signal.c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user_data) {
                             const auto* view_state = static_cast<const ViewState*>(user_data);
                             JSCValue* value = webkit_javascript_result_get_js_value(result);
                             if (!jsc_value_is_string(value)) return;
                             char* text = jsc_value_to_string(value);
                             view_state->on_message(text, view_state->committed_uri);
                             g_free(text);
                         }),
                         state);
        webkit_user_content_manager_register_script_message_handler(content.get(), setup.message_handler.c_str());
    }
    // Only documents of the app's origin get the bridge and its key.
    const std::string app_pages = state->app_origin + "/*";
    const char* const allowed[] = {app_pages.c_str(), nullptr};
    for (const std::string& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), config.devtools.value_or(false));
    webkit_settings_set_enable_javascript(settings.get(), !config.javascript_disabled);
    if (config.user_agent) webkit_settings_set_user_agent(settings.get(), std::string(*config.user_agent).c_str());

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "settings",
                                              settings.get(), "user-content-manager", content.get(),
                                              "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), state);
    g_signal_connect(view, "create", G_CALLBACK(&refuse_new_window), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
    // The web view asks for the client area; a window that cannot be resized keeps exactly that.
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
    if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GBytes* pixels = g_bytes_new_static(setup.icon_rgba.data(), setup.icon_rgba.size());
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, setup.icon_size,
                                                         setup.icon_size, setup.icon_size * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_object_set_data_full(G_OBJECT(window), "valdoria-label", g_strdup(std::string(config.label).c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
    // A driver's "close window" closes the view; the window goes with it.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    windows_[std::string(config.label)] = Window{window, view};
    if (automation) automated_view_ = view;

    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer user_data) {
                         if (event == WEBKIT_LOAD_COMMITTED)
                             static_cast<ViewState*>(user_data)->committed_uri = webkit_web_view_get_uri(v);
                         if (event == WEBKIT_LOAD_FINISHED)
                             log::debug(kLogTarget, std::string("page loaded: ") + webkit_web_view_get_uri(v));
                     }),
                     state);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         log::error(kLogTarget, reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed"
                                                                                     : "web process ended");
                     }),
                     nullptr);
    webkit_web_view_load_uri(view, setup.start_url.c_str());
    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus) gtk_window_present(GTK_WINDOW(window));
    }
    log::debug(kLogTarget, "window `" + std::string(config.label) + "` created");
    return {};
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    log::debug(kLogTarget, "automation session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "valdoria-launcher");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                         log::debug(kLogTarget, "automation session takes the window's web view");
                         return static_cast<GtkShell*>(shell)->automated_view_;
                     }),
                     self);
}

void GtkShell::on_destroy(GtkWidget* widget, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "valdoria-label"));
    if (label) shell->windows_.erase(label);
    if (shell->windows_.empty()) shell->end_loop(0);
}

void GtkShell::end_loop(int code) {
    if (!loop_.end()) return;
    exit_code_ = code;
    gtk_main_quit();
}

int GtkShell::run(const std::function<void()>& on_ready) {
    loop_.start();
    auto* ready = new std::function<void()>(on_ready);
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        ready, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    gtk_main();
    return exit_code_;
}

void GtkShell::evaluate_script(std::string window_label, std::string script) {
    platform::run_on_loop([this, label = std::move(window_label), script = std::move(script)] {
        const auto it = windows_.find(label);
        if (it == windows_.end()) return;
        webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkShell::hide_now() {
    for (auto& [label, window] : windows_) gtk_widget_hide(window.window);
    log::debug(kLogTarget, "windows hidden");
}

void GtkShell::hide_windows() {
    // From a worker (an installation about to end the process): only the loop's thread touches
    // the windows, and the worker waits for it so that nothing lingers on screen. Once the loop
    // has ended, the loop's thread hides them itself in the clean-up that ends the process.
    loop_.run_and_wait([this] { hide_now(); });
}

bool GtkShell::request_exit(int code) {
    return loop_.post([this, code] { end_loop(code); });
}

}  // namespace

std::unique_ptr<WindowShell> create_window_shell() {
    platform::set_loop_thread();
    return std::make_unique<GtkShell>(gtk_init_check(nullptr, nullptr));
}

}  // namespace valdoria::shell
