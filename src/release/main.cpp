// valdoria-release: makes the signing key, signs installers, writes the release manifest and
// checks a published release with the launcher's own updater code.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "release/commands.hpp"

namespace {

using valdoria::release::Subcommand;

// Commands are found by name in this array, so a Subcommand that is not listed here cannot be run.
constexpr std::array kSubcommands{&valdoria::release::kKeygen, &valdoria::release::kSign, &valdoria::release::kVerify,
                                  &valdoria::release::kManifest, &valdoria::release::kCheck};

constexpr const char* kUsage =
    "usage: valdoria-release <command> [options]\n"
    "\n"
    "  keygen    make a signing key pair\n"
    "  sign      sign an installer\n"
    "  verify    check a file and its signature as the launcher does\n"
    "  manifest  write a release manifest\n"
    "  check     check a published release as the launcher does\n"
    "\n"
    "valdoria-release <command> --help describes a command.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments the usage goes to standard error with exit code 2; an explicit --help or
    // -h prints it to standard output with exit code 0.
    if (args.empty() || args.front() == "--help" || args.front() == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const auto found = std::ranges::find_if(kSubcommands, [&](const Subcommand* c) { return c->name == args.front(); });
    if (found == kSubcommands.end()) {
        std::fprintf(stderr, "unknown command %s (see valdoria-release --help)\n", args.front().c_str());
        return 2;
    }
    const Subcommand& command = **found;
    const std::span rest(args.begin() + 1, args.end());
    // A --help or -h anywhere after the command is handled before parsing, so the usage shows even
    // next to options that would fail to parse.
    if (std::ranges::any_of(rest, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
        std::fputs(command.usage.data(), stdout);
        return 0;
    }
    // libsodium is initialised only once a command is about to run, after both help paths.
    if (sodium_init() < 0) {
        std::fputs("cannot initialise libsodium\n", stderr);
        return 1;
    }
    auto parsed = valdoria::release::parse_arguments(rest, command.options);
    // A parse error takes the same path as a failing command: one line on standard error and exit
    // code 1.
    auto done = parsed ? command.run(*parsed) : std::unexpected(parsed.error());
    if (!done) {
        // Flushing first keeps anything the command already printed ahead of the error line.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}
