// A small window shell of its own that drives the stand-in loader the way the launcher's shell is
// expected to, so that the stand-in and webview_test.py can be checked without the launcher:
//   stand_in_driver.exe PAGE_FILE CONTENT_SECURITY_POLICY VERSION
// It serves PAGE_FILE as the page, answers "plugin:app|version" with VERSION on both bridge
// routes and ends with status 0 when its window is closed.

#include "com.hpp"
#include "record.hpp"

#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <fstream>
#include <sstream>

namespace {

using namespace stand_in;

// A private message that completes a request's deferral after the resource handler has returned.
// Values from WM_APP upward are free for an application's own messages.
constexpr UINT kCompleteDeferral = WM_APP + 7;
// Shared between the injected script and both bridge routes. Any request or message without it is
// ignored.
constexpr std::wstring_view kKey = L"driver-invoke-key";

// A generic event handler: one COM object whose Invoke forwards its arguments to a std::function
// with the interface's argument list.
template <class Interface, class... Args>
class Handler final : public Object<Interface> {
public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    std::function<HRESULT(Args...)> fn_;
};

// Args must be spelled out at each call because they cannot be deduced from Fn. The returned Ref
// holds the object's only reference and is a temporary at every call site, so after the call the
// handler lives only through the references the callee took.
template <class Interface, class... Args, class Fn>
Ref<Interface> handler(Fn fn) {
    return Ref<Interface>::adopt(new Handler<Interface, Args...>(std::function<HRESULT(Args...)>(std::move(fn))));
}

// Environment options handed to the loader. Browser arguments and language are stored and read
// back. The target version reads as empty text, the single sign-on flag reads FALSE, and setting
// either of those two reports E_NOTIMPL.
class Options final : public Object<ICoreWebView2EnvironmentOptions> {
public:
    Options(std::wstring arguments, std::wstring language)
        : arguments_(std::move(arguments)), language_(std::move(language)) {}
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        // hand_out makes a CoTaskMemAlloc'd copy, which the caller frees.
        return hand_out(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        arguments_ = text_or_empty(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return hand_out(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        language_ = text_or_empty(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return hand_out(L"", value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

private:
    std::wstring arguments_;
    std::wstring language_;
};

// All state the callbacks share. Every callback runs on the window's thread, and main drops the
// three Refs after the message loop ends.
struct Driver {
    std::string page;
    std::wstring policy;
    std::string version;
    HWND window = nullptr;
    Ref<ICoreWebView2Environment> environment;
    Ref<ICoreWebView2Controller> controller;
    Ref<ICoreWebView2> webview;
};

// Global because the handlers are plain functions with no context pointer.
Driver driver;

// The version as the bridge sends it: a JSON string.
std::string json_body() { return json_string(driver.version); }

// Takes over a string handed out through an out-parameter: it copies the text, then frees the
// original with CoTaskMemFree.
std::wstring taken(LPWSTR text) {
    std::wstring out = text_or_empty(text);
    CoTaskMemFree(text);
    return out;
}

// Returns empty text when GetHeader fails, so a request without the key header never compares
// equal to kKey.
std::wstring header(ICoreWebView2HttpRequestHeaders* headers, LPCWSTR name) {
    LPWSTR value = nullptr;
    if (FAILED(headers->GetHeader(name, &value))) return {};
    return taken(value);
}

// Wraps body in a memory stream and asks the environment for a 200 OK response. headers is one
// string with lines separated by CRLF.
Ref<ICoreWebView2WebResourceResponse> response(std::string_view body, std::wstring_view headers) {
    // SHCreateMemStream copies the bytes into the stream, so body need not outlive this call.
    const auto stream = Ref<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    ICoreWebView2WebResourceResponse* out = nullptr;
    driver.environment->CreateWebResourceResponse(stream.get(), 200, L"OK", std::wstring(headers).c_str(), &out);
    return Ref<ICoreWebView2WebResourceResponse>::adopt(out);
}

// Serves the page at the shell root and answers bridge requests that carry the key. Any other
// request caught by the filters gets no response here.
HRESULT on_resource(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
    ICoreWebView2WebResourceRequest* raw_request = nullptr;
    args->get_Request(&raw_request);
    const auto request = Ref<ICoreWebView2WebResourceRequest>::adopt(raw_request);
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const std::wstring target = taken(uri);
    // An exact match on the root, so only the page itself is sent with the content security policy
    // header.
    if (target == L"http://shell.localhost/") {
        const auto answer = response(driver.page, L"Access-Control-Allow-Origin: http://shell.localhost\r\n"
                                                  L"Content-Type: text/html\r\nContent-Security-Policy: " +
                                                      driver.policy);
        return args->put_Response(answer.get());
    }
    ICoreWebView2HttpRequestHeaders* raw_headers = nullptr;
    request->get_Headers(&raw_headers);
    const auto headers = Ref<ICoreWebView2HttpRequestHeaders>::adopt(raw_headers);
    // Without the right key, S_OK is returned with no response set.
    if (header(headers.get(), L"Valdoria-Invoke-Key") != kKey) return S_OK;
    // The bridge's answer comes later, as a service's would.
    ICoreWebView2Deferral* deferral = nullptr;
    // The deferral keeps the request open after this handler returns, until Complete is called.
    args->GetDeferral(&deferral);
    const auto answer = response(json_body(), L"Access-Control-Allow-Origin: http://shell.localhost\r\n"
                                              L"Access-Control-Expose-Headers: Valdoria-Ipc-Response\r\n"
                                              L"Valdoria-Ipc-Response: ok\r\nContent-Type: application/json");
    // The response is attached now, and only the completion is put off.
    args->put_Response(answer.get());
    // The deferral's reference travels in lparam, and window_proc adopts it. Completing from a
    // later turn of the message loop makes the answer asynchronous, as a real service's answer
    // would be.
    PostMessageW(driver.window, kCompleteDeferral, 0, reinterpret_cast<LPARAM>(deferral));
    return S_OK;
}

// The second bridge route, over web messages. A string message that contains the key and a
// "callback" field is answered by calling the page's runCallback with that id and the version as
// JSON.
HRESULT on_message(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
    const std::string message = utf8(taken(text));
    // This is plain substring matching, so the key must appear exactly as "invokeKey":"<key>" with
    // no spaces around the colon.
    if (message.find("\"invokeKey\":\"" + utf8(kKey) + "\"") == std::string::npos) return S_OK;
    const std::size_t at = message.find("\"callback\":");
    if (at == std::string::npos) return S_OK;
    // 11 is the length of "callback":, so the id runs from just after the colon to the next comma.
    // For {"callback":42,"invokeKey":...} it is "42". If no comma follows, substr stops at the end
    // of the message.
    const std::string id = message.substr(at + 11, message.find(',', at) - at - 11);
    // The id is spliced into the script as raw text.
    const std::wstring script = wide("window.__SHELL_INTERNALS__.runCallback(" + id + ", " + json_body() + ")");
    return sender->ExecuteScript(script.c_str(), nullptr);
}

// Runs once the controller exists. It sizes the view to the client area, switches off developer
// tools and zoom, then registers the filters, handlers and start-up scripts before Navigate. That
// order puts routing in place before the first request.
HRESULT on_controller(HRESULT result, ICoreWebView2Controller* created) {
    if (FAILED(result)) return result;
    // share, because the created pointer is only lent for the length of this call.
    driver.controller = Ref<ICoreWebView2Controller>::share(created);
    RECT client{};
    GetClientRect(driver.window, &client);
    created->put_Bounds(client);
    ICoreWebView2* raw_webview = nullptr;
    created->get_CoreWebView2(&raw_webview);
    // get_CoreWebView2 hands out a reference of its own, hence adopt. The same applies to
    // get_Settings below.
    driver.webview = Ref<ICoreWebView2>::adopt(raw_webview);
    ICoreWebView2Settings* raw_settings = nullptr;
    driver.webview->get_Settings(&raw_settings);
    const auto settings = Ref<ICoreWebView2Settings>::adopt(raw_settings);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);

    // One token serves every registration because no handler is ever removed.
    Token token{};
    // kContextAll catches requests of every kind to both hosts.
    driver.webview->AddWebResourceRequestedFilter(L"http://shell.localhost/*", kContextAll);
    driver.webview->AddWebResourceRequestedFilter(L"http://ipc.localhost/*", kContextAll);
    driver.webview->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>(on_resource)
            .get(),
        &token);
    driver.webview->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
            [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                // rfind from position 0 is a prefix test. Any navigation outside the shell root is
                // cancelled.
                if (taken(uri).rfind(L"http://shell.localhost/", 0) != 0) args->put_Cancel(TRUE);
                return S_OK;
            })
            .get(),
        &token);
    // Marking the request handled without supplying a window means no new window is opened.
    driver.webview->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); })
            .get(),
        &token);
    driver.webview->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
            on_message)
            .get(),
        &token);
    // Start-up scripts run when each document is created. This one gives the page an object to
    // attach runCallback to.
    driver.webview->AddScriptToExecuteOnDocumentCreated(
        L"window.__SHELL_INTERNALS__ = {};", nullptr);
    driver.webview->AddScriptToExecuteOnDocumentCreated(
        (L"(() => { const invokeKey = \"" + std::wstring(kKey) + L"\"; })();").c_str(), nullptr);
    return driver.webview->Navigate(L"http://shell.localhost/");
}

// Keeps the environment (shared, since it is lent) and asks for a controller parented to the
// driver's window. A failed HRESULT is passed back unchanged, and nothing further is created.
HRESULT on_environment(HRESULT result, ICoreWebView2Environment* created) {
    if (FAILED(result)) return result;
    driver.environment = Ref<ICoreWebView2Environment>::share(created);
    return created->CreateCoreWebView2Controller(
        driver.window, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>(on_controller)
                           .get());
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case kCompleteDeferral: {
            // adopt takes over the reference that GetDeferral handed out in on_resource. The Ref
            // releases it when this case returns.
            const auto deferral = Ref<ICoreWebView2Deferral>::adopt(reinterpret_cast<ICoreWebView2Deferral*>(lparam));
            deferral->Complete();
            return 0;
        }
        case WM_DESTROY:
            // Posts WM_QUIT, which ends main's GetMessageW loop with exit status 0.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty page.
std::string read_file(const wchar_t* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Exit status 2 means a wrong argument count, 3 a loader that cannot be loaded, 4 a missing
// export, 5 a failed version query and 6 a refused environment. 0 means the window was closed.
int main() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    // The count includes the program's own name, so 4 means exactly three arguments.
    if (count != 4) return 2;
    driver.page = read_file(arguments[1]);
    driver.policy = arguments[2];
    driver.version = utf8(arguments[3]);
    LocalFree(arguments);

    // A single-threaded apartment on this thread, where the window, the callbacks and the posted
    // deferral completions all run.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    window_class.lpszClassName = L"StandInDriver";
    RegisterClassExW(&window_class);
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // Asks for a 680 by 480 client area. AdjustWindowRect grows the rectangle by this style's
    // frame and caption.
    RECT frame{0, 0, 680, 480};
    AdjustWindowRect(&frame, style, FALSE);
    driver.window = CreateWindowExW(0, window_class.lpszClassName, L"Valdoria Launcher", style, CW_USEDEFAULT,
                                    CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                    nullptr, window_class.hInstance, nullptr);
    const HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    SendMessageW(driver.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(driver.window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    ShowWindow(driver.window, SW_SHOW);

    // Loaded by name at run time, so whichever loader the DLL search finds first is the one
    // driven.
    const HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
    if (loader == nullptr) return 3;
    const auto get_version = reinterpret_cast<GetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    const auto create_environment = reinterpret_cast<CreateEnvironmentFunction>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (get_version == nullptr || create_environment == nullptr) return 4;
    LPWSTR version = nullptr;
    // The version is a probe that fails when no runtime is found. The returned text is freed
    // unread.
    if (FAILED(get_version(nullptr, &version))) return 5;
    CoTaskMemFree(version);

    PWSTR local = nullptr;
    SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
    const std::wstring user_data = text_or_empty(local) + L"\\com.valdoria.launcher";
    CoTaskMemFree(local);
    wchar_t language[LOCALE_NAME_MAX_LENGTH] = {};
    // The buffer is zero-initialized, so a failed lookup passes an empty language.
    LCIDToLocaleName(GetUserDefaultUILanguage(), language, LOCALE_NAME_MAX_LENGTH, LOCALE_ALLOW_NEUTRAL_NAMES);
    const auto options = make<Options>(
        L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required",
        language);
    // The completion handler's Ref is a temporary, so the loader must take its own reference to
    // call it after this returns.
    if (FAILED(create_environment(nullptr, user_data.c_str(), options.get(),
                                  handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                          ICoreWebView2Environment*>(on_environment)
                                      .get())))
        return 6;

    MSG message;
    // GetMessageW returns -1 on error and 0 on WM_QUIT, and both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Released explicitly, web view first, so the releases run before main returns and not during
    // static destruction.
    driver.webview = {};
    driver.controller = {};
    driver.environment = {};
    return 0;
}
