#include "process/process_service.hpp"
#include "shell/bridge.hpp"
#include "shell/builtin_services.hpp"
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace valdoria::shell;
using valdoria::process::ProcessControl;
using valdoria::process::ProcessService;

namespace {

// The invoke key the bridge is built with. Tests that pass any other key expect no answer and no
// key in the log.
const std::string kKey = "0123456789abcdefghij";
const std::string kOrigin = "shell://localhost";

// The callbacks below capture this, so scripts and exit codes land in this fixture's own vectors.
struct Fixture {
    std::vector<std::string> scripts;
    std::vector<int> exit_requests;
    // The web view's evaluate callback only records scripts, so answers sent by script can be read
    // back in order.
    std::shared_ptr<Webview> webview =
        std::make_shared<Webview>("main", "main", [this](std::string s) { scripts.push_back(std::move(s)); });
    // request_exit records the code and reports success; the other controls do nothing.
    ProcessService process{ProcessControl{
        .request_exit = [this](int code) { exit_requests.push_back(code); return true; },
        .clean_up = [] {},
        .end = [](int) {},
        .start_new_instance = [] { return true; },
    }};
    // Only three services are registered, so a granted command of any other plugin answers not
    // found.
    Bridge bridge{BridgeSettings{kOrigin, kKey, &launcher_permissions()},
                  {app_service(launcher_config()), resources_service(), process.bridge_service()}};

    // replied says whether the bridge called back at all. A reply with no response means the load
    // failed, which is how a wrong key shows.
    struct Answer {
        bool replied = false;
        std::optional<SchemeResponse> response;
        std::string body() const { return response ? std::string(response->body.begin(), response->body.end()) : ""; }
        // The Valdoria-Ipc-Response header tells an ok answer from an error. It is empty when the
        // header is absent.
        std::string marker() const {
            const std::string* m = response ? response->header("Valdoria-Ipc-Response") : nullptr;
            return m ? *m : "";
        }
    };

    // Passing body_complete as false stands for a body whose reading broke off.
    Answer call(std::string url, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                std::string method = "POST", bool body_complete = true) {
        Answer answer;
        SchemeRequest request{std::move(method), std::move(url), std::move(headers), {body.begin(), body.end()},
                              body_complete};
        // answer is captured by reference, so the tests rely on the bridge replying before
        // handle_request returns.
        bridge.handle_request(request, webview, [&](std::optional<SchemeResponse> r) {
            answer.replied = true;
            answer.response = std::move(r);
        });
        return answer;
    }

    Answer invoke(std::string command, std::string json = "{}", std::string origin = kOrigin, std::string key = kKey) {
        // The callback header is lower-case here and capitalized elsewhere. The ok cases still
        // pass, so header names are matched regardless of case.
        return call("ipc://localhost/" + command, std::move(json),
                    {{"Origin", origin}, {"Content-Type", "application/json"}, {"valdoria-callback", "11"},
                     {"Valdoria-Error", "22"}, {"Valdoria-Invoke-Key", key}});
    }

    // A fallback message as the page's transport writes it, the key last.
    void post(const std::string& command, const std::string& payload, const std::string& key = kKey,
              const std::string& options = "{}", const std::string& page_url = "shell://localhost/") {
        // payload and options are pasted in unquoted, so they must already be JSON text; the key
        // goes last.
        bridge.handle_message(R"({"cmd":")" + command + R"(","callback":5,"error":6,"payload":)" + payload +
                                  R"(,"options":)" + options + R"(,"invokeKey":")" + key + "\"}",
                              page_url, webview);
    }

    // Fetches a parked channel payload, as the page's script does.
    Answer fetch(const std::string& data_id, const std::shared_ptr<Webview>& from, const std::string& origin = kOrigin) {
        Answer answer;
        const std::string body = "null";
        // The URL is the percent-encoded plugin:__CHANNEL__|fetch command and the body is JSON
        // null. The data id travels in the Valdoria-Channel-Data header.
        SchemeRequest request{"POST",
                              "ipc://localhost/plugin%3A__CHANNEL__%7Cfetch",
                              {{"Origin", origin},
                               {"Content-Type", "application/json"},
                               {"Valdoria-Callback", "1"},
                               {"Valdoria-Error", "2"},
                               {"Valdoria-Invoke-Key", kKey},
                               {"Valdoria-Channel-Data", data_id}},
                              {body.begin(), body.end()}};
        // from is the web view the fetch claims to come from, which decides whether a parked
        // payload is found.
        bridge.handle_request(request, from, [&](std::optional<SchemeResponse> r) {
            answer.replied = true;
            answer.response = std::move(r);
        });
        return answer;
    }
};

// `inner` inside `depth` levels of arrays.
std::string nested(std::size_t depth, std::string_view inner = "") {
    // For example, nested(2, "1") gives "[[1]]"; with no inner text the innermost array is empty.
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The data id that a script fetching a parked payload asks for.
std::string data_id_in(const std::string& script) {
    // The marker Data", " is 8 characters long, so start lands on the id's first character. For a
    // script holding ["Valdoria-Channel-Data", "42"] the result is 42.
    const std::size_t start = script.find("Data\", \"") + 8;
    return script.substr(start, script.find('"', start) - start);
}

}  // namespace

TEST(Bridge, DispatchesGrantedCommandsAndRefusesTheRest) {
    struct Case {
        std::string command;
        std::string args;
        std::string origin;
        std::string marker;
        std::string body;
    };
    // Commands arrive percent-encoded or raw. The errors cover a foreign origin and a look-alike
    // origin, an ungranted command, a granted command with no service and an unknown command.
    // Argument errors cover a missing key, a wrong type, a value past the i32 range (4294967296 is
    // 2^32) and an unknown resource id.
    const Case cases[] = {
        {"plugin%3Aapp%7Cversion", "{}", kOrigin, "ok", "\"0.1.1\""},
        {"plugin:app|name", "{}", kOrigin, "ok", "\"Valdoria Launcher\""},
        {"plugin%3Aapp%7Cversion", "{}", "https://evil.example", "error",
         "\"Command plugin:app|version not allowed by ACL\""},
        {"plugin%3Aupdater%7Ccheck", "{}", "http://shell.localhost.evil.example", "error",
         "\"Command plugin:updater|check not allowed by ACL\""},
        {"plugin%3Aupdater%7Cnothing", "{}", kOrigin, "error", "\"Command plugin:updater|nothing not allowed by ACL\""},
        // Granted, but no updater service is registered here.
        {"plugin%3Aupdater%7Ccheck", "{}", kOrigin, "error", "\"Command check not found\""},
        {"greet", "{}", kOrigin, "error", "\"Command greet not found\""},
        {"plugin%3Aprocess%7Cexit", "{}", kOrigin, "error", "\"command exit missing required key code\""},
        {"plugin%3Aprocess%7Cexit", R"({"code":"x"})", kOrigin, "error",
         R"("invalid args `code` for command `exit`: invalid type: string \"x\", expected i32")"},
        {"plugin%3Aprocess%7Cexit", R"({"code":4294967296})", kOrigin, "error",
         R"("invalid args `code` for command `exit`: invalid value: integer `4294967296`, expected i32")"},
        {"plugin%3Aresources%7Cclose", R"({"rid":7})", kOrigin, "error", "\"The resource id 7 is invalid.\""},
        {"plugin%3Aprocess%7Cexit", R"({"code":3})", kOrigin, "ok", "null"},
    };
    Fixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args + " from " + c.origin);
        const auto answer = f.invoke(c.command, c.args, c.origin);
        ASSERT_TRUE(answer.response);
        // Refusals and failures still answer 200; only the marker header says which.
        EXPECT_EQ(answer.response->status, 200);
        EXPECT_EQ(answer.marker(), c.marker);
        EXPECT_EQ(answer.body(), c.body);
        // A request from a foreign origin also gets the app's origin back, not its own.
        EXPECT_EQ(*answer.response->header("Access-Control-Allow-Origin"), kOrigin);
        EXPECT_EQ(*answer.response->header("Access-Control-Expose-Headers"), "Valdoria-Ipc-Response");
    }
    // Only the final, valid exit call reached the process control; every refused or malformed one
    // stopped before it.
    EXPECT_EQ(f.exit_requests, std::vector<int>{3});
}

TEST(Bridge, WrongInvokeKeyGetsNoAnswerAndOneLineWithoutKeys) {
    Fixture f;
    testing::internal::CaptureStderr();
    // The key has the right length, twenty characters, but the wrong value.
    const auto answer = f.invoke("plugin%3Aprocess%7Cexit", R"({"code":3})", kOrigin, "zzzzzzzzzzzzzzzzzzzz");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.replied);
    EXPECT_FALSE(answer.response);  // the load fails; no callback ever runs
    EXPECT_TRUE(f.exit_requests.empty());
    // Exactly one line is logged. It names the invoke key problem but echoes neither the expected
    // key nor the given one.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(err.find("invoke key"), std::string::npos);
    EXPECT_EQ(err.find(kKey), std::string::npos);
    EXPECT_EQ(err.find("zzzz"), std::string::npos);

    // The same over the message channel: nothing is evaluated in the page.
    f.bridge.handle_message(R"({"cmd":"plugin:app|version","callback":1,"error":2,"payload":{},"invokeKey":"short"})",
                            "shell://localhost/", f.webview);
    // A message with a short key leads to no evaluated script, so the page sees neither an answer
    // nor an error.
    EXPECT_TRUE(f.scripts.empty());
}

TEST(Bridge, UnreadableRequestsGetAPlainTextLine) {
    Fixture f;
    // Headers that pass the checks except for the content type, which each case adds.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"Origin", kOrigin}, {"Valdoria-Callback", "1"}, {"Valdoria-Error", "2"}, {"Valdoria-Invoke-Key", kKey}};
    auto with = [&](std::vector<std::pair<std::string, std::string>> h, std::pair<std::string, std::string> extra) {
        h.push_back(std::move(extra));
        return h;
    };
    const auto json = with(good, {"Content-Type", "application/json"});
    // The largest body that is read: a JSON string of exactly the limit.
    const std::string largest = "\"" + std::string(kMaxRequestBody - 2, 'x') + "\"";
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        std::string text;
        bool complete = true;
    };
    // The missing-callback case also lacks Origin and the invoke key, yet gets a readable 500
    // line. A negative error id counts as malformed.
    const Case cases[] = {
        {"POST", json, "{\"a\":", 500, "the request body is not valid JSON"},
        {"POST", with(good, {"Content-Type", "text/xml"}), "<a/>", 500, "unknown content type `text/xml`"},
        {"POST", {{"Content-Type", "application/json"}, {"Valdoria-Error", "2"}}, "{}", 500,
         "missing or malformed header `Valdoria-Callback`"},
        {"POST", with({{"Valdoria-Callback", "1"}, {"Valdoria-Error", "-2"}}, {"Content-Type", "application/json"}),
         "{}", 500, "missing or malformed header `Valdoria-Error`"},
        {"GET", good, "", 405, "method not allowed"},
        // A body that broke off is not taken for the whole of it, even when what came parses.
        {"POST", json, "{}", 500, "the request body could not be read", false},
        {"POST", json, largest + " ", 500, "the request body is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto answer =
            f.call("ipc://localhost/plugin%3Aapp%7Cversion", c.body, c.headers, c.method, c.complete);
        ASSERT_TRUE(answer.response);
        EXPECT_EQ(answer.response->status, c.status);
        EXPECT_EQ(*answer.response->header("Content-Type"), "text/plain");
        EXPECT_EQ(answer.body(), c.text);
    }
    // A preflight with no headers at all is answered 200.
    const auto preflight = f.call("ipc://localhost/plugin%3Aapp%7Cversion", "", {}, "OPTIONS");
    EXPECT_EQ(preflight.response->status, 200);

    // A raw body is handed over as bytes, not refused; a body of the limit is read.
    const auto raw = f.call("ipc://localhost/plugin%3Aapp%7Cversion", std::string("\0\1", 2),
                            with(good, {"Content-Type", "application/octet-stream"}));
    EXPECT_EQ(raw.marker(), "ok");
    EXPECT_EQ(f.call("ipc://localhost/plugin%3Aapp%7Cversion", largest, json).marker(), "ok");

    // The key comes before the body: with a wrong one, even an unreadable body gets no answer.
    auto wrong_key = json;
    // Index 3 of good is the Valdoria-Invoke-Key header, so only the key changes.
    wrong_key[3].second = "zzzzzzzzzzzzzzzzzzzz";
    testing::internal::CaptureStderr();
    // The body is both incomplete and unparseable. The wrong key still decides, and the load fails
    // with no response.
    const auto dropped = f.call("ipc://localhost/plugin%3Aapp%7Cversion", "{", wrong_key, "POST", false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invoke key"), std::string::npos);
    EXPECT_TRUE(dropped.replied);
    EXPECT_FALSE(dropped.response);
}

TEST(Bridge, DeeplyNestedValuesAreRefusedWithoutRecursion) {
    Fixture f;
    const std::string deepest = nested(1'000'000, "1");  // larger than a request may be, too
    const std::string deep = nested(kMaxJsonDepth, "1");  // one level more than an argument may have
    const std::string wrong = "zzzzzzzzzzzzzzzzzzzz";
    // The one script the fallback path evaluates when it cannot read a message; no callback of
    // that message runs.
    const std::string unreadable = R"(console.error("the launcher could not read a bridge message"))";

    // The fallback path: a wrong key gets nothing, whatever the message holds; with the right key
    // a message too deep is not read.
    struct Message {
        std::string command, payload, key, options;
        bool answered;
    };
    // Wrong-key messages get nothing, whatever their depth or size. With the right key, a payload
    // or options value that is too deep yields the unreadable script.
    const Message messages[] = {
        {"plugin:app|version", deepest, wrong, "{}", false},
        {"plugin:app|version", deepest, kKey, "{}", true},
        {"plugin:process|exit", R"({"code":)" + deepest + "}", wrong, "{}", false},
        {"plugin:process|exit", R"({"code":)" + deep + "}", kKey, "{}", true},
        {"plugin:resources|close", R"({"rid":)" + deep + "}", kKey, "{}", true},
        {"plugin:app|version", "{}", wrong, R"({"headers":)" + deepest + "}", false},
        {"plugin:app|version", "{}", kKey, R"({"headers":[)" + deep + "]}", true},
    };
    for (const Message& m : messages) {
        SCOPED_TRACE(m.command + " with the " + (m.key == kKey ? "right" : "wrong") + " key");
        f.scripts.clear();
        testing::internal::CaptureStderr();
        f.post(m.command, m.payload, m.key, m.options);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.scripts, m.answered ? std::vector<std::string>{unreadable} : std::vector<std::string>{});
        // The log mentions the invoke key exactly for the messages that got no script.
        EXPECT_EQ(err.find("invoke key") != std::string::npos, !m.answered);
    }

    // The main path: the arguments of every command are bounded alike.
    struct Request {
        std::string command, body, key;
        std::string text;  // empty: dropped
    };
    // deep inside {"code":...} adds the object's own level, so the body is one level past the
    // bound this message names.
    const std::string too_deep = "the request body is nested deeper than 128 levels";
    // With the wrong key, even a body past the size limit is dropped. With the right key, the
    // million-level body gets the size message, not the depth one.
    const Request requests[] = {
        {"plugin%3Aapp%7Cversion", deepest, wrong, ""},
        {"plugin%3Aapp%7Cversion", deepest, kKey, "the request body is larger than 1048576 bytes"},
        {"plugin%3Aprocess%7Cexit", R"({"code":)" + deep + "}", kKey, too_deep},
        {"plugin%3Aresources%7Cclose", R"({"rid":)" + deep + "}", kKey, too_deep},
        {"plugin%3Aupdater%7Ccheck", R"({"headers":)" + deep + "}", kKey, too_deep},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.command + " " + r.text);
        testing::internal::CaptureStderr();
        const auto answer = f.invoke(r.command, r.body, kOrigin, r.key);
        // Reads the capture only to end it before the next round.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer.replied);
        if (r.text.empty()) {
            EXPECT_FALSE(answer.response);
            continue;
        }
        ASSERT_TRUE(answer.response);
        EXPECT_EQ(answer.response->status, 500);
        EXPECT_EQ(answer.body(), r.text);
    }
    // None of the deep arguments reached the exit control.
    EXPECT_TRUE(f.exit_requests.empty());

    // The deepest value an argument may have is still read, and refused by its reader.
    const auto deepest_allowed = f.invoke("plugin%3Aprocess%7Cexit", R"({"code":)" + nested(kMaxJsonDepth - 1) + "}");
    EXPECT_EQ(deepest_allowed.body(), R"("invalid args `code` for command `exit`: invalid type: sequence, expected i32")");
}

TEST(Bridge, FallbackMessagesAreAnsweredByScript) {
    Fixture f;
    // Comes from the app's page and carries options; answered by running callback 5 with the
    // result.
    f.bridge.handle_message(
        R"({"cmd":"plugin:app|version","callback":5,"error":6,"payload":{},"options":{"mainPathFailed":true},"invokeKey":")" +
            kKey + "\"}",
        "shell://localhost/index.html", f.webview);
    // The same command from a foreign page URL is refused by the permission set, through error
    // callback 6.
    f.bridge.handle_message(R"({"cmd":"plugin:app|version","callback":5,"error":6,"payload":{},"invokeKey":")" + kKey +
                                "\"}",
                            "https://evil.example/", f.webview);
    // An unparseable message gets a console.error script instead of any callback.
    f.bridge.handle_message("{not json", "shell://localhost/", f.webview);
    ASSERT_EQ(f.scripts.size(), 3u);
    EXPECT_EQ(f.scripts[0], "window.__SHELL_INTERNALS__.runCallback(5, \"0.1.1\")");
    EXPECT_EQ(f.scripts[1],
              "window.__SHELL_INTERNALS__.runCallback(6, \"Command plugin:app|version not allowed by ACL\")");
    EXPECT_TRUE(f.scripts[2].starts_with("console.error("));
}

TEST(Channel, CarriesIndicesParksLargePayloadsAndEnds) {
    Fixture f;
    // The arguments hold one proper channel value and one without the __CHANNEL__: prefix, which
    // channel() refuses with an argument error.
    Invocation inv{"download", {{"onEvent", "__CHANNEL__:77"}, {"bad", "77"}}, std::nullopt, {}, f.webview,
                   Responder([](bool, Payload) {}), "plugin:updater|download"};
    EXPECT_EQ(inv.channel("bad").error().message,
              "invalid args `bad` for command `download`: invalid channel value `77`, expected a string in the "
              "`__CHANNEL__:ID` format");
    {
        // The channel lives in this block. Leaving it sends the end script, so five scripts follow
        // the four sends.
        auto channel = inv.channel("onEvent");
        ASSERT_TRUE(channel);
        (*channel)->send(Json{{"event", "Started"}});
        (*channel)->send(Json(std::string(20 * 1024, 'x')));
        (*channel)->send(Bytes{1, 2, 3});
        (*channel)->send(Bytes(2048, 7));
    }
    // Small JSON and three bytes are inlined in the callback. The 20 KiB string and the 2048 bytes
    // are parked, and their scripts ask the page to fetch them. Indices count sends in order.
    ASSERT_EQ(f.scripts.size(), 5u);
    EXPECT_EQ(f.scripts[0],
              R"(window.__SHELL_INTERNALS__.runCallback(77, {message: {"event":"Started"}, index: 0}))");
    EXPECT_NE(f.scripts[1].find(R"(invoke("plugin:__CHANNEL__|fetch", null, {headers: [["Valdoria-Channel-Data", ")"),
              std::string::npos);
    EXPECT_NE(f.scripts[1].find("index: 1"), std::string::npos);
    EXPECT_EQ(f.scripts[2],
              "window.__SHELL_INTERNALS__.runCallback(77, {message: new Uint8Array([1,2,3]).buffer, index: 2})");
    EXPECT_NE(f.scripts[3].find("index: 3"), std::string::npos);
    EXPECT_EQ(f.scripts[4], R"(window.__SHELL_INTERNALS__.runCallback(77, {"end":true,"index":4}))");

    // Data ids are drawn at random, not counted.
    const std::string text_id = data_id_in(f.scripts[1]);
    const std::string bytes_id = data_id_in(f.scripts[3]);
    // Parsed as numbers, the second id is not the first plus one.
    EXPECT_NE(std::stoull(bytes_id), std::stoull(text_id) + 1);

    // Only the app's own page in the channel's web view gets a parked payload back, and only once.
    const auto same_labels = std::make_shared<Webview>("main", "main", [](std::string) {});
    const auto other_window = std::make_shared<Webview>("other", "other", [](std::string) {});
    // A foreign origin is refused by the permission set before any lookup, and the other views get
    // not found.
    EXPECT_EQ(f.fetch(text_id, f.webview, "https://evil.example").body(),
              R"("Command plugin:__CHANNEL__|fetch not allowed by ACL")");
    EXPECT_EQ(f.fetch(text_id, other_window).body(), R"("channel data not found")");
    EXPECT_EQ(f.fetch(text_id, same_labels).body(), R"("channel data not found")");
    // The first fetch from the right view returns the string as JSON. A second one finds nothing,
    // so each payload is handed out once.
    const auto first = f.fetch(text_id, f.webview);
    EXPECT_EQ(first.marker(), "ok");
    EXPECT_EQ(first.body(), "\"" + std::string(20 * 1024, 'x') + "\"");
    EXPECT_EQ(f.fetch(text_id, f.webview).body(), R"("channel data not found")");
    const auto bytes = f.fetch(bytes_id, f.webview);
    // Parked bytes come back raw, typed as an octet stream.
    EXPECT_EQ(*bytes.response->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bytes.response->body, Bytes(2048, 7));

    // A channel opened by a command the caller is not granted has its payloads refused.
    Channel(5, f.webview, "plugin:fs|read").send(Bytes(2048, 1));
    EXPECT_EQ(f.fetch(data_id_in(f.scripts.at(5)), f.webview).body(),
              R"("Command plugin:__CHANNEL__|fetch not allowed by ACL")");
}

TEST(Channel, ParkedPayloadsThatNoPageFetchesAreDroppedOldestFirst) {
    Fixture f;
    {
        Channel channel(3, f.webview, "plugin:updater|download");
        // Sends one payload more than the count bound, each 2048 bytes and so parked. The end
        // script makes kMaxParkedPayloads + 2 scripts in all.
        for (std::size_t i = 0; i <= kMaxParkedPayloads; ++i) channel.send(Bytes(2048, static_cast<std::uint8_t>(i)));
    }
    ASSERT_EQ(f.scripts.size(), kMaxParkedPayloads + 2);
    // The oldest payload was dropped to make room; every later one is still fetchable.
    EXPECT_EQ(f.fetch(data_id_in(f.scripts[0]), f.webview).body(), R"("channel data not found")");
    for (std::size_t i = 1; i <= kMaxParkedPayloads; ++i)
        EXPECT_EQ(f.fetch(data_id_in(f.scripts[i]), f.webview).response->body, Bytes(2048, static_cast<std::uint8_t>(i)));

    // Bytes count too: two payloads that together pass the bound do not both stay.
    f.scripts.clear();
    {
        Channel channel(4, f.webview, "plugin:updater|download");
        // Each payload is just over half the byte bound, so together they pass it by 2 bytes and
        // the older one goes.
        channel.send(Bytes(kMaxParkedBytes / 2 + 1, 1));
        channel.send(Bytes(kMaxParkedBytes / 2 + 1, 2));
    }
    EXPECT_EQ(f.fetch(data_id_in(f.scripts[0]), f.webview).body(), R"("channel data not found")");
    EXPECT_EQ(f.fetch(data_id_in(f.scripts[1]), f.webview).response->body.size(), kMaxParkedBytes / 2 + 1);
}

TEST(Channel, ThatSendsNothingEndsAtIndexZero) {
    Fixture f;
    { Channel channel(9, f.webview, "plugin:updater|download"); }
    ASSERT_EQ(f.scripts.size(), 1u);
    EXPECT_EQ(f.scripts[0], R"(window.__SHELL_INTERNALS__.runCallback(9, {"end":true,"index":0}))");
}

// The parts that workers use while the window's thread answers the page.
TEST(Threads, ResponderCopiesRacingFromWorkersAnswerOnce) {
    // Fifty rounds give the race several chances. In each, four copies of one responder answer
    // from four threads (ok from odd workers, error from even ones), and the count must stay at
    // one.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> answers = 0;
        const Responder respond([&](bool, Payload) { ++answers; });
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([respond, i] { i % 2 ? respond.ok(Json(i)) : respond.error("failed"); });
        for (std::thread& worker : workers) worker.join();
        EXPECT_EQ(answers, 1);
    }
}

TEST(Threads, ChannelSendsFromWorkersKeepDistinctIndicesAndOneEnd) {
    std::mutex mutex;
    std::vector<std::string> scripts;
    // Workers run the evaluate callback concurrently, so the recorded scripts are guarded by a
    // mutex.
    const auto webview = std::make_shared<Webview>("main", "main", [&](std::string script) {
        std::lock_guard lock(mutex);
        scripts.push_back(std::move(script));
    });
    // The fixture's bridge is used only to fetch the parked payloads.
    Fixture f;
    constexpr int kWorkers = 4, kEach = 50;
    {
        // Each worker holds a copy of the shared pointer. After the local reset, the channel is
        // destroyed by whichever worker releases it last.
        auto channel = std::make_shared<Channel>(8, webview, "plugin:updater|download");
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([channel, w] {
                // Every tenth send (i % 10 == 0) is a 9000-character string, which is parked; the
                // rest are small and inline.
                for (int i = 0; i < kEach; ++i) channel->send(i % 10 ? Json(w) : Json(std::string(9000, 'x')));
            });
        channel.reset();  // the last worker to finish sends the end
        for (std::thread& worker : workers) worker.join();
    }
    std::set<int> indices;
    for (const std::string& script : scripts) {
        if (script.find(R"("end":true)") != std::string::npos) {
            // 4 workers times 50 sends is 200, so the end script carries index 200.
            EXPECT_EQ(script, R"(window.__SHELL_INTERNALS__.runCallback(8, {"end":true,"index":200}))");
            continue;
        }
        // The index is read after the last "index: ", which is 7 characters long.
        const std::size_t at = script.rfind("index: ") + 7;
        indices.insert(std::stoi(script.substr(at)));
        if (script.find("__CHANNEL__|fetch") != std::string::npos) {
            // Each parked payload can be fetched through the fixture's bridge from the channel's
            // web view.
            EXPECT_EQ(f.fetch(data_id_in(script), webview).marker(), "ok");
        }
    }
    // 200 value scripts plus one end, with distinct indices running from 0 to 199.
    EXPECT_EQ(scripts.size(), std::size_t{kWorkers * kEach + 1});
    EXPECT_EQ(indices.size(), std::size_t{kWorkers * kEach});
    EXPECT_EQ(*indices.rbegin(), kWorkers * kEach - 1);
}

TEST(Threads, ResourceTableServesWorkersAndTheCleanUpAtOnce) {
    ResourceTable table;
    constexpr int kWorkers = 4, kEach = 200;
    std::mutex mutex;
    std::set<ResourceId> kept;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                // Every stored value is distinct, w * kEach + i, so a lookup that returned another
                // resource would show.
                const ResourceId rid = table.add(std::make_shared<int>(w * kEach + i));
                EXPECT_EQ(*table.get<int>(rid), w * kEach + i);
                // Asking for the wrong type yields null rather than the int.
                EXPECT_EQ(table.get<std::string>(rid), nullptr);
                // Odd i closes its resource and even i keeps it, so 400 of the 800 remain.
                if (i % 2) {
                    EXPECT_TRUE(table.close(rid));
                } else {
                    std::lock_guard lock(mutex);
                    kept.insert(rid);
                }
            }
        });
    for (std::thread& worker : workers) worker.join();
    // 400 ids in a set of size 400 means no id was handed out twice.
    EXPECT_EQ(kept.size(), std::size_t{kWorkers * kEach / 2});  // every id distinct
    EXPECT_EQ(table.size(), kept.size());
    // clear runs on a thread of its own, apart from the workers.
    std::thread clean_up([&] { table.clear(); });
    clean_up.join();
    EXPECT_EQ(table.size(), 0u);
}

TEST(InvokeKey, IsTwentyZ85Characters) {
    // Eight bytes encode to ten characters, five for every four.
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    const std::string key = make_invoke_key();
    EXPECT_EQ(key.size(), 20u);
    // Two keys drawn in a row differ.
    EXPECT_NE(key, make_invoke_key());
}

TEST(Permissions, GlobsAndGrants) {
    // * matches any run of characters and ? exactly one; the pattern must cover the whole name.
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_TRUE(glob_match("ma*", "main"));
    EXPECT_TRUE(glob_match("m?in", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_FALSE(glob_match("*x", "main"));
    const PermissionSet& set = launcher_permissions();
    // In the shown cases the updater check is allowed with the flag true and both labels main, and
    // refused when either changes. plugin:fs|read is refused even then.
    EXPECT_TRUE(set.allows("plugin:updater|check", {true, "main", "main"}));
    EXPECT_FALSE(set.allows("plugin:updater|check", {false, "main", "main"}));
    EXPECT_FALSE(set.allows("plugin:updater|check", {true, "other", "other"}));
    EXPECT_FALSE(set.allows("plugin:fs|read", {true, "main", "main"}));
}
