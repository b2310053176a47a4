#include "tools/module_session.hpp"

#include <iostream>
#include <poll.h>

namespace ferrovane::tools {

module_session::module_session(port_session& s, std::function<void(const std::string&, line)> say)
    : session_(s), link_{ctx_, std::move(say), [this] { return ended(); },
                         [this] { return session_.driver().io_failure().has_value(); },
                         [this](std::chrono::milliseconds w) { wait(w); }} {
    session_.hub().attach(ctx_);
}

module_session::~module_session() {
    session_.hub().detach(ctx_);
}

bool module_session::ended() {
    if (ended_) return true;
    if (const auto cause = session_.driver().io_failure()) {
        session_.tell(cause->text());
        ended_ = true;
    } else if (session_.stop_requested()) {
        session_.tell("interrupted");
        ended_ = true;
    } else if (!std::cout) {
        ended_ = true; // the caller says it cannot write the output
    }
    return ended_;
}

void module_session::wait(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || session_.driver().io_failure()) return;
        pollfd p{session_.signals().fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0 && session_.stop_requested())
            return;
    }
}

} // namespace ferrovane::tools
