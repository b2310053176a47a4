// The buffered interfaces (LocoBuffer kind, and the PR3/PR4 kind in interface mode): the PC
// hands over a whole message at the host rate, under RTS/CTS; the interface waits for a free
// line, sends it with its own collision handling and retries, and only then hands it back as
// a whole message, after those of nodes that won the line first. So a command is confirmed
// when the same message comes back within the limit, one command is in flight at a time, and
// a missing echo fails after one write: the interface has already retried on the wire.
#include "drv/link_kinds.hpp"
#include "msg/framing.hpp"
#include "msg/loconet_msg.hpp"
#include "platform/event.hpp"
#include "platform/serial_port.hpp"

#include <algorithm>
#include <array>
#include <thread>

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t default_baud = 57600;
constexpr auto default_echo_limit = 500ms;
// The interface stops our output while its buffer is full; a write waits this long at most.
constexpr auto write_timeout = 100ms;
// CTS low at connect may be the interface still starting; longer than this it is held low.
constexpr auto cts_wait = 200ms;

// PR3/PR4 mode message D3 10 mm 00 00 CK; mm 00: interface mode, the one every peer leaves
// the device in.
constexpr std::uint8_t mode_interface = 0x00;

std::array<std::uint8_t, 6> mode_message(std::uint8_t mode) {
    std::array<std::uint8_t, 6> m{0xD3, 0x10, mode, 0x00, 0x00, 0x00};
    calc_chksum(m.data(), static_cast<int>(m.size()));
    return m;
}

class buffered_link final : public vrk_link {
public:
    buffered_link(std::string_view kind, const std::string& device,
                  const vrk_link_settings& settings, const pf::serial_port::rate_filter& filter)
        : kind_(kind), port_(open_port(device, settings, filter)),
          echo_limit_(settings.echo_limit.count() > 0 ? settings.echo_limit : default_echo_limit) {
        if (port_.rts_cts()) check_cts();
        if (kind_ == "pr3") select_mode();
    }

    ~buffered_link() override {
        // The device is left in interface mode before the port closes.
        if (kind_ != "pr3") return;
        pf::event never{pf::reset_mode::manual};
        const auto m = mode_message(mode_interface);
        port_.write(m, write_timeout, never);
    }

    std::string_view kind() const noexcept override { return kind_; }
    int fd() const noexcept override { return port_.fd(); }
    std::size_t read(std::span<std::uint8_t> into) override { return port_.receive(into); }

    void received(std::span<const std::uint8_t> bytes, vrk_clock::time_point, bool) override {
        for (const std::uint8_t b : bytes) {
            const vrk_msg_tracker::step s = tracker_.feed(b);
            if (s == vrk_msg_tracker::step::stray) {
                held_ = 0;
                continue;
            }
            if (s == vrk_msg_tracker::step::began) held_ = 0;
            if (held_ < held_msg_.size()) held_msg_[held_++] = b;
            if (s == vrk_msg_tracker::step::ended) whole_message();
        }
    }

    void begin(std::span<const std::uint8_t> msg, vrk_clock::time_point) override {
        len_ = std::min(msg.size(), cmd_.size());
        std::copy_n(msg.begin(), len_, cmd_.begin());
        phase_ = phase::write;
        matched_ = false;
    }

    vrk_tx_state step(vrk_clock::time_point now, pf::event& stop) override {
        switch (phase_) {
        case phase::idle:
            return vrk_tx_state::pending;
        case phase::write:
            // The mode message is in flight until its answer or its limit.
            if (mode_pending_ && now < mode_until_) return vrk_tx_state::pending;
            mode_pending_ = false;
            // Stopping: the command stays queued and goes with the queue.
            if (!port_.write(std::span(cmd_.data(), len_), write_timeout, stop))
                return vrk_tx_state::pending;
            phase_ = phase::echo;
            until_ = vrk_clock::now() + echo_limit_;
            return vrk_tx_state::pending;
        case phase::echo:
            if (matched_) return finish(vrk_tx_state::confirmed);
            if (now < until_) return vrk_tx_state::pending;
            return finish(vrk_tx_state::failed);
        }
        return vrk_tx_state::pending;
    }

    std::optional<vrk_clock::time_point> next_step() const noexcept override {
        switch (phase_) {
        case phase::idle:
            return std::nullopt;
        case phase::write:
            return mode_pending_ ? mode_until_ : vrk_clock::time_point{};
        case phase::echo:
            return matched_ ? vrk_clock::time_point{} : until_;
        }
        return std::nullopt;
    }

    bool decided() const noexcept override { return phase_ == phase::echo && matched_; }

    void abandon() noexcept override { phase_ = phase::idle; }

private:
    enum class phase { idle, write, echo };

    static pf::serial_port open_port(const std::string& device, const vrk_link_settings& s,
                                     const pf::serial_port::rate_filter& filter) {
        const std::uint32_t baud = s.baud != 0 ? s.baud : default_baud;
        try {
            return vrk_open_serial(device, {baud, s.flow_control, true}, filter);
        } catch (const vrk_link_error& e) {
            if (e.code().value() != 0 || !e.hint().empty()) throw;
            throw vrk_link_error(e.step(), 0,
                                 "The port does not take " + std::to_string(baud) +
                                     " baud. Buffered interfaces run at 19200, 57600 or "
                                     "115200 (--baud N).");
        }
    }

    // Nothing gets out while the interface holds CTS low; say so at connect rather than
    // fail every command. A pty has no CTS to look at.
    void check_cts() {
        const auto give_up = vrk_clock::now() + cts_wait;
        for (;;) {
            const std::optional<bool> cts = port_.cts();
            if (!cts || *cts) return;
            if (vrk_clock::now() >= give_up) break;
            std::this_thread::sleep_for(5ms);
        }
        throw vrk_link_error("CTS held low", 0,
                             "The interface holds CTS low, so nothing can be sent. Check that "
                             "it is powered, or connect with --no-flow-control.");
    }

    // Interface mode, whatever mode the device was left in; its answer comes as an echo
    // and the first command waits for it.
    void select_mode() {
        pf::event never{pf::reset_mode::manual};
        mode_ = mode_message(mode_interface);
        port_.write(mode_, write_timeout, never);
        mode_pending_ = true;
        mode_until_ = vrk_clock::now() + echo_limit_;
    }

    void whole_message() {
        const auto got = std::span(held_msg_.data(), held_);
        held_ = 0;
        if (mode_pending_ && std::ranges::equal(got, mode_)) {
            mode_pending_ = false;
            return;
        }
        if (phase_ == phase::echo && std::ranges::equal(got, std::span(cmd_.data(), len_)))
            matched_ = true;
    }

    vrk_tx_state finish(vrk_tx_state s) {
        phase_ = phase::idle;
        return s;
    }

    std::string_view kind_;
    pf::serial_port port_;
    std::chrono::milliseconds echo_limit_;

    vrk_msg_tracker tracker_;
    std::array<std::uint8_t, msg_raw_size> held_msg_{};
    std::size_t held_ = 0;

    std::array<std::uint8_t, msg_raw_size> cmd_{};
    std::size_t len_ = 0;
    phase phase_ = phase::idle;
    bool matched_ = false;
    vrk_clock::time_point until_{};

    std::array<std::uint8_t, 6> mode_{};
    bool mode_pending_ = false;
    vrk_clock::time_point mode_until_{};
};

} // namespace

std::unique_ptr<vrk_link> vrk_open_locobuffer(const std::string& device,
                                              const vrk_link_settings& settings,
                                              const pf::serial_port::rate_filter& filter) {
    return std::make_unique<buffered_link>("locobuffer", device, settings, filter);
}

std::unique_ptr<vrk_link> vrk_open_pr3(const std::string& device, const vrk_link_settings& settings,
                                       const pf::serial_port::rate_filter& filter) {
    return std::make_unique<buffered_link>("pr3", device, settings, filter);
}
