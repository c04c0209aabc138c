// Turns the launcher's JSON configuration into C++ so that nothing is read at run time, and into
// the Windows executable's resources.
// usage: valdoria-gen-config CONFIG.json OUT.cpp
//        valdoria-gen-config --resources CONFIG.json OUT.rc OUT.rc.d
//
// The resource script (for windres) holds the version block, the file icon (the first ".ico" of
// `packaging.icons`, relative to the configuration file) and the application manifest; OUT.rc.d
// names the icon for the build's dependency tracking.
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

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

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

// What the executable's resources are made of, taken from the checked configuration.
struct Identity {
    std::string product;
    std::string version;
    valdoria::Version parsed_version;
    std::string identifier;
    std::vector<std::string> icons;
};

struct Generated {
    std::string source;
    Identity identity;
};

Generated generate(const json& root) {
    Object top(root, "");
    const std::string product = top.text("productName");
    const std::string version = top.text("version");
    // The launcher compares this with every release it is offered, so it must be a version.
    const auto parsed = valdoria::parse_version(version);
    if (!parsed) throw ConfigError("`version` is not a semantic version: " + parsed.error().message);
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
    const json& icon_list = packaging.need("icons");
    const std::string icons = text_list(icon_list, "packaging.icons");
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
    return {out.str(), Identity{product, version, *parsed, identifier, icon_list.get<std::vector<std::string>>()}};
}

// A string literal for windres, whose narrow strings are read in the script's code page (UTF-8
// here): any text comes through byte for byte. Quotes are doubled; backslashes, control characters
// and "?" (against trigraphs in the preprocessor windres runs first) are escaped, the latter two in
// octal, which never takes more than three digits.
std::string rc_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\"\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f || c == '?') {
            out += {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                    static_cast<char>('0' + (byte & 7))};
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The company the version block names: the studio's part of the reverse-domain identifier
// ("com.valdoria.launcher" gives "valdoria"), or the whole identifier when it has no second part.
std::string company_name(std::string_view identifier) {
    const std::size_t first = identifier.find('.');
    if (first == std::string_view::npos) return std::string(identifier);
    const std::string_view rest = identifier.substr(first + 1);
    const std::string_view second = rest.substr(0, rest.find('.'));
    return std::string(second.empty() ? identifier : second);
}

// The fixed part of the version block holds four 16-bit numbers: major.minor.patch.0.
std::string numeric_version(const valdoria::Version& v) {
    constexpr std::uint64_t kMax = 0xffff;
    if (v.major > kMax || v.minor > kMax || v.patch > kMax)
        throw ConfigError("`version` does not fit the executable's version block: major, minor and patch must be at most 65535");
    return std::to_string(v.major) + ", " + std::to_string(v.minor) + ", " + std::to_string(v.patch) + ", 0";
}

fs::path file_icon(const Identity& identity, const fs::path& config_dir) {
    for (const std::string& icon : identity.icons) {
        if (icon.size() < 4 || !valdoria::ascii_iequals(std::string_view(icon).substr(icon.size() - 4), ".ico")) continue;
        const fs::path path = (config_dir / icon).lexically_normal();
        if (!std::ifstream(path, std::ios::binary)) throw ConfigError("`packaging.icons` names " + icon + ", which cannot be read");
        return path;
    }
    throw ConfigError("`packaging.icons` names no .ico file for the executable's icon");
}

// Common controls 6 (for the task dialog), no elevation; DPI awareness is the window shell's
// business at run time, so the manifest declares none.
constexpr std::string_view kManifest[] = {
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)",
    R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)",
    R"(  <dependency>)",
    R"(    <dependentAssembly>)",
    R"(      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
    R"(                        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>)",
    R"(    </dependentAssembly>)",
    R"(  </dependency>)",
    R"(  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">)",
    R"(    <security>)",
    R"(      <requestedPrivileges>)",
    R"(        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
    R"(      </requestedPrivileges>)",
    R"(    </security>)",
    R"(  </trustInfo>)",
    R"(</assembly>)",
};

// Every resource in US English (1033); the version block's own strings are language-neutral
// (translation 0x0000, Unicode code page 0x04B0).
std::string resource_script(const Identity& identity, const fs::path& icon) {
    const std::string numbers = numeric_version(identity.parsed_version);
    std::ostringstream out;
    out << "// Generated by valdoria-gen-config from the launcher's configuration file. Do not edit.\n"
        << "#pragma code_page(65001)\n"
        << "LANGUAGE 0x09, 0x01\n\n"
        << "1 VERSIONINFO\n"
        << "FILEVERSION " << numbers << "\n"
        << "PRODUCTVERSION " << numbers << "\n"
        << "FILEFLAGSMASK 0x3f\n"
        << "FILEFLAGS 0x0\n"
        << "FILEOS 0x40004\n"
        << "FILETYPE 0x1\n"
        << "FILESUBTYPE 0x0\n"
        << "BEGIN\n"
        << "  BLOCK \"StringFileInfo\"\n"
        << "  BEGIN\n"
        << "    BLOCK \"000004b0\"\n"
        << "    BEGIN\n";
    const std::pair<const char*, std::string> values[] = {
        {"CompanyName", company_name(identity.identifier)},
        {"FileDescription", identity.product},
        {"FileVersion", identity.version},
        {"ProductName", identity.product},
        {"ProductVersion", identity.version},
    };
    for (const auto& [name, value] : values) out << "      VALUE \"" << name << "\", " << rc_string(value) << "\n";
    out << "    END\n"
        << "  END\n"
        << "  BLOCK \"VarFileInfo\"\n"
        << "  BEGIN\n"
        << "    VALUE \"Translation\", 0x0, 0x4b0\n"
        << "  END\n"
        << "END\n\n"
        << "32512 ICON " << rc_string(icon.string()) << "\n\n"
        << "1 24\n"
        << "BEGIN\n";
    for (const std::string_view line : kManifest) out << "  " << rc_string(line) << " \"\\n\"\n";
    out << "END\n";
    return out.str();
}

// A make rule as Ninja reads depfiles: spaces, "#" and "\" escaped with "\", "$" doubled.
std::string depfile_path(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

// Written beside the target and renamed over it, so a build never sees half a file.
void write_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    out.close();
    if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) throw ConfigError("cannot write " + path);
}

json read_config(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ConfigError("cannot read the file");
    try {
        return json::parse(in);
    } catch (const json::parse_error& e) {
        throw ConfigError(std::string("not valid JSON: ") + e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool resources = args.size() == 4 && args[0] == "--resources";
    if (args.size() != 2 && !resources) {
        std::cerr << "usage: valdoria-gen-config CONFIG.json OUT.cpp\n"
                     "       valdoria-gen-config --resources CONFIG.json OUT.rc OUT.rc.d\n";
        return 2;
    }
    const std::string& config = resources ? args[1] : args[0];
    try {
        const Generated generated = generate(read_config(config));
        if (resources) {
            const fs::path icon = file_icon(generated.identity, fs::absolute(config).parent_path());
            write_file(args[2], resource_script(generated.identity, icon));
            write_file(args[3], depfile_path(args[2]) + ": " + depfile_path(icon.string()) + "\n");
        } else {
            write_file(args[1], generated.source);
        }
    } catch (const ConfigError& e) {
        std::cerr << config << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
