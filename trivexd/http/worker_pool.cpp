/*
 * Runs jobs on threads that are started on demand and kept until the pool stops. One mutex guards
 * the idle list, the queues and the Job slot of each worker: Enqueue puts a job in an idle
 * worker's slot, a new worker's slot or a queue, and Run empties its own slot first, then the
 * queues. Shutdown lets the workers drain what is queued before it joins them.
 */
#include "trivexd/http/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace trivex::station::http {

WorkerPool::WorkerPool(std::size_t maxThreads) : max_(std::max<std::size_t>(maxThreads, 1)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Enqueue(std::function<void()> job, Priority priority) {
    auto& queue = queues_.at(static_cast<std::size_t>(priority));
    const std::lock_guard lock(mutex_);
    if (stopping_ || !job) {
        return;
    }
    if (!idle_.empty()) {
        // The giver takes the worker off the idle list, under the lock: a second Enqueue before
        // the worker wakes picks another one, and WaitUntilIdle already counts this one as busy.
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->Job = std::move(job);
        worker->Wake.notify_one();
    } else if (workers_.size() < max_) {
        auto worker = std::make_unique<Worker>();
        worker->Job = std::move(job);
        Worker& self = *worker;
        try {
            self.Thread = std::thread([this, &self] { Run(self); });
        } catch (const std::system_error&) {
            // No thread to be had now (a process limit): the job waits for a busy one.
            queue.push_back(std::move(self.Job));
            return;
        }
        workers_.push_back(std::move(worker));
    } else {
        queue.push_back(std::move(job));
    }
}

void WorkerPool::Run(Worker& self) {
    std::unique_lock lock(mutex_);
    while (true) {
        for (auto& queue : queues_) {
            // Once self.Job is filled the later queues are passed over, so one turn takes one job,
            // the front of the first queue that has any.
            if (!self.Job && !queue.empty()) {
                self.Job = std::move(queue.front());
                queue.pop_front();
            }
        }
        if (self.Job) {
            std::function<void()> job = std::move(self.Job);
            self.Job = nullptr;
            // Jobs run side by side without the lock. An exception that leaves a job would end the
            // process.
            lock.unlock();
            job();
            job = nullptr;  // what the job holds goes before the thread waits again
            lock.lock();
            continue;
        }
        if (stopping_) {
            idleChanged_.notify_all();
            return;
        }
        idle_.push_back(&self);
        idleChanged_.notify_all();
        self.Wake.wait(lock, [&] { return self.Job != nullptr || stopping_; });
        if (!self.Job) {
            // Stopping: whoever hands a job takes the worker off the idle list; nobody did.
            idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        }
    }
}

void WorkerPool::Shutdown() {
    std::vector<Worker*> workers;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& worker : workers_) {
            worker->Wake.notify_one();
            workers.push_back(worker.get());
        }
    }
    // Joined without the mutex, which the workers need to drain the queues and leave.
    for (Worker* worker : workers) {
        if (worker->Thread.joinable()) {
            worker->Thread.join();
        }
    }
}

void WorkerPool::WaitUntilIdle() {
    std::unique_lock lock(mutex_);
    idleChanged_.wait(lock,
                      [&] { return stopping_ || (!Queued() && idle_.size() == workers_.size()); });
}

bool WorkerPool::Queued() const {
    return std::any_of(queues_.begin(), queues_.end(),
                       [](const auto& queue) { return !queue.empty(); });
}

std::size_t WorkerPool::Threads() const {
    const std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace trivex::station::http
