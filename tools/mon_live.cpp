// ferrovane-mon live: every message on the bus as the console's monitor decodes it, in
// arrival order, until Ctrl-C or SIGTERM.
//
//   $ ferrovane-mon live -t -x /dev/ttyUSB0
//   14:02:07.315  BB 03 00 47  OPC_RQ_SL_DATA  ;req slot(  3) data
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "platform/tick.hpp"
#include "sim/bus.hpp"
#include "sim/port_provider.hpp"
#include "tools/capture_file.hpp"
#include "tools/link_events.hpp"
#include "tools/link_options.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/output_queue.hpp"
#include "tools/session.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace ferrovane::tools {
namespace {

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;

constexpr std::string_view help_head =
    R"(Usage: ferrovane-mon live PORT [-t] [-x] [--full] [--json] [--only TERMS] [--not TERMS]
                          [--record FILE [--force]] [--adapter KIND] [--baud N]
                          [--no-flow-control]
Connects to PORT and prints every message on the bus as the console's monitor shows it,
oldest first, until Ctrl-C or SIGTERM. PORT is COM1.. (/dev/ttyS0..), a device path,
SIM, a simulated bus started in this process with a little traffic of other nodes, or
lbserver://HOST[:PORT], a bus shared over TCP (port 1234 by default).

)";
constexpr std::string_view help_tail =
    R"(
Lines of this program's own commands (their confirmed echoes) begin with "> ".
When the output cannot keep up (a paused terminal, a pipe nobody reads), messages are
dropped from the output, never from the recording, and a line says how many:
"# 1234 messages not shown: output too slow". Ctrl-C and SIGTERM end the run at once
even then.

Exit status: 0 when interrupted, 1 when the port cannot be opened or fails while
monitoring, or the recording cannot be written (a full disk), 2 on a bad argument.
)";

struct live_options {
    view_settings view;
    std::optional<std::string> port;
    std::optional<std::string> record;
    bool force = false;
    vrk_link_settings link;
};

constexpr cli::option<live_options> own_options[] = {
    {{"--record", "", "FILE",
      "also write every message, with its arrival time, to FILE, a recording that "
      "'ferrovane-mon decode FILE' prints again exactly as live printed it and that "
      "'ferrovane-sim --replay FILE' puts back on a bus. Each line is written as it comes, so "
      "a crash loses at most the last one. An existing FILE is not overwritten, unless "
      "--force is given too.",
      "@file", "a FILE"},
     [](live_options& o, std::string_view v) -> cli::outcome {
         o.record = std::string(v);
         return cli::ok();
     }},
    {{"--force", "", "", "let --record overwrite FILE"},
     cli::set_flag<live_options, &live_options::force>},
};

const cli::table<live_options>& table() {
    static const auto t = cli::table<live_options>()
                              .add(view_group, &live_options::view)
                              .add(link_group, &live_options::link)
                              .add({"live", own_options})
                              .add_help();
    return t;
}

// The wall-clock time of a dispatch stamp, which is a tick count.
wall_time arrival_time(std::uint32_t stamp) {
    return std::chrono::system_clock::now() - std::chrono::milliseconds(pf::tick_count() - stamp);
}

// The recording's descriptor, closed with the run.
struct file_handle {
    int fd = -1;
    ~file_handle() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens --record's file, never overwriting one without --force; false after telling why.
bool open_recording(const live_options& opts, file_handle& file) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.force ? O_TRUNC : O_EXCL);
    file.fd = ::open(opts.record->c_str(), flags, 0644);
    if (file.fd < 0) {
        const int err = errno;
        std::cerr << "ferrovane-mon live: cannot record to '" << *opts.record
                  << "': " << std::strerror(err)
                  << (err == EEXIST ? " (--force overwrites it)" : "") << '\n';
        return false;
    }
    // A file-size limit must fail the write, as a full disk does, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    return true;
}

void show_link_event(monitor_view& view, const vrk_link_event& e) {
    using kind = vrk_link_event::kind;
    const event_info info{std::chrono::system_clock::now(), false};
    switch (e.what) {
    case kind::refused:
        view.link_report("refused", e.text, e.bytes, std::nullopt, info);
        return;
    case kind::bad_checksum:
        view.link_report("refused", "checksum error reported by the server", e.bytes, std::nullopt,
                         info);
        return;
    case kind::line_break:
        view.link_report("break", "break on the bus reported by the server", {}, e.value, info);
        return;
    case kind::timestamp:
        view.link_report("timestamp", "server time", {}, e.value, info);
        return;
    case kind::server_error:
        view.link_report("server_error", e.text, {}, std::nullopt, info);
        return;
    case kind::lost:
    case kind::back:
        return; // on standard error already
    }
}

// The monitor's loop: what the feed brings to the view and the recording, until a signal,
// a port failure, or output or a recording that cannot be written.
class live_run {
public:
    live_run(port_session& session, live_options& opts, vrk_bus_feed& feed, output_queue& out,
             int record_fd)
        : session_(session), opts_(opts), feed_(feed), out_(out),
          view_(out.stream(), opts.view.view, std::move(opts.view.filter)) {
        if (record_fd >= 0) recorder_.emplace(record_fd, *opts.port);
    }

    // The exit status.
    int run() {
        link_events& link_said = *session_.link_said();
        pf::event* wake[] = {&session_.port_failed(), &feed_.ready(), &link_said.ready()};
        for (;;) {
            // While output waits, look at the signals between short waits for the output.
            const auto woke =
                out_.pending() ? pf::wait_any(wake, 20ms, out_.fd(), POLLOUT)
                               : pf::wait_any(wake, pf::forever, session_.signals().fd(), POLLIN);
            if (session_.stop_requested()) return 0;
            if (woke == std::size_t{0}) return 1;
            for (const vrk_bus_feed::entry& e : feed_.take_all())
                show(e);
            for (const vrk_link_event& e : link_said.take_all()) {
                if (recorder_ &&
                    (e.what == vrk_link_event::kind::lost || e.what == vrk_link_event::kind::back))
                    recorder_->note(e.text, std::chrono::system_clock::now());
                out_.begin_entry();
                show_link_event(view_, e);
                out_.end_entry();
            }
            if (const std::uint64_t lost = feed_.take_lost()) view_.not_shown(lost);
            if (!recording_holds()) return 1;
            if (const std::size_t lost = out_.take_dropped_if_room()) view_.not_shown(lost);
            show_bytes_lost();
            if (!out_.write_some()) return 1;
        }
    }

private:
    void show(const vrk_bus_feed::entry& e) {
        const event_info info{arrival_time(e.stamp), e.own};
        // Refused bytes that begin with an opcode are a message broken off.
        const refusal why = (e.bytes[0] & 0x80) != 0 ? refusal::broken : refusal::stray;
        if (recorder_) {
            if (e.stray)
                recorder_->refused(why, e.wire(), info);
            else
                recorder_->message(e.wire(), info);
        }
        out_.begin_entry();
        if (e.stray)
            view_.refused(why, e.wire(), info);
        else
            view_.message(e.wire(), info);
        out_.end_entry();
    }

    bool recording_holds() {
        if (!recorder_ || recorder_->failed() == 0) return true;
        session_.tell("cannot write the recording '" + *opts_.record +
                      "': " + std::strerror(recorder_->failed()));
        return false;
    }

    // Bytes a flooding device pushed past the driver's receive queue.
    void show_bytes_lost() {
        const auto dropped = session_.driver().stats().dropped;
        if (dropped <= bytes_lost_) return;
        out_.begin_entry();
        view_.bytes_lost(dropped - bytes_lost_);
        out_.end_entry();
        bytes_lost_ = dropped;
    }

    port_session& session_;
    live_options& opts_;
    vrk_bus_feed& feed_;
    output_queue& out_;
    monitor_view view_;
    std::optional<capture_writer> recorder_;
    std::uint64_t bytes_lost_ = 0;
};

int run_live(live_options& opts) {
    file_handle record;
    if (opts.record && !open_recording(opts, record)) return 1;
    output_queue out(STDOUT_FILENO);
    sim::options sim_options;
    sim_options.background_rate = 2; // so that a user sees other nodes' traffic
    // Everything framing took or dropped, refused input included, for the view and the
    // recording; the driver's monitor context would see only what the decoder knows.
    vrk_bus_feed feed;
    port_session session({"ferrovane-mon live", opts.link, sim_options});
    if (!session.ready()) return 1;
    const vrk_subscription subscribed = session.driver().subscribe(feed);
    if (!session.connect(*opts.port)) return 1;
    const int status = live_run(session, opts, feed, out, record.fd).run();
    session.hub().close();
    // What the output can take now, while a closed pipe still fails the write rather than
    // ending the process; a blocked reader gets nothing more.
    out.write_some();
    return status;
}

int mon_live(mon_args args) {
    live_options opts;
    const auto operand = [&](std::string_view a) { return take_port(a, opts.port); };
    if (auto status = parse_args("live", table(), args, opts, operand, {help_head, help_tail}))
        return *status;
    if (!opts.port) return usage_error("live", "no PORT given");
    if (opts.force && !opts.record) return usage_error("live", "--force goes with --record");
    return run_live(opts);
}

} // namespace

const subcommand live_command{
    "live",         "PORT [-t] [-x]", "print every message on the bus as it arrives",
    operands::port, mon_live,         [] { return table().list(); }};

} // namespace ferrovane::tools
