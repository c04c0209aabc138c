/*
 * Tracks under one mutex whether the loop runs, so that other threads post only to a running loop.
 * A waiting thread sleeps on one condition variable, which is woken both when its posted work
 * finishes and when end() stops the loop.
 */
#include "shell/main_loop.hpp"

#include <memory>

namespace valdoria::platform {

void LoopState::start() {
    std::lock_guard lock(mutex_);
    running_ = true;
}

bool LoopState::end() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
        running_ = false;
    }
    changed_.notify_all();
    return true;
}

bool LoopState::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
    }
    post_to_loop(std::move(work));
    return true;
}

void LoopState::run_and_wait(std::function<void()> work) {
    if (on_loop_thread()) return work();
    auto done = std::make_shared<bool>(false);
    const bool posted = post([this, done, work = std::move(work)] {
        work();
        {
            std::lock_guard lock(mutex_);
            *done = true;
        }
        changed_.notify_all();
    });
    if (!posted) return;
    std::unique_lock lock(mutex_);
    // Checking running_ too lets a waiter return once the loop ends rather than block on work that
    // may never run.
    changed_.wait(lock, [&] { return *done || !running_; });
}

}  // namespace valdoria::platform
