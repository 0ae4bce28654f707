#pragma once
// Work done by the scanners of text that comes from outside (payload documents, params lists, known
// values): one step per byte or candidate they look at. Tests read it to check that work grows with
// the input rather than faster, without timing anything.

#include <cstdint>

inline std::uint64_t& pktveil_scan_steps() {
    static std::uint64_t steps = 0;
    return steps;
}
