#include "base/os/http_transport.hpp"
#include "base/text.hpp"

// Declares the revocation time-out of CERT_CHAIN_PARA.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "platform/windows/wide.hpp"

namespace valdoria::os {
namespace {

constexpr std::string_view kLogTarget = "http::winhttp";
// SECURITY_FLAG_IGNORE_REVOCATION of wininet.h, which cannot be included beside winhttp.h.
constexpr DWORD kIgnoreRevocation = 0x00000080;
constexpr DWORD kRevocationRetrievalMs = 10000;
// The size of the engine configuration up to hExclusiveRoot and hExclusiveTrustedPeople: the
// full size (with dwExclusiveFlags) is refused by some systems, and smaller ones drop the
// exclusive root without a word.
constexpr DWORD kEngineConfigSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);

// The handle types are all void*, so each has a closer of its own.
struct InternetCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct EngineCloser {
    void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};
struct CertificateCloser {
    void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Internet = std::unique_ptr<void, InternetCloser>;
using Store = std::unique_ptr<void, StoreCloser>;
using Engine = std::unique_ptr<void, EngineCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateCloser>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, CertificateCloser>;

using windows::widen;

std::string narrow(std::wstring_view wide, UINT code_page = CP_UTF8) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

std::string hex(DWORD code) {
    std::array<char, 8> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), code, 16).ptr;
    return "0x" + std::string(digits.data(), end);
}

// The error's number and, where the system has one, its text; WinHTTP's own codes have their
// texts in winhttp.dll.
std::string describe(DWORD error) {
    std::string text = "error " + std::to_string(error);
    const bool own = error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST;
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
            (own ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM),
        own ? GetModuleHandleW(L"winhttp.dll") : nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0,
        nullptr);
    if (length > 0 && message) {
        std::wstring_view view(message, length);
        while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) {
            view.remove_suffix(1);
        }
        text += " (" + narrow(view) + ")";
    }
    if (message) LocalFree(message);
    return text;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Limits each blocking WinHTTP call to what is left of the exchange's time.
class Deadline {
public:
    explicit Deadline(std::optional<std::chrono::milliseconds> limit) {
        if (limit) end_ = std::chrono::steady_clock::now() + *limit;
    }

    bool passed() const { return end_ && std::chrono::steady_clock::now() >= *end_; }

    // Once the time is up the calls may still take what has arrived already. Without a limit,
    // WinHTTP's own defaults (a minute or more) would end a slow transfer.
    bool apply(HINTERNET request) const {
        DWORD wait = INFINITE;
        if (end_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - std::chrono::steady_clock::now());
            wait = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, INT_MAX));
        }
        const int each = wait == INFINITE ? 0 : static_cast<int>(wait);
        return WinHttpSetTimeouts(request, each, each, each, each) &&
               WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
    }

private:
    std::optional<std::chrono::steady_clock::time_point> end_;
};

// The certificates of a PEM file in a store of their own.
Store load_authorities(const std::string& path, std::string& why) {
    std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
    if (!in) {
        why = "cannot open the CA file " + path;
        return nullptr;
    }
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) {
        why = "memory store: " + describe(GetLastError());
        return nullptr;
    }
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    int added = 0;
    for (auto start = pem.find(begin); start != std::string::npos; start = pem.find(begin, start + 1)) {
        const auto stop = pem.find(end, start);
        if (stop == std::string::npos) break;
        const std::string_view block(pem.data() + start, stop + end.size() - start);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            continue;
        }
        std::string der(size, '\0');
        if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                 reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(der.data()), size, CERT_STORE_ADD_ALWAYS,
                                             nullptr)) {
            ++added;
        }
    }
    if (added == 0) {
        why = "no certificate in the CA file " + path;
        return nullptr;
    }
    return store;
}

// The server's chain as Windows judges it for server authentication: built with revocation
// checking of the end certificate, then checked under the SSL policy for the request's host. A
// revocation status that cannot be determined is tolerated, a revoked certificate never is.
// With `authorities`, they are the only trusted roots.
bool certificate_accepted(HINTERNET request, const HttpExchange& exchange, HCERTSTORE authorities,
                          std::string& why) {
    PCCERT_CONTEXT raw_certificate = nullptr;
    DWORD size = sizeof raw_certificate;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw_certificate, &size)) {
        why = "no server certificate: " + describe(GetLastError());
        return false;
    }
    const Certificate certificate(raw_certificate);

    Engine engine;
    if (authorities) {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = kEngineConfigSize;
        config.hExclusiveRoot = authorities;
        HCERTCHAINENGINE raw_engine = nullptr;
        if (!CertCreateCertificateChainEngine(&config, &raw_engine)) {
            why = "chain engine: " + describe(GetLastError());
            return false;
        }
        engine.reset(raw_engine);
    }

    std::array<LPSTR, 1> usages = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(usages.size());
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages.data();
    parameters.dwUrlRetrievalTimeout = kRevocationRetrievalMs;
    PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine.get()), certificate.get(), nullptr,
                                 certificate->hCertStore, &parameters,
                                 CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                 nullptr, &raw_chain)) {
        why = "certificate chain: " + describe(GetLastError());
        return false;
    }
    const Chain chain(raw_chain);
    // The policy below ignores revocation altogether, since some systems do not let it
    // tolerate an unknown status alone; a revoked one is caught here instead.
    if (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) {
        why = "the server's certificate has been revoked";
        return false;
    }

    std::wstring host = widen(unbracketed(exchange.target.host));
    HTTPSPolicyCallbackData ssl{};
    ssl.cbStruct = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = kIgnoreRevocation | (exchange.verify_host_name ? 0 : SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
    ssl.pwszServerName = host.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        why = "chain policy: " + describe(GetLastError());
        return false;
    }
    if (status.dwError != 0) {
        why = "certificate refused: " + hex(status.dwError) + " " + describe(status.dwError);
        return false;
    }
    return true;
}

// WinHTTP speaks HTTP/2 and undoes content codings only when asked to, so requests stay
// HTTP/1.1 with no Accept-Encoding; the options below set the rest.
bool configure(HINTERNET session, HINTERNET request, const HttpExchange& exchange) {
    // TLS 1.3 where the system has it; systems whose TLS stack predates it refuse the flag.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) return false;
    }
    // Redirects are the caller's to follow; cookies and the user's Windows logon stay out.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon)) {
        return false;
    }
    // WinHTTP's own certificate check stays on unless the chain is checked against a CA file of
    // our own (the check that follows the response head) or certificates are not checked.
    DWORD security = 0;
    if (!exchange.verify_certificate || exchange.ca_file) {
        security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    } else if (!exchange.verify_host_name) {
        security = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    }
    if (exchange.target.scheme == "https" &&
        !WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
        return false;
    }
    // Header text crosses WinHTTP in UTF-16: it writes request headers in UTF-8 and reads
    // response headers in the ANSI code page (as wine does), which the conversions here undo.
    // Headers are ASCII in practice; other bytes pass unchanged only where those conversions
    // are exact.
    std::wstring lines;
    for (const auto& [name, value] : exchange.headers) lines += widen(name + ": " + value + "\r\n");
    return lines.empty() || WinHttpAddRequestHeaders(request, lines.c_str(), static_cast<DWORD>(lines.size()),
                                                     WINHTTP_ADDREQ_FLAG_ADD);
}

std::optional<HttpHead> response_head(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    raw.resize(size / sizeof(wchar_t));
    HttpHead head{.status = static_cast<long>(status), .headers = {}};
    const std::string text = narrow(raw, CP_ACP);
    // The first line is the status line.
    for (auto start = text.find("\r\n"); start != std::string::npos;) {
        start += 2;
        const auto stop = text.find("\r\n", start);
        const std::string_view line(text.data() + start, (stop == std::string::npos ? text.size() : stop) - start);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        start = stop;
    }
    return head;
}

}  // namespace

bool proxy_usable(const HttpProxy& proxy) {
    // WinHTTP speaks plain HTTP to a proxy, and the credentials of a proxy URL are not passed on.
    return proxy.scheme == "http" && proxy.username.empty() && proxy.password.empty();
}

ExchangeEnd http_exchange(const HttpExchange& exchange, const HeadSink& on_head, const BodySink& on_body) {
    const auto failed = [&](ExchangeEnd end, std::string_view what) {
        log::debug(kLogTarget, "GET " + exchange.target.href + ": " + std::string(what));
        return end;
    };
    const auto failed_call = [&](ExchangeEnd end, std::string_view call) {
        return failed(end, std::string(call) + ": " + describe(GetLastError()));
    };
    const bool https = exchange.target.scheme == "https";
    const bool check_chain = https && exchange.verify_certificate;

    Store authorities;
    if (check_chain && exchange.ca_file) {
        std::string why;
        authorities = load_authorities(*exchange.ca_file, why);
        if (!authorities) return failed(ExchangeEnd::not_sent, why);
    }

    // A session of its own for every exchange, so that nothing (connections, TLS sessions,
    // credentials) is shared between requests, and the system's proxy settings are never read.
    const std::wstring proxy =
        exchange.proxy ? widen(exchange.proxy->host + ":" + std::to_string(exchange.proxy->port)) : std::wstring();
    const Internet session(WinHttpOpen(nullptr,
                                       exchange.proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       exchange.proxy ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failed_call(ExchangeEnd::not_built, "WinHttpOpen");
    const Internet connection(WinHttpConnect(session.get(), widen(unbracketed(exchange.target.host)).c_str(),
                                             exchange.target.port, 0));
    if (!connection) return failed_call(ExchangeEnd::not_built, "WinHttpConnect");
    // The target is escaped already and goes out as it is.
    const Internet request(WinHttpOpenRequest(
        connection.get(), L"GET", widen(exchange.target.path_and_query).c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES,
        (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request) return failed_call(ExchangeEnd::not_built, "WinHttpOpenRequest");
    if (!configure(session.get(), request.get(), exchange)) return failed_call(ExchangeEnd::not_built, "options");

    const Deadline deadline(exchange.timeout);
    if (!deadline.apply(request.get())) return failed_call(ExchangeEnd::not_built, "time-outs");
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return failed_call(ExchangeEnd::not_sent, "WinHttpSendRequest");
    }
    if (!deadline.apply(request.get())) return failed_call(ExchangeEnd::not_sent, "time-outs");
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        return failed_call(ExchangeEnd::not_sent, "WinHttpReceiveResponse");
    }
    // The verdict on the certificate comes before anything of the response is used.
    if (check_chain) {
        std::string why;
        if (!certificate_accepted(request.get(), exchange, authorities.get(), why)) {
            return failed(ExchangeEnd::not_sent, why);
        }
    }
    const auto head = response_head(request.get());
    if (!head) return failed_call(ExchangeEnd::not_sent, "WinHttpQueryHeaders");
    if (!on_head(*head)) return ExchangeEnd::stopped;

    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
        if (deadline.passed()) return failed(ExchangeEnd::body_broken, "the time limit ran out");
        if (!deadline.apply(request.get())) return failed_call(ExchangeEnd::body_broken, "time-outs");
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
            return failed_call(ExchangeEnd::body_broken, "WinHttpReadData");
        }
        if (read == 0) return ExchangeEnd::complete;
        if (!on_body(std::span(buffer.data(), read))) return ExchangeEnd::stopped;
    }
}

}  // namespace valdoria::os
