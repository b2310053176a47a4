// Helpers that let the driver tests read as bus scripts: wire bytes in hex, decoded records,
// and a presenter that records what would have been shown.
#pragma once

#include "drv/vrk_exception.hpp"
#include "msg/loconet_msg.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace drvtest {

using msgtest::bytes;

// "BB 03 00 47" -> {0xBB, 0x03, 0x00, 0x47}.
inline bytes hex(std::string_view text) {
    return msgtest::from_hex(text);
}

// The bytes of a message without its checksum, with the checksum added: "B4 6F 7F" -> B4 6F 7F 5B.
inline bytes with_checksum(std::string_view text) {
    bytes out = hex(text);
    std::uint8_t x = 0xFF;
    for (std::uint8_t b : out)
        x = static_cast<std::uint8_t>(x ^ b);
    out.push_back(x);
    return out;
}

// A record decoded from complete wire bytes, as the parse thread would dispatch it.
inline vrk_loconet_msg decoded(const bytes& wire) {
    vrk_loconet_msg m;
    std::copy(wire.begin(), wire.end(), m.raw);
    EXPECT_TRUE(decode_msg(m)) << "test data does not decode";
    return m;
}

inline bytes wire_of(const vrk_loconet_msg& m) {
    return bytes(m.raw, m.raw + m.len);
}

// Records every exception shown while it is installed.
class recording_presenter {
public:
    struct shown {
        std::string caption, text;
    };
    recording_presenter() {
        previous_ = set_presenter([this](const vrk_exception& e) {
            {
                std::lock_guard hold(lock_);
                shown_.push_back({e.caption(), e.text()});
            }
            changed_.notify_all();
        });
    }
    ~recording_presenter() { set_presenter(previous_); }
    recording_presenter(const recording_presenter&) = delete;
    recording_presenter& operator=(const recording_presenter&) = delete;

    std::vector<shown> boxes() const {
        std::lock_guard hold(lock_);
        return shown_;
    }
    // Waits until at least n boxes were shown (generous deadline, only as a safety net).
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return shown_.size() >= n; });
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<shown> shown_;
    vrk_presenter previous_;
};

} // namespace drvtest
