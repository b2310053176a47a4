// The keys of full decoding's fields, declared once: JSON writes them, filters take the
// numeric ones as KEY=N, and the man page and docs/json.md list them (a test holds the two
// documents to this table). Names never change once released; a new meaning gets a new key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ferrovane::msg {

enum class fkey : std::uint8_t {
    slot,
    address,
    speed,
    direction,
    switch_,
    output,
    sensor,
    state,
    input,
    cv,
    value,
    bit,
    operation,
    mode,
    board,
    device,
    opsw,
    manufacturer,
    developer,
    product,
    serial,
    firmware,
    src,
    dst,
    sv,
    mask,
    module,
    lncv,
    lopc,
    ack1,
    dst_slot,
    rate,
    hours,
    minutes,
    days,
    pcmd,
    pstat,
    repeat,
    signal,
    aspect,
    zone,
    district,
    receiver,
    group,
    channel,
    reporter,
    index,
    unit,
    count_
};

enum class field_kind : std::uint8_t { number, word };

struct field_spec {
    fkey key;
    std::string_view name;
    field_kind kind;
    std::string_view about; // one line for help and the documents
};

inline constexpr field_spec field_specs[] = {
    {fkey::slot, "slot", field_kind::number,
     "slot number (123 fast clock, 124 programmer, 126 and 127 option switches)"},
    {fkey::address, "address", field_kind::number, "loco or device address"},
    {fkey::speed, "speed", field_kind::number, "speed step (0 stop, 1 emergency stop)"},
    {fkey::direction, "direction", field_kind::word,
     "forward or reverse (locos), closed or thrown (switches), east, west, north or south "
     "(detectors)"},
    {fkey::switch_, "switch", field_kind::number, "switch number, from 1"},
    {fkey::output, "output", field_kind::word, "on or off: the switch output's coil"},
    {fkey::sensor, "sensor", field_kind::number,
     "sensor number, from 1, each input of an address apart"},
    {fkey::state, "state", field_kind::word,
     "what the message reports: hi, lo, present, absent, occupied, free, accepted, "
     "rejected, ..."},
    {fkey::input, "input", field_kind::word,
     "which input of a sensor address: aux (the first) or switch"},
    {fkey::cv, "cv", field_kind::number, "CV number, from 1"},
    {fkey::value, "value", field_kind::number, "value read, written or reported"},
    {fkey::bit, "bit", field_kind::number, "bit number within a CV or value, 0-7"},
    {fkey::operation, "operation", field_kind::word,
     "what is asked or answered: read, write, verify, reply, query, ..."},
    {fkey::mode, "mode", field_kind::number, "mode code of the message"},
    {fkey::board, "board", field_kind::number, "board ID of a LocoNet device, from 1"},
    {fkey::device, "device", field_kind::word,
     "kind of LocoNet device: DS64, BDL16x, SE8C, PM4x, BXP88, BXPA1, UR92, ..."},
    {fkey::opsw, "opsw", field_kind::number, "option switch number, from 1"},
    {fkey::manufacturer, "manufacturer", field_kind::number, "NMRA manufacturer ID"},
    {fkey::developer, "developer", field_kind::number, "developer ID"},
    {fkey::product, "product", field_kind::number, "product ID"},
    {fkey::serial, "serial", field_kind::number, "serial number"},
    {fkey::firmware, "firmware", field_kind::number, "firmware or software version"},
    {fkey::src, "src", field_kind::number, "sending node"},
    {fkey::dst, "dst", field_kind::number, "receiving node"},
    {fkey::sv, "sv", field_kind::number, "SV (system variable) number"},
    {fkey::mask, "mask", field_kind::number, "bits a masked write changes"},
    {fkey::module, "module", field_kind::number, "LNCV module (article) number"},
    {fkey::lncv, "lncv", field_kind::number, "LNCV number"},
    {fkey::lopc, "lopc", field_kind::number, "opcode a long acknowledge answers, bit 7 clear"},
    {fkey::ack1, "ack1", field_kind::number, "long acknowledge code"},
    {fkey::dst_slot, "dst_slot", field_kind::number, "destination slot of a move or link"},
    {fkey::rate, "rate", field_kind::number, "fast clock rate (0 stopped)"},
    {fkey::hours, "hours", field_kind::number, "fast clock hours, 0-23"},
    {fkey::minutes, "minutes", field_kind::number, "fast clock minutes, 0-59"},
    {fkey::days, "days", field_kind::number, "fast clock days"},
    {fkey::pcmd, "pcmd", field_kind::number, "programmer command byte"},
    {fkey::pstat, "pstat", field_kind::number, "programmer status byte"},
    {fkey::repeat, "repeat", field_kind::number, "repeat count of an immediate DCC packet"},
    {fkey::signal, "signal", field_kind::number, "signal (extended accessory) number"},
    {fkey::aspect, "aspect", field_kind::number, "signal aspect"},
    {fkey::zone, "zone", field_kind::word, "detection zone of a board: A-H"},
    {fkey::district, "district", field_kind::number, "power sub-district, from 1"},
    {fkey::receiver, "receiver", field_kind::number, "tetherless receiver (radio) ID"},
    {fkey::group, "group", field_kind::number, "group or system number"},
    {fkey::channel, "channel", field_kind::number, "radio channel"},
    {fkey::reporter, "reporter", field_kind::number,
     "transponding reporter (detection section) number, from 1"},
    {fkey::index, "index", field_kind::number, "RailCom app:dyn index (0 speed, 7 quality)"},
    {fkey::unit, "unit", field_kind::number, "unit number of a Lissy receiver"},
};

inline constexpr std::size_t field_key_count = static_cast<std::size_t>(fkey::count_);

// The table holds every key once, in enum order, so field_spec_of() is an index.
consteval bool field_table_in_order() {
    if (std::size(field_specs) != field_key_count) return false;
    for (std::size_t i = 0; i < std::size(field_specs); ++i)
        if (static_cast<std::size_t>(field_specs[i].key) != i) return false;
    return true;
}
static_assert(field_table_in_order(), "field_specs must list every fkey once, in order");

constexpr const field_spec& field_spec_of(fkey k) {
    return field_specs[static_cast<std::size_t>(k)];
}

// The numeric field named `name` (as typed in a filter), or nothing.
constexpr const field_spec* find_field(std::string_view name) {
    for (const auto& f : field_specs)
        if (f.name == name) return &f;
    return nullptr;
}

} // namespace ferrovane::msg
