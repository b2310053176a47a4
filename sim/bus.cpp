// The bus's thread: it owns the pseudo-terminal, feeds the core what the client writes and
// the time, writes out what the wire gives the client, and sleeps until the core's next
// deadline or the next byte. Everything else here locks and forwards.
#include "sim/bus.hpp"

#include "platform/event.hpp"
#include "platform/thread.hpp"
#include "platform/wake_lead.hpp"
#include "sim/bus_core.hpp"
#include "sim/bus_log.hpp"
#include "sim/pty_port.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <poll.h>
#include <random>
#include <system_error>
#include <thread>

namespace ferrovane::sim {

namespace {

constexpr std::size_t out_limit = 64 * 1024;

// Hardware gives a byte at its time; a thread woken for it comes a wake-up's latency late.
constexpr sim_time most_watched{50'000};

} // namespace

struct bus::impl final : port_control {
    explicit impl(const options& o);
    ~impl() { log.stop_listeners(); } // before anything a listener may ask the bus for

    sim_time clock_now() const {
        return std::chrono::duration_cast<sim_time>(std::chrono::steady_clock::now() - t0);
    }
    void poke() const { wake.set(); }
    template <typename F>
    auto locked(F&& f) const {
        std::lock_guard lock(mu);
        return f();
    }

    // port_control
    bool port_open() const override { return port.has_value(); }
    void open_port(sim_time now) override;
    void close_port(sim_time now) override;

    void run(std::stop_token stop);
    void port_notices(sim_time now);
    void take_port_input(sim_time now);
    void flush_out();
    void event(sim_time at, std::string text) {
        log.add({.at = at, .kind = log_kind::event, .who = party::sim, .note = std::move(text)});
    }

    const options opts;
    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    mutable platform::event wake{platform::reset_mode::automatic}; // set from any thread
    bus_log log{opts.log_capacity};
    mutable std::mutex mu; // everything below; the log has a lock of its own
    std::optional<pty_port> port;
    std::vector<std::function<void(sim_time)>> commands; // port changes, run on the bus thread
    bus_core core;
    std::jthread thread; // last: stopped and joined before anything it uses goes away
};

bus::impl::impl(const options& o) : opts(o), core(opts, log, *this) {
    open_port(sim_time{0});
    thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void bus::impl::run(std::stop_token stop) {
    // This thread stands in for hardware that never waits for a processor: at the driver's
    // own raised priority a busy machine delays echoes less (best effort).
    platform::set_this_thread_priority(platform::thread_priority::above_normal);
    // Nor does it wake late to save the system wake-ups: byte times and the line-free gap are
    // what the driver's own timing is measured against.
    platform::set_this_thread_timer_slack(std::chrono::nanoseconds(1));
    std::stop_callback wake_on_stop(stop, [this] { poke(); });
    // Woken a little early for each deadline, the rest watched on the clock: the client gets
    // its bytes at their wire times, as from hardware, rather than a wake-up later.
    platform::wake_lead punctual(most_watched);
    while (!stop.stop_requested()) {
        sim_time next;
        pollfd fds[3] = {{wake.fd(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        {
            std::lock_guard lock(mu);
            // Port notices are taken with the port's input, when the watch says there are any.
            const sim_time now = clock_now();
            for (auto& c : std::exchange(commands, {}))
                c(now);
            core.advance(now);
            flush_out();
            next = core.next_deadline();
            if (port) {
                const bool due = !core.client_output().empty();
                fds[1] = {port->master_fd(), static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0};
                fds[2] = {port->watch_fd(), POLLIN, 0};
            }
        }
        log.publish();

        // Measured from here: waking listeners takes time the deadline does not give.
        const sim_time wake_at = next == forever ? forever : next - punctual.lead();
        const sim_time wait =
            wake_at == forever ? forever : std::max(wake_at - clock_now(), sim_time{0});
        timespec ts{};
        if (wait != forever) {
            ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        }
        const int ready = ::ppoll(fds, 3, wait == forever ? nullptr : &ts, nullptr);
        if (ready == 0) { // timed out: the deadline is at most a lead away
            if (wait > sim_time{0}) punctual.woke(clock_now() - wake_at);
            while (clock_now() < next) {
            }
            continue;
        }
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) wake.reset();
        if ((fds[1].revents | fds[2].revents) & POLLIN) {
            std::lock_guard lock(mu);
            take_port_input(clock_now());
        }
        log.publish();
    }
}

void bus::impl::port_notices(sim_time now) {
    if (!port) return;
    for (const pty_port::change c : port->take_notices())
        event(now,
              c == pty_port::change::opened ? "client opened the port" : "client closed the port");
}

void bus::impl::take_port_input(sim_time now) {
    port_notices(now);
    std::array<std::uint8_t, 4096> buf;
    // A fault may close the port while its bytes are framed.
    for (std::size_t n; port && (n = port->read(buf.data(), buf.size())) > 0;)
        core.client_bytes(std::span(buf.data(), n), now);
}

void bus::impl::flush_out() {
    std::vector<std::uint8_t>& out = core.client_output();
    if (!port) { // unplugged: what the wire carries meanwhile reaches nobody
        out.clear();
        return;
    }
    if (out.empty()) return;
    const std::size_t n = port->write(out.data(), out.size());
    out.erase(out.begin(), out.begin() + static_cast<long>(n));
    if (out.empty()) return;
    // The pty is full. With the port closed nobody will read it; with a client that does
    // not keep up, keep the newest bytes, as a UART's receiver would.
    if (!port->client_open())
        out.clear();
    else if (out.size() > out_limit)
        out.erase(out.begin(), out.end() - static_cast<long>(out_limit));
}

void bus::impl::open_port(sim_time now) {
    try {
        port.emplace();
    } catch (const std::system_error& e) {
        if (now == sim_time{0}) throw;
        event(now, std::string("port could not be opened: ") + e.what());
        return;
    }
    log.add({.at = now, .kind = log_kind::port, .who = party::sim, .note = port->slave_path()});
}

void bus::impl::close_port(sim_time now) {
    if (!port) return;
    port.reset();
    core.port_closed();
    log.add({.at = now, .kind = log_kind::port, .who = party::sim});
}

// ---- The public face ---------------------------------------------------------------------

bus::bus(options opts) : p_(std::make_unique<impl>(opts)) {}
bus::~bus() = default;

std::string bus::slave_path() const {
    return p_->locked([&] { return p_->port ? p_->port->slave_path() : std::string{}; });
}

sim_time bus::now() const {
    return p_->clock_now();
}

bool bus::client_open() const {
    return p_->locked([&] { return p_->port && p_->port->client_open(); });
}

std::size_t bus::log_end() const {
    return p_->log.end();
}

std::vector<log_entry> bus::log(std::size_t from) const {
    return p_->log.entries(from);
}

std::vector<std::string> bus::transcript(std::size_t from) const {
    std::vector<std::string> v;
    for (const log_entry& e : log(from))
        if (e.kind == log_kind::message) v.push_back(to_text(e));
    return v;
}

std::optional<log_entry> bus::wait_for(const std::function<bool(const log_entry&)>& pred,
                                       std::size_t from, std::chrono::milliseconds timeout) const {
    return p_->log.wait_for(pred, from, timeout);
}

std::optional<log_entry> bus::wait_message(party who, std::span<const std::uint8_t> prefix,
                                           std::size_t from,
                                           std::chrono::milliseconds timeout) const {
    const std::vector<std::uint8_t> want(prefix.begin(), prefix.end());
    return wait_for(
        [&](const log_entry& e) {
            return e.kind == log_kind::message && e.who == who && e.bytes.size() >= want.size() &&
                   std::equal(want.begin(), want.end(), e.bytes.begin());
        },
        from, timeout);
}

bus::listener_id bus::on_log(std::function<void(const log_entry&)> listener, std::size_t from,
                             std::size_t backlog) {
    return p_->log.listen(std::move(listener), from, backlog);
}

void bus::off_log(listener_id id) {
    p_->log.unlisten(id);
}

void bus::add_fault(const fault_rule& rule) {
    p_->locked([&] { p_->core.faults().add(rule); });
}

void bus::clear_faults() {
    p_->locked([&] { p_->core.faults().clear(); });
}

// What changes the wire's plans wakes the thread, whose wait was for the old ones.
void bus::inject(std::vector<std::uint8_t> bytes, sim_time delay) {
    p_->locked([&] { p_->core.inject(std::move(bytes), p_->clock_now() + delay); });
    p_->poke();
}

void bus::play(std::unique_ptr<traffic_source> source, sim_time after) {
    p_->locked([&] { p_->core.play(std::move(source), p_->clock_now() + after); });
    p_->poke();
}

void bus::set_background_rate(double messages_per_second) {
    p_->locked([&] { p_->core.set_background_rate(messages_per_second, p_->clock_now()); });
    p_->poke();
}

void bus::set_station(bool present) {
    p_->locked([&] { p_->core.set_station(present); });
}

void bus::vanish() {
    p_->locked([&] { p_->commands.push_back([this](sim_time now) { p_->close_port(now); }); });
    p_->poke();
}

void bus::reappear() {
    p_->locked([&] {
        p_->commands.push_back([this](sim_time now) {
            if (!p_->port) p_->open_port(now);
        });
    });
    p_->poke();
}

// Station state.
std::uint8_t bus::trk() const {
    return p_->locked([&] { return p_->core.station().trk(); });
}
slot_image bus::slot(int n) const {
    return p_->locked([&] { return p_->core.station().slot(n); });
}
void bus::set_slot(int n, const slot_image& s) {
    p_->locked([&] { p_->core.station().set_slot(n, s); });
}
turnout_state bus::turnout(int sw) const {
    return p_->locked([&] { return p_->core.station().turnout(sw); });
}
void bus::set_turnout(int sw, turnout_state t) {
    p_->locked([&] { p_->core.station().set_turnout(sw, t); });
}
std::optional<bool> bus::sensor(int n) const {
    return p_->locked([&] { return p_->core.station().sensor(n); });
}
clock_state bus::clock() const {
    return p_->locked([&] { return p_->core.station().clock(p_->clock_now()); });
}
bool bus::prog_busy() const {
    return p_->locked([&] { return p_->core.station().prog_busy(); });
}
std::optional<mobile_decoder> bus::main_decoder(int address) const {
    return p_->locked([&]() -> std::optional<mobile_decoder> {
        const mobile_decoder* d = p_->core.station().main_decoder(address);
        if (!d) return std::nullopt;
        return *d;
    });
}
std::uint8_t bus::cv(int n) const {
    return p_->locked([&] { return p_->core.station().cv(n); });
}
void bus::set_cv(int n, std::uint8_t value) {
    p_->locked([&] { p_->core.station().set_cv(n, value); });
}
void bus::set_cv_present(int n, bool present) {
    p_->locked([&] { p_->core.station().set_cv_present(n, present); });
}
void bus::set_prog_track(prog_track t) {
    p_->locked([&] { p_->core.station().set_prog_track(t); });
}

} // namespace ferrovane::sim
