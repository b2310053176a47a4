// A simulated LNCV module: it answers the LNCV requests addressed to its article and module
// address as the modules do. Reads and writes need a session (prog on) for it; without one
// it stays silent, as a module not in programming mode does.
//
//   prog on 6312/1 -> E5 .. 1F article 6312 lncv 0 value 1 (its address); session open
//   read lncv 3    -> E5 .. 1F article 6312 lncv 3 value v
//   read lncv 99   -> B4 6D 01 (no such LNCV, beyond setup.lncvs)
//   write lncv 15  -> B4 6D 02 (read-only)
//   write lncv 3   -> B4 6D 7F; write lncv 0 changes its address
//   write unkept   -> B4 6D 7F, the value left as it was (a module that cannot store it)
//   prog off       -> nothing; session closed
#pragma once

#include "sim/bus_device.hpp"
#include "sim/station.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::sim {

class lncv_module final : public bus_device {
public:
    lncv_module(const lncv_module_spec& setup, station_io& io);

    void hear(std::span<const std::uint8_t> bytes, sim_time heard, sim_time reply_at) override;

    std::uint16_t address() const { return values_[0]; }
    std::uint16_t value(std::uint16_t lncv) const {
        return lncv < values_.size() ? values_[lncv] : 0;
    }
    bool in_session() const { return session_; }

private:
    void put(std::vector<std::uint8_t> bytes, sim_time at, std::uint8_t request);
    bool read_only(std::uint16_t lncv) const;

    lncv_module_spec spec_;
    station_io& io_;
    std::vector<std::uint16_t> values_; // LNCV 0 is the module address
    bool session_ = false;
};

// "ARTICLE[,address=N][,lncvs=N][,ro=N]...[,unkept=N]...[,N=VALUE]..." as ferrovane-sim's
// --lncv-module takes it; nothing, with the error, for a bad one.
std::optional<lncv_module_spec> parse_lncv_module(std::string_view text, std::string& error);

} // namespace ferrovane::sim
