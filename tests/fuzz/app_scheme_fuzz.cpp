// Request URLs of the page on the app scheme against the real asset table: every answer is a
// page, a file or the error response, and always carries the origin header.
#include "shell/app_scheme.hpp"
#include "shell/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace valdoria::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const AppScheme scheme{asset_table(), launcher_config().security, "shell://localhost", [] { return 7u; }};
    const std::string path(reinterpret_cast<const char*>(data), size);
    (void)asset_key(path);
    const SchemeResponse response = respond(scheme, std::string(kAppSchemePrefix) + "/" + path);
    if (response.status != 200 && response.status != 500) std::abort();
    const std::string* origin = response.header("Access-Control-Allow-Origin");
    if (!origin || *origin != "shell://localhost") std::abort();
    return 0;
}
