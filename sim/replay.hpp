// A recorded session (msg/capture_format.hpp) played back onto the simulated bus as other
// nodes' traffic, with its recorded gaps:
//
//   auto r = ferrovane::sim::replay::open({"session.rec", 2.0, true}, error); // twice as fast,
//   looping if (r) bus.play(std::move(r));
//
// Every recorded line goes on the wire as the bytes it holds: the recording program's own
// commands like anybody's, and what framing refused (strays, bad checksums, cut-off
// messages) as it was, so that a captured problem shows again. The file is read as it plays,
// a small piece at a time.
#pragma once

#include "msg/capture_format.hpp"
#include "sim/simulator.hpp"

#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace ferrovane::sim {

struct replay_options {
    std::string path;
    double speed = 1.0; // 2: twice as fast; min_speed..max_speed
    bool loop = false;  // start again once the last message has gone

    static constexpr double min_speed = 0.01;
    static constexpr double max_speed = 1000.0;
};

struct replay_error {
    bool content; // the file is no recording, or a line of it is bad; else it cannot be read
    std::string what;
};

class replay final : public traffic_source {
public:
    // Opens the recording and reads it through once, so that a bad one is refused before any
    // of it plays. Nothing, and why in error, when it cannot be read or is no recording.
    static std::unique_ptr<replay> open(const replay_options& opts, replay_error& error);

    std::optional<timed_message> next(std::string& note) override;

    std::size_t messages() const { return messages_; } // in one pass through the file

private:
    explicit replay(const replay_options& opts) : opts_(opts) {}
    bool rewind();

    replay_options opts_;
    std::ifstream in_;
    std::optional<msg::capture_stream> stream_;
    std::size_t messages_ = 0;
    std::size_t played_ = 0;                 // in all passes
    std::optional<msg::capture_time> first_; // the pass's first message, where its time starts
    sim_time pass_start{0};                  // of the pass, from the start of the play
    sim_time last{0};                        // the last message's time
};

} // namespace ferrovane::sim
