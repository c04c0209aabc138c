// The window shell on Windows: Win32 windows hosting the browser engine's web views, and the
// thread's message loop.

#include "base/log.hpp"
#include "shell/main_loop.hpp"
#include "platform/windows/runtime_dialog.hpp"
#include "platform/windows/webview.hpp"
#include "platform/windows/webview2.hpp"
#include "platform/windows/wide.hpp"
#include "shell/window_geometry.hpp"
#include "shell/window_shell.hpp"

#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace valdoria::shell {
namespace {

constexpr std::string_view kLogTarget = "shell::win32";
// Registered once in create_window and named by every CreateWindowExW call.
constexpr const wchar_t* kWindowClass = L"ValdoriaWindow";
// Loaded by full path from the executable's folder, never from the search path.
constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";

// Functions of newer systems, looked up at run time so that the launcher still starts without
// them (with the system-wide density then).
struct DpiFunctions {
    using ForWindow = UINT(WINAPI*)(HWND);
    using AdjustRect = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    using SetAwareness = BOOL(WINAPI*)(HANDLE);

    // Each pointer is null when user32 does not export that function, and callers then fall back
    // to the older calls.
    ForWindow for_window = nullptr;
    AdjustRect adjust_rect = nullptr;
    SetAwareness set_awareness = nullptr;

    // The lookup happens once, on first use; static local initialisation makes that one-time step
    // thread-safe. GetModuleHandleW does not load a library, so if user32 is not loaded all three
    // pointers stay null.
    static const DpiFunctions& get() {
        static const DpiFunctions functions = [] {
            DpiFunctions f;
            if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
                f.for_window = reinterpret_cast<ForWindow>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
                f.adjust_rect = reinterpret_cast<AdjustRect>(
                    reinterpret_cast<void*>(GetProcAddress(user32, "AdjustWindowRectExForDpi")));
                f.set_awareness = reinterpret_cast<SetAwareness>(
                    reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
            }
            return f;
        }();
        return functions;
    }
};

// Each monitor's own density, and the window told when it moves to another monitor.
void become_dpi_aware() {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    const HANDLE per_monitor_v2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
    // On systems without the function nothing is set and nothing is logged.
    const auto set = DpiFunctions::get().set_awareness;
    if (set && !set(per_monitor_v2))
        log::debug(kLogTarget, "per-monitor density awareness refused: " + windows::error_text(GetLastError()));
}

// Prefers the density of the window's own monitor. GetDpiForWindow returns 0 on failure, and the
// code then falls back to the screen's LOGPIXELSX, and to kLogicalDpi if even that is not
// positive.
unsigned window_dpi(HWND window) {
    if (const auto for_window = DpiFunctions::get().for_window) {
        if (const UINT dpi = for_window(window)) return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<unsigned>(dpi) : kLogicalDpi;
}

// The outer size of a window whose client area is `client`, with its frame at `dpi`.
PixelSize outer_size(PixelSize client, DWORD style, DWORD ex_style, unsigned dpi) {
    // The rectangle grows outward from a 0,0 origin, so left and top turn negative. right minus
    // left then counts both borders.
    RECT rect{0, 0, client.width, client.height};
    // The ForDpi variant sizes the frame for the given density. The older call always uses the
    // system density.
    if (const auto adjust = DpiFunctions::get().adjust_rect) adjust(&rect, style, FALSE, ex_style, dpi);
    else AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// The icon from square RGBA pixels, rows top to bottom; its alpha is the transparency.
HICON make_icon(std::span<const std::uint8_t> rgba, int size) {
    // Refuses non-positive sizes and buffers shorter than size × size × 4 bytes; for example, size
    // 32 needs 4096 bytes.
    if (size <= 0 || rgba.size() < static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) return nullptr;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // The DIB section hands back writable pixel memory in bits.
    HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!color) return nullptr;
    auto* bgra = static_cast<std::uint8_t*>(bits);
    // A 32-bit DIB stores blue, green, red, alpha, so red and blue swap places and alpha is copied
    // unchanged.
    for (std::size_t i = 0; i + 3 < static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4; i += 4) {
        bgra[i] = rgba[i + 2];
        bgra[i + 1] = rgba[i + 1];
        bgra[i + 2] = rgba[i];
        bgra[i + 3] = rgba[i + 3];
    }
    // An empty mask: the colour bitmap's alpha decides.
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16 * 2 * size), 0);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
    // TRUE makes an icon instead of a cursor, so the hotspot fields are ignored.
    ICONINFO icon_info{TRUE, 0, 0, mask, color};
    HICON icon = mask ? CreateIconIndirect(&icon_info) : nullptr;
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not the icon was
    // made.
    if (mask) DeleteObject(mask);
    DeleteObject(color);
    return icon;
}

std::wstring executable_folder() {
    // When the path is truncated, GetModuleFileNameW returns the full buffer size, so the buffer
    // doubles until the result is shorter. A 300-character path goes from 260 to 520.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A failing call yields an empty folder.
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Cuts at the last separator. With none, npos keeps the whole string.
    return path.substr(0, path.find_last_of(L"\\/"));
}

// Win32 implementation of WindowShell. Every window lives in windows_ under its label, and all
// window work runs on the thread that built the shell. The message loop ends when the last window
// closes or an exit request reaches end_loop.
class Win32Shell final : public WindowShell {
public:
    Win32Shell();

    Result<void> create_window(const WindowSetup& setup) override;
    int run(const std::function<void()>& on_ready) override;
    bool request_exit(int code) override;
    void evaluate_script(std::string window_label, std::string script) override;
    void hide_windows() override;

private:
    // Per-window state. Its address is stored in the HWND's GWLP_USERDATA so that the static
    // window procedure can find it.
    struct Window {
        // Back pointer that lets the static procedure reach on_destroyed.
        Win32Shell* shell = nullptr;
        std::string label;
        HWND hwnd = nullptr;
        HICON icon = nullptr;
        // Kept from creation so that WM_GETMINMAXINFO adds the same frame as the initial sizing.
        DWORD style = 0;
        DWORD ex_style = 0;
        // Minimum client size in the config's units; when unset, the system's minimum applies.
        std::optional<double> min_width;
        std::optional<double> min_height;
        std::unique_ptr<platform::WebView> view;

        // The view is released first, then the icon. WM_SETICON does not take ownership of an
        // icon, so the icon is destroyed here.
        ~Window() {
            view.reset();
            if (icon) DestroyIcon(icon);
        }
    };

    static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void probe_runtime();
    void on_destroyed(Window& window);
    void end_loop(int code);
    void hide_now();

    // Set only once probe_runtime finds a runtime. While it is null, every create_window shows the
    // missing-runtime dialog and fails.
    FARPROC create_environment_ = nullptr;
    // Whether the loop runs, for the threads that hand it work: a worker that waits for the
    // loop's thread stops waiting when the loop ends.
    platform::LoopState loop_;
    // Read by run's loop and set only in end_loop, both on the loop's thread.
    bool loop_ended_ = false;
    int exit_code_ = 0;
    // Owns each Window, keyed by label; run's loop ends when the last entry goes.
    std::map<std::string, std::unique_ptr<Window>> windows_;
};

// Density awareness is set before any window exists, and a COM failure is only logged. The loop
// thread is recorded before the runtime probe runs.
Win32Shell::Win32Shell() {
    become_dpi_aware();
    if (const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(result))
        log::debug(kLogTarget, "COM could not start on the main thread: " + windows::error_text(static_cast<unsigned long>(result)));
    platform::set_loop_thread();
    probe_runtime();
}

// The engine counts as installed when the loader next to the executable finds a runtime.
void Win32Shell::probe_runtime() {
    // A failure to get the folder leaves only the loader's bare name.
    const std::wstring path = executable_folder() + L"\\" + kLoaderName;
    HMODULE loader = LoadLibraryW(path.c_str());
    // Each failure below only logs and returns, leaving create_environment_ null.
    if (!loader) {
        log::debug(kLogTarget, "no web view loader: " + windows::error_text(GetLastError()));
        return;
    }
    using webview2::GetAvailableBrowserVersionString;
    const auto available = reinterpret_cast<GetAvailableBrowserVersionString>(
        reinterpret_cast<void*>(GetProcAddress(loader, webview2::kGetAvailableBrowserVersionString)));
    // The loader library stays loaded, since create_environment_ points into it.
    const FARPROC create = GetProcAddress(loader, webview2::kCreateEnvironmentWithOptions);
    if (!available || !create) {
        log::debug(kLogTarget, "the web view loader lacks its entry points");
        return;
    }
    wchar_t* version = nullptr;
    const HRESULT result = available(nullptr, &version);
    if (FAILED(result) || !version) {
        log::debug(kLogTarget, "no web view runtime: " + windows::error_text(static_cast<unsigned long>(result)));
        return;
    }
    log::debug(kLogTarget, "web view runtime " + windows::narrow_lossy(version));
    // The version string is freed after it is logged; its text is only informational.
    CoTaskMemFree(version);
    create_environment_ = create;
}

Result<void> Win32Shell::create_window(const WindowSetup& setup) {
    if (!create_environment_) {
        platform::show_missing_runtime_dialog();
        return fail("runtime error: Could not find the webview runtime, make sure it is installed");
    }
    const WindowConfig& config = setup.config;

    // The class is registered once per process, on the first call. A failure is remembered, so
    // every later call also fails.
    static const bool registered = [] {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.style = CS_HREDRAW | CS_VREDRAW;
        window_class.lpfnWndProc = &Win32Shell::window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
        window_class.lpszClassName = kWindowClass;
        return RegisterClassExW(&window_class) != 0;
    }();
    if (!registered) return fail("runtime error: Could not register the window class");

    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = std::string(config.label);
    window->min_width = config.min_width;
    window->min_height = config.min_height;
    // A decorated window gets a caption and system menu, and an undecorated one is a frameless
    // popup. Resizable adds the thick frame in both cases, and the minimise and maximise boxes
    // need decorations.
    window->style = config.decorations ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU : WS_POPUP;
    if (config.decorations && config.minimizable) window->style |= WS_MINIMIZEBOX;
    if (config.decorations && config.maximizable) window->style |= WS_MAXIMIZEBOX;
    if (config.resizable) window->style |= WS_THICKFRAME;
    if (config.always_on_top) window->ex_style |= WS_EX_TOPMOST;
    if (config.skip_taskbar) window->ex_style |= WS_EX_TOOLWINDOW;

    // Passing window.get() as the creation parameter lets window_procedure attach it at
    // WM_NCCREATE. The CW_USEDEFAULT position and size are replaced just below.
    HWND hwnd = CreateWindowExW(window->ex_style, kWindowClass, windows::widen(config.title).c_str(), window->style,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                GetModuleHandleW(nullptr), window.get());
    if (!hwnd) {
        log::debug(kLogTarget, "CreateWindowExW failed: " + windows::error_text(GetLastError()));
        return fail("runtime error: Could not create the window");
    }

    // The client area in logical pixels at the density of the monitor the window is on.
    const unsigned dpi = window_dpi(hwnd);
    const PixelSize outer = outer_size(physical_size(config.width, config.height, dpi), window->style, window->ex_style, dpi);
    RECT placed{};
    GetWindowRect(hwnd, &placed);
    PixelPoint origin{placed.left, placed.top};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // Centring uses the monitor's work area, which leaves out the taskbar. Without center, the
    // position the system chose is kept.
    if (config.center && GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        const RECT& work = monitor.rcWork;
        origin = centred(work.left, work.top, {work.right - work.left, work.bottom - work.top}, outer);
    }
    SetWindowPos(hwnd, nullptr, origin.x, origin.y, outer.width, outer.height, SWP_NOZORDER | SWP_NOACTIVATE);

    // With invalid pixels the icon is null and the window keeps the class default.
    window->icon = make_icon(setup.icon_rgba, setup.icon_size);
    if (window->icon) {
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(window->icon));
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(window->icon));
    }

    // raw stays valid after the move, because the map holds the same heap object.
    Window* raw = window.get();
    windows_[raw->label] = std::move(window);
    auto view = platform::WebView::create(create_environment_, hwnd, setup);
    if (!view) {
        // Not a window the user closed: the loop goes on until start-up reports the failure.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        DestroyWindow(hwnd);
        windows_.erase(raw->label);
        return view.propagate();
    }
    raw->view = std::move(*view);

    if (config.visible) {
        // SW_SHOWNOACTIVATE shows the window without taking focus from the current one.
        ShowWindow(hwnd, config.focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        UpdateWindow(hwnd);
        if (config.focus) SetForegroundWindow(hwnd);
    }
    log::debug(kLogTarget, "window `" + raw->label + "` created");
    return {};
}

// Messages that arrive before WM_NCCREATE (WM_GETMINMAXINFO comes first) or after WM_DESTROY find
// no Window and go to the default handler.
LRESULT CALLBACK Win32Shell::window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* window = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        window->hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
    }
    auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!window) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
        case WM_SIZE:
            // Fits the web view to the new client area on every size change.
            if (window->view) window->view->fit();
            return 0;
        case WM_DPICHANGED: {
            // The size the system suggests keeps the client area's logical size.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_GETMINMAXINFO: {
            // When neither minimum is set, the default handling applies.
            if (!window->min_width && !window->min_height) break;
            const unsigned dpi = window_dpi(hwnd);
            // A missing dimension is computed as 0, but only the dimensions that are set are
            // written back.
            const PixelSize minimum = outer_size(physical_size(window->min_width.value_or(0), window->min_height.value_or(0), dpi),
                                                 window->style, window->ex_style, dpi);
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            if (window->min_width) info->ptMinTrackSize.x = minimum.width;
            if (window->min_height) info->ptMinTrackSize.y = minimum.height;
            return 0;
        }
        case WM_SETFOCUS:
            if (window->view) window->view->focus();
            return 0;
        case WM_DESTROY:
            // Cleared before on_destroyed destroys the Window, so WM_NCDESTROY and any later
            // message take the null path.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            window->shell->on_destroyed(*window);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

void Win32Shell::on_destroyed(Window& window) {
    // The label is copied because erase destroys the Window and its label before the log line.
    const std::string label = window.label;
    windows_.erase(label);
    log::debug(kLogTarget, "window `" + label + "` closed");
    // Closing the last window ends the loop with code 0.
    if (windows_.empty()) end_loop(0);
}

void Win32Shell::end_loop(int code) {
    // When loop_.end() refuses, the loop has already ended, so the code of the first end stands.
    if (!loop_.end()) return;
    exit_code_ = code;
    loop_ended_ = true;
    // Also ends a modal loop the thread may be in (a window being moved).
    PostQuitMessage(code);
}

// on_ready is posted, not called, so it runs on this thread once messages are being dispatched.
int Win32Shell::run(const std::function<void()>& on_ready) {
    loop_.start();
    platform::post_to_loop(on_ready);
    MSG message{};
    while (!loop_ended_) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        // GetMessageW returns 0 for WM_QUIT and -1 on error.
        if (got == 0 || got == -1) {
            if (got == -1) log::error(kLogTarget, "GetMessageW failed: " + windows::error_text(GetLastError()));
            // A quit that no exit request asked for ends the loop with 0.
            if (!loop_ended_) end_loop(0);
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return exit_code_;
}

void Win32Shell::evaluate_script(std::string window_label, std::string script) {
    // The label and script are moved into the task, and the lookup happens on the loop's thread.
    // If the window closed in the meantime, or has no view yet, the script is dropped.
    platform::run_on_loop([this, label = std::move(window_label), script = std::move(script)] {
        const auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->view) return;
        it->second->view->evaluate(script);
    });
}

void Win32Shell::hide_now() {
    // Only hides the windows; they stay in windows_ and keep their views.
    for (auto& [label, window] : windows_) ShowWindow(window->hwnd, SW_HIDE);
    log::debug(kLogTarget, "windows hidden");
}

void Win32Shell::hide_windows() {
    // From a worker (an installation about to end the process): only the loop's thread touches
    // the windows, and the worker waits for it so that nothing lingers on screen. Once the loop
    // has ended, the loop's thread hides them itself in the clean-up that ends the process.
    loop_.run_and_wait([this] { hide_now(); });
}

// Returns whatever loop_.post returns. end_loop then runs on the loop's thread with this code.
bool Win32Shell::request_exit(int code) {
    return loop_.post([this, code] { end_loop(code); });
}

}  // namespace

std::unique_ptr<WindowShell> create_window_shell() {
    return std::make_unique<Win32Shell>();
}

}  // namespace valdoria::shell
