// Date-time texts: whatever parses and can be written must read back as the same value, and
// writing that again gives the same text.
#include "updater/rfc3339.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace valdoria::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const auto text = format_rfc3339(*parsed);
    if (!text) return 0;
    const auto again = parse_rfc3339(*text);
    if (!again || !(*again == *parsed)) std::abort();
    const auto text_again = format_rfc3339(*again);
    if (!text_again || *text_again != *text) std::abort();
    return 0;
}
