#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sodium.h>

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
    const bool replace = args.flag("-f");
    // Refuse early, before the password is asked for; the writes below refuse again.
    if (!replace) {
        struct stat existing {};
        for (const std::string& path : {secret_path, public_path})
            if (::stat(path.c_str(), &existing) == 0) return fail(path + " already exists (use -f to replace it)");
    }
    std::optional<std::string> password;
    if (!args.flag("-W")) {
        auto typed = read_password(/*confirm=*/true);
        if (!typed) return std::unexpected(typed.error());
        password = std::move(*typed);
    }
    SecretKey secret = generate_secret_key();
    auto secret_text = secret_key_file(secret, password);
    if (password) sodium_memzero(password->data(), password->size());
    const std::string public_text = public_key_file(secret);
    sodium_memzero(secret.key.data(), secret.key.size());
    if (!secret_text) return std::unexpected(secret_text.error());

    auto written = write_file(secret_path, *secret_text, 0600, replace);
    sodium_memzero(secret_text->data(), secret_text->size());
    if (!written) return written;
    if (auto wrote_public = write_file(public_path, public_text, 0644, replace); !wrote_public) {
        ::unlink(secret_path.c_str());  // half a key pair is of no use
        return wrote_public;
    }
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
