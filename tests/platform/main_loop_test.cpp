#include "shell/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace valdoria::platform;

namespace {

// Iterates the default main context, as the window loop does, until `done` holds or a generous
// deadline passes; false on the deadline.
template <class Done>
bool iterate_until(Done done) {
    bool late = false;
    const guint timer = g_timeout_add_seconds(
        30,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return !late;
}

}  // namespace

TEST(MainLoop, WorkFromOtherThreadsWaitsForTheLoopsThreadAndKeepsItsOrder) {
    set_loop_thread();
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<int> order;  // touched by the work only
    std::vector<std::thread::id> ran_on;
    // No thread iterates the default context now, as once the loop has ended: a worker's work
    // must still not run on the worker.
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            run_on_loop([&, i] {
                order.push_back(i);
                ran_on.push_back(std::this_thread::get_id());
            });
    });
    worker.join();
    EXPECT_TRUE(order.empty());

    ASSERT_TRUE(iterate_until([&] { return order.size() == 3; })) << "the posted work did not run within 30 s";
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, loop_thread));
}

TEST(MainLoop, WorkOnTheLoopsThreadRunsAtOnceUnlessPosted) {
    set_loop_thread();
    bool now = false, later = false;
    run_on_loop([&] { now = true; });
    EXPECT_TRUE(now);
    post_to_loop([&] { later = true; });
    EXPECT_FALSE(later);
    ASSERT_TRUE(iterate_until([&] { return later; })) << "the posted work did not run within 30 s";
    std::thread worker([] { EXPECT_FALSE(on_loop_thread()); });
    worker.join();
    EXPECT_TRUE(on_loop_thread());
}
