#include "app/hub_job.hpp"

#include "drv/vrk_loconet_hub.hpp"

#include <utility>

namespace ferrovane::app {

hub_job::hub_job(vrk_loconet_hub& hub, std::function<void()> gone)
    : hub_(hub), gone_(std::move(gone)) {
    watch_.setInterval(100);
    QObject::connect(&watch_, &QTimer::timeout, [this] {
        if (busy() && !hub_.connected() && !disconnected_) {
            disconnected_ = true;
            worker_.request_stop();
            if (gone_) gone_();
        }
    });
}

void hub_job::start(std::function<void(std::stop_token)> work) {
    hub_.attach(ctx_);
    attached_ = true;
    disconnected_ = false;
    worker_ = std::jthread(std::move(work));
    watch_.start();
}

void hub_job::finish() {
    if (worker_.joinable()) worker_.join();
    if (attached_) {
        hub_.detach(ctx_);
        attached_ = false;
    }
    watch_.stop();
}

void hub_job::end() {
    worker_.request_stop();
    finish();
}

} // namespace ferrovane::app
