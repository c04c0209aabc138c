/*
 * Checks that tasks spawned at once from several threads all run, and run only on the pool's own
 * workers, by the time the pool has been destroyed.
 */
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using valdoria::WorkerPool;

TEST(WorkerPool, RunsEveryTaskSpawnedFromAnyThreadOnItsWorkers) {
    constexpr int kSpawners = 4, kEach = 250;
    std::atomic<int> ran = 0;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        // Two workers, so at most two distinct thread ids can ever be recorded.
        WorkerPool pool(2);
        std::vector<std::thread> spawners;
        for (int s = 0; s < kSpawners; ++s)
            spawners.emplace_back([&] {
                for (int i = 0; i < kEach; ++i)
                    pool.spawn([&] {
                        {
                            std::lock_guard lock(mutex);
                            threads.insert(std::this_thread::get_id());
                        }
                        ++ran;
                    });
            });
        for (std::thread& spawner : spawners) spawner.join();
    }  // the pool finishes what was spawned before it lets its workers go
    EXPECT_EQ(ran, kSpawners * kEach);
    // Neither the spawning threads nor the test's thread may run a task: only worker ids may
    // appear, and never the main thread's.
    EXPECT_LE(threads.size(), 2u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}
