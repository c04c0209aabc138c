// Download and verification of a 256 MiB installer from nginx on loopback through
// download_update, against `curl -o /dev/null` of the same URL followed by `minisign -Vm` of the
// same file, runs alternating; and the downloading process's peak RSS against the file size.
//
// usage: download_bench [RUNS]
#include "support/https_server.hpp"
#include "updater/download.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The environment posix_spawnp hands on, so each child sees the same variables as this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using valdoria::test_support::HttpsServer;

// 256 << 20 = 268,435,456 bytes; fetch succeeds only for exactly this many downloaded bytes.
constexpr std::size_t kSize = std::size_t{256} << 20;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ok starts false, so the empty Usage that run returns when spawning fails counts as a failed run.
struct Usage {
    double seconds = 0;
    long peak_rss_kib = 0;
    bool ok = false;
};

// Runs argv to its end: wall time and the peak resident set the kernel reports for it.
Usage run(const std::vector<std::string>& argv) {
    // posix_spawnp wants a null-terminated array of char pointers; these point into argv's
    // strings, which outlive the child's start.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawnp searches PATH for "curl" and "minisign", while "/proc/self/exe" contains a
    // slash and is used as a path.
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // A run is ok only for a normal exit with status 0; death by a signal fails it.
    return {elapsed.count(), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The launcher's side, in a process of its own so that its peak RSS is the download's alone.
int fetch(const std::string& url, const fs::path& keys, const std::string& ca_file) {
    valdoria::updater::PendingUpdate update;
    update.download_url = url;
    update.signature = read_text(keys / "installer.sig.b64");
    update.settings.pubkey = read_text(keys / "pub.b64");
    // Like curl's --noproxy "*" below, this sends the request straight to the server.
    update.no_proxy = true;
    const auto bytes = valdoria::updater::download_update(update, [](const auto&) {}, ca_file);
    if (!bytes) std::fprintf(stderr, "download_update: %s\n", bytes.error().message.c_str());
    // Exit status 0 only when the download succeeded with exactly kSize bytes; run turns that into
    // ok.
    return bytes && bytes->size() == kSize ? 0 : 1;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    // runs is at least 1, so the vector is never empty; with an even count the upper middle is
    // taken, so four values give index 2.
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // The same executable, started as /proc/self/exe with --fetch URL KEYS CA, runs only the
    // download.
    if (argc == 5 && std::string(argv[1]) == "--fetch") return fetch(argv[2], argv[3], argv[4]);
    // A non-numeric argument parses as 0 and is raised to 1; without an argument there are 5 runs.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // On a shared machine the load at the start tells how much the figures below can be trusted.
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);

    auto server = HttpsServer::start();
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message.c_str());
        return 1;
    }
    const fs::path documents = (*server)->documents();
    const fs::path file = documents / "installer.bin";
    {
        // kSize / 8 = 33,554,432 words, written out as one file.
        std::vector<std::uint64_t> words(kSize / 8);
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto& word : words) {  // xorshift: incompressible, cheap to make
            // xorshift stays nonzero from a nonzero seed, so the words never collapse to zeros.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            word = x;
        }
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(kSize));
    }
    const fs::path keys = documents.parent_path() / "keys";
    fs::create_directory(keys);
    // Paths are wrapped in single quotes for the shell.
    const std::string in_keys = "cd '" + keys.string() + "' && ";
    // Makes a key pair without a password (-W), signs the installer, and writes base64 copies,
    // which fetch reads as the signature and public key.
    if (std::system((in_keys + "minisign -G -W -p pub -s sec >/dev/null && minisign -S -s sec -m '" + file.string() +
                     "' -x installer.sig >/dev/null && base64 -w0 pub >pub.b64 && base64 -w0 installer.sig >"
                     "installer.sig.b64")
                        .c_str()) != 0) {
        std::fprintf(stderr, "minisign failed\n");
        return 1;
    }

    const std::string url = (*server)->url("/installer.bin");
    const std::string ca = (*server)->ca_file();
    const std::vector<std::string> launcher = {"/proc/self/exe", "--fetch", url, keys.string(), ca};
    const std::vector<std::string> curl = {"curl", "-sf", "--noproxy", "*", "--cacert", ca, "-o", "/dev/null", url};
    const std::vector<std::string> minisign = {"minisign", "-Vm", file.string(), "-x", (keys / "installer.sig").string(),
                                               "-p", (keys / "pub").string(), "-q"};

    std::vector<double> ours, curl_s, minisign_s, peer, ratios;
    long rss_kib = 0;
    // Each run starts all three programs in turn, so a change in machine load falls on all of
    // them.
    for (int i = 0; i < runs; ++i) {
        const Usage a = run(launcher);
        const Usage b = run(curl);
        const Usage c = run(minisign);
        if (!a.ok || !b.ok || !c.ok) {
            std::fprintf(stderr, "a run failed (launcher %d, curl %d, minisign %d)\n", a.ok, b.ok, c.ok);
            return 1;
        }
        ours.push_back(a.seconds);
        curl_s.push_back(b.seconds);
        minisign_s.push_back(c.seconds);
        peer.push_back(b.seconds + c.seconds);
        // A ratio below 1 means the launcher took less time than curl and minisign together.
        ratios.push_back(a.seconds / (b.seconds + c.seconds));
        // The highest peak over all runs is reported, the worst case.
        rss_kib = std::max(rss_kib, a.peak_rss_kib);
    }
    const double t_ours = median(ours), t_peer = median(peer);
    // KiB over 1024 gives MiB; kSize >> 20 is 256.
    const double rss = static_cast<double>(rss_kib) / 1024, size = static_cast<double>(kSize >> 20);
    std::printf("256 MiB installer over HTTPS on loopback, %d runs each, medians (1-minute load average %s at the start)\n",
                runs, load.substr(0, load.find(' ')).c_str());
    std::printf("%-28s%12s%16s%8s\n", "", "launcher", "curl+minisign", "ratio");
    std::printf("%-28s%12.0f%16.0f%8.2f   (curl %.0f + minisign %.0f; ratio per run %.2f to %.2f; goal: <= 0.9)\n",
                "download + verify (ms)", t_ours * 1000, t_peer * 1000, t_ours / t_peer, median(curl_s) * 1000,
                median(minisign_s) * 1000, std::ranges::min(ratios), std::ranges::max(ratios));
    std::printf("%-28s%12.1f%16.1f%8.2f   (goal: <= size + 64 MiB)\n", "peak RSS vs file size (MiB)", rss, size,
                rss / size);
    return 0;
}
