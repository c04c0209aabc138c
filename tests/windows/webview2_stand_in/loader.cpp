// A stand-in for the web view loader DLL, for testing the launcher's Windows shell under wine,
// where no web view runtime exists. It records what the shell asks for and plays the engine's
// part of one short session, from the thread's message loop:
//   1. the page: NavigationStarting and a GET of http://shell.localhost/ through the shell's
//      resource handler; then a foreign navigation (which must be cancelled) and a new-window
//      request (which must be handled);
//   2. a bridge call over the ipc route, with the invoke key taken from the init scripts;
//   3. the same call over the message channel, answered by a script;
//   4. a close of the window.
// Each step starts when the previous one has its answer, never after a time. This proves the
// shell's logic, not its binary interface against a real runtime.

#include "com.hpp"
#include "objects.hpp"
#include "record.hpp"

#include <shlwapi.h>

#include <string>
#include <vector>

namespace stand_in {
namespace {

constexpr std::wstring_view kPageUri = L"http://shell.localhost/";
constexpr std::wstring_view kForeignUri = L"https://example.invalid/";
constexpr std::wstring_view kPopupUri = L"https://example.invalid/popup";
constexpr std::wstring_view kIpcUri = L"http://ipc.localhost/plugin%3Aapp%7Cversion";
constexpr std::string_view kCommand = "plugin:app|version";
constexpr std::string_view kVersion = "0.0.0.0-stand-in";
// Callback ids of the two bridge calls, as the page's transport would draw them.
constexpr long long kIpcCallback = 3001;
constexpr long long kIpcError = 3002;
constexpr long long kFallbackCallback = 3003;
constexpr long long kFallbackError = 3004;

// Seeks to the start before reading, so a stream whose position was left at its end by whoever
// filled it still yields every byte. It then reads 4096-byte chunks until Read fails or returns
// zero bytes. A null stream gives an empty string.
std::string read_stream(IStream* stream) {
    std::string out;
    if (stream == nullptr) return out;
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
    return out;
}

// SHCreateMemStream copies the bytes into a new stream, so the view need not outlive the call. The
// reference it returns is passed to adopt, not share. The size is narrowed to UINT.
Ref<IStream> memory_stream(std::string_view bytes) {
    return Ref<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

// "Name: value" lines separated by CR LF (or LF), as CreateWebResourceResponse takes them.
HeaderList parse_headers(std::wstring_view text) {
    // Example: L"Content-Type: text/html\r\nX-A:1\r\n" gives {Content-Type, text/html} and {X-A,
    // 1}. The trailing empty line adds nothing.
    HeaderList out;
    while (!text.empty()) {
        const std::size_t end = text.find(L'\n');
        std::wstring_view line = text.substr(0, end);
        text = end == std::wstring_view::npos ? std::wstring_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
        const std::size_t colon = line.find(L':');
        // Any line with no colon is skipped, including blank lines, so a trailing CR LF or a bare
        // status line leaves no entry.
        if (colon == std::wstring_view::npos) continue;
        std::wstring_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == L' ') value.remove_prefix(1);
        out.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
    }
    return out;
}

// The engine's filter rule: "*" matches any run of characters.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
    // Example: "a*c" against "abc". 'a' matches, then "*c" against "bc" tries skips 0, 1 and 2.
    // Skip 1 leaves "c" against "c", which matches.
    if (pattern.empty()) return text.empty();
    if (pattern.front() == L'*') {
        // The loop runs through skip == text.size(), so a star can also swallow the whole rest of
        // the text, or none of it.
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (wildcard_match(pattern.substr(1), text.substr(skip))) return true;
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && wildcard_match(pattern.substr(1), text.substr(1));
}

// Takes one snapshot of a window for the record. The title is cut at 511 characters, and dpi is
// read from the window's device context.
Line window_line(std::string_view event, HWND window) {
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    RECT client{};
    GetClientRect(window, &client);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    // WM_GETICON reports icons set on the window itself. classIcon is checked separately on the
    // window class, so the record shows which of the two the shell set.
    const auto big_icon = SendMessageW(window, WM_GETICON, ICON_BIG, 0);
    const auto small_icon = SendMessageW(window, WM_GETICON, ICON_SMALL, 0);
    const HDC dc = GetDC(window);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(window, dc);
    return Line(event)
        .text("title", std::wstring_view(title))
        .number("clientWidth", client.right - client.left)
        .number("clientHeight", client.bottom - client.top)
        .number("dpi", dpi)
        .boolean("thickFrame", (style & WS_THICKFRAME) != 0)
        .boolean("maximizeBox", (style & WS_MAXIMIZEBOX) != 0)
        .boolean("minimizeBox", (style & WS_MINIMIZEBOX) != 0)
        .boolean("sysMenu", (style & WS_SYSMENU) != 0)
        .boolean("visible", IsWindowVisible(window) != FALSE)
        .boolean("bigIcon", big_icon != 0)
        .boolean("smallIcon", small_icon != 0)
        .boolean("classIcon", GetClassLongPtrW(window, GCLP_HICON) != 0);
}

// Handlers of one event, in the order they were added.
template <class Handler>
class HandlerList {
public:
    // Tokens come from a counter owned by the containing object, so they are unique across every
    // list sharing it. The first add anywhere gets 1. A null handler or token fails with E_POINTER
    // and uses up no number.
    HRESULT add(Handler* handler, Token* token, long long& next_token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        token->value = ++next_token;
        // The list holds its own reference to each handler until its token is removed.
        entries_.emplace_back(token->value, Ref<Handler>::share(handler));
        return S_OK;
    }
    HRESULT remove(Token token) {
        // A token that is not present is ignored and still returns S_OK. Since the counter only
        // grows, at most one entry can match.
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    // A copy: a handler may remove itself while it runs.
    std::vector<Ref<Handler>> snapshot() const {
        std::vector<Ref<Handler>> out;
        for (const auto& entry : entries_) out.push_back(entry.second);
        return out;
    }
    // The count of current handlers, copied into the records so the log shows how many were
    // registered when an event fired.
    std::size_t size() const { return entries_.size(); }

private:
    // Each entry pairs a token value with its handler.
    std::vector<std::pair<std::int64_t, Ref<Handler>>> entries_;
};

// The engine-side view. It records every call the shell makes and drives the session through the
// private steps below. Each step is posted or chained from the previous step's answer, never run
// ahead of it.
class WebView final : public Object<ICoreWebView2> {
public:
    // One Settings object is made here and kept for the view's whole life.
    explicit WebView(HWND parent) : parent_(parent), settings_(make<Settings>()) {}

    // Every call hands out the same Settings object through detach_copy. Whatever the shell sets
    // on it is therefore what close_window writes into the settings record.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (settings == nullptr) return E_POINTER;
        *settings = settings_.detach_copy();
        return S_OK;
    }
    // Only Navigate changes source_. The session's own navigations leave it alone.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return hand_out(source_, uri); }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        // The call is recorded before the null check, so even a rejected Navigate appears in the
        // log.
        record(Line("navigate").optional_text("uri", uri));
        if (uri == nullptr) return E_INVALIDARG;
        source_ = uri;
        // Only the first Navigate to exactly kPageUri starts the session. Later ones, or any other
        // URI, are recorded and update source_ but start nothing.
        if (!started_ && source_ == kPageUri) {
            started_ = true;
            post([self = self()] { self->load_page(); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        // Nothing is loaded from the string. The call is only recorded.
        record(Line("navigateToString").optional_text("html", html));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     Token* token) override {
        record(Line("handler").text("name", "NavigationStarting"));
        return navigation_starting_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(Token token) override {
        return navigation_starting_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, Token* token) override {
        return quiet("ContentLoading", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, Token* token) override {
        return quiet("SourceChanged", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, Token* token) override {
        return quiet("HistoryChanged", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* handler, Token* token) override {
        return quiet("NavigationCompleted", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Token token) override { return quiet_.remove(token); }
    // FrameNavigationStarting handlers are stored and counted, but none of the steps here ever
    // invokes them.
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                          Token* token) override {
        record(Line("handler").text("name", "FrameNavigationStarting"));
        return frame_navigation_starting_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(Token token) override {
        return frame_navigation_starting_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler, Token* token) override {
        return quiet("FrameNavigationCompleted", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, Token* token) override {
        return quiet("ScriptDialogOpening", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, Token* token) override {
        return quiet("PermissionRequested", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, Token* token) override {
        return quiet("ProcessFailed", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        // Scripts are kept in the order added, because invoke_key later searches them. The index
        // is the script's position, so the third script added gets index 2.
        init_scripts_.emplace_back(script);
        const long long index = static_cast<long long>(init_scripts_.size()) - 1;
        record(Line("initScript").number("index", index).text("script", std::wstring_view(script)));
        if (handler != nullptr) {
            // The completion handler gets an id built from that index. The call is handed to post
            // rather than made before AddScriptToExecuteOnDocumentCreated returns.
            post([h = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler), index] {
                h->Invoke(S_OK, (L"stand-in-script-" + std::to_wstring(index)).c_str());
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
        // Only recorded. init_scripts_ keeps the script, so invoke_key can still find it.
        record(Line("removeInitScript").optional_text("id", id));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (script == nullptr) return E_INVALIDARG;
        // Converted once to UTF-8, for both the record and the search in answers_fallback.
        const std::string text = utf8(script);
        record(Line("executeScript").text("script", text));
        if (handler != nullptr) {
            // Every completion handler receives the JSON text null as the script's result,
            // whatever the script was.
            post([h = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler)] { h->Invoke(S_OK, L"null"); });
        }
        // The flag is cleared before the close is posted. A second script naming a fallback id
        // therefore cannot post another close.
        if (awaiting_fallback_answer_ && answers_fallback(text)) {
            awaiting_fallback_answer_ = false;
            post([self = self()] { self->close_window(); });
        }
        return S_OK;
    }
    // Capture, back/forward, dev-tools protocol and host objects all return E_NOTIMPL. The session
    // never relies on them.
    HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reload() override {
        record(Line("reload"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        record(Line("postWebMessageAsJson").optional_text("json", json));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        record(Line("postWebMessageAsString").optional_text("text", text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     Token* token) override {
        record(Line("handler").text("name", "WebMessageReceived"));
        return web_message_received_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Token token) override {
        return web_message_received_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
    // Reports the current process's id, since no separate browser process exists here.
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
        if (id == nullptr) return E_POINTER;
        *id = GetCurrentProcessId();
        return S_OK;
    }
    // There is no history, so both directions always report FALSE.
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) override { return give_false(can); }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) override { return give_false(can); }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     Token* token) override {
        record(Line("handler").text("name", "NewWindowRequested"));
        return new_window_requested_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(Token token) override {
        return new_window_requested_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown* handler, Token* token) override {
        return quiet("DocumentTitleChanged", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(Token token) override { return quiet_.remove(token); }
    // The title is always an empty string, whatever the page would hold.
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override { return hand_out(L"", title); }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
        record(Line("openDevToolsWindow"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown* handler, Token* token) override {
        return quiet("ContainsFullScreenElementChanged", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(Token token) override {
        return quiet_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override { return give_false(contains); }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                       Token* token) override {
        record(Line("handler").text("name", "WebResourceRequested"));
        return web_resource_requested_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(Token token) override {
        return web_resource_requested_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
        // Recorded before the null check. Patterns are stored with their context, and adding the
        // same pair twice stores it twice.
        record(Line("filter").optional_text("uri", uri).number("context", context));
        if (uri == nullptr) return E_INVALIDARG;
        filters_.emplace_back(uri, context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) override {
        record(Line("removeFilter").optional_text("uri", uri).number("context", context));
        // Drops every stored entry equal to both the URI and the context, so a pair added twice
        // goes in one call.
        std::erase_if(filters_, [&](const auto& f) { return f.first == text_or_empty(uri) && f.second == context; });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IUnknown* handler, Token* token) override {
        return quiet("WindowCloseRequested", handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(Token token) override { return quiet_.remove(token); }

private:
    // A new reference to this object. Each posted or chained step holds one, so it does not depend
    // on the shell still holding the view.
    Ref<WebView> self() { return Ref<WebView>::share(this); }

    // Shared by the read-only BOOL getters. A null out-pointer yields E_POINTER.
    static HRESULT give_false(BOOL* out) {
        if (out == nullptr) return E_POINTER;
        *out = FALSE;
        return S_OK;
    }

    // Events this stand-in never raises: their handlers are kept, and stay silent.
    HRESULT quiet(std::string_view name, IUnknown* handler, Token* token) {
        // Registrations are still recorded, so the log shows which events the shell subscribes to.
        record(Line("handler").text("name", name));
        return quiet_.add(handler, token, next_token_);
    }

    // A filter applies when its context equals the request's context or is kContextAll, and its
    // pattern matches the URI. The first such filter decides. With no filters, nothing is
    // filtered.
    bool filtered(std::wstring_view uri, int context) const {
        for (const auto& [pattern, filter_context] : filters_)
            if ((filter_context == kContextAll || filter_context == context) && wildcard_match(pattern, uri))
                return true;
        return false;
    }

    // NavigationStarting on the main frame; true when a handler cancelled it.
    bool start_navigation(std::wstring_view uri) {
        // Navigation ids count up from 1, one per start_navigation call.
        const auto args = make<NavigationStartingArgs>(std::wstring(uri), ++next_navigation_);
        // Handlers run in the order added, over a snapshot. All of them run even after one
        // cancels, and cancellation is read only after the last one.
        for (const auto& handler : navigation_starting_.snapshot()) handler->Invoke(this, args.get());
        record(Line("navigationStarting")
                   .text("uri", uri)
                   .number("handlers", static_cast<long long>(navigation_starting_.size()))
                   .boolean("cancelled", args->cancelled()));
        return args->cancelled();
    }

    // One request through the shell's resource handlers; `then` runs once it has its answer.
    void request(std::string name, std::wstring uri, std::wstring method, HeaderList headers, std::string body,
                 int context, std::function<void()> then) {
        // An unfiltered request reaches no handler. It is recorded with filtered false, and its
        // continuation is posted directly, so the session still moves on.
        if (!filtered(uri, context)) {
            record(Line("response").text("name", name).text("uri", uri).boolean("filtered", false));
            post(std::move(then));
            return;
        }
        const auto settling = std::make_shared<Settling>();
        // An empty body means no content stream, as for the page GET. The ipc POST's "{}" becomes
        // a memory stream.
        const auto req = make<Request>(uri, method, std::move(headers),
                                       body.empty() ? Ref<IStream>() : memory_stream(body));
        const auto args = make<ResourceRequestedArgs>(req, context, settling);
        // The continuation is stored before any handler runs and captures args, so the response
        // can be read once the handlers are done. If no handler set a response, it records
        // answered false.
        settling->then = [args, name, uri, then = std::move(then)] {
            Line line("response");
            line.text("name", name).text("uri", uri).boolean("filtered", true);
            if (const Response* response = args->response()) {
                const std::string content = read_stream(response->content());
                line.boolean("answered", true)
                    .number("status", response->status())
                    .text("reason", response->reason())
                    .pairs("headers", response->headers())
                    .number("bodySize", static_cast<long long>(content.size()))
                    .text("body", content);
            } else {
                line.boolean("answered", false);
            }
            record(line);
            // The continuation runs after the record, so the log shows this response before
            // anything the next step writes.
            then();
        };
        // Each handler gets this view as the sender and the same args object.
        for (const auto& handler : web_resource_requested_.snapshot()) handler->Invoke(this, args.get());
        // handlers_done is raised only after the loop has run every handler. Only then is
        // settle_if_ready asked to finish, with the shared pointer that also holds the
        // continuation.
        settling->handlers_done = true;
        settling->settle_if_ready(settling);
    }

    void load_page() {
        // If a handler cancelled the page, the GET is skipped, but the session still goes on to
        // the foreign navigation.
        if (start_navigation(kPageUri)) {
            post([self = self()] { self->foreign_navigation(); });
            return;
        }
        // The GET carries the headers a browser document load sends, under kContextDocument, so
        // only filters for that context or for all contexts catch it.
        request("page", std::wstring(kPageUri), L"GET",
                {{L"Accept", L"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                 {L"Upgrade-Insecure-Requests", L"1"},
                 {L"User-Agent", L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) stand-in"}},
                {}, kContextDocument, [self = self()] { self->foreign_navigation(); });
    }

    void foreign_navigation() {
        // The result is not used to branch. Whether a handler cancelled this navigation is read
        // from the navigationStarting record.
        start_navigation(kForeignUri);
        const auto settling = std::make_shared<Settling>();
        // The popup request is settled the same way as a resource request: continuation first,
        // handler loop, then handlers_done.
        const auto args = make<NewWindowRequestedArgs>(std::wstring(kPopupUri), settling);
        settling->then = [self = self(), args] {
            record(Line("newWindowRequested")
                       .text("uri", kPopupUri)
                       .number("handlers", static_cast<long long>(self->new_window_requested_.size()))
                       .boolean("handled", args->handled())
                       .boolean("newWindow", args->has_new_window()));
            // Called directly from the continuation, not posted.
            self->bridge_call();
        };
        for (const auto& handler : new_window_requested_.snapshot()) handler->Invoke(this, args.get());
        settling->handlers_done = true;
        settling->settle_if_ready(settling);
    }

    // The invoke key as the transport script holds it: `invokeKey = "..."`.
    std::string invoke_key() const {
        // Example: a script containing invokeKey = "k1" gives "k1". The first script with a
        // complete quoted value wins. A marker with no closing quote moves on to the next script.
        // With no match the result is empty.
        constexpr std::wstring_view marker = L"invokeKey = \"";
        for (const std::wstring& script : init_scripts_) {
            const std::size_t at = script.find(marker);
            if (at == std::wstring::npos) continue;
            const std::size_t start = at + marker.size();
            const std::size_t end = script.find(L'"', start);
            if (end != std::wstring::npos) return utf8(std::wstring_view(script).substr(start, end - start));
        }
        return {};
    }

    void bridge_call() {
        // An empty key is recorded as found false, yet the call still goes out, carrying an empty
        // key header.
        const std::string key = invoke_key();
        record(Line("invokeKey").boolean("found", !key.empty()));
        // kIpcUri's path is kCommand percent-encoded, with ':' as %3A and '|' as %7C. The headers
        // mirror a page fetch, including the two callback ids and the key. The call moves on to
        // fallback_call whatever the answer was.
        request("ipc", std::wstring(kIpcUri), L"POST",
                {{L"Accept", L"*/*"},
                 {L"Content-Type", L"application/json"},
                 {L"Origin", L"http://shell.localhost"},
                 {L"Referer", std::wstring(kPageUri)},
                 {L"Valdoria-Callback", std::to_wstring(kIpcCallback)},
                 {L"Valdoria-Error", std::to_wstring(kIpcError)},
                 {L"Valdoria-Invoke-Key", wide(key)}},
                "{}", kContextFetch, [self = self()] { self->fallback_call(); });
    }

    void fallback_call() {
        // Example with key k1:
        // {"cmd":"plugin:app|version","callback":3003,"error":3004,"payload":{},"options":{"mainPathFailed":true},"invokeKey":"k1"}.
        // The key is read again, so scripts added since bridge_call count.
        const std::string message = "{\"cmd\":" + json_string(kCommand) +
                                    ",\"callback\":" + std::to_string(kFallbackCallback) +
                                    ",\"error\":" + std::to_string(kFallbackError) +
                                    ",\"payload\":{},\"options\":{\"mainPathFailed\":true},\"invokeKey\":" +
                                    json_string(invoke_key()) + "}";
        record(Line("webMessage")
                   .text("source", kPageUri)
                   .number("handlers", static_cast<long long>(web_message_received_.size()))
                   .text("message", message));
        // The flag is set before any handler runs, because a handler may call ExecuteScript with
        // its answer before Invoke returns. That answer would otherwise not be seen.
        awaiting_fallback_answer_ = true;
        const auto args = make<WebMessageArgs>(std::wstring(kPageUri), wide(message));
        // If no handler is registered, or none answers through ExecuteScript, close_window is
        // never posted and the session stops here.
        for (const auto& handler : web_message_received_.snapshot()) handler->Invoke(this, args.get());
    }

    // Any script text containing "(3003" or "(3004" counts, such as a call whose first argument is
    // one of the fallback ids.
    static bool answers_fallback(const std::string& script) {
        return script.find("(" + std::to_string(kFallbackCallback)) != std::string::npos ||
               script.find("(" + std::to_string(kFallbackError)) != std::string::npos;
    }

    void close_window() {
        // The root ancestor is used because the view's parent may be a child window. The record
        // and WM_CLOSE are meant for the top-level window.
        const HWND top = GetAncestor(parent_, GA_ROOT);
        record(window_line("windowAtClose", top));
        // The settings record comes after the window record, and both come before the close is
        // posted, so they show the state the shell left.
        record(Line("settings").raw("values", settings_->json()));
        PostMessageW(top, WM_CLOSE, 0, 0);
    }

    HWND parent_;
    Ref<Settings> settings_;
    std::wstring source_;
    // Set by the first matching Navigate, so the session runs at most once per view.
    bool started_ = false;
    // Set in fallback_call and cleared by the first ExecuteScript that names a fallback id.
    bool awaiting_fallback_answer_ = false;
    // One counter for all six handler lists, so every token this view hands out is distinct.
    long long next_token_ = 0;
    UINT64 next_navigation_ = 0;
    std::vector<std::wstring> init_scripts_;
    std::vector<std::pair<std::wstring, int>> filters_;
    HandlerList<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
    HandlerList<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
    HandlerList<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
    HandlerList<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
    HandlerList<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
    HandlerList<IUnknown> quiet_;
};

// Holds one view, made with the parent given at construction. Visibility starts as TRUE, bounds as
// an empty rectangle and zoom as 1.0.
class Controller final : public Object<ICoreWebView2Controller> {
public:
    explicit Controller(HWND parent) : parent_(parent), webview_(make<WebView>(parent)) {}

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (visible == nullptr) return E_POINTER;
        *visible = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record(Line("controller").text("call", "put_IsVisible").boolean("value", visible != FALSE));
        visible_ = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (bounds == nullptr) return E_POINTER;
        *bounds = bounds_;
        return S_OK;
    }
    // Bounds set here are recorded. Those set through SetBoundsAndZoomFactor are stored without a
    // record.
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        record(Line("controller")
                   .text("call", "put_Bounds")
                   .number("left", bounds.left)
                   .number("top", bounds.top)
                   .number("right", bounds.right)
                   .number("bottom", bounds.bottom));
        bounds_ = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override {
        if (factor == nullptr) return E_POINTER;
        *factor = zoom_;
        return S_OK;
    }
    // Zoom changes are stored but never recorded.
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override {
        zoom_ = factor;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, Token* token) override {
        // The controller's events are kept in its own quiet list, with its own token counter.
        // Their registrations are not recorded.
        return quiet_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) override {
        bounds_ = bounds;
        zoom_ = factor;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
        record(Line("controller").text("call", "MoveFocus").number("reason", reason));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, Token* token) override {
        return quiet_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, Token* token) override {
        return quiet_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, Token* token) override {
        return quiet_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, Token* token) override {
        return quiet_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(Token token) override { return quiet_.remove(token); }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (parent == nullptr) return E_POINTER;
        *parent = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
        // This changes only what get_ParentWindow returns. The view keeps the parent it was built
        // with, and close_window uses that one.
        parent_ = parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override {
        // Only recorded. The view and its session continue.
        record(Line("controller").text("call", "Close"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
        if (webview == nullptr) return E_POINTER;
        *webview = webview_.detach_copy();
        return S_OK;
    }

private:
    HWND parent_;
    Ref<WebView> webview_;
    BOOL visible_ = TRUE;
    RECT bounds_{};
    double zoom_ = 1.0;
    long long next_token_ = 0;
    HandlerList<IUnknown> quiet_;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // A null handler is rejected before the window is checked. A handle that is not a window
        // yields E_INVALIDARG.
        if (handler == nullptr) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        const HWND top = GetAncestor(parent, GA_ROOT);
        // The window's state is recorded at creation time. The record also notes whether the shell
        // passed its top-level window itself.
        record(window_line("createController", top).boolean("parentIsTopLevel", top == parent));
        // The controller is made inside the posted step and handed to the completion handler
        // there. CreateCoreWebView2Controller itself only returns S_OK.
        post([parent, h = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler)] {
            const auto controller = make<Controller>(parent);
            h->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = make<Response>(Ref<IStream>::share(content), status, text_or_empty(reason),
                                   parse_headers(text_or_empty(headers)))
                        .detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        // The same version text the probe export reports.
        return hand_out(wide(kVersion), version);
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown* handler, Token* token) override {
        // The registration is stored silently. No new version is ever announced.
        return quiet_.add(handler, token, next_token_);
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(Token token) override { return quiet_.remove(token); }

private:
    long long next_token_ = 0;
    HandlerList<IUnknown> quiet_;
};

// An option's text, read through the caller's getter; null when the getter fails.
template <class Getter>
Line& option(Line& line, std::string_view name, ICoreWebView2EnvironmentOptions* options, Getter getter) {
    // The getter is a member-function pointer on the options interface. Null options, or a getter
    // that fails, give a raw null in the record.
    LPWSTR value = nullptr;
    if (options == nullptr || FAILED((options->*getter)(&value))) return line.raw(name, "null");
    line.optional_text(name, value);
    // The text is freed with CoTaskMemFree, as COM out-strings are allocated.
    CoTaskMemFree(value);
    return line;
}

}  // namespace
}  // namespace stand_in

using namespace stand_in;

extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder,
                                                                               LPWSTR* version) {
    // Any browser folder, including null, is accepted and recorded.
    record(Line("probe").optional_text("browserFolder", browser_folder));
    return hand_out(wide(kVersion), version);
}

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    // Called here, ahead of this function's post and of every other post in this DLL. All the
    // other posts are reached only through the environment this call creates.
    start_dispatcher();
    Line line("environment");
    line.optional_text("browserFolder", browser_folder).optional_text("userDataFolder", user_data_folder);
    // Records whether options were given at all. Each option below is then recorded on its own, as
    // text or null.
    line.boolean("options", options != nullptr);
    option(line, "additionalBrowserArguments", options, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments);
    option(line, "language", options, &ICoreWebView2EnvironmentOptions::get_Language);
    option(line, "targetCompatibleBrowserVersion", options,
           &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion);
    // The process's command line is recorded along with the options.
    line.optional_text("commandLine", GetCommandLineW());
    record(line);
    // The environment is made inside the posted step and handed to the completion handler there,
    // rather than before this function returns.
    post([h = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler)] {
        const auto environment = make<Environment>();
        h->Invoke(S_OK, environment.get());
    });
    return S_OK;
}
