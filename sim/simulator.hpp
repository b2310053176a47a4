// The simulated LocoNet's vocabulary: its options, faults, log entries, the station state it
// reports and the traffic it can be given to play. The bus itself is in sim/bus.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrovane::sim {

// The simulator's own clock: time since the bus started. Log times are the instants the
// virtual wire gives each byte, not when the thread got round to writing it.
using sim_time = std::chrono::nanoseconds;

// One byte on the wire at 16457 baud, 10 bits: 607.6 us.
inline constexpr sim_time byte_time(bool paced) {
    return paced ? sim_time{607'644} : sim_time{0};
}

// Programming-track task times: a task takes setup, then one step per page-register write,
// verify or write (a paged read scans from the guess the request carried to the value).
struct prog_timing {
    std::chrono::microseconds setup{1'500};
    std::chrono::microseconds step{1'000};

    static prog_timing fast() { return {}; } // for tests
    static prog_timing realistic() {
        return {std::chrono::milliseconds{150}, std::chrono::milliseconds{100}};
    }
    static prog_timing slow() {
        return {std::chrono::milliseconds{450}, std::chrono::milliseconds{300}};
    }
};

// What sits on the programming track.
enum class prog_track : std::uint8_t {
    decoder, // the virtual decoder, answering
    empty,   // nothing: every task ends with PSTAT 0x01
    deaf,    // a decoder that never acknowledges: PSTAT 0x02 for a write, 0x04 for a read
};

inline constexpr double saturated = 1e9; // a background rate that keeps the bus busy

// The client's interface to the bus.
enum class adapter_kind : std::uint8_t {
    plain,      // the level-converter adapter: every byte echoed as it crosses the wire
    locobuffer, // buffered: the whole message echoed once it has crossed
    pr3,        // buffered, and the mode message D3 10 mm 00 00 selects its mode
};

// An SV programming format 2 device on the bus (sim/sv2_device.hpp).
struct sv2_device_spec {
    std::uint16_t address = 1;
    std::uint8_t manufacturer = 13; // the NMRA's number for do-it-yourself builders
    std::uint8_t developer = 1;
    std::uint16_t product = 1;
    std::uint16_t serial = 1;
    int svs = 64;     // SVs 1..svs, at least 6; beyond them a request is refused (B4 65 2A)
    bool four = true; // answers the four-SV reads and writes; else it lets them pass unanswered
};

// An LNCV module on the bus (sim/lncv_module.hpp): its article number, its module address
// (LNCV 0), how many LNCVs it has (0..lncvs-1; beyond, it refuses), the ones it only lets be
// read, and the values of the others at start.
struct lncv_module_spec {
    std::uint16_t article = 6312;
    std::uint16_t address = 1;
    std::uint16_t lncvs = 16;
    std::vector<std::uint16_t> read_only{15}; // LNCV 15 holds the firmware version
    std::vector<std::pair<std::uint16_t, std::uint16_t>> values{{15, 100}};
    std::vector<std::uint16_t> unkept; // writes acknowledged but the value kept as it was
};

// A loco's decoder on the main: its address (1..9983) and the CVs that differ from the
// factory values.
struct main_decoder {
    int address = 3;
    std::vector<std::pair<int, std::uint8_t>> cvs; // CV 1..1024, value
};

// Settings fixed when the bus starts; the ones with a setter on bus may change later.
struct options {
    bool paced = true; // false: bytes and line gaps take no time; delays still do
    std::chrono::microseconds processing_delay{2'000}; // station's think time after the gap
    std::uint64_t seed = 1;                            // fault and background choices
    prog_timing programmer = prog_timing::fast();
    double background_rate = 0;          // other nodes' messages per second
    bool station = true;                 // false: echo only, nobody answers
    int loco_slots = 119;                // loco slots 1..loco_slots (1..119)
    int other_throttles = 0;             // the top loco slots other throttles hold at start
    bool switch_refused_when_off = true; // OPC_SW_REQ -> B4 30 00 while power is off
    bool switch_reports = false;         // turnout decoders answer SW_REQ with OPC_SW_REP
    std::size_t log_capacity = 100'000;  // entries kept; the oldest go first
    adapter_kind adapter = adapter_kind::plain;
    std::chrono::microseconds adapter_delay{500}; // a buffered interface's own, per message
    std::uint32_t host_baud = 57600;              // a buffered interface's PC side
    std::vector<sv2_device_spec> sv2_devices;     // SV format 2 devices on the bus
    std::vector<lncv_module_spec> lncv_modules;   // accessory modules beside the station
    // Decoders on the main. With any, a detector reports their answers to operations-mode
    // tasks; with none, the station answers reads on the main "not implemented".
    std::vector<main_decoder> main_decoders;
};

// ---- Faults -----------------------------------------------------------------------------

// Echo faults act on the client's messages, request faults on what the station does with
// a request, traffic faults on the station's and other nodes' messages to the client.
enum class fault : std::uint8_t {
    no_echo,         // echo: the message never reaches the wire
    partial_echo,    // echo: only the first `keep` bytes go out (default: half)
    corrupt_echo,    // echo: one bit of one byte flipped; keep=1 re-checksums it
    late_echo,       // echo: the message waits `delay` before it goes out (default 50 ms)
    split_echo,      // echo: the client gets `keep` bytes (half), the rest `delay` (20 ms) later
    echo_after_node, // echo: another node's message goes first
    port_vanish,     // echo: the port vanishes instead; back after `delay` (0: stays gone)
    no_station,      // request: the station ignores it
    slow_reply,      // request: the answer comes `delay` (500 ms) late; keep=1: 81 7E first
    prog_busy,       // request: programmer task answered B4 6F 00
    prog_not_implemented, // request: programmer task answered B4 6F 7F
    prog_blind,           // request: programmer task answered B4 6F 40, no final reply
    prog_no_final,        // request: programmer task answered B4 6F 01, then never a final reply
    switch_fifo_full,     // request: OPC_SW_ACK -> B4 3D 00, OPC_SW_REQ -> B4 30 00, nothing moves
    stray_bytes,          // traffic: `keep` junk bytes 00..7F before the message (default 1..3)
    bad_checksum,         // traffic: the checksum byte is wrong
    lost_byte,            // traffic: byte `keep` (default one of 1..len-1) never reaches the client
    // Receive errors at the client only: the wire carries its message whole, the station hears
    // it and answers, but the client reads the echo wrong.
    corrupt_count,  // echo: the count byte of a variable-length message reads `keep` (7F)
    echo_lost_byte, // echo: byte `keep` (default 1, the count or first data byte) goes missing
};

// Which messages a fault hits: those matching `opcode` (the message's own, or for traffic
// faults also the request it answers), after `skip` have passed, `count` of them (-1: all),
// each with `probability`. Random choices come from the bus's seed, so a run repeats.
struct fault_rule {
    fault kind = fault::no_echo;
    std::optional<std::uint8_t> opcode;
    int skip = 0;
    int count = -1;
    double probability = 1.0;
    std::chrono::milliseconds delay{-1}; // -1: the fault's default
    int keep = -1;                       // -1: the fault's default
};

// The fault's name as options spell it ("no-echo") and one line about it.
std::string_view fault_name(fault kind);
std::string_view fault_help(fault kind);
// Every fault, in the order above.
std::span<const fault> all_faults();
// Parses "KIND[,opcode=HEX][,skip=N][,count=N][,p=X][,delay=MS][,keep=N]"; on failure
// returns nothing and says why in error.
std::optional<fault_rule> parse_fault(std::string_view text, std::string& error);

// ---- The log -----------------------------------------------------------------------------

enum class party : std::uint8_t {
    client,  // the program on the slave side
    adapter, // the echo: the client's message as the wire carried it
    station, // the command station
    node,    // another node: throttle, sensor or turnout decoder, an injected message
    line,    // junk on the wire that belongs to nobody
    sim,     // the simulator itself: faults applied, port events
};

enum class log_kind : std::uint8_t {
    byte_in,  // a byte read from the client, at the time it was read
    byte_out, // a byte delivered to the client, at the end of its stop bit
    message,  // a message, stray byte or fragment; the client's when framed, others' when out
    event,    // something the simulator did; text in note
    port,     // the port appeared (note: the slave's path) or vanished (note empty)
};

struct log_entry {
    std::uint64_t seq = 0; // position in the log, from 0 for the life of the bus
    sim_time at{0};
    log_kind kind = log_kind::event;
    party who = party::sim;
    std::vector<std::uint8_t> bytes{};
    bool valid = false; // message: a known opcode with a correct checksum
    std::string note{}; // a fault applied to the message, or the event's text
};

// "BB 03 00 47"
std::string to_hex(std::span<const std::uint8_t> bytes);
// "client wrote BB 03 00 47", "station answered E7 0E 03 ...", "node sent B2 00 50 1D",
// "adapter echoed 83 7C [fault: late echo]", "client byte BB", "port vanished".
std::string to_text(const log_entry& e);

// ---- Station state, for assertions and set-up -------------------------------------------

struct slot_image { // the slot's bytes as OPC_SL_RD_DATA carries them
    std::uint8_t stat1 = 0x03, adr = 0, spd = 0, dirf = 0, ss2 = 0, adr2 = 0, snd = 0, id1 = 0,
                 id2 = 0;
    friend bool operator==(const slot_image&, const slot_image&) = default;
};

enum class turnout_state : std::uint8_t { unknown, closed, thrown };

struct clock_state {
    int rate = 1, days = 0, hours = 0, minutes = 0;
    std::uint8_t clk_cntrl = 0x40, id1 = 0, id2 = 0;
};

// ---- Played traffic ---------------------------------------------------------------------

// A message another node plays onto the wire: its bytes as they are, refused ones too, and
// when its last byte should end, counted from the start of the play.
struct timed_message {
    sim_time at;
    std::vector<std::uint8_t> bytes;
};

// Where played messages come from, one at a time as the line takes them (sim/replay.hpp).
class traffic_source {
public:
    virtual ~traffic_source() = default;
    // The next message, not before the last one's time; nothing once the source has ended,
    // with a line for the log in note. Runs on the bus thread with the bus locked: it must not
    // call the bus.
    virtual std::optional<timed_message> next(std::string& note) = 0;
};

} // namespace ferrovane::sim
