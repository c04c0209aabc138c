#pragma once

#include "base/result.hpp"
#include "shell/permissions.hpp"
#include "shell/resources.hpp"
#include "shell/window_shell.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace valdoria::shell {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Values the page sends may nest this deep and no deeper: the page's own calls need a few
// levels, and copying or writing out a value recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Wire names shared with the page's transport script.
inline constexpr std::string_view kCallbackHeader = "Valdoria-Callback";
inline constexpr std::string_view kErrorHeader = "Valdoria-Error";
inline constexpr std::string_view kInvokeKeyHeader = "Valdoria-Invoke-Key";
inline constexpr std::string_view kReplyHeader = "Valdoria-Ipc-Response";
inline constexpr std::string_view kChannelDataHeader = "Valdoria-Channel-Data";
inline constexpr std::string_view kChannelFetchCommand = "plugin:__CHANNEL__|fetch";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kFallbackHandler = "ipc";

// JSON already written out, for a value whose member order matters.
struct JsonText {
    std::string text;
};

// A value crossing the bridge: JSON, or raw bytes (a Uint8Array's buffer on the page).
using Payload = std::variant<Json, Bytes, JsonText>;

// The payload as JSON text (bytes as an array of numbers).
std::string payload_text(const Payload& payload);

// The web view a call came from: its labels, its resource table and the way into its page.
class Webview {
public:
    using Evaluate = std::function<void(std::string script)>;  // any thread

    Webview(std::string window_label, std::string label, Evaluate evaluate)
        : window_label_(std::move(window_label)), label_(std::move(label)), evaluate_(std::move(evaluate)) {}

    const std::string& window_label() const { return window_label_; }
    const std::string& label() const { return label_; }
    ResourceTable& resources() { return resources_; }

    // Runs a page callback with `value` (a reply, or a channel message).
    void run_callback(std::uint32_t id, const Json& value) const;
    void run_callback_with_text(std::uint32_t id, std::string_view json_text) const;
    void evaluate(std::string script) const { evaluate_(std::move(script)); }

private:
    std::string window_label_;
    std::string label_;
    ResourceTable resources_;
    Evaluate evaluate_;
};

// An ordered channel to a page callback. Messages carry their index because small ones travel
// inside the evaluated script and large ones are parked and fetched back over the bridge, and the
// two ways can overtake each other. The end marker goes out when the last holder lets the channel
// go. A parked payload can be fetched only by the channel's own web view, with the grants of the
// command that opened the channel (`command_name`, the whole name).
class Channel {
public:
    Channel(std::uint32_t id, std::shared_ptr<const Webview> webview, std::string command_name)
        : id_(id), webview_(std::move(webview)), command_name_(std::move(command_name)) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::uint32_t id() const { return id_; }
    void send(Payload message);  // any thread

private:
    std::uint32_t id_;
    std::shared_ptr<const Webview> webview_;
    std::string command_name_;
    std::atomic<std::uint64_t> sent_{0};
};

// At most this many parked payloads, and this many bytes of them, wait for the page at once; the
// oldest are dropped to make room, so a page that never fetches cannot grow the process.
inline constexpr std::size_t kMaxParkedPayloads = 64;
inline constexpr std::size_t kMaxParkedBytes = std::size_t{32} << 20;

// The reply to one call; called once, from any thread. Copies share the one answer: only the
// first call of any of them is delivered.
class Responder {
public:
    using Deliver = std::function<void(bool ok, Payload value)>;
    explicit Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

    void ok(Payload value) const { send(true, std::move(value)); }
    void error(std::string message) const { send(false, Json(std::move(message))); }
    void reply(Result<Json> result) const {
        if (result) ok(std::move(*result));
        else error(std::move(result.error().message));
    }

private:
    struct State {
        std::mutex mutex;
        Deliver deliver;  // empty once the answer went out
    };
    void send(bool ok, Payload value) const;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;  // the part after "|"
    Json args;            // an object; null when the body was raw bytes
    std::optional<Bytes> raw;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<Webview> webview;
    Responder respond;
    std::string command_name = {};  // the whole name, "plugin:updater|download"

    // Reading arguments by key, with the bridge's messages.
    Result<Json> required(std::string_view key) const;
    std::optional<Json> optional(std::string_view key) const;  // absent or null → nullopt
    Error invalid(std::string_view key, std::string_view reason) const;
    Result<std::int32_t> int32(std::string_view key) const;
    Result<ResourceId> rid(std::string_view key) const;
    Result<std::shared_ptr<Channel>> channel(std::string_view key) const;
};

// A service's command handler: false when it does not know the command. It answers through
// inv.respond exactly once, now or later from a worker thread.
using CommandHandler = std::function<bool(Invocation& inv)>;

struct ContextRecord;

// A native service the page reaches as "plugin:{name}|{command}".
struct Service {
    std::string name;
    CommandHandler handler;
    // Runs when the application is built, in registration order; a failure stops start-up.
    std::function<Result<void>(const ContextRecord&)> setup = {};
    // Its members of the page's global bridge object, injected after the bridge's own.
    std::string_view page_script = {};
};

struct BridgeSettings {
    std::string app_origin;  // "shell://localhost"
    std::string invoke_key;
    const PermissionSet* permissions;
};

class Bridge {
public:
    Bridge(BridgeSettings settings, std::vector<Service> services);

    // The main path: a request on the bridge scheme. `reply` is called once, from any thread;
    // with nothing when the request is dropped for a wrong invoke key, which is checked before
    // the body is looked at.
    void handle_request(const SchemeRequest& request, const std::shared_ptr<Webview>& webview,
                        std::function<void(std::optional<SchemeResponse>)> reply) const;

    // The fallback path: one JSON message from the page's native message channel, answered by
    // script evaluation alone. `page_url` is the URL of the page that sent it. The message's
    // invoke key is checked before anything is built from it.
    void handle_message(std::string_view message, std::string_view page_url,
                        const std::shared_ptr<Webview>& webview) const;

private:
    struct Call;
    // False, after one line on standard error, when `key` is not the run's invoke key.
    bool key_matches(std::string_view key) const;
    void answer(Call call, Responder respond) const;
    void fetch_channel_data(const Call& call, const Responder& respond) const;
    bool is_local(std::string_view origin) const;

    BridgeSettings settings_;
    std::vector<Service> services_;
};

// The per-run key: 16 random bytes in Z85, 20 characters.
std::string make_invoke_key();
std::string z85_encode(std::span<const std::uint8_t> bytes);

// "scheme://host" of a URL, the form origins are compared in.
std::string origin_of(std::string_view url);

}  // namespace valdoria::shell
