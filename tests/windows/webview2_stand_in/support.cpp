#include "com.hpp"
#include "record.hpp"

#include <cstdio>
#include <deque>
#include <mutex>

// The linker's base of this module, so the window class is registered against the module holding
// this code.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace stand_in {

// ---- Strings ---------------------------------------------------------------------------------

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    // The first call, with no buffer, returns the byte count needed. The second call fills a
    // string of exactly that size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The caller owns the copy and releases it with CoTaskMemFree. On a failed allocation *out is left
// as it was.
HRESULT hand_out(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    text.copy(copy, text.size());
    copy[text.size()] = L'\0';
    *out = copy;
    return S_OK;
}

std::wstring text_or_empty(LPCWSTR text) { return text == nullptr ? std::wstring() : std::wstring(text); }

bool iequals(std::wstring_view a, std::wstring_view b) {
    // Both lengths are passed explicitly, so neither view needs a terminating null.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// ---- Posted work -----------------------------------------------------------------------------

namespace {

constexpr UINT kRunWork = WM_APP + 1;

struct Dispatcher {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    HWND window = nullptr;
};

Dispatcher& dispatcher() {
    static Dispatcher instance;
    return instance;
}

LRESULT CALLBACK dispatcher_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Each message takes at most one queued function. An empty queue is tolerated.
    if (message != kRunWork) return DefWindowProcW(window, message, wparam, lparam);
    std::function<void()> next;
    {
        const std::lock_guard lock(dispatcher().mutex);
        if (dispatcher().work.empty()) return 0;
        next = std::move(dispatcher().work.front());
        dispatcher().work.pop_front();
    }
    // Runs after the lock is released, so the work may call post itself without blocking on the
    // mutex.
    next();
    return 0;
}

}  // namespace

void start_dispatcher() {
    Dispatcher& d = dispatcher();
    // A second call returns here, so there is only ever one dispatcher window.
    if (d.window != nullptr) return;
    const HINSTANCE module = reinterpret_cast<HINSTANCE>(&__ImageBase);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = dispatcher_proc;
    window_class.hInstance = module;
    window_class.lpszClassName = L"ValdoriaStandInDispatcher";
    RegisterClassExW(&window_class);
    // HWND_MESSAGE gives a window that is never shown but still receives posted messages.
    d.window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module,
                               nullptr);
}

void post(std::function<void()> work) {
    Dispatcher& d = dispatcher();
    {
        const std::lock_guard lock(d.mutex);
        d.work.push_back(std::move(work));
    }
    // One message per queued item keeps the messages and queue entries paired one to one.
    PostMessageW(d.window, kRunWork, 0, 0);
}

// ---- The record ------------------------------------------------------------------------------

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// body_ always opens with the event key, which is why every later key can start with a comma.
// str() adds the closing brace to a copy.
Line::Line(std::string_view event) : body_("{\"event\":" + json_string(event)) {}

Line& Line::key(std::string_view name) {
    body_ += "," + json_string(name) + ":";
    return *this;
}

Line& Line::text(std::string_view name, std::string_view value) {
    key(name).body_ += json_string(value);
    return *this;
}

Line& Line::text(std::string_view name, std::wstring_view value) { return text(name, utf8(value)); }

Line& Line::optional_text(std::string_view name, LPCWSTR value) {
    if (value == nullptr) return raw(name, "null");
    return text(name, std::wstring_view(value));
}

Line& Line::boolean(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }

Line& Line::number(std::string_view name, long long value) { return raw(name, std::to_string(value)); }

Line& Line::pairs(std::string_view name, const std::vector<std::pair<std::wstring, std::wstring>>& values) {
    std::string list = "[";
    for (const auto& [first, second] : values) {
        // A size above 1 means a pair already follows the "[". Two pairs give
        // [["a","b"],["c","d"]].
        if (list.size() > 1) list += ",";
        list += "[" + json_string(utf8(first)) + "," + json_string(utf8(second)) + "]";
    }
    return raw(name, list + "]");
}

Line& Line::raw(std::string_view name, std::string_view json) {
    // The value is inserted as given, without escaping.
    key(name).body_ += json;
    return *this;
}

void record(const Line& line) {
    // The static mutex serialises appends within this process. FILE_APPEND_DATA places each write
    // at the end of the file.
    static std::mutex mutex;
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetEnvironmentVariableW(L"VALDORIA_STAND_IN_RECORD", path, MAX_PATH * 4);
    // A length of 0 means the variable is unset. A length at or above the buffer size is the size
    // needed, meaning the path did not fit. In both cases nothing is written.
    if (length == 0 || length >= MAX_PATH * 4) return;
    const std::string text = line.str() + "\n";
    const std::lock_guard lock(mutex);
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace stand_in
