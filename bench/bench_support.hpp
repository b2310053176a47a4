// What the benchmarks share: the bus's own pace, and the figures they report.
#pragma once

#include <algorithm>
#include <pthread.h>
#include <time.h>
#include <vector>

namespace ferrovane::bench {

// One byte on LocoNet, 10 bits at 16457 baud, in seconds: what "over wire time" divides by.
inline constexpr double byte_wire_s = 10.0 / 16457.0;

// The middle value (the upper one of an even count); 0 for none.
// The processor time a thread (the caller by default) has used so far, in seconds (0 when it
// cannot be read).
inline double thread_cpu_s(pthread_t thread = ::pthread_self()) {
    clockid_t id{};
    timespec t{};
    if (::pthread_getcpuclockid(thread, &id) == 0) ::clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace ferrovane::bench
