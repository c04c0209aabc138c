#include "base/random.hpp"

#include <sodium.h>

namespace valdoria {

// libsodium draws from the system's generator on each system and rejects the values that would
// make some results likelier than others.
std::uint32_t random_below(std::uint32_t bound) {
    return randombytes_uniform(bound);
}

}  // namespace valdoria
