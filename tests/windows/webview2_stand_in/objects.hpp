// The small objects of the stand-in: headers, requests, responses, deferrals, event arguments and
// settings. Slots that a shell has no reason to call answer E_NOTIMPL.
#pragma once

#include "com.hpp"
#include "record.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace stand_in {

using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

class HeaderIterator final : public Object<ICoreWebView2HttpHeadersCollectionIterator> {
public:
    // The iterator holds its own copy of the list, taken by value, so headers set or removed on
    // the collection afterwards do not change what an iterator already handed out walks over.
    explicit HeaderIterator(HeaderList headers) : headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        if (name == nullptr || value == nullptr) return E_POINTER;
        // Past the end this answers ERROR_NO_MORE_ITEMS rather than E_INVALIDARG, and neither out
        // parameter is written. If the name cannot be handed out, the value is not tried.
        if (at_ >= headers_.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
        if (const HRESULT hr = hand_out(headers_[at_].first, name); FAILED(hr)) return hr;
        return hand_out(headers_[at_].second, value);
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
        if (has == nullptr) return E_POINTER;
        *has = at_ < headers_.size();
        return S_OK;
    }
    // The cursor never moves past the end. With two headers, has_next is TRUE after the first call
    // (at_ 1) and FALSE after the second (at_ 2). A third call leaves at_ at 2 and answers FALSE
    // again.
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
        if (has_next == nullptr) return E_POINTER;
        if (at_ < headers_.size()) ++at_;
        *has_next = at_ < headers_.size();
        return S_OK;
    }

private:
    HeaderList headers_;
    // Index of the current header; headers_.size() means the walk is over.
    std::size_t at_ = 0;
};

// Collects every header whose name iequals the asked name, keeping list order and duplicates.
// Lookups, Contains and GetHeaders all go through it, so they agree on what counts as the same
// name.
inline HeaderList matching(const HeaderList& headers, LPCWSTR name) {
    HeaderList out;
    for (const auto& header : headers)
        if (iequals(header.first, text_or_empty(name))) out.push_back(header);
    return out;
}

// The first match in list order wins. With [A:1, A:2], GetHeader("A") gives "1". The null check on
// value comes before any search, and no match gives ERROR_NOT_FOUND with value left untouched.
inline HRESULT first_value(const HeaderList& headers, LPCWSTR name, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    const HeaderList found = matching(headers, name);
    if (found.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return hand_out(found.front().second, value);
}

// Takes the list by value, so callers may pass a temporary from matching or the live member;
// either way the new iterator owns its copy.
inline HRESULT iterate(HeaderList headers, ICoreWebView2HttpHeadersCollectionIterator** it) {
    if (it == nullptr) return E_POINTER;
    *it = make<HeaderIterator>(std::move(headers)).detach_copy();
    return S_OK;
}

// A header collection that can be edited. The editing members change headers_ in place, and the
// reading members see those changes at once.
class RequestHeaders final : public Object<ICoreWebView2HttpRequestHeaders> {
public:
    explicit RequestHeaders(HeaderList headers) : headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return first_value(headers_, name, value);
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** it) override {
        return iterate(matching(headers_, name), it);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
        if (contains == nullptr) return E_POINTER;
        *contains = !matching(headers_, name).empty();
        return S_OK;
    }
    // Drops every header of that name, then appends one, so the header moves to the end and
    // duplicates collapse. [A:1, B:2, A:3] with SetHeader("A", "9") becomes [B:2, A:9]. It answers
    // S_OK whether or not anything was removed.
    HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
        RemoveHeader(name);
        headers_.emplace_back(text_or_empty(name), text_or_empty(value));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
        // Erases all matches, not just the first; no match is not an error.
        std::erase_if(headers_, [&](const auto& header) { return iequals(header.first, text_or_empty(name)); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** it) override {
        return iterate(headers_, it);
    }

private:
    HeaderList headers_;
};

class ResponseHeaders final : public Object<ICoreWebView2HttpResponseHeaders> {
public:
    explicit ResponseHeaders(HeaderList headers) : headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
        headers_.emplace_back(text_or_empty(name), text_or_empty(value));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
        if (contains == nullptr) return E_POINTER;
        *contains = !matching(headers_, name).empty();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return first_value(headers_, name, value);
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** it) override {
        return iterate(matching(headers_, name), it);
    }
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** it) override {
        return iterate(headers_, it);
    }
    const HeaderList& list() const { return headers_; }

private:
    HeaderList headers_;
};

// The request handed to resource handlers. Its uri, method, content and headers can all be
// replaced by a handler, and the changes stay on this object.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    Request(std::wstring uri, std::wstring method, HeaderList headers, Ref<IStream> content)
        : uri_(std::move(uri)), method_(std::move(method)), content_(std::move(content)),
          headers_(make<RequestHeaders>(std::move(headers))) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
        uri_ = text_or_empty(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return hand_out(method_, method); }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
        method_ = text_or_empty(method);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = content_.detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        // Replaces the body; the request keeps its own reference through Ref.
        content_ = Ref<IStream>::share(content);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        *headers = headers_.detach_copy();
        return S_OK;
    }

private:
    std::wstring uri_;
    std::wstring method_;
    Ref<IStream> content_;
    Ref<RequestHeaders> headers_;
};

class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    Response(Ref<IStream> content, int status, std::wstring reason, HeaderList headers)
        : content_(std::move(content)), status_(status), reason_(std::move(reason)),
          headers_(make<ResponseHeaders>(std::move(headers))) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = content_.detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        content_ = Ref<IStream>::share(content);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        *headers = headers_.detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
        status_ = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return hand_out(reason_, reason); }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        reason_ = text_or_empty(reason);
        return S_OK;
    }

    IStream* content() const { return content_.get(); }
    int status() const { return status_; }
    const std::wstring& reason() const { return reason_; }
    // Reads through to the ResponseHeaders object, so headers appended through get_Headers show up
    // here.
    const HeaderList& headers() const { return headers_->list(); }

private:
    Ref<IStream> content_;
    int status_;
    std::wstring reason_;
    Ref<ResponseHeaders> headers_;
};

// An event whose handlers may answer later: it settles once its handlers have returned and every
// deferral they took is complete, and then runs `then` from the message loop.
struct Settling {
    int open_deferrals = 0;
    bool handlers_done = false;
    bool settled = false;
    std::function<void()> then;

    // Takes a shared_ptr to itself so the posted task keeps this Settling alive until it runs. The
    // guards make the post happen at most once. Nothing happens while handlers are still running
    // or any deferral is open. Once `settled` is set, later calls do nothing.
    void settle_if_ready(const std::shared_ptr<Settling>& self) {
        if (!handlers_done || open_deferrals > 0 || settled) return;
        settled = true;
        // `then` may hold the event's arguments, which hold this: let go of it once it has run.
        post([self] { std::exchange(self->then, nullptr)(); });
    }
};

// Each deferral counts as one open hold on its event from the moment it is made, so an event
// cannot settle while a handler still holds an uncompleted one.
class Deferral final : public Object<ICoreWebView2Deferral> {
public:
    explicit Deferral(std::shared_ptr<Settling> settling) : settling_(std::move(settling)) {
        ++settling_->open_deferrals;
    }
    HRESULT STDMETHODCALLTYPE Complete() override {
        // A second Complete fails with ERROR_INVALID_STATE and does not lower the count a second
        // time.
        if (completed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        completed_ = true;
        // The decrement is posted rather than done here, so settling never runs inside the
        // handler's Complete call. `then` runs at the earliest two message-loop turns later: one
        // for this task, one for the task that settle_if_ready posts.
        post([settling = settling_] {
            --settling->open_deferrals;
            settling->settle_if_ready(settling);
        });
        return S_OK;
    }

private:
    std::shared_ptr<Settling> settling_;
    bool completed_ = false;
};

class ResourceRequestedArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    ResourceRequestedArgs(Ref<Request> request, int context, std::shared_ptr<Settling> settling)
        : request_(std::move(request)), context_(context), settling_(std::move(settling)) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (request == nullptr) return E_POINTER;
        *request = request_.detach_copy();
        return S_OK;
    }
    // The engine's own answer until a handler puts one: an empty response, so that a handler
    // may fill it in place.
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        // Made only on the first call. Later calls return the same object, so edits a handler
        // makes through one handle are kept.
        if (!response_) response_ = make<Response>(Ref<IStream>(), 200, L"OK", HeaderList{});
        *response = response_.detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        // Only responses of this environment can be put, as with the engine.
        response_ = Ref<Response>::share(static_cast<Response*>(response));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (deferral == nullptr) return E_POINTER;
        *deferral = make<Deferral>(settling_).detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(int* context) override {
        if (context == nullptr) return E_POINTER;
        *context = context_;
        return S_OK;
    }
    // Null when no handler either asked for the response or put one.
    const Response* response() const { return response_.get(); }

private:
    Ref<Request> request_;
    int context_;
    std::shared_ptr<Settling> settling_;
    Ref<Response> response_;
};

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::wstring uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override { return give(user, FALSE); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override { return give(redirected, FALSE); }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        *headers = make<RequestHeaders>(HeaderList{}).detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give(cancel, cancel_); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }

private:
    // Shared by the BOOL getters: it checks the out pointer, then writes the value.
    static HRESULT give(BOOL* out, BOOL value) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }
    std::wstring uri_;
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

class NewWindowRequestedArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowRequestedArgs(std::wstring uri, std::shared_ptr<Settling> settling)
        : uri_(std::move(uri)), settling_(std::move(settling)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        // The window is shared, not copied. Putting null clears it, and has_new_window then
        // answers false.
        new_window_ = Ref<ICoreWebView2>::share(window);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
        if (window == nullptr) return E_POINTER;
        *window = new_window_.detach_copy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (handled == nullptr) return E_POINTER;
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (user == nullptr) return E_POINTER;
        *user = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (deferral == nullptr) return E_POINTER;
        *deferral = make<Deferral>(settling_).detach_copy();
        return S_OK;
    }
    // The window-features slot is left unanswered on purpose; a caller gets E_NOTIMPL and no
    // object.
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(IUnknown**) override { return E_NOTIMPL; }
    bool handled() const { return handled_ != FALSE; }
    bool has_new_window() const { return static_cast<bool>(new_window_); }

private:
    std::wstring uri_;
    std::shared_ptr<Settling> settling_;
    Ref<ICoreWebView2> new_window_;
    BOOL handled_ = FALSE;
};

class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    // Holds the message in two forms: the raw text, and a JSON form built from it when asked.
    WebMessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return hand_out(source_, source); }
    // A string posted by the page arrives as a JSON string.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
        // The text goes to UTF-8, is quoted by json_string, and comes back wide.
        // TryGetWebMessageAsString hands the raw text out unchanged.
        return hand_out(wide(json_string(utf8(text_))), json);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override { return hand_out(text_, text); }

private:
    std::wstring source_;
    std::wstring text_;
};

class Settings final : public Object<ICoreWebView2Settings> {
public:
// Each use defines a get_/put_ pair whose map key is the stringized name. A setting added here
// needs an entry of exactly that spelling in values_, and the same holds the other way.
#define STAND_IN_SETTING(name)                                                     \
    HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override { return get(#name, value); } \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override { return put(#name, value); }
    STAND_IN_SETTING(IsScriptEnabled)
    STAND_IN_SETTING(IsWebMessageEnabled)
    STAND_IN_SETTING(AreDefaultScriptDialogsEnabled)
    STAND_IN_SETTING(IsStatusBarEnabled)
    STAND_IN_SETTING(AreDevToolsEnabled)
    STAND_IN_SETTING(AreDefaultContextMenusEnabled)
    STAND_IN_SETTING(AreHostObjectsAllowed)
    STAND_IN_SETTING(IsZoomControlEnabled)
    STAND_IN_SETTING(IsBuiltInErrorPageEnabled)
#undef STAND_IN_SETTING

    // Every setting with its value now; the engine's defaults are all on.
    std::string json() const {
        // std::map walks its keys in sorted order, so the JSON lists settings by name, not in
        // declaration order.
        std::string out = "{";
        for (const auto& [name, value] : values_) {
            // Only the bare "{" has size 1, so no comma goes before the first entry.
            if (out.size() > 1) out += ",";
            out += json_string(name) + ":" + (value ? "true" : "false");
        }
        return out + "}";
    }

private:
    HRESULT get(const char* name, BOOL* value) {
        if (value == nullptr) return E_POINTER;
        *value = values_[name];
        return S_OK;
    }
    HRESULT put(const char* name, BOOL value) {
        // Any nonzero BOOL is kept as true. Each put is recorded, even one that does not change
        // the value.
        values_[name] = value != FALSE;
        record(Line("setting").text("name", name).boolean("value", value != FALSE));
        return S_OK;
    }
    // Every setting starts as true, and a setting keeps its value until a put changes it.
    std::map<std::string, bool> values_{
        {"IsScriptEnabled", true},        {"IsWebMessageEnabled", true},
        {"AreDefaultScriptDialogsEnabled", true}, {"IsStatusBarEnabled", true},
        {"AreDevToolsEnabled", true},     {"AreDefaultContextMenusEnabled", true},
        {"AreHostObjectsAllowed", true},  {"IsZoomControlEnabled", true},
        {"IsBuiltInErrorPageEnabled", true},
    };
};

}  // namespace stand_in
