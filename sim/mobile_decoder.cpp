#include "sim/mobile_decoder.hpp"

namespace ferrovane::sim {

void decoder_cvs::reset() {
    cvs_.fill(0);
    set(1, 3);    // short address
    set(7, 1);    // version
    set(8, 13);   // manufacturer: the NMRA's public-domain and DIY number
    set(17, 192); // long address 3, unused while CV29 bit 5 is clear
    set(18, 3);
    set(29, 6); // 28/128 steps, analogue conversion on
}

std::uint8_t decoder_cvs::get(int cv) const {
    return cv >= 1 && cv <= 1024 ? cvs_[static_cast<std::size_t>(cv - 1)] : 0;
}

void decoder_cvs::set(int cv, std::uint8_t v) {
    if (cv >= 1 && cv <= 1024) cvs_[static_cast<std::size_t>(cv - 1)] = v;
}

bool decoder_cvs::write(int cv, std::uint8_t v) {
    if (resets(cv, v)) {
        reset();
        return true;
    }
    if (read_only(cv)) return false;
    set(cv, v);
    return true;
}

mobile_decoder::mobile_decoder(const main_decoder& placed) : address(placed.address) {
    // The short address follows the placement, as a decoder set up for that loco holds it.
    if (address <= 127) {
        cvs.set(1, static_cast<std::uint8_t>(address));
    } else {
        cvs.set(17, static_cast<std::uint8_t>(0xC0 | (address >> 8)));
        cvs.set(18, static_cast<std::uint8_t>(address & 0xFF));
        cvs.set(29, static_cast<std::uint8_t>(cvs.get(29) | 0x20));
    }
    for (const auto& [cv, value] : placed.cvs)
        cvs.set(cv, value);
}

} // namespace ferrovane::sim
