// A simulated LocoNet: a plain echoing adapter on a pseudo-terminal, a command station with
// its slot table, turnouts, fast clock and programming track, other nodes' traffic, and
// faults injected on demand. A client opens slave_path() like a serial port.
//
//   ferrovane::sim::bus b;                        // opens the pty and starts serving
//   client writes BB 03 00 47                     // read slot 3
//   b.transcript() -> {"client wrote BB 03 00 47",
//                      "adapter echoed BB 03 00 47",
//                      "station answered E7 0E 03 03 00 00 00 07 00 00 00 00 00 11"}
#pragma once

#include "sim/mobile_decoder.hpp"
#include "sim/simulator.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::sim {

// Opens a pseudo-terminal pair and serves it on its own thread until destroyed.
class bus {
public:
    explicit bus(options opts = {}); // throws std::system_error when no pty can be had
    ~bus();                          // stops the thread; the port vanishes
    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;

    std::string slave_path() const; // the port to open; empty while vanished
    sim_time now() const;           // the simulator's clock
    bool client_open() const;       // a client has the slave open, as inotify tells it

    // Log. Positions count from 0; entries beyond log_capacity are dropped from the front.
    std::size_t log_end() const; // position after the last entry
    std::vector<log_entry> log(std::size_t from = 0) const;
    std::vector<std::string> transcript(std::size_t from = 0) const; // message entries as text
    // Blocks until an entry at or after `from` satisfies pred, or the timeout; returns it.
    // pred runs with the log locked, so it must not call the bus.
    std::optional<log_entry>
    wait_for(const std::function<bool(const log_entry&)>& pred, std::size_t from = 0,
             std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;
    // The next message from `who` at or after `from` whose bytes begin with prefix.
    std::optional<log_entry>
    wait_message(party who, std::span<const std::uint8_t> prefix, std::size_t from = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;
    std::optional<log_entry>
    wait_message(party who, std::initializer_list<std::uint8_t> prefix, std::size_t from = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds{5}) const {
        return wait_message(who, std::span<const std::uint8_t>(prefix.begin(), prefix.size()), from,
                            timeout);
    }
    // Listeners, any number, added and removed at any time. Each is called on a thread of
    // its own for every entry from log position `from` on (those still kept), in order, with
    // no lock held; entries logged before the call are delivered too. One that falls more
    // than `backlog` entries behind skips to the newest (the gap shows in seq), so a slow
    // listener holds up neither the bus nor the others, and keeps no copies.
    using listener_id = std::uint64_t;
    static constexpr std::size_t default_backlog = 10'000;
    listener_id on_log(std::function<void(const log_entry&)> listener, std::size_t from,
                       std::size_t backlog = default_backlog);
    // Once it returns the listener is not called again; called from within the listener,
    // after the call in progress. A listener must not destroy the bus.
    void off_log(listener_id id);

    // Faults, applied in the order added.
    void add_fault(const fault_rule& rule);
    void clear_faults();

    // Another node puts these bytes on the wire after `delay`; the station hears them.
    void inject(std::vector<std::uint8_t> bytes, sim_time delay = sim_time{0});
    // Another node plays the source's messages, each at its time from `after` from now or as
    // soon after as the line is free; only the next one waits, so a source of any length
    // takes little memory. Replaces a source still playing.
    void play(std::unique_ptr<traffic_source> source, sim_time after = sim_time{0});
    void set_background_rate(double messages_per_second);
    void set_station(bool present);
    void vanish();   // closes the master: the client's port is gone
    void reappear(); // a new pty pair, with a new slave_path()

    // Station state.
    std::uint8_t trk() const;
    slot_image slot(int n) const;
    void set_slot(int n, const slot_image& s);
    turnout_state turnout(int sw) const; // sw 1..2048
    void set_turnout(int sw, turnout_state t);
    std::optional<bool> sensor(int n) const; // n 1..4096 as last reported; nothing before
    clock_state clock() const;
    bool prog_busy() const;
    std::uint8_t cv(int n) const; // the decoder's CV n, 1..1024
    void set_cv(int n, std::uint8_t value);
    void set_cv_present(int n, bool present); // an absent CV never acknowledges
    void set_prog_track(prog_track t);
    // The decoder on the main with that address, as it is now; nothing for none.
    std::optional<mobile_decoder> main_decoder(int address) const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// A log listener for as long as it lives: added at construction, removed at destruction.
class log_listener {
public:
    log_listener(bus& b, std::function<void(const log_entry&)> fn, std::size_t from,
                 std::size_t backlog = bus::default_backlog)
        : bus_(b), id_(b.on_log(std::move(fn), from, backlog)) {}
    ~log_listener() { bus_.off_log(id_); }
    log_listener(const log_listener&) = delete;
    log_listener& operator=(const log_listener&) = delete;

private:
    bus& bus_;
    bus::listener_id id_;
};

} // namespace ferrovane::sim
