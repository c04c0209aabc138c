// Turns the launcher's JSON configuration into C++ so that nothing is read at run time.
// usage: valdoria-gen-config CONFIG.json OUT.cpp
//
// Every value is checked here: a missing or mistyped key fails the build with a message that
// names it, so a studio's release configuration cannot silently fall back to a default. The
// updater section goes through the updater's own settings reader, so a section that would stop
// the launcher at start-up stops the build instead, with the same reason.

#include "base/text.hpp"
#include "base/version.hpp"
#include "updater/base64.hpp"
#include "updater/settings.hpp"
#include "updater/signature.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object, remembering which were used so unknown keys
// (usually typos) are reported too.
class Object {
public:
    Object(const json& value, std::string path) : value_(value), path_(std::move(path)) {
        if (!value_.is_object()) throw ConfigError(where() + ": expected an object");
    }

    const json* find(const std::string& key) {
        used_.insert(key);
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    const json& need(const std::string& key) {
        const json* v = find(key);
        if (!v) throw ConfigError("missing key `" + name(key) + "`");
        return *v;
    }

    std::string text(const std::string& key) { return as_text(need(key), key); }
    bool flag(const std::string& key) { return as_flag(need(key), key); }
    double number(const std::string& key) { return as_number(need(key), key); }

    std::string opt_text(const std::string& key) {
        const json* v = find(key);
        return v ? "std::string_view{" + literal(as_text(*v, key)) + "}" : "std::nullopt";
    }
    std::string opt_number(const std::string& key) {
        const json* v = find(key);
        return v ? number_literal(as_number(*v, key)) : "std::nullopt";
    }
    std::string opt_flag(const std::string& key) {
        const json* v = find(key);
        return v ? (as_flag(*v, key) ? "true" : "false") : "std::nullopt";
    }

    void no_unknown_keys() const {
        for (const auto& [key, _] : value_.items())
            if (!used_.contains(key)) throw ConfigError("unknown key `" + name(key) + "`");
    }

    std::string name(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

    static std::string literal(const std::string& s) {
        // A raw string literal keeps the text byte for byte, quotes and backslashes included.
        if (s.find(")__\"") != std::string::npos) throw ConfigError("text contains a reserved sequence");
        return "R\"__(" + s + ")__\"";
    }
    static std::string number_literal(double d) {
        std::ostringstream out;
        out.precision(17);
        out << d;
        std::string s = out.str();
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }

private:
    std::string where() const { return path_.empty() ? "the configuration" : "`" + path_ + "`"; }

    std::string as_text(const json& v, const std::string& key) const {
        if (!v.is_string()) throw ConfigError("`" + name(key) + "` must be a string");
        return v.get<std::string>();
    }
    bool as_flag(const json& v, const std::string& key) const {
        if (!v.is_boolean()) throw ConfigError("`" + name(key) + "` must be true or false");
        return v.get<bool>();
    }
    double as_number(const json& v, const std::string& key) const {
        if (!v.is_number()) throw ConfigError("`" + name(key) + "` must be a number");
        return v.get<double>();
    }

    const json& value_;
    std::string path_;
    std::set<std::string> used_;
};

std::string text_list(const json& list, const std::string& path) {
    if (!list.is_array()) throw ConfigError("`" + path + "` must be a list of strings");
    std::string out;
    for (const auto& item : list) {
        if (!item.is_string()) throw ConfigError("`" + path + "` must be a list of strings");
        out += "std::string_view{" + Object::literal(item.get<std::string>()) + "}, ";
    }
    return out;
}

std::string window(const json& value, const std::string& path) {
    Object w(value, path);
    auto b = [&](const char* key) { return std::string(w.flag(key) ? "true" : "false"); };
    std::string out = "    WindowConfig{\n";
    auto field = [&](const char* member, const std::string& init) {
        out += std::string("        .") + member + " = " + init + ",\n";
    };
    field("label", Object::literal(w.text("label")));
    field("create", b("create"));
    field("url", Object::literal(w.text("url")));
    field("title", Object::literal(w.text("title")));
    field("width", Object::number_literal(w.number("width")));
    field("height", Object::number_literal(w.number("height")));
    field("min_width", w.opt_number("minWidth"));
    field("min_height", w.opt_number("minHeight"));
    field("max_width", w.opt_number("maxWidth"));
    field("max_height", w.opt_number("maxHeight"));
    field("x", w.opt_number("x"));
    field("y", w.opt_number("y"));
    const std::pair<const char*, const char*> flags[] = {
        {"center", "center"},
        {"resizable", "resizable"},
        {"maximizable", "maximizable"},
        {"minimizable", "minimizable"},
        {"closable", "closable"},
        {"decorations", "decorations"},
        {"shadow", "shadow"},
        {"visible", "visible"},
        {"focus", "focus"},
        {"focusable", "focusable"},
        {"fullscreen", "fullscreen"},
        {"maximized", "maximized"},
        {"transparent", "transparent"},
        {"always_on_top", "alwaysOnTop"},
        {"always_on_bottom", "alwaysOnBottom"},
        {"skip_taskbar", "skipTaskbar"},
        {"content_protected", "contentProtected"},
        {"visible_on_all_workspaces", "visibleOnAllWorkspaces"},
    };
    for (auto [member, key] : flags) field(member, b(key));
    field("devtools", w.opt_flag("devtools"));
    const std::pair<const char*, const char*> more_flags[] = {
        {"drag_drop_enabled", "dragDropEnabled"},
        {"incognito", "incognito"},
        {"zoom_hotkeys_enabled", "zoomHotkeysEnabled"},
        {"browser_extensions_enabled", "browserExtensionsEnabled"},
        {"use_https_scheme", "useHttpsScheme"},
        {"javascript_disabled", "javascriptDisabled"},
        {"general_autofill_enabled", "generalAutofillEnabled"},
    };
    for (auto [member, key] : more_flags) field(member, b(key));
    const std::pair<const char*, const char*> texts[] = {
        {"user_agent", "userAgent"},
        {"additional_browser_args", "additionalBrowserArgs"},
        {"proxy_url", "proxyUrl"},
        {"data_directory", "dataDirectory"},
        {"window_classname", "windowClassname"},
        {"parent", "parent"},
    };
    for (auto [member, key] : texts) field(member, w.opt_text(key));
    auto choice = [&](const char* key, std::initializer_list<const char*> allowed) {
        std::string v = w.text(key);
        for (const char* a : allowed)
            if (v == a) return Object::literal(v);
        throw ConfigError("`" + w.name(key) + "` has an unknown value \"" + v + "\"");
    };
    field("title_bar_style", choice("titleBarStyle", {"visible", "transparent", "overlay"}));
    field("scroll_bar_style", choice("scrollBarStyle", {"default", "fluentOverlay"}));
    w.no_unknown_keys();
    out += "    },\n";
    return out;
}

// The section as start-up reads it, and then the key as the signature check reads it: a key that
// does not parse would refuse every release, which no start-up check would notice.
void check_updater(const std::string& section) {
    const auto settings = valdoria::updater::read_updater_settings(section);
    if (!settings) throw ConfigError("invalid updater settings (services.updater): " + settings.error().message);

    const auto key_error = [](const std::string& reason) {
        return ConfigError("`services.updater.pubkey` is not a minisign public key: " + reason);
    };
    const auto key_file = valdoria::updater::decode_base64(settings->pubkey);
    if (!key_file) throw key_error(key_file.error().message);
    const std::string key_text(key_file->begin(), key_file->end());
    if (!valdoria::is_valid_utf8(key_text)) throw key_error("the decoded text is not UTF-8");
    if (const auto key = valdoria::updater::parse_minisign_public_key(key_text); !key)
        throw key_error(key.error().message);
}

std::string generate(const json& root) {
    Object top(root, "");
    const std::string product = top.text("productName");
    const std::string version = top.text("version");
    // The launcher compares this with every release it is offered, so it must be a version.
    if (auto parsed = valdoria::parse_version(version); !parsed)
        throw ConfigError("`version` is not a semantic version: " + parsed.error().message);
    const std::string identifier = top.text("identifier");
    top.text("pageFolder");  // read by the build itself; checked here with the rest

    Object package(top.need("package"), "package");
    const std::string authors = package.text("authors");
    const std::string description = package.text("description");
    const std::string package_name = package.text("packageName");
    package.no_unknown_keys();

    const json& windows = top.need("windows");
    if (!windows.is_array()) throw ConfigError("`windows` must be a list of windows");
    std::string window_inits;
    for (std::size_t i = 0; i < windows.size(); ++i)
        window_inits += window(windows[i], "windows[" + std::to_string(i) + "]");

    Object security(top.need("security"), "security");
    const std::string csp = security.opt_text("csp");
    bool disabled_everywhere = false;
    std::string disabled_for;
    const json& switch_off = security.need("cspModificationDisabled");
    if (switch_off.is_boolean()) {
        disabled_everywhere = switch_off.get<bool>();
    } else if (switch_off.is_array()) {
        disabled_for = text_list(switch_off, "security.cspModificationDisabled");
    } else {
        throw ConfigError("`security.cspModificationDisabled` must be true, false or a list of directive names");
    }
    const bool freeze = security.flag("freezePrototype");
    std::string headers;
    if (const json* h = security.find("headers")) {
        Object header_map(*h, "security.headers");
        for (const auto& [name, _] : h->items())
            headers += "    HeaderValue{" + Object::literal(name) + ", " + Object::literal(header_map.text(name)) + "},\n";
    }
    security.no_unknown_keys();

    const bool global_bridge = top.flag("withGlobalBridge");

    Object packaging(top.need("packaging"), "packaging");
    const std::string icons = text_list(packaging.need("icons"), "packaging.icons");
    packaging.no_unknown_keys();

    Object services(top.need("services"), "services");
    // The launcher is handed this text and reads it at start-up.
    const std::string updater = services.need("updater").dump();
    check_updater(updater);
    services.no_unknown_keys();
    top.no_unknown_keys();

    std::ostringstream out;
    out << "// Generated by valdoria-gen-config from the launcher's configuration file. Do not edit.\n"
        << "#include \"shell/config.hpp\"\n\n#include <array>\n\n"
        << "namespace valdoria::shell {\nnamespace {\n\n"
        << "constexpr WindowConfig kWindows[] = {\n" << window_inits << "};\n\n"
        << "constexpr std::string_view kIcons[] = {" << icons << "};\n";
    if (!disabled_for.empty())
        out << "constexpr std::string_view kCspUnmodified[] = {" << disabled_for << "};\n";
    if (!headers.empty()) out << "constexpr HeaderValue kHeaders[] = {\n" << headers << "};\n";
    out << "\nconstexpr LauncherConfig kConfig{\n"
        << "    .product_name = " << Object::literal(product) << ",\n"
        << "    .version = " << Object::literal(version) << ",\n"
        << "    .identifier = " << Object::literal(identifier) << ",\n"
        << "    .windows = kWindows,\n"
        << "    .security = SecurityConfig{\n"
        << "        .csp = " << csp << ",\n"
        << "        .csp_modification_disabled_everywhere = " << (disabled_everywhere ? "true" : "false") << ",\n"
        << "        .csp_modification_disabled_for = " << (disabled_for.empty() ? "{}" : "kCspUnmodified") << ",\n"
        << "        .freeze_prototype = " << (freeze ? "true" : "false") << ",\n"
        << "        .extra_headers = " << (headers.empty() ? "{}" : "kHeaders") << ",\n"
        << "    },\n"
        << "    .with_global_bridge = " << (global_bridge ? "true" : "false") << ",\n"
        << "    .icons = kIcons,\n"
        << "    .package = PackageInfo{\n"
        << "        .name = " << Object::literal(product) << ",\n"
        << "        .version = " << Object::literal(version) << ",\n"
        << "        .authors = " << Object::literal(authors) << ",\n"
        << "        .description = " << Object::literal(description) << ",\n"
        << "        .package_name = " << Object::literal(package_name) << ",\n"
        << "    },\n"
        << "    .updater_settings_json = " << Object::literal(updater) << ",\n"
        << "};\n\n}  // namespace\n\n"
        << "const LauncherConfig& launcher_config() { return kConfig; }\n\n"
        << "}  // namespace valdoria::shell\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: valdoria-gen-config CONFIG.json OUT.cpp\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw ConfigError("cannot read the file");
        json root;
        try {
            root = json::parse(in);
        } catch (const json::parse_error& e) {
            throw ConfigError(std::string("not valid JSON: ") + e.what());
        }
        const std::string source = generate(root);
        const std::string tmp = std::string(argv[2]) + ".tmp";
        std::ofstream out(tmp, std::ios::binary);
        out << source;
        out.close();
        if (!out || std::rename(tmp.c_str(), argv[2]) != 0) throw ConfigError("cannot write the generated source");
    } catch (const ConfigError& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
