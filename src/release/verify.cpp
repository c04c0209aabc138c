/*
 * Implements the verify subcommand. It gathers the public key and the signature as base64 text,
 * either given directly or read from files and encoded. It then maps the file, runs the launcher's
 * verify_download on it, and prints "ok" or returns that call's error.
 */
#include <cstdio>

#include "release/commands.hpp"
#include "release/files.hpp"
#include "release/keys.hpp"
#include "updater/signature.hpp"

namespace valdoria::release {
namespace {

// The base64 text given directly, or that of the file named.
Result<std::string> base64_text(const Arguments& args, std::string_view text_option, std::string_view file_option,
                                std::optional<std::string> default_file) {
    // Direct text wins over the file option, and the file option wins over the default file; with
    // none of the three the call fails. The public key has no default file, while the signature
    // defaults to FILE.minisig.
    if (auto text = args.value(text_option)) return *text;
    const auto file = args.value(file_option) ? args.value(file_option) : default_file;
    if (!file) return fail("give " + std::string(text_option) + " or " + std::string(file_option) + " (see --help)");
    auto content = read_file(*file);
    if (!content) return content.propagate();
    // Files hold raw bytes, but verify_download takes base64 text, the form manifests carry.
    return encode_base64(*content);
}

Result<void> verify(const Arguments& args) {
    if (args.positionals.size() != 1) return fail("verify takes one file to check (see --help)");
    const std::string& file = args.positionals.front();
    auto pubkey = base64_text(args, "--pubkey", "-p", std::nullopt);
    if (!pubkey) return pubkey.propagate();
    auto signature = base64_text(args, "--signature", "-x", file + ".minisig");
    if (!signature) return signature.propagate();
    auto content = os::MappedFile::open(file);
    if (!content) return content.propagate();
    if (auto verified = updater::verify_download(content->bytes(), *signature, *pubkey); !verified) return verified;
    std::printf("ok\n");
    return {};
}

}  // namespace

const Subcommand kVerify{
    "verify",
    "usage: valdoria-release verify (--pubkey B64 | -p PUB) [--signature B64 | -x SIG] FILE\n"
    "\n"
    "Checks FILE as the launcher checks a download and prints \"ok\", or the launcher's message.\n"
    "  --pubkey B64     the configuration's \"pubkey\" text\n"
    "  -p PUB           a public-key file\n"
    "  --signature B64  a manifest's \"signature\" text\n"
    "  -x SIG           a signature file (default FILE.minisig)\n",
    {.valued = {"--pubkey", "-p", "--signature", "-x"}, .flags = {}},
    verify,
};

}  // namespace valdoria::release
