// Requests per second of the app-scheme handler against Brotli decompression alone of the
// same stored bytes: what the handler adds to the one thing it must do on every request.

#include "shell/app_scheme.hpp"
#include "shell/assets.hpp"

#include <chrono>
#include <cstdio>
#include <string>

using namespace valdoria::shell;

namespace {

template <class F>
double per_second(F&& work) {
    using clock = std::chrono::steady_clock;
    // Warm up, then run for about half a second.
    for (int i = 0; i < 1000; ++i) work();
    std::size_t n = 0;
    const auto start = clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(500)) {
        for (int i = 0; i < 1000; ++i) work();
        n += 1000;
        now = clock::now();
    }
    return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
    const AssetTable& table = asset_table();
    const SecurityConfig security{.csp = "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src ipc: http://ipc.localhost",
                                  .csp_modification_disabled_everywhere = false,
                                  .csp_modification_disabled_for = {},
                                  .freeze_prototype = false,
                                  .extra_headers = {}};
    const AppScheme scheme{table, security, "shell://localhost", [] { return std::uint64_t{42}; }};

    std::printf("%-12s %14s %14s %8s\n", "asset", "handler req/s", "brotli/s", "ratio");
    for (const char* key : {"/index.html", "/main.js"}) {
        std::span<const std::uint8_t> stored;
        for (const AssetEntry& e : table.entries())
            if (e.key == key) stored = e.compressed;
        const std::string url = std::string("shell://localhost") + key;
        volatile std::size_t sink = 0;
        const double handler = per_second([&] { sink = sink + respond(scheme, url).body.size(); });
        const double brotli = per_second([&] { sink = sink + brotli_decompress(stored)->size(); });
        // Time per request over time per decompression: 1.0 means the handler adds nothing.
        std::printf("%-12s %14.0f %14.0f %8.2f\n", key, handler, brotli, brotli / handler);
    }
}
