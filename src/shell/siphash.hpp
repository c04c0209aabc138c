#pragma once

#include <cstdint>
#include <string_view>

namespace valdoria::shell {

// SipHash-1-3 (one compression round, three finalisation rounds): the keyed hash of the
// asset table's perfect-hash lookup, shared by the build-time generator and the lookup.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace valdoria::shell
