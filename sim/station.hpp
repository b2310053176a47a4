// The command station of the simulated bus: slot table, TRK, turnouts, fast clock and the
// programmer with its virtual decoder. It reacts to every valid message it hears and hands
// its answers to the bus, which puts them on the wire.
#pragma once

#include "msg/loconet_msg.hpp"
#include "sim/mobile_decoder.hpp"
#include "sim/simulator.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferrovane::sim {

// What the station needs from the bus.
class station_io {
public:
    virtual ~station_io() = default;
    // Queue a message for the wire no earlier than `earliest`; `request` is the opcode it
    // answers (0 for none), which traffic faults may match.
    virtual void put(std::vector<std::uint8_t> bytes, sim_time earliest, party who,
                     std::uint8_t request) = 0;
    // Run fn on the bus thread at `when`.
    virtual void at(sim_time when, std::function<void(sim_time)> fn) = 0;
    // Something worth a line in the log that puts nothing on the wire.
    virtual void note(sim_time when, std::string text) = 0;
};

// What the request faults decided about one programmer or switch request.
struct request_faults {
    std::optional<std::uint8_t> prog_ack; // answer a programmer task with this ACK1
    bool prog_final = true;               // an accepted task sends its final reply
    bool switch_full = false;             // the switch command queue is full
};

class station {
public:
    station(const options& opts, station_io& io);

    // A valid message heard on the wire; its last byte ended at `heard`, and answers go out
    // no earlier than `reply_at`.
    void hear(const vrk_loconet_msg& m, sim_time heard, sim_time reply_at, const request_faults& f);

    std::uint8_t trk() const { return trk_; }
    slot_image slot(int n) const;
    void set_slot(int n, const slot_image& s);
    turnout_state turnout(int sw) const;
    void set_turnout(int sw, turnout_state t);
    // Sensor n (1..4096, address*2 + input + 1) as last reported; nothing before a report.
    std::optional<bool> sensor(int n) const;
    clock_state clock(sim_time now) const;
    bool prog_busy() const { return (trk_ & trk_prog_busy) != 0; }
    std::uint8_t cv(int n) const;
    void set_cv(int n, std::uint8_t v);
    void set_cv_present(int n, bool present);
    void set_prog_track(prog_track t) { track_ = t; }
    // The decoder on the main with that address; nullptr for none.
    const mobile_decoder* main_decoder(int address) const;

private:
    static constexpr std::uint8_t trk_power = 0x01, trk_idle = 0x02, trk_mlok1 = 0x04,
                                  trk_prog_busy = 0x08;

    // A message handler: the message, when it was heard, when answers may go out, and what
    // the request faults decided.
    using handler = void(const vrk_loconet_msg&, sim_time, sim_time, const request_faults&);
    struct handler_row;
    static const handler_row handlers[];

    // One handler per opcode family.
    handler on_power, on_rq_sl_data, on_loco_adr, on_move_slots, on_link_slots, on_unlink_slots,
        on_slot_stat1, on_loco_cmd, on_wr_sl_data, on_sw_req, on_sw_state, on_input_rep,
        on_imm_packet;

    void write_clock(const std::uint8_t* raw, sim_time heard);
    void start_task(const vrk_loconet_msg& m, sim_time reply_at, const request_faults& f);
    void finish_task(std::uint64_t task, sim_time done);
    void start_ops_task(const vrk_loconet_msg& m, sim_time reply_at, const request_faults& f);
    std::vector<std::uint8_t> task_reply(std::vector<std::uint8_t> request, std::uint8_t pstat,
                                         bool read, std::uint8_t value);

    bool loco_slot(int n) const { return n >= 1 && n <= loco_slots_; }
    void send_slot(int n, sim_time at, std::uint8_t request);
    long clock_counts(sim_time at) const;
    void long_ack(std::uint8_t request, std::uint8_t ack1, sim_time at);
    void set_position(int sw, bool closed);

    // One programming task in progress.
    struct task {
        std::uint64_t id = 0;
        std::array<std::uint8_t, 14> request{};
        bool write = false;
        int cv = 1;
        std::uint8_t value = 0; // read: the value found; write: the value to store
        std::uint8_t pstat = 0;
        bool final_reply = true;
    };

    const options opts_;
    station_io& io_;
    int loco_slots_;
    std::uint8_t trk_ = trk_power | trk_idle | trk_mlok1;
    std::array<slot_image, 128> slots_{};
    int dispatch_ = 0; // the slot a dispatch put left for a dispatch get, 0 for none
    std::array<turnout_state, 2048> turnouts_{};
    std::bitset<4096> sensors_, sensors_seen_;

    struct fast_clock {
        int rate = 1;
        long minute0 = 0; // minutes since day 0, 00:00, when it was last set
        long frac0 = 0;   // sub-minute counts (0..914) when it was last set
        sim_time t0{0};
        std::uint8_t cntrl = 0x40, id1 = 0, id2 = 0;
    } clock_;

    prog_track track_ = prog_track::decoder;
    decoder_cvs cvs_;
    std::bitset<1024> absent_;
    std::vector<mobile_decoder> on_main_;
    std::optional<task> task_;
    std::uint64_t next_task_ = 1;
    std::array<std::uint8_t, 10> last_task_{}; // bytes 3..12 of the last final reply
};

} // namespace ferrovane::sim
