#include "updater/download.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "base/os/files.hpp"
#include "updater/headers.hpp"
#include "updater/http_client.hpp"
#include "updater/signature.hpp"

namespace valdoria::updater {
namespace {

// A server can announce any length; memory is set aside up front only up to this much, and the
// vector grows past it as bytes actually arrive.
constexpr std::uint64_t max_reservation = std::uint64_t{256} << 20;

// The registered reason phrases of the codes a download can fail with.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

Error status_error(long status) {
    return Error{"`Download request failed with status: " + std::to_string(status) + " " +
                 std::string(reason_phrase(status)) + "`"};
}

RequestSettings download_request(const PendingUpdate& update, const std::optional<std::string>& ca_file) {
    RequestSettings settings;
    settings.url = update.download_url;
    settings.headers = update.headers;
    if (!has_header(settings.headers, "Accept")) settings.headers.emplace_back("Accept", "application/octet-stream");
    settings.timeout = update.timeout;
    settings.proxy = update.proxy;
    settings.no_proxy = update.no_proxy;
    settings.accept_invalid_certs = update.settings.accept_invalid_certs;
    settings.accept_invalid_hostnames = update.settings.accept_invalid_hostnames;
    settings.launcher_version = update.current_version;
    settings.ca_file = ca_file;
    return settings;
}

}  // namespace

nlohmann::ordered_json started_event(std::optional<std::uint64_t> content_length) {
    nlohmann::ordered_json length = nullptr;
    if (content_length) length = *content_length;
    return {{"event", "Started"}, {"data", {{"contentLength", std::move(length)}}}};
}

nlohmann::ordered_json progress_event(std::size_t chunk_length) {
    return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

nlohmann::ordered_json finished_event() {
    return {{"event", "Finished"}};
}

namespace {

// Maps a reserved buffer's memory ahead of the bytes, on a thread of its own. A page fault taken
// from user space is dear, above all in a virtual machine, and clearing fresh memory can cost the
// kernel a good part of the transfer's time; here neither happens on the thread that receives.
// Step by step, so that it ends soon once the memory is no longer wanted: it must be gone before
// the buffer moves or goes.
class MapAhead {
public:
    MapAhead(const std::uint8_t* data, std::size_t size) : thread_([this, data, size] { run(data, size); }) {}
    ~MapAhead() {
        stopping_ = true;
        thread_.join();
    }
    MapAhead(const MapAhead&) = delete;
    MapAhead& operator=(const MapAhead&) = delete;

private:
    static constexpr std::size_t step = std::size_t{8} << 20;

    void run(const std::uint8_t* data, std::size_t size) {
        for (std::size_t done = 0; done < size && !stopping_; done += step) {
            os::populate_memory(std::span(data + done, std::min(step, size - done)));
        }
    }

    std::atomic<bool> stopping_ = false;
    std::thread thread_;  // last: it starts once stopping_ is in place
};

}  // namespace

Result<std::vector<std::uint8_t>> download_update(const PendingUpdate& update, const TransferEventHandler& on_event,
                                                  const std::optional<std::string>& ca_file) {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> content_length;
    bool first_chunk = true;
    // Both after `bytes`, so that they are gone, and no longer touch them, before they are.
    std::optional<MapAhead> map_ahead;
    StreamingVerifier verifier(update.signature, update.settings.pubkey);
    // One Progress event, its length rewritten for each chunk: building the JSON afresh each
    // time cost more than the rest of the chunk's handling.
    nlohmann::ordered_json progress = progress_event(0);
    nlohmann::ordered_json& chunk_length = progress["data"]["chunkLength"];
    const auto status = http_get_streaming(
        download_request(update, ca_file),
        [&](const ResponseHead& head) -> Result<void> {
            if (head.status < 200 || head.status > 299) return std::unexpected(status_error(head.status));
            content_length = head.content_length;
            if (content_length) {
                bytes.reserve(static_cast<std::size_t>(std::min(*content_length, max_reservation)));
                os::advise_large_buffer(std::span(bytes.data(), bytes.capacity()));
                map_ahead.emplace(bytes.data(), bytes.capacity());
            }
            return {};
        },
        [&](std::span<const std::uint8_t> chunk) -> Result<void> {
            if (std::exchange(first_chunk, false)) on_event(started_event(content_length));
            chunk_length = chunk.size();
            on_event(progress);
            if (bytes.capacity() - bytes.size() < chunk.size()) {  // the bytes are about to move
                map_ahead.reset();
                verifier.settle();
            }
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            verifier.update(bytes);
            return {};
        });
    map_ahead.reset();
    if (!status) return status.propagate();
    on_event(finished_event());
    if (auto verified = verifier.finish(bytes); !verified) return verified.propagate();
    return bytes;
}

}  // namespace valdoria::updater
