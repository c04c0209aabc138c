#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <functional>

namespace valdoria::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `work` on a new thread with the given stack size and waits for it to finish.
// Fails with "unable to create thread with 8MiB stack: …" or "failed to join on thread: …".
Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace valdoria::shell
