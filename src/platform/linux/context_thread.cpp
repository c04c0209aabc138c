/*
 * Runs a piece of work on a new POSIX thread with a chosen stack size and blocks until that thread
 * ends. The work thus gets a larger stack without running alongside its caller, and failures to
 * create or join the thread come back as errors.
 */
#include "shell/context_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace valdoria::shell {
namespace {

void* trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // The work lives until the join below returns, so passing its address to the thread is enough.
    if (rc == 0) rc = pthread_create(&thread, &attr, &trampoline, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    if (const int join = pthread_join(thread, nullptr); join != 0)
        return fail(std::string("failed to join on thread: ") + std::strerror(join));
    return {};
}

}  // namespace valdoria::shell
