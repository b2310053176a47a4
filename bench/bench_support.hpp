// What the benchmarks share: the bus's own pace, and the figures they report.
#pragma once

#include <algorithm>
#include <vector>

namespace ferrovane::bench {

// One byte on LocoNet, 10 bits at 16457 baud, in seconds: what "over wire time" divides by.
inline constexpr double byte_wire_s = 10.0 / 16457.0;

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace ferrovane::bench
