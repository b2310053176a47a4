#include "platform/thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace ferrovane::platform {

bool set_this_thread_timer_slack(std::chrono::nanoseconds slack) {
    return ::prctl(PR_SET_TIMERSLACK,
                   static_cast<unsigned long>(std::max<long long>(1, slack.count())), 0, 0, 0) == 0;
}

struct thread::finish_flag {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};

namespace {

// Nice steps away from the starting thread's own value.
constexpr int nice_step = 5;

} // namespace

bool set_this_thread_priority(thread_priority priority) {
    if (priority == thread_priority::normal) return true;
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (current == -1 && errno != 0) return false;
    const int wanted =
        priority == thread_priority::above_normal ? current - nice_step : current + nice_step;
    return ::setpriority(PRIO_PROCESS, self, wanted) == 0;
}

thread::thread(thread_priority priority, std::function<void()> body)
    : finished_(std::make_shared<finish_flag>()) {
    std::promise<bool> applied;
    std::future<bool> result = applied.get_future();
    impl_ = std::thread([priority, body = std::move(body), applied = std::move(applied),
                         finished = finished_]() mutable {
        applied.set_value(set_this_thread_priority(priority));
        body();
        {
            std::lock_guard hold(finished->lock);
            finished->done = true;
        }
        finished->changed.notify_all();
    });
    priority_applied_ = result.get();
}

thread::~thread() {
    if (impl_.joinable()) impl_.join();
}

thread& thread::operator=(thread&& other) noexcept {
    if (impl_.joinable()) impl_.join();
    impl_ = std::move(other.impl_);
    finished_ = std::move(other.finished_);
    priority_applied_ = other.priority_applied_;
    return *this;
}

bool thread::join_for(std::chrono::milliseconds limit) {
    if (!impl_.joinable()) return true;
    {
        std::unique_lock hold(finished_->lock);
        if (!finished_->changed.wait_for(hold, limit, [&] { return finished_->done; }))
            return false;
    }
    impl_.join();
    return true;
}

void thread::join() {
    if (impl_.joinable()) impl_.join();
}

void thread::detach() {
    if (impl_.joinable()) impl_.detach();
}

std::chrono::nanoseconds thread::cpu_time() const noexcept {
    if (!impl_.joinable()) return {};
    clockid_t clock{};
    timespec ts{};
    // A const std::thread offers no handle; the handle itself is not changed.
    if (::pthread_getcpuclockid(const_cast<std::thread&>(impl_).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &ts) != 0)
        return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace ferrovane::platform
