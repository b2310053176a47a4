#include "sim/wire.hpp"

#include "msg/loconet_msg.hpp"

#include <algorithm>

namespace ferrovane::sim {

namespace {

using u8 = std::uint8_t;

constexpr sim_time line_free_gap{1'200'000};

bool is_lost(const std::vector<std::size_t>& lost, std::size_t i) {
    return std::find(lost.begin(), lost.end(), i) != lost.end();
}

} // namespace

bool valid_message(std::span<const u8> bytes) {
    if (bytes.empty() || bytes.size() > msg_raw_size) return false;
    vrk_loconet_msg m;
    std::copy(bytes.begin(), bytes.end(), m.raw);
    return decode_msg(m) && m.len == static_cast<std::int32_t>(bytes.size());
}

bool wire_message::delivered(std::size_t i) const {
    return i < lead || !is_lost(lost, i - lead);
}

u8 wire_message::shown(std::size_t i) const {
    return misread && i == lead + misread->first ? misread->second : bytes[i];
}

std::vector<u8> wire_message::client_copy() const {
    std::vector<u8> v;
    for (std::size_t i = lead; i < bytes.size(); ++i)
        if (!is_lost(lost, i - lead)) v.push_back(shown(i));
    return v;
}

wire::wire(bool paced, bus_log& log, hooks h)
    : bt_(sim::byte_time(paced)), gap_(paced ? line_free_gap : sim_time{0}), log_(log),
      hooks_(std::move(h)) {}

void wire::put(wire_message m) {
    if (m.bytes.empty()) return;
    if (hooks_.filter) hooks_.filter(m);
    pending_.emplace_back(next_seq_++, std::move(m));
}

void wire::at(sim_time when, std::function<void(sim_time)> fn) {
    timers_.emplace(when, std::move(fn));
}

void wire::cancel(std::uint64_t owner) {
    if (owner == 0) return;
    std::erase_if(pending_, [owner](const auto& p) { return p.second.owner == owner; });
}

// When the next pending message can start: the line free, and the message itself due.
sim_time wire::line_start() const {
    sim_time first = forever;
    for (const auto& p : pending_)
        first = std::min(first, p.second.earliest);
    return std::max(line_free_, first);
}

sim_time wire::next_deadline() const {
    sim_time next = on_ ? byte_due(next_byte_) : pending_.empty() ? forever : line_start();
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
    return next;
}

std::optional<sim_time> wire::delivering_until() const {
    if (!on_ || !on_->to_client || next_byte_ == 0) return std::nullopt;
    return start_ + static_cast<long>(on_->bytes.size()) * bt_;
}

void wire::advance(sim_time now) {
    horizon_ = std::max(horizon_, now);
    for (;;) {
        const sim_time timer = timers_.empty() ? forever : timers_.begin()->first;
        const sim_time line = on_                ? byte_due(next_byte_)
                              : pending_.empty() ? forever
                                                 : line_start();
        if (std::min(timer, line) > now) return;
        if (timer <= line) {
            auto due = timers_.extract(timers_.begin());
            due.mapped()(due.key());
        } else if (on_) {
            step_byte();
        } else {
            start_next(line);
        }
    }
}

void wire::start_next(sim_time start) {
    // The line is free at `start`: of the messages ready by then, the best rank goes.
    auto best = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->second.earliest <= start &&
            (best == pending_.end() ||
             std::pair(it->second.rank, it->first) < std::pair(best->second.rank, best->first)))
            best = it;
    on_ = std::move(best->second);
    pending_.erase(best);
    start_ = start;
    next_byte_ = 0;
}

void wire::step_byte() {
    if (next_byte_ + 1 == on_->bytes.size()) return finish();
    if (on_->to_client && on_->delivered(next_byte_)) {
        const sim_time due = byte_due(next_byte_);
        deliver(*on_, next_byte_, due);
        log_.add({.at = due,
                  .kind = log_kind::byte_out,
                  .who = next_byte_ < on_->lead ? party::line : on_->who,
                  .bytes = {on_->shown(next_byte_)}});
    }
    ++next_byte_;
}

void wire::finish() {
    wire_message m = std::move(*on_);
    on_.reset();
    const std::size_t last = m.bytes.size() - 1;
    const sim_time end = start_ + static_cast<long>(m.bytes.size()) * bt_;
    line_free_ = end + gap_;
    // Line noise ahead of the message is no opcode: the station regains step at the message.
    const std::span<const u8> message = std::span(m.bytes).subspan(m.lead);
    if (!m.to_client) {
        // A buffered interface hands the message back before anything the bus answers.
        if (m.then) m.then(end);
        if (m.heard && hooks_.hear) hooks_.hear(message, end);
        return;
    }
    // The station has heard the message by the time the client can read its last byte.
    if (m.heard && hooks_.hear) hooks_.hear(message, end);
    if (m.delivered(last)) {
        deliver(m, last, end);
        log_.add({.at = end,
                  .kind = log_kind::byte_out,
                  .who = last < m.lead ? party::line : m.who,
                  .bytes = {m.shown(last)}});
    }
    if (m.lead > 0)
        log_.add({.at = end,
                  .kind = log_kind::message,
                  .who = party::line,
                  .bytes = {m.bytes.begin(), m.bytes.begin() + static_cast<long>(m.lead)}});
    std::vector<u8> seen = m.client_copy();
    const bool ok = valid_message(seen);
    log_.add({.at = end,
              .kind = log_kind::message,
              .who = m.who,
              .bytes = std::move(seen),
              .valid = ok,
              .note = std::move(m.note)});
    if (m.then) m.then(end);
}

// Byte i of m to the client as the wire gives it at `due`. A split echo holds the client's
// input from its split on, as a slow tty or USB path would: what follows waits behind it.
void wire::deliver(const wire_message& m, std::size_t i, sim_time due) {
    if (m.split_delay > sim_time{0} && i == m.split_at && hold_until_ < due + m.split_delay) {
        hold_until_ = due + m.split_delay;
        at(hold_until_, [this](sim_time) {
            out_.insert(out_.end(), held_.begin(), held_.end());
            held_.clear();
        });
    }
    if (due < hold_until_)
        held_.push_back(m.shown(i));
    else
        out_.push_back(m.shown(i));
}

void wire::to_client(std::span<const u8> bytes, party who, sim_time when) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    for (const u8 b : bytes)
        log_.add({.at = when, .kind = log_kind::byte_out, .who = who, .bytes = {b}});
}

void wire::drop_client_output() {
    out_.clear();
}

} // namespace ferrovane::sim
