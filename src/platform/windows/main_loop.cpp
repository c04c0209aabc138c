/*
 * Hands work from any thread to the thread that runs the Windows message loop, through a
 * message-only proxy window created on that thread. post_to_loop appends to one shared queue under
 * a mutex, and posts a single wake-up message unless one is already outstanding. The proxy's
 * window procedure runs when the loop dispatches that message: it swaps the whole queue out and
 * runs the batch outside the lock. set_loop_thread must run first, on the loop's thread, because
 * it records the thread id and the proxy handle that posting and on_loop_thread read.
 */
#include "shell/main_loop.hpp"

#include "base/log.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

#include <deque>
#include <mutex>
#include <utility>

namespace valdoria::platform {
namespace {

// A message number in the application range, so it cannot collide with system messages the proxy
// may receive.
constexpr UINT kRunQueued = WM_APP + 1;
constexpr const wchar_t* kProxyClass = L"ValdoriaLoopProxy";

// Work is handed over under this lock; one posted message wakes the loop for all work queued
// until it runs, in the order it was queued.
struct Queue {
    std::mutex mutex;
    DWORD loop_thread = 0;
    HWND proxy = nullptr;
    std::deque<std::function<void()>> work;
    // True from a successful post until the proxy takes the batch; while it is set, further posts
    // only append.
    bool wake_pending = false;
};

Queue& queue() {
    static Queue instance;
    return instance;
}

LRESULT CALLBACK proxy_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != kRunQueued) return DefWindowProcW(window, message, wparam, lparam);
    std::deque<std::function<void()>> batch;
    {
        Queue& q = queue();
        std::lock_guard lock(q.mutex);
        // The swap leaves the shared queue empty, so work posted while this batch runs waits for
        // the next message. Running the batch outside the lock lets that work call post_to_loop
        // without deadlocking.
        batch.swap(q.work);
        q.wake_pending = false;
    }
    for (auto& work : batch) work();
    return 0;
}

}  // namespace

void set_loop_thread() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &proxy_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kProxyClass;
    RegisterClassExW(&window_class);
    // HWND_MESSAGE makes a message-only window: it is never shown, and it receives posted messages
    // on the thread that created it.
    HWND proxy = CreateWindowExW(0, kProxyClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (!proxy) log::error("shell::win32", "the loop's proxy window could not be made: " + windows::error_text(GetLastError()));
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.loop_thread = GetCurrentThreadId();
    q.proxy = proxy;
}

bool on_loop_thread() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    // The stored id stays zero until set_loop_thread has run.
    return q.loop_thread == GetCurrentThreadId();
}

void post_to_loop(std::function<void()> work) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.work.push_back(std::move(work));
    if (q.wake_pending) return;
    // Under the lock, so the loop cannot take the queue between the flag and the message.
    q.wake_pending = PostMessageW(q.proxy, kRunQueued, 0, 0) != 0;
    // A failed post leaves the flag false, so the next post_to_loop tries to wake the loop again;
    // the queued work waits until then.
    if (!q.wake_pending) log::debug("shell::win32", "the loop could not be woken: " + windows::error_text(GetLastError()));
}

void run_on_loop(std::function<void()> work) {
    // On the loop's thread the work runs inline, so the caller sees its effects at once instead of
    // after the current message.
    if (on_loop_thread()) work();
    else post_to_loop(std::move(work));
}

}  // namespace valdoria::platform
