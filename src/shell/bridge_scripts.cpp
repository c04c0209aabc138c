/*
 * Builds the scripts injected at document start. Placeholder tokens in the compiled-in page
 * scripts are replaced with this run's values, with strings written as quoted JSON literals. The
 * global bridge object and each service's members are appended only when that option is on.
 */
#include "shell/bridge_scripts.hpp"

#include <nlohmann/json.hpp>

namespace valdoria::shell {
namespace {

std::string fill(std::string_view script, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out(script);
    for (const auto& [placeholder, value] : values)
        for (std::size_t pos = out.find(placeholder); pos != std::string::npos;
             pos = out.find(placeholder, pos + value.size()))
            out.replace(pos, placeholder.size(), value);
    return out;
}

// Dumped JSON string text is quoted and escaped, so it reads as a JavaScript string literal.
std::string js_string(std::string_view text) { return nlohmann::json(text).dump(); }

}  // namespace

std::vector<std::string> bridge_scripts(const BridgeScriptSettings& s) {
    std::vector<std::string> out{
        std::string(scripts::internals),
        fill(scripts::core, {{"__VALDORIA_INVOKE_KEY__", js_string(s.invoke_key)},
                             {"__VALDORIA_OS_NAME__", js_string(s.os_name)},
                             {"__VALDORIA_FREEZE_PROTOTYPE__", s.freeze_prototype ? "true" : "false"}}),
        fill(scripts::metadata, {{"__VALDORIA_WINDOW_LABEL__", js_string(s.window_label)},
                                 {"__VALDORIA_WEBVIEW_LABEL__", js_string(s.webview_label)}}),
    };
    if (s.with_global_bridge) {
        out.emplace_back(scripts::global);
        out.insert(out.end(), s.service_scripts.begin(), s.service_scripts.end());
    }
    return out;
}

}  // namespace valdoria::shell
