#include "process/process_service.hpp"
#include "shell/bridge.hpp"
#include "shell/builtin_services.hpp"
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace valdoria::shell;
using valdoria::process::ProcessControl;
using valdoria::process::ProcessService;

namespace {

const std::string kKey = "0123456789abcdefghij";
const std::string kOrigin = "shell://localhost";

struct Fixture {
    std::vector<std::string> scripts;
    std::vector<int> exit_requests;
    std::shared_ptr<Webview> webview =
        std::make_shared<Webview>("main", "main", [this](std::string s) { scripts.push_back(std::move(s)); });
    ProcessService process{ProcessControl{
        .request_exit = [this](int code) { exit_requests.push_back(code); return true; },
        .clean_up = [] {},
        .end = [](int) {},
        .start_new_instance = [] { return true; },
    }};
    Bridge bridge{BridgeSettings{kOrigin, kKey, &launcher_permissions()},
                  {app_service(launcher_config()), resources_service(), process.bridge_service()}};

    struct Answer {
        bool replied = false;
        std::optional<SchemeResponse> response;
        std::string body() const { return response ? std::string(response->body.begin(), response->body.end()) : ""; }
        std::string marker() const {
            const std::string* m = response ? response->header("Valdoria-Ipc-Response") : nullptr;
            return m ? *m : "";
        }
    };

    Answer call(std::string url, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                std::string method = "POST") {
        Answer answer;
        SchemeRequest request{std::move(method), std::move(url), std::move(headers), {body.begin(), body.end()}};
        bridge.handle_request(request, webview, [&](std::optional<SchemeResponse> r) {
            answer.replied = true;
            answer.response = std::move(r);
        });
        return answer;
    }

    Answer invoke(std::string command, std::string json = "{}", std::string origin = kOrigin, std::string key = kKey) {
        return call("ipc://localhost/" + command, std::move(json),
                    {{"Origin", origin}, {"Content-Type", "application/json"}, {"valdoria-callback", "11"},
                     {"Valdoria-Error", "22"}, {"Valdoria-Invoke-Key", key}});
    }
};

}  // namespace

TEST(Bridge, DispatchesGrantedCommandsAndRefusesTheRest) {
    struct Case {
        std::string command;
        std::string args;
        std::string origin;
        std::string marker;
        std::string body;
    };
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
        EXPECT_EQ(answer.response->status, 200);
        EXPECT_EQ(answer.marker(), c.marker);
        EXPECT_EQ(answer.body(), c.body);
        EXPECT_EQ(*answer.response->header("Access-Control-Allow-Origin"), kOrigin);
        EXPECT_EQ(*answer.response->header("Access-Control-Expose-Headers"), "Valdoria-Ipc-Response");
    }
    EXPECT_EQ(f.exit_requests, std::vector<int>{3});
}

TEST(Bridge, WrongInvokeKeyGetsNoAnswerAndOneLineWithoutKeys) {
    Fixture f;
    testing::internal::CaptureStderr();
    const auto answer = f.invoke("plugin%3Aprocess%7Cexit", R"({"code":3})", kOrigin, "zzzzzzzzzzzzzzzzzzzz");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.replied);
    EXPECT_FALSE(answer.response);  // the load fails; no callback ever runs
    EXPECT_TRUE(f.exit_requests.empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(err.find("invoke key"), std::string::npos);
    EXPECT_EQ(err.find(kKey), std::string::npos);
    EXPECT_EQ(err.find("zzzz"), std::string::npos);

    // The same over the message channel: nothing is evaluated in the page.
    f.bridge.handle_message(R"({"cmd":"plugin:app|version","callback":1,"error":2,"payload":{},"invokeKey":"short"})",
                            "shell://localhost/", f.webview);
    EXPECT_TRUE(f.scripts.empty());
}

TEST(Bridge, UnreadableRequestsGetAPlainTextLine) {
    Fixture f;
    const std::vector<std::pair<std::string, std::string>> good = {
        {"Origin", kOrigin}, {"Valdoria-Callback", "1"}, {"Valdoria-Error", "2"}, {"Valdoria-Invoke-Key", kKey}};
    auto with = [&](std::vector<std::pair<std::string, std::string>> h, std::pair<std::string, std::string> extra) {
        h.push_back(std::move(extra));
        return h;
    };
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"POST", with(good, {"Content-Type", "application/json"}), "{\"a\":", 500, "the request body is not valid JSON"},
        {"POST", with(good, {"Content-Type", "text/xml"}), "<a/>", 500, "unknown content type `text/xml`"},
        {"POST", {{"Content-Type", "application/json"}, {"Valdoria-Error", "2"}}, "{}", 500,
         "missing or malformed header `Valdoria-Callback`"},
        {"POST", with({{"Valdoria-Callback", "1"}, {"Valdoria-Error", "-2"}}, {"Content-Type", "application/json"}),
         "{}", 500, "missing or malformed header `Valdoria-Error`"},
        {"GET", good, "", 405, "method not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto answer = f.call("ipc://localhost/plugin%3Aapp%7Cversion", c.body, c.headers, c.method);
        ASSERT_TRUE(answer.response);
        EXPECT_EQ(answer.response->status, c.status);
        EXPECT_EQ(*answer.response->header("Content-Type"), "text/plain");
        EXPECT_EQ(answer.body(), c.text);
    }
    const auto preflight = f.call("ipc://localhost/plugin%3Aapp%7Cversion", "", {}, "OPTIONS");
    EXPECT_EQ(preflight.response->status, 200);

    // A raw body is handed over as bytes, not refused.
    const auto raw = f.call("ipc://localhost/plugin%3Aapp%7Cversion", std::string("\0\1", 2),
                            with(good, {"Content-Type", "application/octet-stream"}));
    EXPECT_EQ(raw.marker(), "ok");
}

TEST(Bridge, FallbackMessagesAreAnsweredByScript) {
    Fixture f;
    f.bridge.handle_message(
        R"({"cmd":"plugin:app|version","callback":5,"error":6,"payload":{},"options":{"mainPathFailed":true},"invokeKey":")" +
            kKey + "\"}",
        "shell://localhost/index.html", f.webview);
    f.bridge.handle_message(R"({"cmd":"plugin:app|version","callback":5,"error":6,"payload":{},"invokeKey":")" + kKey +
                                "\"}",
                            "https://evil.example/", f.webview);
    f.bridge.handle_message("{not json", "shell://localhost/", f.webview);
    ASSERT_EQ(f.scripts.size(), 3u);
    EXPECT_EQ(f.scripts[0], "window.__SHELL_INTERNALS__.runCallback(5, \"0.1.1\")");
    EXPECT_EQ(f.scripts[1],
              "window.__SHELL_INTERNALS__.runCallback(6, \"Command plugin:app|version not allowed by ACL\")");
    EXPECT_TRUE(f.scripts[2].starts_with("console.error("));
}

TEST(Channel, CarriesIndicesParksLargePayloadsAndEnds) {
    Fixture f;
    Invocation inv{"download", {{"onEvent", "__CHANNEL__:77"}, {"bad", "77"}}, std::nullopt, {}, f.webview,
                   Responder([](bool, Payload) {})};
    EXPECT_EQ(inv.channel("bad").error().message,
              "invalid args `bad` for command `download`: invalid channel value `77`, expected a string in the "
              "`__CHANNEL__:ID` format");
    {
        auto channel = inv.channel("onEvent");
        ASSERT_TRUE(channel);
        (*channel)->send(Json{{"event", "Started"}});
        (*channel)->send(Json(std::string(20 * 1024, 'x')));
        (*channel)->send(Bytes{1, 2, 3});
    }
    ASSERT_EQ(f.scripts.size(), 4u);
    EXPECT_EQ(f.scripts[0],
              R"(window.__SHELL_INTERNALS__.runCallback(77, {message: {"event":"Started"}, index: 0}))");
    EXPECT_NE(f.scripts[1].find(R"(invoke("plugin:__CHANNEL__|fetch", null, {headers: [["Valdoria-Channel-Data", ")"),
              std::string::npos);
    EXPECT_NE(f.scripts[1].find("index: 1"), std::string::npos);
    EXPECT_EQ(f.scripts[2],
              "window.__SHELL_INTERNALS__.runCallback(77, {message: new Uint8Array([1,2,3]).buffer, index: 2})");
    EXPECT_EQ(f.scripts[3], R"(window.__SHELL_INTERNALS__.runCallback(77, {"end":true,"index":3}))");

    // The page fetches the parked payload back, once, whatever its origin's grants say.
    const std::size_t start = f.scripts[1].find("Data\", \"") + 8;
    const std::string data_id = f.scripts[1].substr(start, f.scripts[1].find('"', start) - start);
    auto fetch = [&] {
        return f.call("ipc://localhost/plugin%3A__CHANNEL__%7Cfetch", "null",
                      {{"Origin", kOrigin}, {"Content-Type", "application/json"}, {"Valdoria-Callback", "1"},
                       {"Valdoria-Error", "2"}, {"Valdoria-Invoke-Key", kKey}, {"Valdoria-Channel-Data", data_id}});
    };
    const auto first = fetch();
    EXPECT_EQ(first.marker(), "ok");
    EXPECT_EQ(first.body(), "\"" + std::string(20 * 1024, 'x') + "\"");
    EXPECT_EQ(fetch().marker(), "error");
}

TEST(Channel, ThatSendsNothingEndsAtIndexZero) {
    Fixture f;
    { Channel channel(9, f.webview); }
    ASSERT_EQ(f.scripts.size(), 1u);
    EXPECT_EQ(f.scripts[0], R"(window.__SHELL_INTERNALS__.runCallback(9, {"end":true,"index":0}))");
}

TEST(InvokeKey, IsTwentyZ85Characters) {
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    const std::string key = make_invoke_key();
    EXPECT_EQ(key.size(), 20u);
    EXPECT_NE(key, make_invoke_key());
}

TEST(Permissions, GlobsAndGrants) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_TRUE(glob_match("ma*", "main"));
    EXPECT_TRUE(glob_match("m?in", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_FALSE(glob_match("*x", "main"));
    const PermissionSet& set = launcher_permissions();
    EXPECT_TRUE(set.allows("plugin:updater|check", {true, "main", "main"}));
    EXPECT_FALSE(set.allows("plugin:updater|check", {false, "main", "main"}));
    EXPECT_FALSE(set.allows("plugin:updater|check", {true, "other", "other"}));
    EXPECT_FALSE(set.allows("plugin:fs|read", {true, "main", "main"}));
}
