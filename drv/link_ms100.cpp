// The plain level-converter adapter (MS100 kind): 16457 baud, no buffering, no carrier
// detect of its own, and every byte the PC writes comes back as it crosses the wire. So the
// PC watches the line itself, writes only once it is free, and confirms a command by its
// echo: the command's own bytes, in order, after any whole messages of nodes that took the
// line first. Bytes that differ (a collision, garbage) fail the attempt; three attempts.
#include "drv/link_kinds.hpp"
#include "msg/framing.hpp"
#include "msg/loconet_msg.hpp"
#include "platform/serial_port.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t loconet_baud = 16457;
constexpr std::chrono::nanoseconds wire_byte{10 * 1'000'000'000LL / loconet_baud};
constexpr int write_attempts = 3;
constexpr auto write_timeout = 10ms;
// The echo may be late by what a loaded machine, the tty layer and a USB adapter's latency
// timer add, well beyond the bus's own 3 ms; only bytes that differ end an attempt early.
constexpr auto echo_limit = 3ms + 50ms;
// Carrier detect: the line is free once no byte has come for 20 bit times.
constexpr auto carrier_gap = 1200us;
// A node does not pause inside a message; one silent this long was cut off.
constexpr auto cut_off = 20ms;
// Waiting for a free line is bounded: then the command is written anyway.
constexpr auto line_wait_limit = 100ms;

class ms100_link final : public vrk_link {
public:
    ms100_link(const std::string& device, const pf::serial_port::rate_filter& filter)
        : port_(vrk_open_serial(device, loconet_baud, filter)) {}

    std::string_view kind() const noexcept override { return "ms100"; }
    int fd() const noexcept override { return port_.fd(); }
    std::size_t read(std::span<std::uint8_t> into) override { return port_.receive(into); }
    std::chrono::nanoseconds byte_time() const noexcept override { return wire_byte; }

    void received(std::span<const std::uint8_t> bytes, vrk_clock::time_point now,
                  bool at_boundary) override {
        if (bytes.empty()) return;
        last_rx_ = now;
        at_boundary_ = at_boundary;
        // An echo later than its limit still confirms the command until the next write.
        if (phase_ != phase::echo && !(phase_ == phase::line && writes_ > 0)) return;
        for (const std::uint8_t b : bytes)
            if (verdict_ == echo_verdict::open) judge(b);
    }

    void begin(std::span<const std::uint8_t> msg, vrk_clock::time_point now) override {
        len_ = std::min(msg.size(), cmd_.size());
        std::copy_n(msg.begin(), len_, cmd_.begin());
        writes_ = 0;
        wait_for_line(now);
    }

    vrk_tx_state step(vrk_clock::time_point now, pf::event& stop) override {
        switch (phase_) {
        case phase::idle:
            return vrk_tx_state::pending;
        case phase::line:
            if (late_match()) return finish(vrk_tx_state::confirmed);
            if (!line_free(now) && now < until_) return vrk_tx_state::pending;
            // Stopping: the command stays queued and goes with the queue.
            if (!port_.write(std::span(cmd_.data(), len_), write_timeout, stop))
                return vrk_tx_state::pending;
            ++writes_;
            phase_ = phase::echo;
            verdict_ = echo_verdict::open;
            seen_.reset();
            held_ = 0;
            until_ = vrk_clock::now() + echo_limit;
            return vrk_tx_state::pending;
        case phase::echo:
            if (verdict_ == echo_verdict::matched) return finish(vrk_tx_state::confirmed);
            if (verdict_ == echo_verdict::open && now < until_) return vrk_tx_state::pending;
            if (writes_ >= write_attempts) return finish(vrk_tx_state::failed);
            wait_for_line(now);
            return vrk_tx_state::pending;
        }
        return vrk_tx_state::pending;
    }

    std::optional<vrk_clock::time_point> next_step() const noexcept override {
        switch (phase_) {
        case phase::idle:
            return std::nullopt;
        case phase::line:
            if (late_match()) return vrk_clock::time_point{};
            return std::min(until_, last_rx_ + (at_boundary_ ? carrier_gap : cut_off));
        case phase::echo:
            if (verdict_ != echo_verdict::open) return vrk_clock::time_point{};
            return until_;
        }
        return std::nullopt;
    }

    // Matched, in its window or late: confirmed without another write.
    bool decided() const noexcept override {
        return phase_ != phase::idle && writes_ > 0 && verdict_ == echo_verdict::matched;
    }

    void abandon() noexcept override { phase_ = phase::idle; }

private:
    enum class phase { idle, line, echo };
    enum class echo_verdict { open, matched, differs };

    // The last attempt's echo came after its limit, before the next write.
    bool late_match() const noexcept { return writes_ > 0 && verdict_ == echo_verdict::matched; }

    bool line_free(vrk_clock::time_point now) const {
        const auto quiet = now - last_rx_;
        return quiet >= cut_off || (at_boundary_ && quiet >= carrier_gap);
    }

    void wait_for_line(vrk_clock::time_point now) {
        phase_ = phase::line;
        until_ = now + line_wait_limit;
    }

    vrk_tx_state finish(vrk_tx_state s) {
        phase_ = phase::idle;
        return s;
    }

    // One byte that arrived after this attempt's write. Whole messages of other nodes may
    // come first (they had the line); the first one that is not theirs must be ours.
    void judge(std::uint8_t b) {
        const vrk_msg_tracker::step s = seen_.feed(b);
        if (s == vrk_msg_tracker::step::stray || (s == vrk_msg_tracker::step::began && held_ > 0)) {
            verdict_ = echo_verdict::differs; // garbage, or a message cut off
            return;
        }
        if (held_ < held_msg_.size()) held_msg_[held_++] = b;
        // Ours so far: a prefix of the command is still an echo on its way.
        if (s != vrk_msg_tracker::step::ended) return;
        const bool ours =
            held_ == len_ && std::equal(held_msg_.begin(), held_msg_.begin() + held_, cmd_.begin());
        if (ours)
            verdict_ = echo_verdict::matched;
        else if (!check_chksum(held_msg_.data(), static_cast<int>(held_)))
            verdict_ = echo_verdict::differs;
        held_ = 0;
    }

    pf::serial_port port_;
    bool at_boundary_ = true; // no message under way after the last byte received
    vrk_clock::time_point last_rx_{};

    std::array<std::uint8_t, msg_raw_size> cmd_{};
    std::size_t len_ = 0;
    phase phase_ = phase::idle;
    int writes_ = 0;
    vrk_clock::time_point until_{}; // line: write anyway; echo: give the attempt up

    echo_verdict verdict_ = echo_verdict::open;
    vrk_msg_tracker seen_; // the bytes since this attempt's write
    std::array<std::uint8_t, msg_raw_size> held_msg_{};
    std::size_t held_ = 0;
};

} // namespace

std::unique_ptr<vrk_link> vrk_open_ms100(const std::string& device, const vrk_link_settings&,
                                         const pf::serial_port::rate_filter& filter) {
    return std::make_unique<ms100_link>(device, filter);
}
