// Other nodes' traffic as sources the bus plays: the background of throttles, sensors and
// turnout decoders, and recordings (sim/replay.hpp). A player puts one message of its
// source on the wire at a time and asks for the next once that one has crossed, so a
// source of any length or rate takes little memory and never floods the line.
//
//   player bg(wire);
//   bg.play(std::make_unique<background>(100.0, seed, 119, wire.byte_time()), now);
#pragma once

#include "sim/bus_log.hpp"
#include "sim/simulator.hpp"
#include "sim/wire.hpp"

#include <cstdint>
#include <memory>
#include <random>

namespace ferrovane::sim {

// Random traffic at a mean rate: sensor reports, switch reports, other throttles driving
// the top ten loco slots, and fast-clock reads the station answers. Intervals vary from half
// to one and a half times the mean.
class background final : public traffic_source {
public:
    background(double messages_per_second, std::uint64_t seed, int loco_slots, sim_time byte_time);
    std::optional<timed_message> next(std::string& note) override;

private:
    double mean_ns_;
    std::mt19937_64 rng_;
    int loco_slots_;
    sim_time bt_;
    sim_time start_{0}; // of the last message, from the start of the play
};

class player {
public:
    player(wire& w, bus_log& log) : wire_(w), log_(log), owner_(w.new_owner()) {}

    // Plays the source's messages as another node's, each at its time from `start` or as soon
    // after as the line is free; drops what an earlier source still has waiting.
    void play(std::unique_ptr<traffic_source> source, sim_time start);
    void stop();

private:
    void next(sim_time now);

    wire& wire_;
    bus_log& log_;
    std::uint64_t owner_;
    std::unique_ptr<traffic_source> source_;
    sim_time start_{0};
    std::uint64_t generation_ = 0;
};

} // namespace ferrovane::sim
