#include "sim/bus_core.hpp"

#include "msg/framing.hpp"
#include "sim/lncv_module.hpp"
#include "sim/sv2_device.hpp"

namespace ferrovane::sim {

namespace {

using u8 = std::uint8_t;

// A client message still incomplete after this long without a new byte goes out as it is.
constexpr sim_time client_pause{20'000'000};
// OPC_IMM_PACKET with a DCC packet: ED 0B 7F REPS DHI IM1..IM5 CK.
constexpr std::size_t dcc_packet_size = 0x0B;

} // namespace

bus_core::bus_core(const options& opts, bus_log& log, port_control& port)
    : opts_(opts), log_(log), port_(port),
      wire_(opts.paced, log,
            {.hear = [this](std::span<const u8> b, sim_time end) { hear(b, end); },
             .filter =
                 [this](wire_message& m) {
                     // Traffic faults act on everybody's messages but the client's own.
                     if (m.who != party::adapter) faults_.traffic(m);
                 }}),
      faults_(opts.seed, wire_, log), adapter_(opts_, wire_, log), station_(opts_, *this),
      background_(wire_, log), replay_(wire_, log), bg_rng_(opts.seed), station_on_(opts.station) {
    for (const sv2_device_spec& d : opts_.sv2_devices)
        devices_.push_back(
            std::make_unique<sv2_device>(d, opts_.seed, static_cast<station_io&>(*this)));
    for (const lncv_module_spec& m : opts_.lncv_modules)
        devices_.push_back(std::make_unique<lncv_module>(m, static_cast<station_io&>(*this)));
    set_background_rate(opts.background_rate, sim_time{0});
}

void bus_core::put(std::vector<u8> bytes, sim_time earliest, party who, u8 request) {
    wire_.put({.who = who,
               .bytes = std::move(bytes),
               .earliest = earliest,
               .rank = who == party::station ? wire_rank::station : wire_rank::node,
               .heard = who != party::station, // the station does not answer itself
               .answers = request});
}

void bus_core::note(sim_time when, std::string text) {
    log_.add({.at = when, .kind = log_kind::event, .who = party::sim, .note = std::move(text)});
}

void bus_core::inject(std::vector<u8> bytes, sim_time at) {
    put(std::move(bytes), at, party::node, 0);
}

void bus_core::play(std::unique_ptr<traffic_source> source, sim_time start) {
    replay_.play(std::move(source), start);
}

void bus_core::set_background_rate(double messages_per_second, sim_time now) {
    if (messages_per_second <= 0) return background_.stop();
    background_.play(std::make_unique<background>(messages_per_second, bg_rng_(), opts_.loco_slots,
                                                  wire_.byte_time()),
                     now);
}

// ---- The client's side -------------------------------------------------------------------

void bus_core::client_bytes(std::span<const u8> bytes, sim_time now) {
    for (const u8 b : bytes)
        log_.add({.at = now, .kind = log_kind::byte_in, .who = party::client, .bytes = {b}});
    client_q_.append(bytes.data(), bytes.size());
    client_last_ = now;
    frame_client(now, false);
    if (!client_q_.empty())
        wire_.at(now + client_pause, [this](sim_time t) {
            if (!client_q_.empty() && client_last_ + client_pause <= t) frame_client(t, true);
        });
}

void bus_core::port_closed() {
    wire_.drop_client_output();
    client_q_.clear();
}

void bus_core::frame_client(sim_time now, bool flush) {
    while (!client_q_.empty()) {
        const u8 head = client_q_.front();
        std::vector<u8> bytes;
        bool framed = false;
        vrk_loconet_msg m;
        const std::size_t before = client_q_.size();
        switch (take_msg(client_q_, m)) {
        case take_result::taken:
            bytes.assign(m.raw, m.raw + (before - client_q_.size()));
            framed = true;
            break;
        case take_result::discarded:
            bytes = {head};
            break;
        case take_result::broken:
            // Goes out as the fragment it is, and the opcode that broke it off starts anew.
            bytes.assign(m.raw, m.raw + (before - client_q_.size()));
            break;
        case take_result::incomplete:
            if (!flush) return;
            bytes.resize(client_q_.size());
            client_q_.pop_front(bytes.data(), bytes.size());
            break;
        }
        client_message(std::move(bytes), framed, now);
        // A fault may have closed the port meanwhile, and the rest with it.
    }
}

void bus_core::client_message(std::vector<u8> bytes, bool framed, sim_time now) {
    const bool ok = valid_message(bytes);
    log_.add({.at = now,
              .kind = log_kind::message,
              .who = party::client,
              .bytes = bytes,
              .valid = ok,
              .note = framed              ? ""
                      : bytes.size() == 1 ? "stray byte"
                                          : "fragment"});
    wire_message m{.who = party::adapter,
                   .bytes = std::move(bytes),
                   .earliest = now,
                   .rank = wire_rank::client};
    if (framed) {
        const fault_engine::echo_verdict v = faults_.echo(m, now);
        if (v.vanish) {
            port_.close_port(now);
            if (v.back_after.count() > 0)
                wire_.at(now + v.back_after, [this](sim_time when) {
                    if (!port_.port_open()) port_.open_port(when);
                });
        }
        if (!v.goes) return;
    }
    if (adapter_.active()) return adapter_.take(std::move(m), framed, now);
    wire_.put(std::move(m));
}

// ---- The station's ear ---------------------------------------------------------------------

void bus_core::hear(std::span<const u8> bytes, sim_time end) {
    if (bytes.size() < 2 || bytes.size() > msg_raw_size) return;
    // Modules answer whether or not a station is there, and without its request faults.
    if (!devices_.empty() && check_chksum(bytes.data(), static_cast<int>(bytes.size())))
        for (const auto& d : devices_)
            d->hear(bytes, end, end + wire_.gap() + opts_.processing_delay);
    if (!station_on_) return;
    vrk_loconet_msg m{};
    std::copy(bytes.begin(), bytes.end(), m.raw);
    // No record decodes a DCC packet to put on the track, yet the station takes it.
    const bool dcc_packet = bytes.size() == dcc_packet_size && bytes[0] == OPC_IMM_PACKET &&
                            bytes[1] == dcc_packet_size &&
                            check_chksum(bytes.data(), static_cast<int>(bytes.size()));
    if (dcc_packet) {
        m.opc = OPC_IMM_PACKET;
        m.len = static_cast<std::int32_t>(bytes.size());
    } else if (!decode_msg(m) || m.len != static_cast<std::int32_t>(bytes.size())) {
        return;
    }
    const fault_engine::request_verdict v = faults_.request(m, end);
    if (v.ignored) return;
    const sim_time reply_at = end + wire_.gap() + opts_.processing_delay;
    // The master keeps the line with OPC_BUSY while it works on a slow answer.
    if (v.busy_first) put({OPC_BUSY, 0x7E}, reply_at, party::station, 0);
    station_.hear(m, end, reply_at + v.extra, v.station);
}

} // namespace ferrovane::sim
