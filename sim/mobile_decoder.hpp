// The simulated decoders' CVs: the one on the programming track and the locos' on the main,
// which answer operations-mode tasks for their address when a detector reports them.
#pragma once

#include "sim/simulator.hpp"

#include <array>
#include <cstdint>

namespace ferrovane::sim {

// 1024 CVs with a decoder's factory values (short address 3, CV29 6, the NMRA's DIY
// manufacturer 13); CV7 and CV8 are read-only, and writing 8 to CV8 restores the factory
// values, as most decoders do.
class decoder_cvs {
public:
    decoder_cvs() { reset(); }

    void reset();
    std::uint8_t get(int cv) const; // 0 outside 1..1024
    void set(int cv, std::uint8_t v);
    // A write as the decoder takes it; false when it ignores it (a read-only CV).
    bool write(int cv, std::uint8_t v);
    static bool read_only(int cv) { return cv == 7 || cv == 8; }
    static bool resets(int cv, std::uint8_t v) { return cv == 8 && v == 8; }

private:
    std::array<std::uint8_t, 1024> cvs_{};
};

// A loco's decoder on the main, placed by options::main_decoders.
struct mobile_decoder {
    explicit mobile_decoder(const main_decoder& placed);
    int address;
    decoder_cvs cvs;
};

} // namespace ferrovane::sim
