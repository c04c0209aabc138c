// The update endpoint's answer, as bytes off the wire, through the whole check: the nesting
// limit, the JSON parser, the manifest reader, the platform choice and the page's summary.
#include "updater/check.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace valdoria;
using namespace valdoria::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Version current = parse_version("0.1.1").value();
    CheckRequest request;
    request.settings.endpoints = {"https://updates.example/latest.json"};
    request.app_name = "Valdoria Launcher";
    request.current_version = current;
    request.platform = {"windows", "x86_64", "nsis"};
    const Fetch answer = [&](const RequestSettings&, const HeadHandler& head, const ChunkHandler& chunk) -> Result<long> {
        if (auto accepted = head(ResponseHead{.status = 200, .headers = {}, .content_length = size}); !accepted) {
            return std::unexpected(accepted.error());
        }
        if (auto taken = chunk(std::span(data, size)); !taken) return std::unexpected(taken.error());
        return 200;
    };
    const auto update = run_check(request, answer);
    if (update && *update) (void)update_summary(1, **update);
    return 0;
}
