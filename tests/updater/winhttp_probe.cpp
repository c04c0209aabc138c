// A Windows program for the wine tests of the HTTP client (winhttp_test.cpp): one GET through
// the updater's client and WinHTTP, its outcome on standard output.
//
//   winhttp_probe [--ca-file PEM] [--trust-root PEM] [--timeout MS] [--version V]
//                 [--header NAME:VALUE]... [--accept-invalid-certs] [--accept-invalid-hostnames] URL
//
// Prints "status CODE" and the body on the next line, or "error MESSAGE". --trust-root first adds
// the certificate to the current user's Root store, as a user who trusts a private CA would.
// VALDORIA_LOG=debug sends the client's diagnostic records to standard error.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "updater/http_client.hpp"

namespace {

bool trust_root(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
        return false;
    }
    std::vector<BYTE> der(size);
    HCERTSTORE root = CertOpenSystemStoreW(0, L"Root");
    const bool added = root &&
                       CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                            der.data(), &size, nullptr, nullptr) &&
                       CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (root) CertCloseStore(root, 0);
    return added;
}

// The arguments in UTF-8, as the client takes its texts; main's own are in the ANSI code page.
std::vector<std::string> utf8_arguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        arg.pop_back();  // the terminating NUL
        args.push_back(std::move(arg));
    }
    LocalFree(wide);
    return args;
}

}  // namespace

int main() {
    // The body goes out byte for byte, without CR before LF.
    _setmode(_fileno(stdout), _O_BINARY);
    valdoria::log::init_from_environment();
    valdoria::updater::RequestSettings settings;
    const std::vector<std::string> owned = utf8_arguments();
    const std::vector<std::string_view> args(owned.begin(), owned.end());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const bool valued = i + 1 < args.size();
        if (arg == "--ca-file" && valued) {
            settings.ca_file = std::string(args[++i]);
        } else if (arg == "--trust-root" && valued) {
            if (!trust_root(std::string(args[++i]))) {
                std::fprintf(stderr, "cannot add the root certificate\n");
                return 2;
            }
        } else if (arg == "--timeout" && valued) {
            settings.timeout = std::chrono::milliseconds(std::stoll(std::string(args[++i])));
        } else if (arg == "--version" && valued) {
            settings.launcher_version = std::string(args[++i]);
        } else if (arg == "--header" && valued) {
            const std::string_view header = args[++i];
            const auto colon = header.find(':');
            settings.headers.emplace_back(header.substr(0, colon),
                                          colon == std::string_view::npos ? "" : header.substr(colon + 1));
        } else if (arg == "--accept-invalid-certs") {
            settings.accept_invalid_certs = true;
        } else if (arg == "--accept-invalid-hostnames") {
            settings.accept_invalid_hostnames = true;
        } else if (!arg.starts_with("--") && settings.url.empty()) {
            settings.url = std::string(arg);
        } else {
            std::fprintf(stderr, "usage: winhttp_probe [options] URL (unknown: %s)\n", std::string(arg).c_str());
            return 2;
        }
    }
    const auto response = valdoria::updater::http_get(settings);
    if (!response) {
        std::printf("error %s\n", response.error().message.c_str());
        return 0;
    }
    std::printf("status %ld\n", response->status);
    std::fwrite(response->body.data(), 1, response->body.size(), stdout);
    return 0;
}
