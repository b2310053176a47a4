// The shell around a subcommand that holds a port: what live, send, serve and the commands
// to come set up before their run and undo after it, in the one order that is safe.
//
//   port_session s({"ferrovane-mon live", opts.link, sim_options});
//   if (!s.ready()) return 1;                      // "cannot watch for signals" told
//   const vrk_subscription sub = s.driver().subscribe(feed);
//   if (!s.connect(port)) return 1;                // "ferrovane-mon live: <error text>" told
//   ... wait on s.port_failed(), s.signals().fd() and the run's own events ...
//   return status;                                 // port closed, presenter and signals back
#pragma once

#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "sim/port_provider.hpp"
#include "tools/link_events.hpp"
#include "tools/signal_watch.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ferrovane::tools {

// Installs a presenter for its lifetime.
class presenter_scope {
public:
    explicit presenter_scope(vrk_presenter p) : previous_(set_presenter(std::move(p))) {}
    ~presenter_scope() { set_presenter(std::move(previous_)); }
    presenter_scope(const presenter_scope&) = delete;
    presenter_scope& operator=(const presenter_scope&) = delete;

private:
    vrk_presenter previous_;
};

struct session_settings {
    std::string_view program; // "ferrovane-mon live": the start of every line it tells
    vrk_link_settings link;
    sim::options sim; // the simulated bus behind SIM; the link's kind and rate go on top
    // When false, the I/O thread's failure is only noted (port_failed, the driver's
    // io_failure()), for a program that tells it with the command it cuts short.
    bool tell_port_failure = true;
};

// Members in the order they are set up; they go in the reverse order: the port is closed
// and the driver's threads joined before the presenter and the signals are given back.
class port_session {
public:
    explicit port_session(const session_settings& s);
    port_session(const port_session&) = delete;
    port_session& operator=(const port_session&) = delete;

    // False once the stop signals cannot be watched, which the constructor has told.
    bool ready() const { return signals_.fd() >= 0; }
    // Opens PORT; false after telling the error as "<program>: <text>".
    bool connect(const std::string& port);

    vrk_loconet_hub& hub() { return hub_; }
    vrk_loconet_drv& driver() { return hub_.driver(); }
    const signal_watch& signals() const { return signals_; }
    // A network link's reports: its drops and returns are told on standard error at once,
    // the rest waits here for the run's loop (live shows them, serve relays them).
    const std::shared_ptr<link_events>& link_said() const { return link_said_; }
    // Set once the I/O thread has ended on a failure.
    platform::event& port_failed() { return *port_failed_; }
    // True, with the signal taken so that it is not delivered once unblocked, when Ctrl-C,
    // SIGTERM or SIGHUP has come.
    bool stop_requested() const;
    // "<program>: <what>" on standard error.
    void tell(std::string_view what) const;

private:
    std::string program_;
    // Before any driver thread starts, so that only the run's loop takes the stop signals.
    signal_watch signals_;
    // Shared with the presenter: the I/O thread may finish on its own after the session.
    std::shared_ptr<platform::event> port_failed_;
    presenter_scope presenter_;
    std::shared_ptr<link_events> link_said_; // the link's listener holds it too
    sim::port_provider sim_;                 // outlives the driver it serves
    vrk_loconet_hub hub_;
};

} // namespace ferrovane::tools
