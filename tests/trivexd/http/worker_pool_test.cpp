// The server's worker pool: threads only as the work needs them, the last idle one reused,
// work beyond the bound queued in order, and nothing queued lost at shutdown.
#include "trivexd/http/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace trivex::station::test {
namespace {

using http::WorkerPool;

TEST(WorkerPool, OneJobAtATimeRunsOnOneThread) {
    WorkerPool pool(160);
    EXPECT_EQ(pool.Threads(), 0U) << "threads before any work";
    std::atomic<int> done{0};
    std::vector<std::thread::id> ran;
    std::mutex ranMutex;
    for (int i = 0; i < 50; ++i) {
        pool.Enqueue([&] {
            const std::lock_guard lock(ranMutex);
            ran.push_back(std::this_thread::get_id());
            done.fetch_add(1);
        });
        pool.WaitUntilIdle();
    }
    EXPECT_EQ(done.load(), 50);
    EXPECT_EQ(pool.Threads(), 1U);
    ASSERT_EQ(ran.size(), 50U);
    EXPECT_NE(ran.front(), std::this_thread::get_id());
    for (const auto& id : ran) {
        EXPECT_EQ(id, ran.front());
    }
}

// Three jobs hold the three threads; what comes next waits for one to be free, and runs once.
TEST(WorkerPool, WorkBeyondTheBoundWaitsForAFreeThread) {
    WorkerPool pool(3);
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    std::latch started(3);
    for (int i = 0; i < 3; ++i) {
        pool.Enqueue([&started, open] {
            started.count_down();
            open.wait();
        });
    }
    started.wait();
    std::mutex orderMutex;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        pool.Enqueue([&, i] {
            const std::lock_guard lock(orderMutex);
            order.push_back(i);
        });
    }
    EXPECT_EQ(pool.Threads(), 3U);
    {
        const std::lock_guard lock(orderMutex);
        EXPECT_TRUE(order.empty()) << "a queued job ran while every thread was held";
    }
    gate.set_value();
    pool.WaitUntilIdle();
    EXPECT_EQ(pool.Threads(), 3U);
    const std::lock_guard lock(orderMutex);
    ASSERT_EQ(order.size(), 5U);
    // One thread drains the queue front first; with three the order may interleave, but
    // every job ran once.
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4}));
}

// With its one thread held, queued work goes out by priority: the cashier's first, then the
// requests without the token, each priority in the order given.
TEST(WorkerPool, QueuedWorkGoesOutByPriorityThenInOrder) {
    using http::Priority;
    WorkerPool pool(1);
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    std::latch started(1);
    pool.Enqueue([&started, open] {
        started.count_down();
        open.wait();
    });
    started.wait();
    std::mutex orderMutex;
    std::vector<int> order;
    const std::vector<std::pair<Priority, int>> given{{Priority::Anonymous, 30},
                                                      {Priority::Anonymous, 31},
                                                      {Priority::Cashier, 10},
                                                      {Priority::Anonymous, 32},
                                                      {Priority::Cashier, 11}};
    for (const auto& [priority, tag] : given) {
        pool.Enqueue(
            [&, tag = tag] {
                const std::lock_guard lock(orderMutex);
                order.push_back(tag);
            },
            priority);
    }
    gate.set_value();
    pool.WaitUntilIdle();
    const std::lock_guard lock(orderMutex);
    EXPECT_EQ(order, (std::vector<int>{10, 11, 30, 31, 32}));
}

TEST(WorkerPool, ShutdownRunsWhatWasQueuedThenEndsTheThreads) {
    WorkerPool pool(1);
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    std::latch started(1);
    std::atomic<int> done{0};
    pool.Enqueue([&started, &done, open] {
        started.count_down();
        open.wait();
        done.fetch_add(1);
    });
    started.wait();
    for (int i = 0; i < 3; ++i) {
        pool.Enqueue([&done] { done.fetch_add(1); });
    }
    std::thread stopper([&pool] { pool.Shutdown(); });
    gate.set_value();
    stopper.join();
    EXPECT_EQ(done.load(), 4);
    pool.Enqueue([&done] { done.fetch_add(1); });  // after shutdown: dropped, not run
    pool.Shutdown();                               // again: nothing left to do
    EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace trivex::station::test
