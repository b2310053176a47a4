// A window's job on a thread of its own, sending through a context of the window's that is
// attached to the hub for the job's length; the connection is watched meanwhile, so that the
// dialog closing it stops the job with the request in hand rather than after every request
// that follows. The worker alone sends through the context; one job at a time.
//
//   hub_job job_(hub, [this] { show_buttons(); });    // `gone` when the connection closed
//   job_.start([this](std::stop_token s) { ... post(job_done) });
//   job_done: job_.finish();                           // joined and detached
#pragma once

#include "drv/vrk_loconet_ctx.hpp"

#include <QTimer>
#include <functional>
#include <stop_token>
#include <thread>

class vrk_loconet_hub;

namespace ferrovane::app {

class hub_job {
public:
    // The hub must outlive it; `gone` runs on the window's thread when the connection closed
    // under a job, after the job was asked to stop.
    hub_job(vrk_loconet_hub& hub, std::function<void()> gone);
    ~hub_job() { end(); }
    hub_job(const hub_job&) = delete;
    hub_job& operator=(const hub_job&) = delete;

    vrk_loconet_ctx& ctx() { return ctx_; }
    // Attaches the context and runs `work` on the worker.
    void start(std::function<void(std::stop_token)> work);
    // On the window's thread once the job's last word has come: the worker joined, the
    // context detached.
    void finish();
    // A job still running is asked to stop and waited for (the request in hand ends with
    // its answer or its time-out), then finished. A window whose worker uses its members
    // calls it first in its own destructor.
    void end();

    void request_stop() { worker_.request_stop(); }
    bool busy() const { return worker_.joinable(); }
    bool stopping() const { return worker_.get_stop_token().stop_requested(); }
    // The connection closed under the job now running or last run.
    bool disconnected() const { return disconnected_; }

private:
    vrk_loconet_hub& hub_;
    std::function<void()> gone_;
    vrk_loconet_ctx ctx_{false};
    bool attached_ = false;
    QTimer watch_;
    bool disconnected_ = false;
    std::jthread worker_;
};

} // namespace ferrovane::app
