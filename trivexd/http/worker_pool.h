// The threads that serve the HTTP connections: started when a connection finds none free, up
// to a bound, and handed work last-idle-first. A station polled by a few clients then runs
// on a few threads whose stacks stay warm, instead of touching the stack of every thread of
// a pool sized for a hundred event-stream clients (which made the service's resident memory
// grow with every thread a request happened to wake).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace trivex::station::http {

// Queued work goes out by priority, then in order: the cashier's requests (they carry the
// token) before requests without it.
enum class Priority { Cashier = 0, Anonymous = 1 };

class WorkerPool {
public:
    explicit WorkerPool(std::size_t maxThreads);
    ~WorkerPool();  // Shutdown()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    WorkerPool(WorkerPool&&) = delete;
    WorkerPool& operator=(WorkerPool&&) = delete;

    // Runs the job on the thread that went idle last, on a new thread when none is idle and
    // fewer than the bound run, or else after the queued jobs of its priority and of higher
    // ones. A job given after Shutdown() is dropped.
    void Enqueue(std::function<void()> job, Priority priority = Priority::Cashier);
    // Runs every job given before it, then ends the threads and waits for them. Idempotent.
    void Shutdown();
    // Returns once no job runs and none waits (or the pool is shutting down).
    void WaitUntilIdle();
    [[nodiscard]] std::size_t Threads() const;  // started so far

private:
    struct Worker {
        std::function<void()> Job;
        std::condition_variable Wake;
        std::thread Thread;
    };
    void Run(Worker& self);

    const std::size_t max_;
    mutable std::mutex mutex_;
    std::condition_variable idleChanged_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;  // the last one went idle last
    // While every thread is busy, one queue per priority.
    std::array<std::deque<std::function<void()>>, 2> queues_;
    [[nodiscard]] bool Queued() const;
    bool stopping_ = false;
};

}  // namespace trivex::station::http
