// Requests per second of the app-scheme handler against Brotli decompression alone of the
// same stored bytes: what the handler adds to the one thing it must do on every request.

#include "shell/app_scheme.hpp"
#include "shell/assets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

using namespace valdoria::shell;

namespace {

// Best of several short rounds, each side measured alternately, so that other load on the
// machine shows up in both figures rather than in one.
template <class A, class B>
std::pair<double, double> best_per_second(A&& a, B&& b) {
    using clock = std::chrono::steady_clock;
    auto rate = [](auto& work) {
        std::size_t n = 0;
        const auto start = clock::now();
        auto now = start;
        while (now - start < std::chrono::milliseconds(100)) {
            for (int i = 0; i < 200; ++i) work();
            n += 200;
            now = clock::now();
        }
        return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
    };
    double best_a = 0, best_b = 0;
    for (int round = 0; round < 15; ++round) {
        best_a = std::max(best_a, rate(a));
        best_b = std::max(best_b, rate(b));
    }
    return {best_a, best_b};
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
        const auto [handler, brotli] =
            best_per_second([&] { sink = sink + respond(scheme, url).body.size(); },
                            [&] { sink = sink + brotli_decompress(stored)->size(); });
        // Time per request over time per decompression: 1.0 means the handler adds nothing.
        std::printf("%-12s %14.0f %14.0f %8.2f\n", key, handler, brotli, brotli / handler);
    }
}
