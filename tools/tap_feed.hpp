// What the driver's framing took and dropped, in stream order, handed from the parse thread
// to a monitor's loop: every message as it crossed the bus (valid or not, known opcode or
// not) and every stray byte. Bounded: when the loop falls behind, the oldest entries wait
// and new ones are counted as lost instead of growing the queue.
#pragma once

#include "drv/vrk_loconet_drv.hpp"
#include "platform/event.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

namespace ferrovane::tools {

class tap_feed {
public:
    struct entry {
        bool stray = false; // a byte no message could begin with
        bool own = false;   // the echo of this program's command
        std::uint32_t stamp = 0;
        std::uint8_t len = 0;
        std::array<std::uint8_t, 128> bytes{};
        std::span<const std::uint8_t> wire() const { return {bytes.data(), len}; }
    };

    static constexpr std::size_t limit = 100'000;

    // Installs the taps on a closed driver; the feed must outlive the driver's threads.
    void attach(vrk_loconet_drv& driver);
    // Set when entries wait.
    platform::event& ready() { return ready_; }
    std::deque<entry> take_all();
    // Entries lost to the bound since the last call.
    std::uint64_t take_lost();

private:
    void push(entry e);

    std::mutex lock_;
    std::deque<entry> queue_;
    std::uint64_t lost_ = 0;
    platform::event ready_{platform::reset_mode::manual};
};

} // namespace ferrovane::tools
