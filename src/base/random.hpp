#pragma once

#include <cstdint>
#include <functional>

namespace valdoria {

// A uniform random number below `bound` from the system's secure source.
std::uint32_t random_below(std::uint32_t bound);

// How code that must be tested draws random numbers.
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;

}  // namespace valdoria
