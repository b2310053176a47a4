// The bus at a glance: what the messages seen so far say about the layout now. Fed every
// valid message with the time it arrived (the caller's clock, in milliseconds), it keeps the
// loco slots, the special slots by meaning, switches, sensors, track power, transponding and
// the devices that have spoken. Pure and reactive: no clock, no thread, no allocation after
// construction, every table bounded.
//
//   BF 00 03 43                         -> nothing yet (the reply tells)
//   E7 0E 04 03 03 00 00 07 00 00 ...    -> slot 4: loco 3, free, 128 steps; power on
//   BA 04 04 45, E7 0E 04 33 03 ...      -> slot 4 in use
//   A0 04 20 7B                          -> slot 4 speed 32, by OPC_LOCO_SPD
//   B2 00 50 1D                          -> sensor 1 hi, 1 change
//   B0 00 30 7F (another node)           -> switch 1 asked closed, output on, not ours
//   8A 75                                -> the command station cleared its slots: all unknown
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrovane::msg {

// Milliseconds on the caller's clock (wall time for recordings, a tick count live).
using state_time = std::int64_t;

enum class slot_status : std::uint8_t { free, common, idle, in_use };
std::string_view slot_status_word(slot_status s); // "free", "common", "idle", "in_use"

// How a slot's decoder counts its speed, from STAT1's low three bits.
int speed_steps(std::uint8_t stat1); // 28, 14 or 128

struct slot_state {
    bool known = false; // a slot image or a command for it has been seen
    bool image = false; // a whole slot image (read or written) has been seen since the reset
    std::uint8_t stat1 = 0;
    slot_status status = slot_status::free;
    int address = 0; // the loco's address, ADR2*128 + ADR
    int speed = 0;   // 0 stop, 1 emergency stop, 2-127 moving (the up-link while linked up)
    int steps = 128;
    bool forward = true;         // DIRF bit 5 set means reverse
    std::uint32_t functions = 0; // F0 in bit 0 ... F28 in bit 28
    int throttle = 0;            // ID1 + ID2*128 of the throttle that wrote the slot last
    int linked_to = 0;           // the slot this one is linked up to (consist member), 0 for none
    bool has_members = false;    // some slot is linked up to this one
    state_time changed = 0;
    std::uint8_t changed_by = 0; // opcode of the message that changed it last
    bool changed_by_own = false;
    // Until an image or a message for them, speed, direction and steps above are defaults,
    // not what the slot holds.
    bool speed_known = false;
    bool direction_known = false;
    bool steps_known = false;

    // A slot someone drives without its image having been read counts as in use.
    bool in_use() const { return known && (!image || status != slot_status::free); }
    bool function(int n) const { return n >= 0 && n <= 28 && ((functions >> n) & 1) != 0; }
};

enum class track_power : std::uint8_t {
    unknown,
    on,
    off,
    idle,          // power on, locos paused, as a slot read's track byte says
    emergency_stop // OPC_IDLE was heard: every loco stopped
};
std::string_view
track_power_word(track_power p); // "unknown", "on", "off", "idle", "emergency_stop"

struct power_state {
    track_power power = track_power::unknown;
    std::optional<std::uint8_t> trk; // the track byte of the last slot read
    bool programming = false;        // the programming track is busy
    state_time changed = 0;
    std::uint8_t changed_by = 0;
    bool changed_by_own = false;
};

struct clock_state {
    bool known = false;
    bool valid = false; // the station marks the clock data valid
    int rate = 0;       // fast minutes per real minute, 0 stopped
    int days = 0, hours = 0, minutes = 0;
    int setter = 0;          // ID of the device that set it last
    state_time reported = 0; // when the time above was current

    // The fast time at `at`, running on from the last report at its rate: minutes since day 0.
    long minutes_at(state_time at) const;
};

struct programmer_state {
    bool known = false;
    bool busy = false;      // a task was accepted and has not ended
    std::uint8_t pcmd = 0;  // the task's command byte (write 0x40, byte 0x20, ops 0x04, ...)
    std::uint8_t pstat = 0; // the final reply's status, 0 success
    int cv = 0;             // from 1
    int value = 0;          // read or written
    int address = 0;        // the loco of an ops-mode task, 0 on the service track
    std::optional<std::uint8_t> ack; // the station's acknowledge of the task
    bool done = false;               // the final reply came
    state_time changed = 0;
};

// The command station's configuration slot (127) as it was last read: its nine data bytes,
// the track byte left out. Stations differ in how they map option switches onto them.
struct option_switches {
    bool known = false;
    std::array<std::uint8_t, 9> bytes{};
    state_time changed = 0;
};

enum class switch_position : std::uint8_t { unknown, closed, thrown, both, moving };
std::string_view switch_position_word(switch_position p); // "unknown", "closed", ...

struct switch_state {
    bool known = false;
    // The last request: position asked for and the output's coil.
    bool requested = false;
    bool request_closed = false;
    bool output_on = false;
    bool request_own = false;
    bool refused = false; // the station refused the last request
    state_time request_time = 0;
    // What a decoder or the station last reported of it.
    switch_position reported = switch_position::unknown;
    state_time report_time = 0;
    // Feedback inputs of the turnout (its switch and aux inputs), when it reports them.
    std::optional<bool> switch_input, aux_input;
    state_time changed = 0;
};

struct sensor_state {
    bool known = false;
    bool high = false;       // occupied / active
    state_time changed = 0;  // when its level last changed (or was first seen)
    state_time reported = 0; // when it was last reported
    std::uint32_t changes = 0;
};

// A loco that a transponding (or Lissy) detector saw in a section.
struct transponder_state {
    int address = 0;
    int section = 0;
    bool present = false;
    state_time changed = 0;
};

enum class device_kind : std::uint8_t { board, sv_node, lncv_module };
std::string_view device_kind_word(device_kind k); // "board", "sv", "lncv"

struct device_state {
    device_kind kind = device_kind::board;
    int id = 0;                  // board number, SV node address, LNCV module (article) number
    const char* model = nullptr; // a board's kind ("PM4x", "BDL16x", "DS64", ...), if told
    int address = 0;             // the LNCV module's address, when known
    int manufacturer = -1, developer = -1, product = -1; // SV identity, -1 unknown
    std::int64_t serial = -1;
    std::uint32_t messages = 0;
    state_time first_seen = 0, last_seen = 0;
};

// A slot scan reads the system slot (track power), the loco slots, the fast clock and the
// configuration slot, one at a time; the programmer's slot answers only tasks.
std::span<const std::uint8_t> scan_slots();
// How far apart reads must start for a scan to take at most `share` (0..1] of the bus: one
// read is a 4-byte request and a 14-byte reply.
state_time scan_spacing_ms(double share);

class bus_state {
public:
    static constexpr int max_switch = 2048;
    static constexpr int max_sensor = 4096;
    static constexpr std::size_t max_transponders = 256;
    static constexpr std::size_t max_devices = 256;

    bus_state();

    // One message as framing took it; anything that is not a valid message is ignored.
    // `own` marks this program's own confirmed transmission.
    void apply(std::span<const std::uint8_t> bytes, state_time at, bool own = false);

    // Everything forgotten, as at construction.
    void clear();

    const slot_state& slot(int n) const; // 0..127; others read as an unknown slot
    const power_state& power() const { return power_; }
    const clock_state& clock() const { return clock_; }
    const programmer_state& programmer() const { return prog_; }
    const option_switches& options() const { return opsw_; }
    const switch_state& switch_at(int number) const; // 1..max_switch
    const sensor_state& sensor(int number) const;    // 1..max_sensor
    std::span<const transponder_state> transponders() const {
        return {transponders_.data(), transponder_count_};
    }
    std::span<const device_state> devices() const { return {devices_.data(), device_count_}; }

    // How many times the command station announced that it cleared its slots, and when last.
    std::uint32_t resets() const { return resets_; }
    state_time last_reset() const { return last_reset_; }
    std::uint64_t messages() const { return messages_; } // valid messages applied
    state_time last_message() const { return last_; }

private:
    void on_slot_data(const std::uint8_t* m, state_time at, bool own);
    void on_loco(const std::uint8_t* m, state_time at, bool own);
    void on_long_ack(const std::uint8_t* m, state_time at);
    void on_switch_request(const std::uint8_t* m, state_time at, bool own);
    void on_switch_report(const std::uint8_t* m, state_time at);
    void on_input(const std::uint8_t* m, state_time at);
    void on_transponding(int section, int address, bool present, state_time at);
    void on_peer(std::span<const std::uint8_t> m, state_time at);
    void set_power(track_power p, state_time at, std::uint8_t by, bool own);
    void take_trk(std::uint8_t trk, state_time at, std::uint8_t by, bool own);
    void set_position(int number, switch_position p, state_time at);
    device_state& device(device_kind kind, int id, state_time at, const char* model = nullptr);
    device_state& add_device(device_kind kind, int id, state_time at, const char* model = nullptr);
    void on_board_report(const std::uint8_t* m, state_time at);
    void reset_slots(state_time at);

    std::array<slot_state, 128> slots_{};
    power_state power_;
    clock_state clock_;
    programmer_state prog_;
    option_switches opsw_;
    std::array<switch_state, max_switch> switches_{};
    std::array<sensor_state, max_sensor> sensors_{};
    std::array<transponder_state, max_transponders> transponders_{};
    std::size_t transponder_count_ = 0;
    std::array<device_state, max_devices> devices_{};
    std::size_t device_count_ = 0;

    // Requests whose answer names nothing but the opcode: the switch a state query or a
    // request asked about, the slots of a move, so the acknowledge or reply can be matched.
    int pending_switch_query_ = 0;
    int pending_switch_request_ = 0;
    int move_src_ = 0, move_dst_ = 0;
    int link_sl1_ = 0, link_sl2_ = 0;        // sl1 negative for an unlink
    int pending_write_slot_ = -1;            // the slot of the last slot write, for its acknowledge
    int lncv_module_ = 0, lncv_address_ = 0; // the LNCV programming session in progress

    std::uint32_t resets_ = 0;
    state_time last_reset_ = 0;
    std::uint64_t messages_ = 0;
    state_time last_ = 0;
};

} // namespace ferrovane::msg
