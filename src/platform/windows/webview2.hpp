/*
 * Declares, by hand, the engine's COM interfaces so the shell can drive it without the engine's
 * own SDK header. A call through one of these structs reaches the method at its position in the
 * table: IUnknown fills slots 0 to 2 and each further virtual takes the next slot in declaration
 * order, so inserting, removing or reordering a line moves every later call. The types chain
 * together. A loader export takes our options object and an environment-completed handler. The
 * environment then builds a controller for a parent window. get_CoreWebView2 yields the view whose
 * add_ methods accept our event handlers. The resource-request arguments lead to the request, a
 * deferral and a response made by the environment.
 */
#pragma once

// The browser engine's COM interfaces, as far as the window shell uses them. The declarations
// follow the published interface order of the engine's API: every method up to the last one we
// call is declared in its place, since a call goes through its slot in the table. Methods we never
// call take a placeholder parameter; the interfaces we implement ourselves (the options and the
// handlers) are declared completely.

#include <windows.h>

#include <objidl.h>
#include <unknwn.h>

namespace valdoria::webview2 {

// A parameter of a method we never call.
using Unused = void*;

// Filled in by each add_ method and handed back, by value, to the matching remove_ method; its
// single 64-bit field keeps the struct the size the engine passes.
struct EventRegistrationToken {
    __int64 value;
};

// Only one member is named in each enum; the int base keeps the argument the width the engine
// reads.
enum MoveFocusReason : int { kMoveFocusProgrammatic = 0 };
enum WebResourceContext : int { kWebResourceContextAll = 0 };

// Forward declarations, because the handler Invoke signatures below take pointers to these before
// their full definitions further down.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// ---- Implemented by us ---------------------------------------------------------------------

struct ICoreWebView2EnvironmentOptions : IUnknown {
    // The engine calls into this object through all eight methods after IUnknown, so none may be
    // left out or reordered. By COM rules a string returned through an LPWSTR* out-parameter is
    // allocated with CoTaskMemAlloc and freed by the caller, so a getter must not hand back a
    // pointer to its own buffer.
    static constexpr GUID iid{0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
    virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    // Invoke runs when the environment started through the loader export is ready. COM
    // in-parameters are borrowed for the call only, so keeping the environment afterwards needs an
    // AddRef.
    static constexpr GUID iid{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    // Same pattern as the environment handler: the controller pointer is borrowed for the call and
    // must be AddRef'd to outlive Invoke.
    static constexpr GUID iid{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
    // result_json is the script's result as JSON text and is only valid during Invoke; copy it to
    // keep it.
    static constexpr GUID iid{0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_json) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
    // id names the registered script. RemoveScriptToExecuteOnDocumentCreated takes only a
    // placeholder, so that id has no use through these declarations.
    static constexpr GUID iid{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

// Forward declared so the event handlers just below can name their argument types before those
// interfaces are defined in the engine section.
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    // add_NavigationStarting and add_FrameNavigationStarting both take this handler type, so one
    // implementation can serve top-level and frame navigations.
    static constexpr GUID iid{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    // The message itself comes from the args, through TryGetWebMessageAsString, with get_Source
    // giving the sending page's address.
    static constexpr GUID iid{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    // Invoke receives args whose put_Handled is the only setter declared.
    static constexpr GUID iid{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
    // This event fires only for requests matching a filter added with
    // AddWebResourceRequestedFilter.
    static constexpr GUID iid{0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// ---- Implemented by the engine -------------------------------------------------------------

struct ICoreWebView2Deferral : IUnknown {
    // A deferral taken in the resource handler lets put_Response happen after Invoke returns;
    // Complete tells the engine the response is final.
    virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

// Walk with get_HasCurrentHeader before reading, since GetCurrentHeader needs a current header.
// MoveNext then advances, and reports whether another follows. Both out strings of
// GetCurrentHeader belong to the caller under the CoTaskMemFree rule.
struct ICoreWebView2HttpHeadersCollectionIterator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has_current) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) = 0;
};

// Only GetIterator is called, but five placeholders must come first to put it where the engine's
// table has it: 3 IUnknown slots plus 5 gives index 8.
struct ICoreWebView2HttpRequestHeaders : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetHeader(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHeaders(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE Contains(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHeader(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveHeader(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** iterator) = 0;
};

// Each put_ slot takes a placeholder because only the getters are called; they still hold their
// places between the getters, so get_Headers lands at index 9.
struct ICoreWebView2WebResourceRequest : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Uri(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Method(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Content(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

// Made by the environment and handed back whole; none of its own methods are called.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// get_Response is a placeholder, so a response is only ever set, never read back. The response
// comes from the environment's CreateWebResourceResponse.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Response(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};

// get_WebMessageAsJson keeps its slot as a placeholder so TryGetWebMessageAsString stays third
// after IUnknown.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

// Only get_Uri and put_Cancel are used; the four placeholders between them put put_Cancel at index
// 8.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// put_NewWindow and get_NewWindow are placeholders that keep put_Handled at the fourth method
// slot.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// Getters and setters alternate in pairs, so each used setter sits at an odd position.
// put_IsZoomControlEnabled, the sixteenth method, lands at index 18.
struct ICoreWebView2Settings : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
};

// Declared through AddWebResourceRequestedFilter, its fifty-fifth method, at index 57. Nothing
// after it is declared, which is enough since calls only index into the table, never past the last
// declared slot.
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(Unused) = 0;
    // Navigate takes a null-terminated wide URI; the string is borrowed for the call.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                  EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;
    // The handler reports the script's id once registration completes.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(Unused) = 0;
    // The handler may be given to receive the script result; the script string is borrowed for the
    // call.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                    ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(Unused, Unused, Unused) = 0;
    // Methods without parameters, such as Reload, GoBack, Stop and OpenDevToolsWindow, need no
    // placeholder and are declared with their real signatures.
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(Unused, Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                               EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) = 0;
    // The filter uses the engine's wildcard URI pattern; kWebResourceContextAll matches every
    // resource kind.
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
};

// Declared through get_CoreWebView2, the twenty-third method, which hands out the view that the
// event and script calls go through.
struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(Unused) = 0;
    // put_Bounds takes the RECT by value, in the parent window's client coordinates, so resizing
    // the view means calling it again with the new client rectangle.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(Unused, Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(Unused) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Close shuts down the view's browser side; calls on the controller after it fail.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// Only the first two environment methods are declared: the controller factory and the response
// factory.
struct ICoreWebView2Environment : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    // The response comes back through an out-parameter, so by COM rules the caller holds one
    // reference. Once passed to put_Response, that reference can be released.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status_code,
                                                                LPCWSTR reason_phrase, LPCWSTR headers,
                                                                ICoreWebView2WebResourceResponse** response) = 0;
};

// ---- The loader's exports ------------------------------------------------------------------

using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using GetAvailableBrowserVersionString = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

// These are the export names to look up in the loader library; they are narrow strings because
// GetProcAddress takes ANSI names. The result is cast to the matching function-pointer type
// declared above.
inline constexpr const char* kCreateEnvironmentWithOptions = "CreateCoreWebView2EnvironmentWithOptions";
inline constexpr const char* kGetAvailableBrowserVersionString = "GetAvailableCoreWebView2BrowserVersionString";

}  // namespace valdoria::webview2
