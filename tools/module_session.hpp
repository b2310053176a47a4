// A module job (tools/module_jobs.hpp) run by a command-line program: a context of its own on
// the session's hub, ended by a stop or the port's failure (told once, as the other commands
// tell it) or by output that can no longer be written; a wait ends early on a stop.
#pragma once

#include "drv/vrk_loconet_ctx.hpp"
#include "tools/module_jobs.hpp"
#include "tools/session.hpp"

namespace ferrovane::tools {

class module_session {
public:
    module_session(port_session& s, std::function<void(const std::string&, line)> say);
    ~module_session();
    module_session(const module_session&) = delete;
    module_session& operator=(const module_session&) = delete;

    job_link& link() { return link_; }
    bool ended();

private:
    void wait(std::chrono::milliseconds wait);

    port_session& session_;
    vrk_loconet_ctx ctx_{false};
    bool ended_ = false;
    job_link link_;
};

} // namespace ferrovane::tools
