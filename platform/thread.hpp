// A joinable thread started at a priority above or below normal. The priority is a per-thread
// nice value: best effort, a refusal only shows in priority_applied(); never a real-time policy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace ferrovane::platform {

enum class thread_priority { below_normal, normal, above_normal };

// Moves the calling thread's priority as a thread started at `priority` would be; for
// threads that another library starts. True when the system agreed.
bool set_this_thread_priority(thread_priority priority);

// How late the system may end the calling thread's timed waits to save wake-ups (its timer
// slack); true when it agreed. Threads that must act at an instant ask for little.
bool set_this_thread_timer_slack(std::chrono::nanoseconds slack);

class thread {
public:
    thread() noexcept = default;
    // Starts `body` at once; returns when the thread has made its priority request.
    // Throws std::system_error when no thread can be started.
    thread(thread_priority priority, std::function<void()> body);
    // Joins: a thread never outlives its owner, unless it was released with detach().
    ~thread();
    thread(thread&&) noexcept = default;
    thread& operator=(thread&&) noexcept;

    bool joinable() const noexcept { return impl_.joinable(); }
    bool priority_applied() const noexcept { return priority_applied_; }

    // Waits up to `limit` for the thread to end; true (and joined) when it has.
    bool join_for(std::chrono::milliseconds limit);
    void join();
    // Lets a thread that touches nothing of its owner any more finish on its own.
    void detach();
    // Processor time the thread has used so far; zero once it is no longer joinable.
    std::chrono::nanoseconds cpu_time() const noexcept;

private:
    struct finish_flag;
    std::thread impl_;
    std::shared_ptr<finish_flag> finished_;
    bool priority_applied_ = false;
};

} // namespace ferrovane::platform
