/*
 * Carries calls from the page to registered services and returns their answers. Calls arrive as
 * POST requests on a custom scheme or as JSON messages. Each is checked for the invoke key, size
 * and nesting depth before it is parsed, then turned into a Call for answer. answer checks
 * permissions and routes "plugin:NAME|COMMAND" to that service's handler. A Responder hides how
 * the answer returns: as a scheme response, or as a script that runs a page callback. Channels
 * send messages by script; large messages are parked in a process-wide queue and fetched back
 * through a dedicated command.
 */
#include "shell/bridge.hpp"

#include "base/json_messages.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <iostream>
#include <mutex>

namespace valdoria::shell {
namespace {

constexpr std::string_view kLogTarget = "shell::bridge";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// Payloads at or above these sizes are parked and fetched back instead of being written into
// a script.
constexpr std::size_t kMaxInlineJson = 8192;
// Bytes go inline as a JSON number array, which is several times longer than the bytes themselves,
// so their limit is lower.
constexpr std::size_t kMaxInlineBytes = 1024;

// Dumps with no indentation and without forcing ASCII. Invalid UTF-8 is replaced instead of
// throwing.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json bytes_to_json(const Bytes& bytes) { return Json(bytes); }

// Parked channel payloads, process-wide, under one lock, oldest first.
struct ParkedPayload {
    std::uint64_t id;
    // Held weakly so that a parked payload does not keep a closed web view alive. It is matched by
    // owner, without locking.
    std::weak_ptr<const Webview> webview;
    // The command that opened the channel. Its grants, not the fetching command's own, decide who
    // may fetch the payload.
    std::string command_name;
    Payload payload;
    // The byte count charged against kMaxParkedBytes, stored so that removal subtracts exactly
    // what was added.
    std::size_t size;
};

struct ParkedPayloads {
    std::mutex mutex;
    std::deque<ParkedPayload> payloads;
    // The sum of size over all parked payloads, kept in step by park and fetch_channel_data under
    // the mutex.
    std::size_t bytes = 0;
};

ParkedPayloads& parked() {
    // A function-local static is constructed once, safely across threads, on first use.
    static ParkedPayloads instance;
    return instance;
}

// Unguessable, so that a page cannot ask for data ids it was not sent.
std::uint64_t random_data_id() {
    std::uint64_t id;
    // Fills all eight bytes from libsodium's random generator.
    randombytes_buf(&id, sizeof id);
    return id;
}

bool same_webview(const std::weak_ptr<const Webview>& a, const std::shared_ptr<Webview>& b) {
    // Two pointers share an owner when neither orders before the other. This works on an expired
    // weak_ptr without locking it.
    return !a.owner_before(b) && !b.owner_before(a);
}

// What a scan of JSON text learns without building anything: whether the text is JSON, how deep
// it nests, and the string value of one top-level member. Not recursive, whatever the nesting.
struct JsonScan {
    explicit JsonScan(std::string_view name) : member(name) {}

    std::string_view member;
    // Set from sax_parse: true only when the whole text parsed as JSON.
    bool complete = false;
    std::size_t depth = 0;
    std::size_t max_depth = 0;
    std::optional<std::string> value;  // of `member`, when it is a string

    // nlohmann's SAX interface.
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }
    bool string(Json::string_t& text) {
        // Only a string that directly follows the matching key is kept. A scalar or container
        // opened there clears the flag first, so a non-string member leaves value empty.
        if (std::exchange(at_member_, false)) value = text;
        return true;
    }
    bool key(Json::string_t& name) {
        // depth is 1 only directly inside the top-level object, so a member of the same name in a
        // nested object is ignored.
        at_member_ = depth == 1 && name == member;
        return true;
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Returning false stops parsing; sax_parse then returns false, and complete stays false.
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

private:
    bool scalar() {
        at_member_ = false;
        return true;
    }
    bool open() {
        at_member_ = false;
        // For example, {"a":[1]} reaches a max_depth of 2.
        max_depth = std::max(max_depth, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
    bool at_member_ = false;
};

JsonScan scan_json(std::string_view text, std::string_view member = {}) {
    JsonScan scan(member);
    scan.complete = Json::sax_parse(text.begin(), text.end(), &scan);
    return scan;
}

// Parks a payload (bytes, or JSON already written out) for the channel's web view and gives its
// data id.
std::uint64_t park(const std::shared_ptr<const Webview>& webview, const std::string& command_name,
                   Payload payload) {
    // send converts every non-byte message to JsonText before parking, so only these two
    // alternatives arrive here.
    const std::size_t size = std::holds_alternative<Bytes>(payload) ? std::get<Bytes>(payload).size()
                                                                     : std::get<JsonText>(payload).text.size();
    std::deque<ParkedPayload> dropped;  // released after the lock is let go
    ParkedPayloads& queue = parked();
    std::lock_guard lock(queue.mutex);
    std::uint64_t data_id = random_data_id();
    // Draws again on the rare collision, so each id in the queue is unique and a fetch finds at
    // most one payload.
    while (std::ranges::any_of(queue.payloads, [&](const ParkedPayload& p) { return p.id == data_id; }))
        data_id = random_data_id();
    // A page that never fetches its payloads must not grow the process: the oldest go first.
    while (!queue.payloads.empty() &&
           (queue.payloads.size() >= kMaxParkedPayloads || queue.bytes + size > kMaxParkedBytes)) {
        // For example, a payload larger than kMaxParkedBytes on its own empties the whole queue
        // and is still added afterwards.
        queue.bytes -= queue.payloads.front().size;
        dropped.push_back(std::move(queue.payloads.front()));
        queue.payloads.pop_front();
    }
    if (!dropped.empty())
        log::debug(kLogTarget, std::to_string(dropped.size()) + " parked channel payloads dropped unfetched");
    queue.payloads.push_back(ParkedPayload{data_id, webview, command_name, std::move(payload), size});
    queue.bytes += size;
    return data_id;
}

std::optional<std::string_view> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

template <class Int>
std::optional<Int> parse_number(std::string_view text) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects trailing text, so "12x" fails. from_chars also refuses a leading '+', leading
    // whitespace and out-of-range values, and "-1" for unsigned types.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

SchemeResponse plain_response(std::uint16_t status, std::string_view origin, std::string message) {
    SchemeResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(origin)}};
    r.body.assign(message.begin(), message.end());
    return r;
}

bool is_protocol_header(std::string_view name) {
    // These headers carry the protocol itself and are not passed on to handlers.
    return ascii_iequals(name, kCallbackHeader) || ascii_iequals(name, kErrorHeader) ||
           ascii_iequals(name, kInvokeKeyHeader);
}

}  // namespace

// ---- Webview and channels ----------------------------------------------------------------

std::string payload_text(const Payload& payload) {
    // JsonText has already been written out and passes through unchanged. Bytes become a JSON
    // number array, and a Json value is dumped.
    if (const auto* text = std::get_if<JsonText>(&payload)) return text->text;
    if (const auto* bytes = std::get_if<Bytes>(&payload)) return to_json_text(bytes_to_json(*bytes));
    return to_json_text(std::get<Json>(payload));
}

void Webview::run_callback(std::uint32_t id, const Json& value) const { run_callback_with_text(id, to_json_text(value)); }

void Webview::run_callback_with_text(std::uint32_t id, std::string_view json_text) const {
    // The text is placed into the script as an expression, so callers pass JSON text.
    evaluate("window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id) + ", " + std::string(json_text) + ")");
}

void Channel::send(Payload message) {
    // fetch_add gives each message a distinct, increasing index, even when sends race; the end
    // marker reports the final count.
    const std::uint64_t index = sent_.fetch_add(1);
    // Captures by reference; it is only called before send returns.
    const auto deliver = [&](const std::string& value) {
        webview_->evaluate("window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id_) + ", {message: " + value +
                           ", index: " + std::to_string(index) + "})");
    };
    if (const auto* bytes = std::get_if<Bytes>(&message)) {
        // Raw bytes arrive on the page as a Uint8Array's buffer.
        if (bytes->size() < kMaxInlineBytes) return deliver("new Uint8Array(" + payload_text(message) + ").buffer");
    } else {
        JsonText text{payload_text(message)};
        // Large JSON is parked as the text already written, so it is not dumped a second time when
        // fetched.
        if (text.text.size() < kMaxInlineJson) return deliver(text.text);
        message = std::move(text);  // parked as written
    }
    // Bytes at or above the limit are parked unchanged, as bytes.
    const std::uint64_t data_id = park(webview_, command_name_, std::move(message));
    // The page fetches the payload by invoking the fetch command with the data id in the
    // channel-data header. It then hands the result to the same callback with the same index, so
    // parked and inline messages reach it in the same shape.
    webview_->evaluate("window.__SHELL_INTERNALS__.invoke(\"" + std::string(kChannelFetchCommand) +
                       "\", null, {headers: [[\"" + std::string(kChannelDataHeader) + "\", \"" +
                       std::to_string(data_id) + "\"]]}).then((m) => window.__SHELL_INTERNALS__.runCallback(" +
                       std::to_string(id_) + ", {message: m, index: " + std::to_string(index) + "}))");
}

// The end marker carries the number of messages sent on this channel.
Channel::~Channel() { webview_->run_callback(id_, Json{{"end", true}, {"index", sent_.load()}}); }

// ---- Responder and arguments ---------------------------------------------------------------

void Responder::send(bool ok, Payload value) const {
    // Only the first answer counts; a second one would run a callback that no longer exists.
    Deliver deliver;
    {
        std::lock_guard lock(state_->mutex);
        // Taking deliver out under the lock means exactly one send runs it, even across threads.
        // It runs after the lock is released.
        deliver = std::exchange(state_->deliver, nullptr);
    }
    if (deliver) deliver(ok, std::move(value));
}

std::optional<Json> Invocation::optional(std::string_view key) const {
    // Absent when args is not an object, or when the key is missing or null.
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return *it;
}

Result<Json> Invocation::required(std::string_view key) const {
    if (args.is_object()) {
        // Unlike optional, a present null is returned as a value.
        if (const auto it = args.find(key); it != args.end()) return *it;
    }
    return fail("command " + command + " missing required key " + std::string(key));
}

Error Invocation::invalid(std::string_view key, std::string_view reason) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(reason)};
}

Result<std::int32_t> Invocation::int32(std::string_view key) const {
    auto value = required(key);
    if (!value) return value.propagate();
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        // Unsigned values above INT64_MAX do not fit the get<std::int64_t> above, so they are
        // refused before the range check.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(invalid(key, "invalid value: " + describe_json(*value) + ", expected i32"));
        // For example, 3000000000 is outside the i32 range and refused, while -5 is accepted.
        if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<std::int32_t>(n);
        return std::unexpected(invalid(key, "invalid value: " + describe_json(*value) + ", expected i32"));
    }
    return std::unexpected(invalid(key, json_type_error(*value, "i32").error().message));
}

Result<ResourceId> Invocation::rid(std::string_view key) const {
    auto value = required(key);
    if (!value) return value.propagate();
    // Only non-negative integers up to UINT32_MAX pass. -1 and 4294967296 are refused as invalid
    // values, and floats, strings and other types get a type error.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<ResourceId>(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return std::unexpected(invalid(key, "invalid value: " + describe_json(*value) + ", expected u32"));
    return std::unexpected(invalid(key, json_type_error(*value, "u32").error().message));
}

Result<std::shared_ptr<Channel>> Invocation::channel(std::string_view key) const {
    auto value = required(key);
    if (!value) return value.propagate();
    // A non-string value is dumped only so that the rejection message can show it.
    const std::string text = value->is_string() ? value->get<std::string>() : to_json_text(*value);
    const auto reject = [&] {
        return std::unexpected(
            invalid(key, "invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format"));
    };
    if (!value->is_string() || !std::string_view(text).starts_with(kChannelPrefix)) return reject();
    // The id follows the prefix in decimal. "__CHANNEL__:7" gives channel 7, while
    // "__CHANNEL__:7a" or an id above UINT32_MAX is refused.
    const auto id = parse_number<std::uint32_t>(std::string_view(text).substr(kChannelPrefix.size()));
    if (!id) return reject();
    // Each call makes a new Channel bound to the invoking web view and command. Its destructor
    // sends the end marker.
    return std::make_shared<Channel>(*id, webview, command_name);
}

// ---- Dispatch ----------------------------------------------------------------------------

struct Bridge::Call {
    std::string command;
    // The caller's origin, compared with the app origin to decide whether the call is local.
    std::string origin;
    Json args;
    // The body of an octet-stream request; args stays null in that case.
    std::optional<Bytes> raw;
    // The request's headers, with the protocol headers removed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<Webview> webview;
};

Bridge::Bridge(BridgeSettings settings, std::vector<Service> services)
    : settings_(std::move(settings)), services_(std::move(services)) {}

bool Bridge::is_local(std::string_view origin) const {
    // An empty origin is never local. Otherwise both sides are cut to scheme and authority before
    // they are compared.
    return !origin.empty() && origin_of(origin) == origin_of(settings_.app_origin);
}

bool Bridge::key_matches(std::string_view key) const {
    // sodium_memcmp takes the same time wherever the bytes differ. It needs equal lengths, so the
    // sizes are compared first.
    if (key.size() == settings_.invoke_key.size() &&
        sodium_memcmp(key.data(), settings_.invoke_key.data(), key.size()) == 0)
        return true;
    std::cerr << "the invoke key of a bridge request did not match; the request was dropped" << std::endl;
    return false;
}

void Bridge::answer(Call call, Responder respond) const {
    const std::string_view command = call.command;
    // The fetch command is routed before the plugin: rule. It is checked against the grants of the
    // command that parked the data.
    if (command == kChannelFetchCommand) return fetch_channel_data(call, respond);

    const bool service_command = command.starts_with("plugin:");
    if (service_command) {
        const Caller caller{is_local(call.origin), call.webview->window_label(), call.webview->label()};
        // Permission is decided on the full command name before any service is looked up.
        if (!settings_.permissions->allows(command, caller))
            return respond.error("Command " + call.command + " not allowed by ACL");
    } else {
        // The application declares no commands of its own.
        return respond.error("Command " + call.command + " not found");
    }

    // For example, "plugin:fs|read" gives service "fs" and command "read". With no bar, the
    // command name is empty.
    const std::string_view rest = command.substr(std::string_view("plugin:").size());
    const std::size_t bar = rest.find('|');
    const std::string_view service_name = rest.substr(0, bar);
    const std::string short_name(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
    for (const Service& service : services_) {
        if (service.name != service_name) continue;
        // Args, raw body and headers are moved out of call, which is not read again after this.
        Invocation inv{short_name, std::move(call.args), std::move(call.raw), std::move(call.headers),
                       call.webview, respond, call.command};
        // Only the first service with the name is tried. A handler that is missing or returns
        // false ends in "not found".
        if (service.handler && service.handler(inv)) return;
        break;
    }
    respond.error("Command " + short_name + " not found");
}

// A parked payload goes back only to its channel's web view, from the app's own page, under the
// grants of the command that opened the channel.
void Bridge::fetch_channel_data(const Call& call, const Responder& respond) const {
    const Caller caller{is_local(call.origin), call.webview->window_label(), call.webview->label()};
    const std::string refused = "Command " + call.command + " not allowed by ACL";
    // Only the app's own page may fetch; other origins are refused before the queue is searched.
    if (!caller.local) return respond.error(refused);
    const auto id = find_header(call.headers, kChannelDataHeader);
    const auto data_id = id ? parse_number<std::uint64_t>(*id) : std::nullopt;
    std::optional<ParkedPayload> taken;
    {
        ParkedPayloads& queue = parked();
        std::lock_guard lock(queue.mutex);
        const auto it = std::ranges::find_if(queue.payloads, [&](const ParkedPayload& p) {
            // A payload matches by both its id and its web view, so another view cannot take it
            // even when it knows the id.
            return data_id && p.id == *data_id && same_webview(p.webview, call.webview);
        });
        // A payload that is found but not permitted is refused and stays parked. A missing or
        // malformed id, or no match at all, ends in "channel data not found".
        if (it != queue.payloads.end() && settings_.permissions->allows(it->command_name, caller)) {
            queue.bytes -= it->size;
            taken = std::move(*it);
            queue.payloads.erase(it);
        } else if (it != queue.payloads.end()) {
            return respond.error(refused);
        }
    }
    if (!taken) return respond.error("channel data not found");
    // Answered after the lock is released.
    respond.ok(std::move(taken->payload));
}

void Bridge::handle_request(const SchemeRequest& request, const std::shared_ptr<Webview>& webview,
                            std::function<void(std::optional<SchemeResponse>)> reply) const {
    const std::string& origin = settings_.app_origin;
    // A pre-flight request gets the allowed methods and no body, without any key check.
    if (request.method == "OPTIONS") {
        SchemeResponse r;
        r.headers = {{"Access-Control-Allow-Origin", origin},
                     {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                     {"Access-Control-Allow-Headers", "*"}};
        return reply(std::move(r));
    }
    if (request.method != "POST") return reply(plain_response(405, origin, "method not allowed"));

    // The engine sends no pre-flight to this handler, so every call is checked here: the
    // headers that say who answers, then the key, and only then the body.
    const auto callback = find_header(request.headers, kCallbackHeader);
    const auto error = find_header(request.headers, kErrorHeader);
    const auto callback_id = callback ? parse_number<std::uint32_t>(*callback) : std::nullopt;
    const auto error_id = error ? parse_number<std::uint32_t>(*error) : std::nullopt;
    // The callback and error ids must both be decimal u32 values.
    if (!callback_id) return reply(plain_response(500, origin, "missing or malformed header `Valdoria-Callback`"));
    if (!error_id) return reply(plain_response(500, origin, "missing or malformed header `Valdoria-Error`"));
    const auto key = find_header(request.headers, kInvokeKeyHeader);
    if (!key) return reply(plain_response(500, origin, "missing header `Valdoria-Invoke-Key`"));
    // A dropped request (wrong key) gets no reply at all; the engine sees the load fail.
    if (!key_matches(*key)) return reply(std::nullopt);

    if (!request.body_complete) return reply(plain_response(500, origin, "the request body could not be read"));
    if (request.body.size() > kMaxRequestBody)
        return reply(plain_response(500, origin,
                                    "the request body is larger than " + std::to_string(kMaxRequestBody) + " bytes"));
    Call call;
    call.webview = webview;
    const std::string content_type(find_header(request.headers, "Content-Type").value_or(""));
    // Parameters after ';', such as a charset, are ignored, and the media type must then match
    // exactly.
    const std::string_view media = std::string_view(content_type).substr(0, content_type.find(';'));
    if (media == "application/json") {
        const std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
        // The SAX scan validates the text and measures its depth without building a value, so
        // over-deep input is refused before Json::parse runs.
        const JsonScan scan = scan_json(text);
        if (!scan.complete) return reply(plain_response(500, origin, "the request body is not valid JSON"));
        if (scan.max_depth > kMaxJsonDepth)
            return reply(plain_response(500, origin,
                                        "the request body is nested deeper than " + std::to_string(kMaxJsonDepth) +
                                            " levels"));
        // The scan already showed the text to be valid JSON, so this parse meets no syntax error.
        call.args = Json::parse(text);
    } else if (media == "application/octet-stream") {
        // The body is copied, and args stays null.
        call.raw = request.body;
    } else {
        return reply(plain_response(500, origin, "unknown content type `" + content_type + "`"));
    }

    const std::string_view url = request.url;
    const std::size_t path = url.find("://") == std::string_view::npos ? std::string_view::npos
                                                                        : url.find('/', url.find("://") + 3);
    call.command = utf8_lossy(percent_decode(path == std::string_view::npos ? "" : url.substr(path + 1)));
    // Query and fragment are cut after decoding, so an encoded ? or # also ends the command.
    call.command = call.command.substr(0, call.command.find_first_of("?#"));
    // The Origin header decides locality; when it is absent, origin is empty and the caller is not
    // local.
    call.origin = std::string(find_header(request.headers, "Origin").value_or(""));
    for (const auto& [name, value] : request.headers)
        if (!is_protocol_header(name)) call.headers.emplace_back(name, value);

    // Every answer sets the reply header to "ok" or "error" and exposes it to the page. Bytes go
    // out as an octet-stream body, and everything else as JSON text.
    Responder respond([reply, origin](bool ok, Payload value) {
        SchemeResponse r;
        r.headers = {{"Access-Control-Allow-Origin", origin},
                     {"Access-Control-Expose-Headers", std::string(kReplyHeader)},
                     {std::string(kReplyHeader), ok ? "ok" : "error"}};
        if (auto* bytes = std::get_if<Bytes>(&value)) {
            r.headers.emplace_back("Content-Type", "application/octet-stream");
            r.body = std::move(*bytes);
        } else {
            r.headers.emplace_back("Content-Type", "application/json");
            const std::string text = payload_text(value);
            r.body.assign(text.begin(), text.end());
        }
        reply(std::move(r));
    });
    log::debug(kLogTarget, "call `" + call.command + "` over the ipc scheme");
    answer(std::move(call), std::move(respond));
}

void Bridge::handle_message(std::string_view message, std::string_view page_url,
                            const std::shared_ptr<Webview>& webview) const {
    const auto unreadable = [&] {
        webview->evaluate("console.error(" + to_json_text(Json("the launcher could not read a bridge message")) + ")");
    };
    // The key first, found by a scan that builds nothing; then size and depth; only then is the
    // message parsed.
    const JsonScan scan = scan_json(message, "invokeKey");
    // A message without a string invokeKey is reported to the page as unreadable.
    if (!scan.value) return unreadable();
    // A wrong key gets no answer on the page; key_matches only writes to standard error.
    if (!key_matches(*scan.value)) return;
    // Incomplete, oversized or over-deep messages are refused only after the key has matched, and
    // before Json::parse runs.
    if (!scan.complete || message.size() > kMaxRequestBody || scan.max_depth > kMaxJsonDepth) return unreadable();

    Json parsed = Json::parse(message);
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = parsed.find(key);
        if (it == parsed.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto id = [&](const char* key) -> std::optional<std::uint32_t> {
        const auto it = parsed.find(key);
        // Negative, fractional or non-numeric ids are refused, as are ids larger than UINT32_MAX.
        if (it == parsed.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    };
    const auto command = text("cmd");
    const auto callback = id("callback");
    const auto error = id("error");
    if (!command || !callback || !error) return unreadable();

    Call call;
    call.command = *command;
    // The origin comes from the page URL the engine reports, not from anything in the message.
    call.origin = origin_of(page_url);
    call.webview = webview;
    const auto payload = parsed.find("payload");
    // A missing payload becomes an empty object; any other value the page sent is passed on as it
    // is.
    call.args = payload == parsed.end() ? Json::object() : std::move(*payload);
    if (const auto options = parsed.find("options"); options != parsed.end() && options->is_object()) {
        // Only [name, value] pairs of two strings are kept, the form Channel::send uses for the
        // data header; other entries are skipped silently.
        if (const auto headers = options->find("headers"); headers != options->end() && headers->is_array())
            for (const Json& pair : *headers)
                if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                    call.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }

    log::debug(kLogTarget, "call `" + call.command + "` over the message channel");
    // A weak reference lets the answer be dropped when the web view closes before the handler
    // replies.
    std::weak_ptr<Webview> target = webview;
    answer(std::move(call), Responder([target, ok_id = *callback, error_id = *error](bool ok, Payload value) {
               const auto page = target.lock();
               if (!page) return;
               // Runs the success callback id when ok is true and the error id otherwise.
               page->run_callback_with_text(ok ? ok_id : error_id, payload_text(value));
           }));
}

// ---- Keys and origins ----------------------------------------------------------------------

std::string z85_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    // Each four bytes, read big-endian, become five base-85 digits, most significant first. Bytes
    // after the last full group of four are not encoded.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
        char group[5];
        for (int j = 4; j >= 0; --j) {
            group[j] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::string make_invoke_key() {
    std::uint8_t bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // Sixteen random bytes form four full groups and give a 20-character key.
    return z85_encode(bytes);
}

std::string origin_of(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    // Without "://", the text up to the first colon is returned; for example, "about:blank" gives
    // "about".
    if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find(':')));
    const std::size_t host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

}  // namespace valdoria::shell
