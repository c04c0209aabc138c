/*
 * Builds the command-line text that hands an update to a Windows installer, either NSIS or
 * msiexec. The install mode chooses the silence switches. Launcher arguments are escaped for the
 * installer that will read them back, and installer arguments are appended as they are. The parts
 * are joined with single spaces, so each part must already carry its own quoting.
 */
#include "updater/command_line.hpp"

#include "base/text.hpp"

namespace valdoria::updater {
namespace {

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    for (const char c : text) {
        if (c == from) {
            out += to;
        } else {
            out += c;
        }
    }
    return out;
}

// BasicUi adds no switch, leaving the installer's normal interface.
std::vector<std::string> nsis_switches(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi: return {};
        case InstallMode::Quiet: return {"/S", "/R"};
        case InstallMode::Passive: return {"/P", "/R"};
    }
    return {};
}

// A value outside the enumeration falls back to passive.
std::string msiexec_switch(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi: return "/qb+";
        case InstallMode::Quiet: return "/quiet";
        case InstallMode::Passive: return "/passive";
    }
    return "/passive";
}

}  // namespace

// Backslashes are doubled only before a quote, and before the closing quote when quoting. For
// example, `a b\` becomes "a b\\", and x\"y becomes x\\\"y. A quote by itself does not make the
// argument quoted.
std::string escape_nsis_argument(std::string_view argument) {
    const std::string text = utf8_lossy(argument);
    const bool quote = text.empty() || text.find_first_of(" \t/") != std::string::npos;
    std::string out;
    if (quote) out += '"';
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"') out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

// The argument ends up inside LAUNCHAPPARGS's own quotes, so each quote becomes four and the text
// is wrapped in doubled quotes. For example, `a b` becomes ""a b"". For a -name=value argument
// only the value is wrapped, so `-a=b c` becomes -a=""b c"".
std::string escape_msi_argument(std::string_view argument) {
    const std::string text = utf8_lossy(argument);
    if (text.empty()) return R"("""")";
    if (text.find_first_of(" \"") == std::string::npos) return text;
    const std::string escaped = replace_all(text, '"', R"("""")");
    const std::size_t equals = escaped.find('=');
    if (escaped.starts_with('-') && equals != std::string::npos) {
        return escaped.substr(0, equals) + R"(="")" + escaped.substr(equals + 1) + R"("")";
    }
    return R"("")" + escaped + R"("")";
}

std::string nsis_parameters(InstallMode mode, std::span<const std::string> launcher_args,
                            std::span<const std::string> installer_args) {
    // In Quiet mode with one launcher argument `x y` and no installer arguments, this gives /S /R
    // /UPDATE /ARGS "x y".
    std::vector<std::string> parts = nsis_switches(mode);
    parts.insert(parts.end(), {"/UPDATE", "/ARGS"});
    for (const std::string& argument : launcher_args) parts.push_back(escape_nsis_argument(argument));
    parts.insert(parts.end(), installer_args.begin(), installer_args.end());
    return join(parts);
}

std::string msi_parameters(InstallMode mode, std::string_view package_path, std::span<const std::string> launcher_args,
                           std::span<const std::string> installer_args) {
    // Appended in place: a quote literal + a temporary string makes GCC 12 warn (-Wrestrict) at -O2.
    std::string quoted_path(1, '"');
    quoted_path.append(package_path).push_back('"');
    // The package path is quoted but not escaped.
    std::vector<std::string> parts = {"/i", std::move(quoted_path), msiexec_switch(mode), "/promptrestart"};
    parts.insert(parts.end(), installer_args.begin(), installer_args.end());
    parts.emplace_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const std::string& argument : launcher_args) escaped.push_back(escape_msi_argument(argument));
    // All escaped launcher arguments form one quoted property value, placed after the installer
    // arguments.
    parts.push_back("LAUNCHAPPARGS=\"" + join(escaped) + "\"");
    return join(parts);
}

std::string msiexec_file(const std::optional<std::string>& systemroot) {
    // A SYSTEMROOT of C:\Windows gives C:\Windows\System32\msiexec.exe.
    if (!systemroot || !is_valid_utf8(*systemroot)) return "msiexec.exe";
    return *systemroot + R"(\System32\msiexec.exe)";
}

}  // namespace valdoria::updater
