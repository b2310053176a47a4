// The virtual wire: a timeline of whole messages, with the time always given, never read.
// Every node puts its message with an earliest start; when the line is free the ready
// message of the best rank goes out, its bytes reach the client one byte time apart, and
// the station hears it when its last byte ends. Timers and bytes run in the order of their
// times, however late advance() is called, so a busy machine changes when things happen
// in real time but never what happens.
//
//   wire w(paced, log, {.hear = ..., .filter = ...});
//   w.put({.who = party::node, .bytes = {0xB2, 0x00, 0x50, 0x1D}, .earliest = t});
//   w.advance(now);             // everything due up to now
//   w.next_deadline();          // when to call advance next
//   w.client_output();          // bytes due to the client
#pragma once

#include "sim/bus_log.hpp"
#include "sim/simulator.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ferrovane::sim {

inline constexpr sim_time forever = sim_time::max();

// Who takes a free line first among the messages ready for it: a message already on its
// way, then the master, then the client's adapter, then everybody else.
enum class wire_rank : int { first = -1, station = 0, client = 1, node = 2 };

// One message (or stray byte, or fragment) for the wire, and what becomes of it there.
struct wire_message {
    party who = party::node;
    std::vector<std::uint8_t> bytes{};
    sim_time earliest{0};
    wire_rank rank = wire_rank::node;
    bool heard = true;        // the station listens (not to its own)
    std::uint8_t answers = 0; // the request opcode it answers, which traffic faults may match
    // false: the client gets nothing of it byte by byte; a buffered interface hands it over.
    bool to_client = true;
    std::size_t lead = 0;            // junk bytes before the message
    std::vector<std::size_t> lost{}; // positions in the message that never reach the client
    std::optional<std::pair<std::size_t, std::uint8_t>> misread{}; // a position read wrong
    std::size_t split_at = 0; // bytes from here on reach the client `split_delay` late
    sim_time split_delay{0};
    std::uint64_t owner = 0;                  // who put it, for cancel(); 0: nobody in particular
    std::function<void(sim_time end)> then{}; // once its last byte has ended
    std::string note{};                       // for the log: the faults applied

    bool delivered(std::size_t i) const; // byte i reaches the client as it crosses
    std::uint8_t shown(std::size_t i) const;
    std::vector<std::uint8_t> client_copy() const; // the message as the client reads it
};

class wire {
public:
    struct hooks {
        // The station's ear: a message past its lead, when its last byte ended.
        std::function<void(std::span<const std::uint8_t>, sim_time)> hear{};
        // Runs on every message put, before it queues (the traffic faults).
        std::function<void(wire_message&)> filter{};
    };

    wire(bool paced, bus_log& log, hooks h);

    sim_time byte_time() const { return bt_; }
    sim_time gap() const { return gap_; }

    // The one way onto the wire.
    void put(wire_message m);
    // Runs fn at `when`, in time order with the bytes (before a byte due at the same time).
    void at(sim_time when, std::function<void(sim_time)> fn);
    void cancel(std::uint64_t owner); // drops what `owner` has waiting; one on the wire goes on
    std::uint64_t new_owner() { return next_owner_++; }

    void advance(sim_time now); // everything due up to now, in time order
    sim_time next_deadline() const;
    // The latest time advance() has been called with: what comes from outside the wire
    // (played traffic) is put after it, never into a past the wire has left.
    sim_time horizon() const { return horizon_; }
    // When a message now reaching the client byte by byte will have reached it.
    std::optional<sim_time> delivering_until() const;

    std::vector<std::uint8_t>& client_output() { return out_; } // bytes due to the client
    void to_client(std::span<const std::uint8_t> bytes, party who, sim_time when);
    void drop_client_output(); // the port is gone: what the wire carries reaches nobody

private:
    void start_next(sim_time start);
    void step_byte();
    void finish();
    void deliver(const wire_message& m, std::size_t i, sim_time due);
    sim_time line_start() const;
    sim_time byte_due(std::size_t i) const { return start_ + static_cast<long>(i + 1) * bt_; }

    const sim_time bt_;
    const sim_time gap_;
    bus_log& log_;
    hooks hooks_;
    std::vector<std::pair<std::uint64_t, wire_message>> pending_; // with the order put
    std::uint64_t next_seq_ = 0;
    std::uint64_t next_owner_ = 1;
    std::optional<wire_message> on_;
    sim_time start_{0};
    std::size_t next_byte_ = 0;
    sim_time line_free_{0};
    sim_time horizon_{0};
    std::multimap<sim_time, std::function<void(sim_time)>> timers_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> held_; // what a split echo holds back until hold_until_
    sim_time hold_until_{0};
};

// Whether the bytes are one valid message: a known opcode, its length, a correct checksum.
bool valid_message(std::span<const std::uint8_t> bytes);

} // namespace ferrovane::sim
