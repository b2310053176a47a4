#include "tools/session.hpp"

#include "tools/link_options.hpp"

#include <iostream>

namespace ferrovane::tools {
namespace {

sim::options sim_options_of(const session_settings& s) {
    sim::options o = s.sim;
    apply_link_settings(s.link, o);
    return o;
}

vrk_presenter presenter_for(const session_settings& s,
                            std::shared_ptr<platform::event> port_failed) {
    // The driver lets the I/O thread finish on its own, so the presenter owns what it uses.
    return [program = std::string(s.program), tell = s.tell_port_failure,
            port_failed = std::move(port_failed)](const vrk_exception& e) {
        if (tell) std::cerr << program << ": " << e.text() << '\n';
        port_failed->set();
    };
}

} // namespace

port_session::port_session(const session_settings& s)
    : program_(s.program),
      port_failed_(std::make_shared<platform::event>(platform::reset_mode::manual)),
      presenter_(presenter_for(s, port_failed_)),
      link_said_(std::make_shared<link_events>(std::string(s.program))), sim_(sim_options_of(s)),
      hub_(sim_.resolver()) {
    if (!ready()) tell("cannot watch for signals");
    vrk_link_settings link = s.link;
    link.on_event = link_events::listener(link_said_);
    hub_.driver().set_link_settings(link);
}

bool port_session::connect(const std::string& port) {
    try {
        hub_.connect(port);
        return true;
    } catch (const vrk_exception& e) {
        tell(e.text());
        return false;
    }
}

bool port_session::stop_requested() const {
    if (!signals_.pending()) return false;
    signals_.take();
    return true;
}

void port_session::tell(std::string_view what) const {
    std::cerr << program_ << ": " << what << '\n';
}

} // namespace ferrovane::tools
