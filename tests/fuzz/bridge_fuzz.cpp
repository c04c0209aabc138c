// Requests and messages from the page on the bridge: any method, URL, headers and body, with or
// without the right origin and invoke key. Each request is answered or dropped exactly once.
#include "process/process_service.hpp"
#include "shell/bridge.hpp"
#include "shell/builtin_services.hpp"
#include "shell/config.hpp"
#include "shell/permissions.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace valdoria::shell;
using valdoria::process::ProcessControl;
using valdoria::process::ProcessService;

namespace {

const std::string kKey = "0123456789abcdefghij";
const std::string kOrigin = "shell://localhost";

struct Page {
    std::shared_ptr<Webview> webview = std::make_shared<Webview>("main", "main", [](std::string) {});
    ProcessService process{ProcessControl{
        .request_exit = [](int) { return true; },
        .clean_up = [] {},
        .end = [](int) {},
        .start_new_instance = [] { return true; },
    }};
    Bridge bridge{BridgeSettings{kOrigin, kKey, &launcher_permissions()},
                  {app_service(launcher_config()), resources_service(), process.bridge_service()}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Page page;
    FuzzedDataProvider input(data, size);
    SchemeRequest request;
    request.method = input.ConsumeBool() ? "POST" : input.ConsumeRandomLengthString(8);
    request.url = "ipc://localhost/" + input.ConsumeRandomLengthString();
    if (input.ConsumeBool()) {
        request.headers = {{"Origin", kOrigin}, {"Valdoria-Invoke-Key", kKey}, {"Content-Type", "application/json"}};
    }
    for (int extra = input.ConsumeIntegralInRange(0, 4); extra > 0; --extra) {
        std::string name = input.ConsumeRandomLengthString(24);
        request.headers.emplace_back(std::move(name), input.ConsumeRandomLengthString(48));
    }
    const std::string message = input.ConsumeRandomLengthString();
    request.body_complete = input.ConsumeBool();
    request.body = input.ConsumeRemainingBytes<std::uint8_t>();
    // The services here all answer at once, so the one reply has come when the call returns.
    int replies = 0;
    page.bridge.handle_request(request, page.webview, [&](std::optional<SchemeResponse>) { ++replies; });
    if (replies != 1) std::abort();
    page.bridge.handle_message(message, kOrigin + "/", page.webview);
    page.webview->resources().clear();
    return 0;
}
