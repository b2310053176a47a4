// Heap allocation count of a benchmark binary: linking alloc_count.cpp replaces the global
// allocation functions with ones that count, so a benchmark can show its steady state
// allocates nothing.
#pragma once

#include <cstdint>

// Allocations made through operator new (every form) since the program started.
std::uint64_t heap_allocations();
