#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

// The proxy of the loop that runs the windows: the one way other threads reach the toolkit and the
// web view, which may be used only on the loop's thread. Declared once, defined by each platform
// layer (src/platform/<os>/main_loop.cpp) over its own loop.
namespace valdoria::platform {

// Makes the calling thread the loop's thread; called once, before any other thread posts.
void set_loop_thread();

bool on_loop_thread();

// Queues `work` for the loop's thread, which runs queued work in arrival order the next time it
// handles its events. Work queued once the loop has ended never runs; it never runs on the
// calling thread. Safe from any thread.
void post_to_loop(std::function<void()> work);

// Runs `work` at once on the loop's thread, otherwise as post_to_loop.
void run_on_loop(std::function<void()> work);

// Whether the loop runs, as other threads see it: they may post to a running loop only, and one
// that waits for the loop must not wait for one that has ended.
class LoopState {
public:
    // On the loop's thread, before the loop starts.
    void start();

    // On the loop's thread; false when the loop had already ended.
    bool end();

    // Posts `work` to the running loop; false (and nothing posted) once it has ended.
    bool post(std::function<void()> work);

    // On the loop's thread, runs `work` at once (also once the loop has ended). From another
    // thread, runs it on the loop's thread and waits until it has run or the loop has ended,
    // whichever comes first; does nothing once the loop has ended.
    void run_and_wait(std::function<void()> work);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
};

}  // namespace valdoria::platform
