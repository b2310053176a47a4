// A driver connected through the hub to the simulated bus on a real pseudo-terminal, with a
// monitor context (accept-all) and a command context (filter) attached in that order.
#pragma once

#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "drv_test_support.hpp"
#include "sim/bus.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace drvtest {

namespace sim = ferrovane::sim;
using namespace std::chrono_literals;

inline vrk_loconet_msg command(std::uint8_t opc) {
    vrk_loconet_msg m;
    m.opc = opc;
    return m;
}

inline vrk_loconet_msg read_slot(std::uint8_t slot) {
    vrk_loconet_msg m = command(OPC_RQ_SL_DATA);
    m.u.rq_sl_data.slot = slot;
    return m;
}

// A 14-byte write of slot 3: loco 3, stopped.
inline vrk_loconet_msg write_slot3() {
    vrk_loconet_msg m = command(OPC_WR_SL_DATA);
    m.u.sl_data.slot = 3;
    m.u.sl_data.adr = 3;
    m.u.sl_data.trk_power = 1;
    return m;
}

// A paged-mode read of a CV on the programming track, 14 bytes.
inline vrk_loconet_msg cv_read(std::uint16_t cv) {
    vrk_loconet_msg m = command(OPC_WR_SL_DATA);
    m.slot_kind = SLOT_PROGRAMMER;
    m.u.prog.pcmd = 0x20;
    m.u.prog.cv = cv;
    return m;
}

// Runs send_cmd and reports how it ended: "ok" or the exception's text.
inline std::string outcome_of(vrk_loconet_ctx& ctx, vrk_loconet_msg cmd) {
    try {
        return ctx.send_cmd(cmd) ? "ok" : "returned false";
    } catch (const vrk_exception& e) {
        return e.text();
    }
}

inline std::future<std::string> send_async(vrk_loconet_ctx& ctx, vrk_loconet_msg cmd) {
    return std::async(std::launch::async, [&ctx, cmd] { return outcome_of(ctx, cmd); });
}

// Waits until an accept-all context holds at least n messages.
inline bool wait_queued(vrk_loconet_ctx& ctx, std::size_t n,
                        std::chrono::milliseconds limit = 10s) {
    return ctx.wait_until([n](const auto& q) { return q.size() >= n; },
                          std::chrono::steady_clock::now() + limit);
}

inline std::vector<bytes> wires_of(vrk_loconet_ctx& ctx) {
    std::vector<bytes> out;
    for (const vrk_loconet_msg& m : ctx.peek_all())
        out.push_back(wire_of(m));
    return out;
}

// The messages one party put on the wire from log position `from` on.
inline std::vector<bytes> messages_from(const sim::bus& bus, sim::party who, std::size_t from = 0) {
    std::vector<bytes> out;
    for (const sim::log_entry& e : bus.log(from))
        if (e.kind == sim::log_kind::message && e.who == who) out.push_back(e.bytes);
    return out;
}

inline std::size_t count_of(const std::vector<bytes>& list, const bytes& wanted) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), wanted));
}

inline sim::options paced() {
    return {};
}

inline sim::options fast() {
    sim::options o;
    o.paced = false;
    o.processing_delay = 0us;
    return o;
}

class wire_test : public testing::Test {
protected:
    // Unpaced by default: the echo then comes as soon as the bus thread runs, which leaves the
    // 3 ms echo window to a loaded machine's scheduler.
    explicit wire_test(sim::options opts = fast()) : bus(opts) {}

    // A failed bus script is easiest read as what the wire carried.
    void TearDown() override {
        if (!HasFailure()) return;
        std::string text;
        for (const sim::log_entry& e : bus.log())
            if (e.kind != sim::log_kind::byte_in && e.kind != sim::log_kind::byte_out)
                text +=
                    "  " + std::to_string(e.at.count() / 1000) + " us  " + sim::to_text(e) + "\n";
        ADD_FAILURE() << "the bus carried:\n" << text;
    }

    void connect() {
        hub.connect(bus.slave_path());
        EXPECT_EQ(hub.attach(monitor), 1);
        EXPECT_EQ(hub.attach(cmd), 2);
    }

    // Members go in reverse: the hub's threads stop before the contexts and the recorder go.
    sim::bus bus;
    recording_presenter shown;
    vrk_loconet_ctx monitor{true};
    vrk_loconet_ctx cmd{false};
    vrk_loconet_hub hub;
};

// Bytes at the wire's own pace, 0.6 ms each.
class paced_wire_test : public wire_test {
protected:
    paced_wire_test() : wire_test(paced()) {}
};

} // namespace drvtest
