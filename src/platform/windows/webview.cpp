/*
 * Hosts a WebView2 view in a window and keeps it on the app. Start-up is a chain of asynchronous
 * engine callbacks: environment, then controller, then start_view, which configures the view,
 * installs its event handlers and navigates to the start page. Every handler holds only a weak
 * reference to a shared State, and the WebView destructor marks that State closed, so callbacks
 * that arrive after the window has gone do nothing or close the late controller. Requests to the
 * custom schemes become shell::SchemeRequest values and are answered later through a deferral that
 * is completed on the loop's thread. Navigations off the app's origin and new windows are refused,
 * and text web messages go to on_message.
 */
#include "platform/windows/webview.hpp"

#include "base/log.hpp"
#include "platform/windows/com.hpp"
#include "shell/main_loop.hpp"
#include "platform/windows/webview2.hpp"
#include "platform/windows/wide.hpp"
#include "shell/web_origin.hpp"

#include <shlwapi.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace valdoria::platform {

using namespace webview2;
using windows::Callback;
using windows::ComRef;

namespace {

constexpr std::string_view kLogTarget = "shell::webview2";

// Switched off: the engine's own pop-ups for downloads and PDFs and its reputation checks of
// downloads, none of which this page has.
constexpr std::string_view kDefaultBrowserArguments = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
// Media may play without a user gesture.
constexpr std::string_view kAutoplayArgument = " --autoplay-policy=no-user-gesture-required";
// The first engine release with every interface declared in webview2.hpp.
constexpr const wchar_t* kTargetBrowserVersion = L"86.0.616.0";

// These messages reach on_late_failure, or the caller of create, with "runtime error: " in front.
constexpr std::string_view kEnvironmentFailed = "Could not start the webview runtime";
constexpr std::string_view kViewFailed = "Could not create the webview";
constexpr std::string_view kLoadFailed = "Could not load the page in the webview";

// The options the environment is made with; the engine reads them through their getters.
class EnvironmentOptions final : public windows::ComObject<ICoreWebView2EnvironmentOptions> {
public:
    // The engine reads these values through the getters below when it creates the environment.
    EnvironmentOptions(std::wstring arguments, std::wstring language)
        : arguments_(std::move(arguments)), language_(std::move(language)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(arguments_, value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return take(value, arguments_); }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return take(value, language_); }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return give(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        return take(value, target_version_);
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = single_sign_on_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        single_sign_on_ = allow;
        return S_OK;
    }

private:
    // The engine owns the returned copy, as it owns any COM out-string; a null copy is reported as
    // out of memory.
    static HRESULT give(const std::wstring& text, LPWSTR* out) {
        if (!out) return E_POINTER;
        *out = windows::co_string(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT take(LPCWSTR value, std::wstring& field) {
        // A null value is stored as an empty string.
        field = value ? value : L"";
        return S_OK;
    }

    std::wstring arguments_;
    std::wstring language_;
    // Set by default, so the engine checks the installed runtime against it unless a caller puts
    // another value.
    std::wstring target_version_ = kTargetBrowserVersion;
    BOOL single_sign_on_ = FALSE;
};

// Any other status gets an empty reason phrase; the status number still goes to the engine.
const char* reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        default: return "";
    }
}

// Reads the request's body to its end, or until it is longer than any handler takes. A read
// error leaves the body marked incomplete, so that its beginning is not taken for all of it.
void read_body(IStream* stream, shell::SchemeRequest& out) {
    if (!stream) return;
    std::uint8_t chunk[16384];
    // The limit is checked before each read, so the body can go past kMaxRequestBody by up to one
    // chunk, enough to show that it is too long.
    while (out.body.size() <= shell::kMaxRequestBody) {
        ULONG read = 0;
        const HRESULT result = stream->Read(chunk, sizeof chunk, &read);
        if (FAILED(result)) {
            log::debug(kLogTarget, "a request body could not be read: " + windows::hresult_text(result));
            out.body_complete = false;
            break;
        }
        // A successful read of zero bytes marks the end of the stream.
        if (read == 0) break;
        out.body.insert(out.body.end(), chunk, chunk + read);
    }
}

void read_headers(ICoreWebView2WebResourceRequest* request, shell::SchemeRequest& out) {
    ComRef<ICoreWebView2HttpRequestHeaders> headers;
    ComRef<ICoreWebView2HttpHeadersCollectionIterator> iterator;
    if (FAILED(request->get_Headers(headers.put())) || !headers || FAILED(headers->GetIterator(iterator.put())) ||
        !iterator)
        return;
    BOOL has_current = FALSE;
    // The iterator starts on the first header, if there is one; MoveNext reports whether another
    // follows.
    for (iterator->get_HasCurrentHeader(&has_current); has_current; iterator->MoveNext(&has_current)) {
        wchar_t* name = nullptr;
        wchar_t* value = nullptr;
        if (FAILED(iterator->GetCurrentHeader(&name, &value))) break;
        std::string name_text = windows::take_co_string(name);
        out.headers.emplace_back(std::move(name_text), windows::take_co_string(value));
    }
}

std::wstring header_lines(const shell::SchemeResponse& response) {
    std::string lines;
    // Each header becomes a CRLF-ended line in the text form that CreateWebResourceResponse takes;
    // no headers give an empty string.
    for (const auto& [name, value] : response.headers) lines += name + ": " + value + "\r\n";
    return windows::widen(lines);
}

}  // namespace

// What the engine's handlers need; shared with them, so that a handler that runs after the
// window has gone finds the view closed instead of freed memory. Used on the loop's thread only.
struct WebView::State {
    // The window the controller is made in; its client area sizes the view.
    HWND parent = nullptr;
    std::string app_origin;
    std::vector<shell::CustomScheme> schemes;
    std::vector<std::string> init_scripts;
    std::string start_url;
    bool devtools = false;
    bool zoom_control = false;
    bool focus = false;
    std::function<void(std::string, std::string)> on_message;
    std::function<void(std::string)> on_late_failure;
    // Set by the destructor or by the first setup failure; handlers check it before touching the
    // view.
    bool closed = false;

    ComRef<ICoreWebView2Environment> environment;
    ComRef<ICoreWebView2Controller> controller;
    ComRef<ICoreWebView2> webview;

    // Start-up cannot go on without the view: a setup failure, at most once.
    void fail(std::string_view message, std::string_view step, HRESULT result) {
        log::debug(kLogTarget, std::string(step) + " failed: " + windows::hresult_text(result));
        // Once the State is closed, later failures are only logged, so on_late_failure runs at
        // most once.
        if (closed || !on_late_failure) return;
        closed = true;
        on_late_failure("runtime error: " + std::string(message));
    }
};

namespace {

using State = WebView::State;

// A request that waits for its reply; its objects are released on the loop's thread only.
struct PendingRequest {
    ComRef<ICoreWebView2Environment> environment;
    ComRef<ICoreWebView2WebResourceRequestedEventArgs> args;
    ComRef<ICoreWebView2Deferral> deferral;
};

void complete(PendingRequest& pending, const std::optional<shell::SchemeResponse>& response) {
    // The engine has no way to fail a request; a request left without a response would go on to
    // the network, where these hosts are the loopback interface. A refused request gets a bare
    // answer instead, without the header that would let the page's script read it.
    shell::SchemeResponse refused{.status = 403, .headers = {}, .body = {}};
    const shell::SchemeResponse& answer = response ? *response : refused;
    // SHCreateMemStream copies the bytes, so the stream does not depend on answer afterwards; an
    // empty body passes null with size zero.
    ComRef<IStream> body;
    *body.put() = SHCreateMemStream(answer.body.empty() ? nullptr : answer.body.data(),
                                    static_cast<UINT>(answer.body.size()));
    ComRef<ICoreWebView2WebResourceResponse> made;
    const HRESULT result = pending.environment->CreateWebResourceResponse(
        body.get(), answer.status, windows::widen(reason_phrase(answer.status)).c_str(),
        header_lines(answer).c_str(), made.put());
    // When no response can be made, none is set, but the deferral is still completed so the engine
    // is not left waiting.
    if (SUCCEEDED(result)) pending.args->put_Response(made.get());
    else log::debug(kLogTarget, "a response could not be made: " + windows::hresult_text(result));
    // A request refused before it was deferred has no deferral; completing one hands the request
    // back to the engine with its response set.
    if (pending.deferral) pending.deferral->Complete();
}

// The first scheme whose form matches the URL takes the request; a URL that matches no scheme gets
// no response here.
HRESULT on_resource_requested(const std::shared_ptr<State>& state, ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    // This returns S_OK even when the request cannot be read, so the engine carries on with its
    // own handling.
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    wchar_t* uri = nullptr;
    request->get_Uri(&uri);
    const std::string url = windows::take_co_string(uri);
    for (const shell::CustomScheme& scheme : state->schemes) {
        std::optional<std::string> own = shell::scheme_form(url, scheme.name);
        if (!own) continue;
        shell::SchemeRequest req;
        req.url = std::move(*own);
        wchar_t* method = nullptr;
        request->get_Method(&method);
        req.method = windows::take_co_string(method);
        // An empty method is treated as GET.
        if (req.method.empty()) req.method = "GET";
        read_headers(request.get(), req);
        ComRef<IStream> content;
        if (SUCCEEDED(request->get_Content(content.put()))) read_body(content.get(), req);

        auto pending = std::make_unique<PendingRequest>();
        pending->environment = state->environment;
        // args is kept, so the response can be set after this handler has returned.
        pending->args = ComRef<ICoreWebView2WebResourceRequestedEventArgs>::share(args);
        if (const HRESULT result = args->GetDeferral(pending->deferral.put()); FAILED(result)) {
            log::debug(kLogTarget, "a request could not be deferred: " + windows::hresult_text(result));
            complete(*pending, std::nullopt);
            return S_OK;
        }
        // The reply may come from any thread, and more than once only by mistake: the first
        // one takes the request to the loop's thread, which completes and releases it.
        auto slot = std::make_shared<std::atomic<PendingRequest*>>(pending.release());
        scheme.handler(req, [slot](std::optional<shell::SchemeResponse> response) {
            // A second reply finds null and does nothing.
            PendingRequest* taken = slot->exchange(nullptr);
            if (!taken) return;
            // A reply made on the loop's thread is completed at once; a reply from any other
            // thread is queued to that thread.
            run_on_loop([taken, response = std::move(response)] {
                // Taking ownership here releases the engine objects when the completion ends, on
                // the loop's thread.
                std::unique_ptr<PendingRequest> owned(taken);
                complete(*owned, response);
            });
        });
        return S_OK;
    }
    return S_OK;
}

// Keeps the view on the app's origin: a navigation elsewhere, in any frame, is cancelled before
// anything is requested.
HRESULT guard_navigation(const std::shared_ptr<State>& state, ICoreWebView2NavigationStartingEventArgs* args) {
    wchar_t* uri = nullptr;
    args->get_Uri(&uri);
    const std::string target = windows::take_co_string(uri);
    if (shell::on_app_origin(target, state->app_origin)) return S_OK;
    log::debug(kLogTarget, "navigation to " + target + " refused: not the app's origin");
    // Cancelling in NavigationStarting stops the navigation before any request is made for it.
    args->put_Cancel(TRUE);
    return S_OK;
}

using NavigationHandler =
    Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;

// The view exists: set it up, then load the page.
void start_view(const std::shared_ptr<State>& state, ICoreWebView2Controller* controller) {
    // The controller is kept in State, so fit, focus and the destructor can reach it.
    state->controller = ComRef<ICoreWebView2Controller>::share(controller);
    if (const HRESULT result = controller->get_CoreWebView2(state->webview.put()); FAILED(result) || !state->webview)
        return state->fail(kViewFailed, "get_CoreWebView2", result);
    ICoreWebView2* view = state->webview.get();

    ComRef<ICoreWebView2Settings> settings;
    // When the settings cannot be read, the engine's defaults stay in place.
    if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
        settings->put_AreDevToolsEnabled(state->devtools ? TRUE : FALSE);
        settings->put_IsZoomControlEnabled(state->zoom_control ? TRUE : FALSE);
    }

    // Registered in order, so they run in that order in every document, before its own scripts.
    for (const std::string& script : state->init_scripts) {
        auto added = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>::make(
            [](HRESULT result, LPCWSTR) {
                if (FAILED(result)) log::error(kLogTarget, "an initialisation script was refused: " + windows::hresult_text(result));
                return S_OK;
            });
        view->AddScriptToExecuteOnDocumentCreated(windows::widen(script).c_str(), added.get());
    }

    std::weak_ptr<State> weak = state;
    EventRegistrationToken token{};
    // One filter per scheme covers every path under its http form origin and every resource
    // context, so on_resource_requested sees all of its requests.
    for (const shell::CustomScheme& scheme : state->schemes)
        view->AddWebResourceRequestedFilter(windows::widen(shell::http_form_origin(scheme.name) + "/*").c_str(),
                                            kWebResourceContextAll);
    view->add_WebResourceRequested(
        Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>::make(
            [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                const auto locked = weak.lock();
                // Once closed is set, requests get no response from here.
                return locked && !locked->closed ? on_resource_requested(locked, args) : S_OK;
            })
            .get(),
        &token);

    const auto guard = NavigationHandler::make([weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        const auto locked = weak.lock();
        // State is gone only when the window is gone, so every navigation is then cancelled.
        if (!locked) {
            args->put_Cancel(TRUE);
            return S_OK;
        }
        return guard_navigation(locked, args);
    });
    view->add_NavigationStarting(guard.get(), &token);
    view->add_FrameNavigationStarting(guard.get(), &token);

    // This window is the app's only one: every new window is refused.
    view->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>::make(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                wchar_t* uri = nullptr;
                args->get_Uri(&uri);
                log::debug(kLogTarget, "new window for " + windows::take_co_string(uri) + " refused");
                // Marking the request handled without supplying a window means no new window
                // opens.
                args->put_Handled(TRUE);
                return S_OK;
            })
            .get(),
        &token);

    if (state->on_message) {
        view->add_WebMessageReceived(
            Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>::make(
                [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                    const auto locked = weak.lock();
                    if (!locked || locked->closed) return S_OK;
                    wchar_t* message = nullptr;
                    // Only text messages: the page's fallback sends its calls as JSON text.
                    if (FAILED(args->TryGetWebMessageAsString(&message)) || !message) return S_OK;
                    std::string text = windows::take_co_string(message);
                    wchar_t* source = nullptr;
                    // The source is the URI of the document that sent the message; it is passed on
                    // to on_message together with the text.
                    args->get_Source(&source);
                    locked->on_message(std::move(text), windows::take_co_string(source));
                    return S_OK;
                })
                .get(),
            &token);
    }

    RECT client{};
    GetClientRect(state->parent, &client);
    // The view fills the parent's client area; fit repeats this later.
    controller->put_Bounds(client);
    controller->put_IsVisible(TRUE);
    // A failed Navigate counts as a setup failure, and focus is then not moved.
    if (const HRESULT result = view->Navigate(windows::widen(state->start_url).c_str()); FAILED(result))
        return state->fail(kLoadFailed, "Navigate", result);
    if (state->focus) controller->MoveFocus(kMoveFocusProgrammatic);
    log::debug(kLogTarget, "web view created, loading " + state->start_url);
}

}  // namespace

Result<std::unique_ptr<WebView>> WebView::create(FARPROC create_environment, HWND parent,
                                                 const shell::WindowSetup& setup) {
    const shell::WindowConfig& config = setup.config;
    auto state = std::make_shared<State>();
    state->parent = parent;
    // guard_navigation later holds every navigation to this origin.
    state->app_origin = shell::url_origin(setup.start_url);
    state->schemes = setup.schemes;
    state->init_scripts = setup.init_scripts;
    state->start_url = setup.start_url;
    // Developer tools stay off unless the config turns them on.
    state->devtools = config.devtools.value_or(false);
    state->zoom_control = config.zoom_hotkeys_enabled;
    state->focus = config.focus;
    state->on_message = setup.on_message;
    state->on_late_failure = setup.on_late_failure;

    // Custom arguments replace the default ones entirely; the autoplay switch is appended in both
    // cases.
    const std::string arguments =
        std::string(config.additional_browser_args.value_or(kDefaultBrowserArguments)) + std::string(kAutoplayArgument);
    ComRef<ICoreWebView2EnvironmentOptions> options;
    *options.put() = new EnvironmentOptions(windows::widen(arguments), windows::widen(setup.language));

    // The callbacks capture only a weak reference, so the engine's handlers do not keep State
    // alive after the WebView is destroyed.
    std::weak_ptr<State> weak = state;
    const auto controller_created =
        Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
            [weak](HRESULT result, ICoreWebView2Controller* controller) {
                const auto locked = weak.lock();
                if (!locked || locked->closed) {
                    // The window went while the view was being made.
                    if (controller) controller->Close();
                    return S_OK;
                }
                if (FAILED(result) || !controller) {
                    // A success code that comes with no controller is still a failure, reported as
                    // E_POINTER.
                    locked->fail(kViewFailed, "CreateCoreWebView2Controller", FAILED(result) ? result : E_POINTER);
                    return S_OK;
                }
                start_view(locked, controller);
                return S_OK;
            });
    const auto environment_created =
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>::make(
            [weak, controller_created](HRESULT result, ICoreWebView2Environment* environment) {
                const auto locked = weak.lock();
                if (!locked || locked->closed) return S_OK;
                if (FAILED(result) || !environment) {
                    locked->fail(kEnvironmentFailed, "CreateCoreWebView2EnvironmentWithOptions", FAILED(result) ? result : E_POINTER);
                    return S_OK;
                }
                locked->environment = ComRef<ICoreWebView2Environment>::share(environment);
                // The controller is created from inside the environment callback; a synchronous
                // failure here is reported the same way as an asynchronous one.
                if (const HRESULT made = environment->CreateCoreWebView2Controller(locked->parent, controller_created.get());
                    FAILED(made))
                    locked->fail(kViewFailed, "CreateCoreWebView2Controller", made);
                return S_OK;
            });

    const std::wstring data_folder = setup.user_data_folder ? windows::widen(*setup.user_data_folder) : L"";
    const auto create = reinterpret_cast<CreateEnvironmentWithOptions>(reinterpret_cast<void*>(create_environment));
    // The first null asks for the installed runtime; a null data folder lets the engine choose its
    // default user data folder.
    if (const HRESULT result = create(nullptr, setup.user_data_folder ? data_folder.c_str() : nullptr, options.get(),
                                      environment_created.get());
        FAILED(result)) {
        log::debug(kLogTarget, "CreateCoreWebView2EnvironmentWithOptions failed: " + windows::hresult_text(result));
        // Only a synchronous failure is returned from create; later failures reach
        // on_late_failure.
        return fail("runtime error: " + std::string(kEnvironmentFailed));
    }
    // The WebView is returned before the view exists, which is why its methods check controller
    // and webview first.
    return std::unique_ptr<WebView>(new WebView(std::move(state)));
}

WebView::~WebView() {
    // closed is set first, so handlers that still arrive see the view as closed.
    state_->closed = true;
    if (state_->controller) state_->controller->Close();
    // The references are dropped, so State, which a running handler may still hold, keeps no
    // engine objects.
    state_->webview = {};
    state_->controller = {};
}

void WebView::fit() {
    // Before the controller exists, or after a failed start, this does nothing.
    if (!state_->controller) return;
    RECT client{};
    GetClientRect(state_->parent, &client);
    state_->controller->put_Bounds(client);
}

void WebView::focus() {
    if (state_->controller) state_->controller->MoveFocus(kMoveFocusProgrammatic);
}

void WebView::evaluate(const std::string& script) {
    // Scripts are dropped until the view exists.
    if (!state_->webview) return;
    const auto done = Callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>::make([](HRESULT result, LPCWSTR) {
        if (FAILED(result)) log::debug(kLogTarget, "a script could not run: " + windows::hresult_text(result));
        return S_OK;
    });
    // The script's result is not returned; only a failure is logged.
    state_->webview->ExecuteScript(windows::widen(script).c_str(), done.get());
}

}  // namespace valdoria::platform
