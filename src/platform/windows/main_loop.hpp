#pragma once

#include <functional>

// The proxy of the Windows message loop that runs the windows: the one way other threads reach
// the windows and the web view, which may be used only on the loop's thread.
namespace valdoria::platform {

// Makes the calling thread the loop's thread and creates the proxy's message-only window there;
// called once, before any other thread posts.
void set_loop_thread();

bool on_loop_thread();

// Queues `work` for the loop's thread, which runs queued work in arrival order when it next
// dispatches messages. Work queued once the loop has ended never runs; it never runs on the
// calling thread. Safe from any thread.
void post_to_loop(std::function<void()> work);

// Runs `work` at once on the loop's thread, otherwise as post_to_loop.
void run_on_loop(std::function<void()> work);

}  // namespace valdoria::platform
