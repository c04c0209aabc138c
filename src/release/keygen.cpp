/*
 * Implements keygen. It checks the output paths, asks for a password unless -W is given, and makes
 * a key pair. It writes the secret file owner-only and then the public file, removing the secret
 * file if the second write fails. Finally it prints the public-key file as base64.
 */
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "release/commands.hpp"
#include "release/files.hpp"
#include "release/keys.hpp"
#include "release/terminal.hpp"

namespace valdoria::release {
namespace {

Result<void> keygen(const Arguments& args) {
    if (!args.positionals.empty()) return fail("keygen takes no file arguments (see --help)");
    const std::string public_path = args.value("-p").value_or("valdoria-release.pub");
    const std::string secret_path = args.value("-s").value_or("valdoria-release.key");
    // -f turns off both the early check below and the refusal inside write_file.
    const bool replace = args.flag("-f");
    // Refuse early, before the password is asked for; the writes below refuse again.
    if (!replace) {
        // An error from exists counts as the file being absent; the later write still refuses an
        // existing file.
        std::error_code error;
        for (const std::string& path : {secret_path, public_path})
            if (std::filesystem::exists(utf8_path(path), error))
                return fail(path + " already exists (use -f to replace it)");
    }
    std::optional<Secret> password;
    if (!args.flag("-W")) {
        auto typed = read_password(/*confirm=*/true);
        if (!typed) return typed.propagate();
        password = std::move(*typed);
    }
    const SecretKey secret = generate_secret_key();
    const auto secret_text =
        secret_key_file(secret, password ? std::optional(password->view()) : std::nullopt);
    if (!secret_text) return secret_text.propagate();
    const std::string public_text = public_key_file(secret);

    // The secret file is written first; if it fails, the public file is never written.
    if (auto written = write_file(secret_path, secret_text->view(), os::FileAccess::OwnerOnly, replace); !written)
        return written;
    if (auto wrote_public = write_file(public_path, public_text, os::FileAccess::Shared, replace); !wrote_public) {
        std::error_code ignored;
        std::filesystem::remove(utf8_path(secret_path), ignored);  // half a key pair is of no use
        return wrote_public;
    }
    // This prints the encoding of the whole file text, not of the key bytes alone.
    std::printf("%s\n", encode_base64(public_text).c_str());
    return {};
}

}  // namespace

const Subcommand kKeygen{
    "keygen",
    "usage: valdoria-release keygen [-p PUB] [-s SEC] [-W] [-f]\n"
    "\n"
    "Makes a minisign key pair and prints the public key as the base64 text that the launcher's\n"
    "configuration takes as \"pubkey\".\n"
    "  -p PUB  public-key file (default valdoria-release.pub)\n"
    "  -s SEC  secret-key file, owner-only (default valdoria-release.key)\n"
    "  -W      store the secret key without a password\n"
    "  -f      replace existing files\n"
    "The password is typed on the terminal, or taken from VALDORIA_RELEASE_PASSWORD.\n",
    {.valued = {"-p", "-s"}, .flags = {"-W", "-f"}},
    keygen,
};

}  // namespace valdoria::release
