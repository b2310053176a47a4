// The virtual wire: one thread owns a timeline of whole messages. Every node queues its
// message with an earliest start; when the line is free the ready message of the best rank
// goes out, its bytes reach the client one byte time apart, and the station hears it when
// its last byte ends. Faults are edits of this stream, drawn from a seeded generator.
#include "sim/bus.hpp"

#include "msg/byte_queue.hpp"
#include "msg/framing.hpp"
#include "platform/event.hpp"
#include "platform/thread.hpp"
#include "sim/buffered_adapter.hpp"
#include "sim/bus_log.hpp"
#include "sim/faults.hpp"
#include "sim/pty_port.hpp"
#include "sim/station.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ferrovane::sim {

namespace {

using u8 = std::uint8_t;
using std::chrono::milliseconds;

constexpr sim_time line_free_gap{1'200'000};
// A client message still incomplete after this long without a new byte goes out as it is.
constexpr sim_time client_pause{20'000'000};
constexpr std::size_t out_limit = 64 * 1024;
constexpr sim_time forever = sim_time::max();

// Who takes a free line first among the messages ready for it: a message already on its
// way, then the master, then the client's adapter, then everybody else.
enum rank : int { rank_first = -1, rank_station = 0, rank_client = 1, rank_node = 2 };

// One message (or stray byte, or fragment) waiting for the wire or on it.
struct tx {
    party who = party::node;
    std::vector<u8> bytes;
    std::size_t lead = 0;          // junk bytes before the message
    std::vector<std::size_t> lost; // positions in the message that never reach the client
    std::optional<std::pair<std::size_t, u8>> misread; // a position the client reads wrong
    std::size_t split_at = 0; // bytes from here on reach the client `split_delay` late
    sim_time split_delay{0};
    sim_time earliest{0};
    int rank = rank_node;
    std::uint64_t seq = 0;
    bool heard = false; // the station listens: the client's and other nodes' messages
    bool background = false;
    bool whole = false;       // a buffered interface's echo: the client gets it after its end
    std::uint64_t played = 0; // from the play of this number: its next message follows this one
    std::string note;

    bool delivered(std::size_t i) const {
        if (whole) return false;
        return i < lead || std::find(lost.begin(), lost.end(), i - lead) == lost.end();
    }
    u8 shown(std::size_t i) const { // byte i as the client reads it
        return misread && i == lead + misread->first ? misread->second : bytes[i];
    }
    std::vector<u8> client_copy() const { // the message as the client reads it
        std::vector<u8> v;
        for (std::size_t i = lead; i < bytes.size(); ++i)
            if (std::find(lost.begin(), lost.end(), i - lead) == lost.end()) v.push_back(shown(i));
        return v;
    }
};

// Each rule draws from its own stream, so its choices depend only on the messages it
// sees, not on how the client's bytes happened to arrive.
struct rule_state {
    fault_rule rule;
    std::mt19937_64 rng;
    int seen = 0;
    int applied = 0;

    std::uint64_t pick(std::uint64_t n) { return rng() % n; }
};

bool decode(std::span<const u8> bytes, vrk_loconet_msg& m) {
    if (bytes.empty() || bytes.size() > msg_raw_size) return false;
    std::copy(bytes.begin(), bytes.end(), m.raw);
    return decode_msg(m) && m.len == static_cast<std::int32_t>(bytes.size());
}

bool valid(std::span<const u8> bytes) {
    vrk_loconet_msg m;
    return decode(bytes, m);
}

void append(std::string& note, const std::string& more) {
    note += note.empty() ? "fault: " : ", ";
    note += more;
}

std::string ms_text(milliseconds d) {
    return std::to_string(d.count()) + " ms";
}

} // namespace

struct bus::impl final : station_io {
    explicit impl(const options& o);
    ~impl() { log.stop_listeners(); } // before anything a listener may ask the bus for

    // station_io
    void send(std::vector<u8> bytes, sim_time earliest, party who, u8 request) override;
    void at(sim_time when, std::function<void(sim_time)> fn) override {
        timers.emplace(when, std::move(fn));
    }
    void note(sim_time when, std::string text) override { add_event(when, std::move(text)); }

    sim_time clock_now() const {
        return std::chrono::duration_cast<sim_time>(std::chrono::steady_clock::now() - t0);
    }
    void poke() const { wake.set(); }

    void run(std::stop_token stop);
    void advance(sim_time now);
    sim_time line_start() const;
    sim_time next_deadline() const;
    void flush_out();
    void port_notices(sim_time now);
    void take_port_input(sim_time now);

    void add_log(sim_time at, log_kind kind, party who, std::vector<u8> bytes, bool ok,
                 std::string note);
    void add_event(sim_time at, std::string note) {
        add_log(at, log_kind::event, party::sim, {}, false, std::move(note));
    }

    void open_port(sim_time now);
    void close_port(sim_time now);

    void frame_client(sim_time now, bool flush);
    void client_message(std::vector<u8> bytes, bool framed, sim_time now);
    bool echo_faults(tx& t, sim_time now);
    void traffic_faults(tx& t, u8 request);
    // Queues a message for the wire, after the traffic faults.
    void put(std::vector<u8> bytes, sim_time earliest, party who, u8 request, int rank,
             bool background, std::uint64_t played = 0);
    void put_node(vrk_loconet_msg& m, sim_time earliest, int rank, bool background);
    void queue(tx t);
    void start_next(sim_time start);
    void finish_wire();
    void deliver(const tx& t, std::size_t i, sim_time due);
    void hear(const tx& t, sim_time end);
    bool buffered_take(tx& t, bool framed, sim_time now);
    void echo_whole(const tx& t, sim_time end);
    void hand_over(const std::vector<u8>& bytes, const std::string& note, sim_time when);
    bool fires(rule_state& r);

    void schedule_background(sim_time from);
    void background_tick(sim_time t);
    void play_next(sim_time now);

    sim_time byte_due(std::size_t i) const { return wire_start + static_cast<long>(i + 1) * bt; }

    const options opts;
    const sim_time bt;
    const sim_time gap;
    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    mutable platform::event wake{platform::reset_mode::automatic}; // set from any thread

    mutable std::mutex mu; // everything but the log, which has a lock of its own
    bus_log log{opts.log_capacity};

    std::optional<pty_port> port;
    std::vector<u8> out;  // bytes due to the client that the pty has not taken yet
    std::vector<u8> held; // bytes a split echo holds back until hold_until
    sim_time hold_until{0};
    vrk_byte_queue client_q;
    sim_time client_last{0};

    std::vector<tx> pending;
    std::optional<tx> wire;
    sim_time wire_start{0};
    std::size_t wire_next = 0;
    sim_time line_free{0};
    std::uint64_t next_tx = 0;
    std::multimap<sim_time, std::function<void(sim_time)>> timers;

    std::vector<rule_state> rules;
    std::mt19937_64 bg_rng;
    double bg_rate;
    bool bg_pending = false; // a background message waits for the line
    bool bg_due = false;     // and the generator wants the next one after it
    std::uint64_t bg_generation = 0;
    bool station_on;
    std::unique_ptr<traffic_source> source; // played traffic, one message of it queued at a time
    sim_time source_start{0};
    std::uint64_t source_play = 0;
    std::vector<std::function<void(sim_time)>> commands; // port changes, run on the bus thread

    buffered_adapter adapter{opts};
    station st;
    std::jthread thread; // last: stopped and joined before anything it uses goes away
};

bus::impl::impl(const options& o)
    : opts(o), bt(byte_time(o.paced)), gap(o.paced ? line_free_gap : sim_time{0}), bg_rng(o.seed),
      bg_rate(o.background_rate), station_on(o.station), st(opts, *this) {
    open_port(sim_time{0});
    schedule_background(sim_time{0});
    thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

// ---- The thread --------------------------------------------------------------------------

void bus::impl::run(std::stop_token stop) {
    // This thread stands in for hardware that never waits for a processor: at the driver's
    // own raised priority a busy machine delays echoes less (best effort).
    platform::set_this_thread_priority(platform::thread_priority::above_normal);
    std::stop_callback wake_on_stop(stop, [this] { poke(); });
    while (!stop.stop_requested()) {
        sim_time wait;
        pollfd fds[3] = {{wake.fd(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        {
            std::lock_guard lock(mu);
            const sim_time now = clock_now();
            port_notices(now);
            for (auto& c : std::exchange(commands, {}))
                c(now);
            advance(now);
            flush_out();
            const sim_time next = next_deadline();
            wait = next == forever ? forever : std::max(next - clock_now(), sim_time{0});
            if (port) {
                fds[1] = {port->master_fd(),
                          static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
                fds[2] = {port->watch_fd(), POLLIN, 0};
            }
        }
        log.publish();

        timespec ts{};
        if (wait != forever) {
            ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        }
        if (::ppoll(fds, 3, wait == forever ? nullptr : &ts, nullptr) <= 0) continue;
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
        add_event(now, c == pty_port::change::opened ? "client opened the port"
                                                     : "client closed the port");
}

void bus::impl::take_port_input(sim_time now) {
    port_notices(now);
    std::array<u8, 4096> buf;
    // A fault may close the port while its bytes are framed.
    for (std::size_t n; port && (n = port->read(buf.data(), buf.size())) > 0;) {
        for (std::size_t i = 0; i < n; ++i)
            add_log(now, log_kind::byte_in, party::client, {buf[i]}, false, {});
        client_q.append(buf.data(), n);
        client_last = now;
        frame_client(now, false);
    }
}

void bus::impl::flush_out() {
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

// When the next pending message can start: the line free, and the message itself due.
sim_time bus::impl::line_start() const {
    sim_time first = forever;
    for (const tx& t : pending)
        first = std::min(first, t.earliest);
    return std::max(line_free, first);
}

sim_time bus::impl::next_deadline() const {
    sim_time next = forever;
    if (wire) {
        next = byte_due(wire_next);
    } else if (!pending.empty()) {
        next = line_start();
    }
    if (!timers.empty()) next = std::min(next, timers.begin()->first);
    if (!client_q.empty()) next = std::min(next, client_last + client_pause);
    return next;
}

void bus::impl::advance(sim_time now) {
    for (bool moved = true; moved;) {
        moved = false;
        while (!timers.empty() && timers.begin()->first <= now) {
            auto due = timers.extract(timers.begin());
            due.mapped()(due.key());
            moved = true;
        }
        if (!client_q.empty() && client_last + client_pause <= now) {
            frame_client(now, true);
            moved = true;
        }
        if (wire) {
            for (; wire && byte_due(wire_next) <= now; moved = true) {
                if (wire_next + 1 == wire->bytes.size()) {
                    finish_wire();
                } else {
                    if (wire->delivered(wire_next)) {
                        const u8 b = wire->shown(wire_next);
                        deliver(*wire, wire_next, byte_due(wire_next));
                        add_log(byte_due(wire_next), log_kind::byte_out,
                                wire_next < wire->lead ? party::line : wire->who, {b}, false, {});
                    }
                    ++wire_next;
                }
            }
        } else if (!pending.empty()) {
            const sim_time start = line_start();
            if (start <= now) {
                start_next(start);
                moved = true;
            }
        }
    }
}

// ---- The wire ----------------------------------------------------------------------------

void bus::impl::queue(tx t) {
    t.seq = next_tx++;
    pending.push_back(std::move(t));
}

void bus::impl::start_next(sim_time start) {
    // The line is free at `start`: of the messages ready by then, the best rank goes.
    auto best = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->earliest <= start &&
            (best == pending.end() ||
             std::pair(it->rank, it->seq) < std::pair(best->rank, best->seq)))
            best = it;
    wire = std::move(*best);
    pending.erase(best);
    wire_start = start;
    wire_next = 0;
}

void bus::impl::finish_wire() {
    tx t = std::move(*wire);
    wire.reset();
    const std::size_t last = t.bytes.size() - 1;
    const sim_time end = wire_start + static_cast<long>(t.bytes.size()) * bt;
    line_free = end + gap;
    if (t.whole) {
        // A buffered interface hands the message back before anything the bus answers.
        echo_whole(t, end);
        if (t.heard) hear(t, end);
        return;
    }
    // The station has heard the message by the time the client can read its last byte.
    if (t.heard) hear(t, end);
    if (t.delivered(last)) {
        deliver(t, last, end);
        add_log(end, log_kind::byte_out, last < t.lead ? party::line : t.who, {t.shown(last)},
                false, {});
    }
    if (t.lead > 0)
        add_log(end, log_kind::message, party::line,
                {t.bytes.begin(), t.bytes.begin() + static_cast<long>(t.lead)}, false, {});
    std::vector<u8> seen = t.client_copy();
    const bool ok = valid(seen);
    add_log(end, log_kind::message, t.who, std::move(seen), ok, std::move(t.note));
    if (t.background) {
        bg_pending = false;
        if (std::exchange(bg_due, false)) background_tick(end);
    }
    if (t.played == source_play && source) play_next(end);
}

// Byte i of t to the client as the wire gives it at `due`. A split echo holds the client's
// input from its split on, as a slow tty or USB path would: what follows waits behind it.
void bus::impl::deliver(const tx& t, std::size_t i, sim_time due) {
    if (t.split_delay > sim_time{0} && i == t.split_at && hold_until < due + t.split_delay) {
        hold_until = due + t.split_delay;
        at(hold_until, [this](sim_time) {
            out.insert(out.end(), held.begin(), held.end());
            held.clear();
        });
    }
    if (due < hold_until)
        held.push_back(t.shown(i));
    else
        out.push_back(t.shown(i));
}

void bus::impl::send(std::vector<u8> bytes, sim_time earliest, party who, u8 request) {
    put(std::move(bytes), earliest, who, request, who == party::station ? rank_station : rank_node,
        false);
}

void bus::impl::put(std::vector<u8> bytes, sim_time earliest, party who, u8 request, int rank,
                    bool background, std::uint64_t played) {
    tx t;
    t.who = who;
    t.bytes = std::move(bytes);
    t.earliest = earliest;
    t.rank = rank;
    t.heard = who != party::station; // the station does not answer itself
    t.background = background;
    t.played = played;
    traffic_faults(t, request);
    queue(std::move(t));
}

void bus::impl::put_node(vrk_loconet_msg& m, sim_time earliest, int rank, bool background) {
    encode_msg(m);
    put({m.raw, m.raw + m.len}, earliest, party::node, 0, rank, background);
}

// ---- The client's side -------------------------------------------------------------------

void bus::impl::frame_client(sim_time now, bool flush) {
    while (!client_q.empty()) {
        const u8 head = client_q.front();
        std::vector<u8> bytes;
        bool framed = false;
        vrk_loconet_msg m;
        const std::size_t before = client_q.size();
        switch (take_msg(client_q, m)) {
        case take_result::taken:
            bytes.assign(m.raw, m.raw + (before - client_q.size()));
            framed = true;
            break;
        case take_result::discarded:
            bytes = {head};
            break;
        case take_result::broken:
            // Goes out as the fragment it is, and the opcode that broke it off starts anew.
            bytes.assign(m.raw, m.raw + (before - client_q.size()));
            break;
        case take_result::incomplete:
            if (!flush) return;
            bytes.resize(client_q.size());
            client_q.pop_front(bytes.data(), bytes.size());
            break;
        }
        client_message(std::move(bytes), framed, now);
    }
}

void bus::impl::client_message(std::vector<u8> bytes, bool framed, sim_time now) {
    const bool ok = valid(bytes);
    add_log(now, log_kind::message, party::client, bytes, ok,
            framed              ? ""
            : bytes.size() == 1 ? "stray byte"
                                : "fragment");
    tx t;
    t.who = party::adapter;
    t.bytes = std::move(bytes);
    t.earliest = now;
    t.rank = rank_client;
    t.heard = true;
    if (framed && !echo_faults(t, now)) return;
    if (adapter.active() && !buffered_take(t, framed, now)) return;
    queue(std::move(t));
}

// ---- A buffered interface (sim/buffered_adapter) ------------------------------------------

bool bus::impl::buffered_take(tx& t, bool framed, sim_time now) {
    const auto note = [this, now](std::string text) { add_event(now, std::move(text)); };
    // Whole messages with a good checksum, known opcodes or not (the mode message is none).
    const bool whole = framed && check_chksum(t.bytes.data(), static_cast<int>(t.bytes.size()));
    switch (adapter.take(t.bytes, whole, note)) {
    case buffered_adapter::route::wire:
        t.whole = true;
        t.earliest += adapter.own_delay();
        return true;
    case buffered_adapter::route::answer:
        echo_whole(t, now);
        return false;
    case buffered_adapter::route::swallow:
        return false;
    }
    return false;
}

void bus::impl::echo_whole(const tx& t, sim_time end) {
    const sim_time when = adapter.echo_at(t.bytes.size(), end);
    if (when <= end) return hand_over(t.client_copy(), t.note, end);
    at(when, [this, bytes = t.client_copy(), note = t.note](sim_time due) {
        hand_over(bytes, note, due);
    });
}

// The interface hands the client whole messages: one of another node's that is reaching
// the client byte by byte goes first.
void bus::impl::hand_over(const std::vector<u8>& bytes, const std::string& note, sim_time when) {
    if (wire && !wire->whole && wire_next > 0) {
        const sim_time after =
            wire_start + static_cast<long>(wire->bytes.size()) * bt + sim_time{1};
        at(after, [this, bytes, note](sim_time later) { hand_over(bytes, note, later); });
        return;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    for (const u8 b : bytes)
        add_log(when, log_kind::byte_out, party::adapter, {b}, false, {});
    add_log(when, log_kind::message, party::adapter, bytes, valid(bytes), note);
    adapter.echoed();
}

// ---- Faults --------------------------------------------------------------------------------

bool bus::impl::fires(rule_state& r) {
    ++r.seen;
    if (r.seen <= r.rule.skip) return false;
    if (r.rule.count >= 0 && r.applied >= r.rule.count) return false;
    if (r.rule.probability < 1.0 &&
        static_cast<double>(r.rng() >> 11) * 0x1.0p-53 >= r.rule.probability)
        return false;
    ++r.applied;
    return true;
}

bool bus::impl::echo_faults(tx& t, sim_time now) {
    const u8 opc = t.bytes[0];
    for (rule_state& r : rules) {
        const fault_rule& f = r.rule;
        const std::size_t n = t.bytes.size();
        const bool variable = n >= 3 && (opc & 0x60) == 0x60;
        if (stage_of(f.kind) != fault_stage::echo || (f.opcode && *f.opcode != opc) ||
            (f.kind == fault::corrupt_count && !variable) || !fires(r))
            continue;
        switch (f.kind) {
        case fault::no_echo:
            add_event(now, "fault: no echo of " + to_hex(t.bytes));
            return false;
        case fault::partial_echo: {
            const std::size_t keep =
                f.keep >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(f.keep), n - 1)
                            : n / 2;
            if (keep == 0) {
                add_event(now, "fault: no echo of " + to_hex(t.bytes));
                return false;
            }
            append(t.note,
                   "partial echo, " + std::to_string(keep) + " of " + std::to_string(n) + " bytes");
            t.bytes.resize(keep);
            break;
        }
        case fault::corrupt_echo: {
            // A data byte of a longer message; the opcode's low bits of a 2-byte one, which
            // keeps its length class.
            const std::size_t i = n > 2 ? 1 + r.pick(n - 2) : 0;
            const u8 mask = static_cast<u8>(1u << r.pick(n > 2 ? 7 : 5));
            t.bytes[i] = static_cast<u8>(t.bytes[i] ^ mask);
            if (f.keep == 1) calc_chksum(t.bytes.data(), static_cast<int>(n));
            append(t.note, "corrupted echo, byte " + std::to_string(i) +
                               (f.keep == 1 ? ", checksum kept" : ""));
            break;
        }
        case fault::late_echo: {
            const milliseconds d = f.delay.count() >= 0 ? f.delay : milliseconds{50};
            t.earliest += d;
            append(t.note, "late echo, " + ms_text(d));
            break;
        }
        case fault::split_echo: {
            t.split_at = f.keep >= 0
                             ? std::min<std::size_t>(static_cast<std::size_t>(f.keep), n - 1)
                             : n / 2;
            const milliseconds d = f.delay.count() >= 0 ? f.delay : milliseconds{20};
            t.split_delay = d;
            append(t.note, "split echo, " + std::to_string(t.split_at) + " bytes, the rest " +
                               ms_text(d) + " later");
            break;
        }
        case fault::echo_after_node: {
            // A sensor report that was already on its way: it goes out first.
            vrk_loconet_msg m;
            m.opc = OPC_INPUT_REP;
            m.u.input_rep = {static_cast<std::uint16_t>(r.pick(2048)), static_cast<u8>(r.pick(2)),
                             static_cast<u8>(r.pick(2))};
            put_node(m, now, rank_first, false);
            append(t.note, "echo after another node's message");
            break;
        }
        case fault::corrupt_count: {
            const u8 count = f.keep >= 0 ? static_cast<u8>(std::min(f.keep, 0x7F)) : u8{0x7F};
            t.misread = {1, count};
            append(t.note, "count byte read as " + to_hex(std::span(&count, 1)));
            break;
        }
        case fault::echo_lost_byte: {
            const std::size_t i =
                f.keep >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(f.keep), n - 1) : 1;
            t.lost.push_back(std::min<std::size_t>(i, n - 1));
            append(t.note, "byte " + std::to_string(i) + " of the echo lost");
            break;
        }
        case fault::port_vanish: {
            add_event(now, "fault: port vanishes instead of echoing " + to_hex(t.bytes));
            close_port(now);
            if (f.delay.count() > 0)
                at(now + f.delay, [this](sim_time when) {
                    if (!port) open_port(when);
                });
            return false;
        }
        default:
            break;
        }
    }
    return true;
}

void bus::impl::traffic_faults(tx& t, u8 request) {
    for (rule_state& r : rules) {
        const fault_rule& f = r.rule;
        if (stage_of(f.kind) != fault_stage::traffic) continue;
        if (f.opcode && *f.opcode != t.bytes[t.lead] && *f.opcode != request) continue;
        if (!fires(r)) continue;
        const std::size_t n = t.bytes.size() - t.lead;
        switch (f.kind) {
        case fault::stray_bytes: {
            const std::size_t k = f.keep >= 0 ? static_cast<std::size_t>(f.keep) : 1 + r.pick(3);
            for (std::size_t i = 0; i < k; ++i)
                t.bytes.insert(t.bytes.begin(), static_cast<u8>(r.pick(0x80)));
            t.lead += k;
            append(t.note, std::to_string(k) + " stray bytes before it");
            break;
        }
        case fault::bad_checksum:
            t.bytes.back() = static_cast<u8>(t.bytes.back() ^ (1 + r.pick(0x7F)));
            append(t.note, "bad checksum");
            break;
        case fault::lost_byte: {
            const std::size_t i =
                f.keep >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(f.keep), n - 1)
                            : (n > 1 ? 1 + r.pick(n - 1) : 0);
            t.lost.push_back(i);
            append(t.note, "byte " + std::to_string(i) + " lost");
            break;
        }
        default:
            break;
        }
    }
}

void bus::impl::hear(const tx& t, sim_time end) {
    // Line noise ahead of the message is no opcode: the station regains step at the message.
    const std::span<const u8> heard = std::span(t.bytes).subspan(t.lead);
    vrk_loconet_msg m;
    if (!station_on || !decode(heard, m)) return;
    request_faults f;
    sim_time extra{0};
    bool busy_first = false;
    const bool prog_task = m.opc == OPC_WR_SL_DATA && m.raw[2] == SLOT_PROGRAMMER && m.raw[3] != 0;
    for (rule_state& r : rules) {
        const fault_rule& rule = r.rule;
        if (stage_of(rule.kind) != fault_stage::request || (rule.opcode && *rule.opcode != m.opc))
            continue;
        const bool applies = [&] {
            switch (rule.kind) {
            case fault::slow_reply:
                return (m.opc & 0x08) != 0; // opcodes that expect an answer
            case fault::prog_busy:
            case fault::prog_not_implemented:
            case fault::prog_blind:
            case fault::prog_no_final:
                return prog_task;
            case fault::switch_fifo_full:
                return m.opc == OPC_SW_REQ || m.opc == OPC_SW_ACK;
            default:
                return true;
            }
        }();
        if (!applies || !fires(r)) continue;
        const std::string what = " for " + to_hex(heard);
        switch (rule.kind) {
        case fault::no_station:
            add_event(end, "fault: station ignores " + to_hex(heard));
            return;
        case fault::slow_reply: {
            const milliseconds d = rule.delay.count() >= 0 ? rule.delay : milliseconds{500};
            extra += d;
            busy_first = busy_first || rule.keep == 1;
            add_event(end, "fault: slow reply, " + ms_text(d) + what);
            break;
        }
        case fault::prog_busy:
            f.prog_ack = 0x00;
            add_event(end, "fault: programmer busy" + what);
            break;
        case fault::prog_not_implemented:
            f.prog_ack = 0x7F;
            add_event(end, "fault: programmer not implemented" + what);
            break;
        case fault::prog_blind:
            f.prog_ack = 0x40;
            f.prog_final = false;
            add_event(end, "fault: programmer accepts blind" + what);
            break;
        case fault::prog_no_final:
            f.prog_ack = 0x01;
            f.prog_final = false;
            add_event(end, "fault: programmer sends no final reply" + what);
            break;
        case fault::switch_fifo_full:
            f.switch_full = true;
            add_event(end, "fault: switch queue full" + what);
            break;
        default:
            break;
        }
    }
    const sim_time reply_at = end + gap + opts.processing_delay;
    // The master keeps the line with OPC_BUSY while it works on a slow answer.
    if (busy_first) send({OPC_BUSY, 0x7E}, reply_at, party::station, 0);
    st.hear(m, end, reply_at + extra, f);
}

// ---- Background traffic ------------------------------------------------------------------

void bus::impl::schedule_background(sim_time from) {
    const std::uint64_t generation = ++bg_generation;
    bg_due = false;
    if (bg_rate <= 0) return;
    // Intervals vary from half to one and a half times the mean.
    const double mean = 1e9 / bg_rate;
    const double jitter = 0.5 + static_cast<double>(bg_rng() >> 11) * 0x1.0p-53;
    // Never before now: unpaced, a rate faster than messages can be made would otherwise
    // keep the thread catching up for ever.
    const sim_time interval{std::max<long>(1, static_cast<long>(mean * jitter))};
    const sim_time next = std::max(from, clock_now()) + interval;
    at(next, [this, generation](sim_time t) {
        if (generation == bg_generation) background_tick(t);
    });
}

void bus::impl::background_tick(sim_time t) {
    if (bg_pending) { // the line is full: the next one goes when this one is out
        bg_due = true;
        return;
    }
    vrk_loconet_msg m;
    const std::uint64_t kind = bg_rng() % 100;
    if (kind < 35) {
        m.opc = OPC_INPUT_REP;
        m.u.input_rep = {static_cast<std::uint16_t>(bg_rng() % 2048), static_cast<u8>(bg_rng() % 2),
                         static_cast<u8>(bg_rng() % 2)};
    } else if (kind < 50) {
        const u8 closed = static_cast<u8>(bg_rng() % 2);
        m.opc = OPC_SW_REP;
        m.u.sw_rep = {static_cast<std::uint16_t>(1 + bg_rng() % 2048),
                      1,
                      closed,
                      static_cast<u8>(!closed),
                      0,
                      0};
    } else if (kind < 85) {
        // Other throttles drive the top ten loco slots.
        const int top = std::clamp(opts.loco_slots, 1, 119);
        const int low = std::max(1, top - 9);
        const u8 slot = static_cast<u8>(
            low + static_cast<int>(bg_rng() % static_cast<std::uint64_t>(top - low + 1)));
        const std::uint64_t what = bg_rng() % 3;
        if (what == 0) {
            m.opc = OPC_LOCO_SPD;
            m.u.loco_spd = {slot, static_cast<u8>(bg_rng() % 128)};
        } else if (what == 1) {
            const std::uint64_t b = bg_rng();
            m.opc = OPC_LOCO_DIRF;
            m.u.loco_dirf = {slot,
                             static_cast<u8>(b & 1),
                             static_cast<u8>((b >> 1) & 1),
                             static_cast<u8>((b >> 2) & 1),
                             static_cast<u8>((b >> 3) & 1),
                             static_cast<u8>((b >> 4) & 1),
                             static_cast<u8>((b >> 5) & 1)};
        } else {
            const std::uint64_t b = bg_rng();
            m.opc = OPC_LOCO_SND;
            m.u.loco_snd = {slot, static_cast<u8>(b & 1), static_cast<u8>((b >> 1) & 1),
                            static_cast<u8>((b >> 2) & 1), static_cast<u8>((b >> 3) & 1)};
        }
    } else {
        m.opc = OPC_RQ_SL_DATA; // a throttle pings the fast clock; the station answers
        m.u.rq_sl_data.slot = SLOT_FAST_CLOCK;
    }
    put_node(m, t, rank_node, true);
    bg_pending = true;
    schedule_background(t);
}

// ---- Played traffic (sim/replay) ------------------------------------------------------------

void bus::impl::play_next(sim_time now) {
    std::string note;
    std::optional<timed_message> m = source->next(note);
    if (!m || m->bytes.empty()) {
        if (!note.empty()) add_event(now, std::move(note));
        source.reset();
        return;
    }
    // Its last byte ends at its time, as when it was recorded. One that is late already goes
    // now, not back-dated: a source faster than the thread then takes a turn of it per
    // message, instead of filling the log's observer queue in one.
    const sim_time start = std::max(source_start + m->at - static_cast<long>(m->bytes.size()) * bt,
                                    clock_now() + sim_time{1});
    put(std::move(m->bytes), start, party::node, 0, rank_node, false, source_play);
}

// ---- Log and port ------------------------------------------------------------------------

void bus::impl::add_log(sim_time at_, log_kind kind, party who, std::vector<u8> bytes, bool ok,
                        std::string note) {
    log.add({.at = at_,
             .kind = kind,
             .who = who,
             .bytes = std::move(bytes),
             .valid = ok,
             .note = std::move(note)});
}

void bus::impl::open_port(sim_time now) {
    try {
        port.emplace();
    } catch (const std::system_error& e) {
        if (now == sim_time{0}) throw;
        add_event(now, std::string("port could not be opened: ") + e.what());
        return;
    }
    add_log(now, log_kind::port, party::sim, {}, false, port->slave_path());
}

void bus::impl::close_port(sim_time now) {
    if (!port) return;
    port.reset();
    out.clear();
    client_q.clear();
    add_log(now, log_kind::port, party::sim, {}, false, {});
}

// ---- The public face ---------------------------------------------------------------------

bus::bus(options opts) : p_(std::make_unique<impl>(opts)) {}
bus::~bus() = default;

std::string bus::slave_path() const {
    std::lock_guard lock(p_->mu);
    return p_->port ? p_->port->slave_path() : std::string{};
}

sim_time bus::now() const {
    return p_->clock_now();
}

bool bus::client_open() const {
    std::lock_guard lock(p_->mu);
    return p_->port && p_->port->client_open();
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
    std::lock_guard lock(p_->mu);
    const std::uint64_t index = p_->rules.size() + 1;
    p_->rules.push_back({rule, std::mt19937_64(p_->opts.seed ^ (0x9E3779B97F4A7C15ull * index))});
}

void bus::clear_faults() {
    std::lock_guard lock(p_->mu);
    p_->rules.clear();
}

void bus::inject(std::vector<std::uint8_t> bytes, sim_time delay) {
    if (bytes.empty()) return;
    {
        std::lock_guard lock(p_->mu);
        p_->send(std::move(bytes), p_->clock_now() + delay, party::node, 0);
    }
    p_->poke();
}

void bus::play(std::unique_ptr<traffic_source> source, sim_time after) {
    {
        std::lock_guard lock(p_->mu);
        p_->source = std::move(source);
        p_->source_start = p_->clock_now() + after;
        ++p_->source_play; // what an earlier play still has queued is not played
        std::erase_if(p_->pending, [](const tx& t) { return t.played != 0; });
        if (p_->source) p_->play_next(p_->source_start);
    }
    p_->poke();
}

void bus::set_background_rate(double messages_per_second) {
    {
        std::lock_guard lock(p_->mu);
        p_->bg_rate = messages_per_second;
        p_->schedule_background(p_->clock_now());
    }
    p_->poke();
}

void bus::set_station(bool present) {
    std::lock_guard lock(p_->mu);
    p_->station_on = present;
}

void bus::vanish() {
    {
        std::lock_guard lock(p_->mu);
        p_->commands.push_back([this](sim_time now) { p_->close_port(now); });
    }
    p_->poke();
}

void bus::reappear() {
    {
        std::lock_guard lock(p_->mu);
        p_->commands.push_back([this](sim_time now) {
            if (!p_->port) p_->open_port(now);
        });
    }
    p_->poke();
}

std::uint8_t bus::trk() const {
    std::lock_guard lock(p_->mu);
    return p_->st.trk();
}

slot_image bus::slot(int n) const {
    std::lock_guard lock(p_->mu);
    return p_->st.slot(n);
}

void bus::set_slot(int n, const slot_image& s) {
    std::lock_guard lock(p_->mu);
    p_->st.set_slot(n, s);
}

turnout_state bus::turnout(int sw) const {
    std::lock_guard lock(p_->mu);
    return p_->st.turnout(sw);
}

std::optional<bool> bus::sensor(int n) const {
    std::lock_guard lock(p_->mu);
    return p_->st.sensor(n);
}

void bus::set_turnout(int sw, turnout_state t) {
    std::lock_guard lock(p_->mu);
    p_->st.set_turnout(sw, t);
}

clock_state bus::clock() const {
    std::lock_guard lock(p_->mu);
    return p_->st.clock(p_->clock_now());
}

bool bus::prog_busy() const {
    std::lock_guard lock(p_->mu);
    return p_->st.prog_busy();
}

std::uint8_t bus::cv(int n) const {
    std::lock_guard lock(p_->mu);
    return p_->st.cv(n);
}

void bus::set_cv(int n, std::uint8_t value) {
    std::lock_guard lock(p_->mu);
    p_->st.set_cv(n, value);
}

void bus::set_cv_present(int n, bool present) {
    std::lock_guard lock(p_->mu);
    p_->st.set_cv_present(n, present);
}

void bus::set_prog_track(prog_track t) {
    std::lock_guard lock(p_->mu);
    p_->st.set_prog_track(t);
}

} // namespace ferrovane::sim
