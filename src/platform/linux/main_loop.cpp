#include "shell/main_loop.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace valdoria::platform {
namespace {

// Work is handed over under this lock, not through GLib: one idle source only wakes the loop,
// and the work itself never passes through memory that another thread wrote without it.
struct Queue {
    std::mutex mutex;
    std::thread::id loop_thread;
    std::deque<std::function<void()>> work;
    bool wake_pending = false;
};

Queue& queue() {
    static Queue instance;
    return instance;
}

gboolean run_queued(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        Queue& q = queue();
        std::lock_guard lock(q.mutex);
        batch.swap(q.work);
        q.wake_pending = false;
    }
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
}

}  // namespace

void set_loop_thread() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.loop_thread = std::this_thread::get_id();
}

bool on_loop_thread() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.loop_thread == std::this_thread::get_id();
}

void post_to_loop(std::function<void()> work) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.work.push_back(std::move(work));
    // An idle source is attached to the default main context and never runs on the calling
    // thread (g_main_context_invoke would run it here whenever no thread iterates the context,
    // as after the loop has ended). At the default priority, as the engine's own events. It is
    // made under the lock, which the loop's thread takes before GLib lets the source go.
    if (!std::exchange(q.wake_pending, true)) g_idle_add_full(G_PRIORITY_DEFAULT, &run_queued, nullptr, nullptr);
}

void run_on_loop(std::function<void()> work) {
    if (on_loop_thread()) work();
    else post_to_loop(std::move(work));
}

}  // namespace valdoria::platform
