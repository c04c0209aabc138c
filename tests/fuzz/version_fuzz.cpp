// Two version texts: the order must be antisymmetric and agree with equality, and the text form
// must read back as the same version.
#include "base/version.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace valdoria;

namespace {

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

void check_round_trip(const Version& version) {
    const auto again = parse_version(to_string(version));
    if (!again || !(*again == version) || (*again <=> version) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto a = parse_version(input.ConsumeRandomLengthString());
    const auto b = parse_version(input.ConsumeRemainingBytesAsString());
    if (a) check_round_trip(*a);
    if (b) check_round_trip(*b);
    if (!a || !b) return 0;
    const std::strong_ordering ab = *a <=> *b;
    if (ab != reversed(*b <=> *a)) std::abort();
    if ((ab == 0) != (*a == *b)) std::abort();
    return 0;
}
