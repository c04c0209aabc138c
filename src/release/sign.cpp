/*
 * Implements the sign subcommand. It maps the file and loads the secret key, asking for a password
 * only when the key file says it is encrypted. It then builds a minisign signature and the
 * matching public key, and checks the signature with the launcher's own verify_download. Only
 * after that check passes does it write the signature file and print its base64 text. By default
 * the file's digest is signed (prehashed); -l signs the file itself. The trusted comment defaults
 * to the current Unix time and the file name.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "release/commands.hpp"
#include "release/files.hpp"
#include "release/keys.hpp"
#include "release/terminal.hpp"
#include "updater/signature.hpp"

namespace valdoria::release {
namespace {

Result<SecretKey> load_secret_key(const std::string& path) {
    const auto text = read_secret_file(path);
    if (!text) return text.propagate();
    const auto encrypted = secret_key_is_encrypted(text->view());
    if (!encrypted) return fail(path + ": " + encrypted.error().message);
    Secret password;
    // An unencrypted key leaves password empty, and its empty view is what read_secret_key_file
    // receives.
    if (*encrypted) {
        auto typed = read_password(/*confirm=*/false);
        if (!typed) return typed.propagate();
        password = std::move(*typed);
    }
    auto secret = read_secret_key_file(text->view(), password.view());
    if (!secret) return fail(path + ": " + secret.error().message);
    return secret;
}

std::string default_trusted_comment(const std::string& file, bool prehashed) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Only the last path component goes into the comment, as UTF-8 bytes copied into a
    // std::string. For example, dist/app.zip gives "timestamp:N\tfile:app.zip", followed by
    // "\thashed" when the digest is signed.
    const std::u8string name = utf8_path(file).filename().u8string();
    return "timestamp:" + std::to_string(now.count()) + "\tfile:" + std::string(name.begin(), name.end()) +
           (prehashed ? "\thashed" : "");
}

Result<void> sign(const Arguments& args) {
    if (args.positionals.size() != 1) return fail("sign takes one file to sign (see --help)");
    const std::string& file = args.positionals.front();
    const bool prehashed = !args.flag("-l");
    // The default comment is computed even when -t is given, because value_or takes its argument
    // eagerly.
    const std::string comment = args.value("-t").value_or(default_trusted_comment(file, prehashed));
    // The minisign signature file is line-based, so a newline would end the trusted-comment line
    // early; multi-line comments are refused.
    if (comment.find_first_of("\r\n") != std::string::npos) return fail("the trusted comment must be one line");

    auto content = os::MappedFile::open(file);
    if (!content) return content.propagate();
    auto secret = load_secret_key(args.value("-s").value_or("valdoria-release.key"));
    if (!secret) return secret.propagate();
    const std::span data = content->bytes();
    const std::string signature = signature_file(data, *secret, prehashed, comment);
    const std::string public_key = public_key_file(*secret);

    // What the launcher will do with it, before anything is written.
    const std::string signature_text = encode_base64(signature);
    // The signature is verified by the same code the launcher runs, so a signature the launcher
    // would reject is never written to disk.
    if (auto checked = updater::verify_download(data, signature_text, encode_base64(public_key)); !checked)
        return checked;
    if (auto written = write_file(args.value("-x").value_or(file + ".minisig"), signature, os::FileAccess::Shared, true); !written)
        return written;
    std::printf("%s\n", signature_text.c_str());
    return {};
}

}  // namespace

const Subcommand kSign{
    "sign",
    "usage: valdoria-release sign [-s SEC] [-x SIG] [-t COMMENT] [-l] FILE\n"
    "\n"
    "Signs FILE, writes the minisign signature file and prints its base64 text, the form the\n"
    "release manifest's \"signature\" takes.\n"
    "  -s SEC      secret-key file (default valdoria-release.key)\n"
    "  -x SIG      signature file (default FILE.minisig)\n"
    "  -t COMMENT  trusted comment (default: timestamp and file name)\n"
    "  -l          legacy signature of the file itself instead of its BLAKE2b-512 digest\n"
    "The password of an encrypted key is typed on the terminal, or taken from\n"
    "VALDORIA_RELEASE_PASSWORD.\n",
    {.valued = {"-s", "-x", "-t"}, .flags = {"-l"}},
    sign,
};

}  // namespace valdoria::release
