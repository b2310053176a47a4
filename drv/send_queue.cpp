#include "drv/send_queue.hpp"

#include <algorithm>
#include <cstring>

struct vrk_send_queue::in_flight {
    std::uint64_t tag = 0;
    bool answered = true; // false once its sender is forgotten
    std::vector<std::uint8_t> wire;
    std::optional<vrk_tx_ticket> ticket;
    std::optional<bool> verdict;
    bool echo_seen = false;
    clock::time_point give_up{};
    clock::time_point echo_until{};
};

vrk_send_queue::vrk_send_queue(vrk_loconet_drv& driver, settings s)
    : driver_(driver), settings_(s) {}

vrk_send_queue::~vrk_send_queue() = default;

void vrk_send_queue::push(std::uint64_t tag, std::span<const std::uint8_t> wire) {
    auto it =
        std::find_if(turns_.begin(), turns_.end(), [tag](const sender& s) { return s.tag == tag; });
    if (it == turns_.end()) it = turns_.insert(turns_.end(), sender{tag, {}});
    it->waiting.emplace_back(wire.begin(), wire.end());
}

std::size_t vrk_send_queue::pending(std::uint64_t tag) const {
    std::size_t n = current_ && current_->answered && current_->tag == tag ? 1 : 0;
    for (const sender& s : turns_)
        if (s.tag == tag) n += s.waiting.size();
    return n;
}

void vrk_send_queue::forget(std::uint64_t tag) {
    std::erase_if(turns_, [tag](const sender& s) { return s.tag == tag; });
    if (current_ && current_->tag == tag) current_->answered = false;
}

std::optional<vrk_send_queue::clock::time_point> vrk_send_queue::deadline() const noexcept {
    if (!current_) return std::nullopt;
    return current_->verdict ? current_->echo_until : current_->give_up;
}

void vrk_send_queue::saw(std::span<const std::uint8_t> wire, bool own) {
    if (current_ && own && !current_->echo_seen && std::ranges::equal(wire, current_->wire))
        current_->echo_seen = true;
}

void vrk_send_queue::step(clock::time_point now, std::vector<vrk_send_answer>& answers) {
    while (settle(now, answers))
        start_next(now);
    start_next(now);
}

// True when the message on the bus was settled.
bool vrk_send_queue::settle(clock::time_point now, std::vector<vrk_send_answer>& answers) {
    if (!current_) return false;
    in_flight& f = *current_;
    std::optional<vrk_send_answer> a;
    if (!f.verdict && (done_.is_set() || now >= f.give_up)) {
        done_.reset();
        f.verdict = f.ticket->wait_verdict(now);
        if (!f.verdict)
            a = vrk_send_answer{f.tag, false,
                                "timed out: the bus did not take it within " +
                                    std::to_string(settings_.send_limit.count()) + " ms"};
        else if (!*f.verdict)
            a = vrk_send_answer{f.tag, false, "not confirmed by the bus (no echo)"};
        else
            f.echo_until = now + settings_.echo_wait;
    }
    if (!a && f.verdict && *f.verdict && (f.echo_seen || now >= f.echo_until))
        a = vrk_send_answer{f.tag, true, {}};
    if (!a) return false;
    if (f.answered) answers.push_back(std::move(*a));
    current_.reset();
    return true;
}

void vrk_send_queue::start_next(clock::time_point now) {
    if (current_ || turns_.empty()) return;
    sender s = std::move(turns_.front());
    turns_.pop_front();
    auto f = std::make_unique<in_flight>();
    f->tag = s.tag;
    f->wire = std::move(s.waiting.front());
    s.waiting.pop_front();
    // Its next message waits behind every other sender's that is waiting now.
    if (!s.waiting.empty()) turns_.push_back(std::move(s));
    vrk_loconet_msg msg;
    std::memcpy(msg.raw, f->wire.data(), f->wire.size());
    msg.len = static_cast<std::int32_t>(f->wire.size());
    msg.opc = msg.raw[0];
    msg.want_reply = false;
    msg.done_event = &done_;
    done_.reset();
    f->give_up = now + settings_.send_limit;
    f->ticket.emplace(driver_.post_tx(msg));
    current_ = std::move(f);
    ++sent_;
}
