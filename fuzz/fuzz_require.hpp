// The fuzz targets' one way to fail: an invariant that does not hold aborts, saying which,
// so the fuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ferrovane::fuzz {

inline void require(bool ok, const char* what = "", const std::string& detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace ferrovane::fuzz
