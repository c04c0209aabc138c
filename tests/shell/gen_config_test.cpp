/*
 * Runs the configuration generator as a child process on copies of the committed launcher
 * configuration and checks what it writes and what it prints to standard error.
 * generate_with_updater and generate_resources each read the committed file, apply one case's
 * change, write the copy into a fresh temporary folder and call the generator through std::system,
 * with standard error redirected to a file in that folder. The updater cases also hand the same
 * section to the launcher's UpdaterService, so each case compares the build-time check with the
 * start-up check.
 */
#include "support/files.hpp"
#include "updater/updater_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using valdoria::test_support::read_text;
using valdoria::test_support::TempFolder;

// Both helpers start from this file, so every case is the committed configuration with only its
// own change applied.
const fs::path kConfig = fs::path(VALDORIA_SOURCE_DIR) / "launcher.conf.json";

// Result of one generator run. ok holds whether the shell command exited with status zero.
struct Generated {
    bool ok;
    std::string errors;  // what the generator wrote to standard error
};

// The configuration generator run on the committed configuration with its updater section replaced.
Generated generate_with_updater(const fs::path& folder, const json& section) {
    // The file is parsed again on each call, so one case's replacement never carries over to the
    // next case.
    json config = json::parse(read_text(kConfig));
    // The whole updater section is replaced, not single keys, so a case that lacks pubkey really
    // has no pubkey.
    config["services"]["updater"] = section;
    const fs::path config_file = folder / "launcher.conf.json";
    // The temporary stream is flushed and closed at the end of this statement, before the
    // generator reads the file.
    std::ofstream(config_file) << config.dump(2);
    const fs::path errors = folder / "errors.txt";
    // Every path is wrapped in single quotes for the shell. The second argument is the C++ source
    // the generator writes. Standard error goes to errors.txt so its exact text can be compared.
    const std::string command = std::string("'") + GEN_CONFIG + "' '" + config_file.string() + "' '" +
                                (folder / "launcher_config.cpp").string() + "' 2>'" + errors.string() + "'";
    // Any nonzero status from std::system counts as a refusal, whatever the cause.
    const bool ok = std::system(command.c_str()) == 0;
    return {ok, read_text(errors)};
}

// What the launcher's updater service says of the section when it is set up at start-up; empty
// when it accepts it. The launcher's report puts its "no se pudo iniciar" lead before this.
std::string start_up_reason(const json& section) {
    // Only set_up is called on the service, so it is built with a default environment.
    valdoria::updater::UpdaterService service(valdoria::updater::UpdaterEnvironment{});
    // The section is passed as JSON text, the same form it has in the configuration file. The name
    // and version match those that the resource test expects from the committed configuration.
    const auto set_up = service.set_up(section.dump(), "Valdoria Launcher", valdoria::parse_version("0.1.1").value());
    // On success the reason is an empty string; otherwise it is the error's message text.
    return set_up ? std::string() : set_up.error().message;
}

// Each case runs the generator and the start-up check on the same section. A non-empty message
// means the generator must exit nonzero, must write exactly "<config path>: <message>" and a
// newline to standard error, and must not write launcher_config.cpp. at_start_up tells whether
// UpdaterService::set_up returns that same message.
TEST(GenConfig, RefusesTheUpdaterSectionsTheLauncherWouldRefuse) {
    // pubkey and endpoint are taken from the committed section, so a case that varies one field
    // keeps the other one valid.
    const json committed = json::parse(read_text(kConfig))["services"]["updater"];
    const std::string pubkey = committed["pubkey"].get<std::string>();
    const std::string endpoint = committed["endpoints"][0].get<std::string>();
    const std::string settings = "invalid updater settings (services.updater): ";
    const std::string bad_key = "`services.updater.pubkey` is not a minisign public key: ";
    // Wraps arbitrary text in standard padded base64. The key then decodes as base64, but what it
    // decodes to is not a valid key file.
    const auto key_file = [](std::string_view text) { return valdoria::test_support::to_base64(text); };
    const struct Case {
        const char* name;
        json section;
        std::string message;  // after "<file>: "; empty: the build accepts the section
        bool at_start_up;     // the launcher refuses it too, for the same reason
    } cases[] = {
        {"the committed section", committed, "", false},
        {"plain-http endpoint",
         {{"endpoints", json::array({"http://releases.example/latest.json"})}, {"pubkey", pubkey}},
         settings + "The configured updater endpoint must use a secure protocol like `https`.", true},
        {"plain-http endpoint, explicitly allowed",
         {{"endpoints", json::array({"http://releases.example/latest.json"})},
          {"pubkey", pubkey},
          {"dangerousInsecureTransportProtocol", true}},
         "", false},
        {"endpoint not a URL", {{"endpoints", json::array({"latest.json"})}, {"pubkey", pubkey}},
         settings + "relative URL without a base", true},
        {"no public key", {{"endpoints", json::array({endpoint})}}, settings + "missing field `pubkey`", true},
        {"public key not a string", {{"endpoints", json::array({endpoint})}, {"pubkey", 1}},
         settings + "invalid type: integer `1`, expected a string", true},
        {"public key not base64", {{"endpoints", json::array({endpoint})}, {"pubkey", "k"}},
         bad_key + "Invalid input length: 1", false},
        {"public key not a key file",
         {{"endpoints", json::array({endpoint})}, {"pubkey", key_file("untrusted comment: x\nxyz\n")}},
         bad_key + "Invalid encoding in minisign data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a launcher_config.cpp written by an earlier case out of
        // this case's existence checks.
        const TempFolder folder("valdoria-gen-config");
        // The path is empty when TempFolder found no free name in its attempts, and the test stops
        // there.
        ASSERT_FALSE(folder.path().empty());
        const Generated generated = generate_with_updater(folder.path(), c.section);
        if (c.message.empty()) {
            EXPECT_TRUE(generated.ok) << generated.errors;
            EXPECT_TRUE(fs::exists(folder.path() / "launcher_config.cpp"));
        } else {
            EXPECT_FALSE(generated.ok);
            // The whole of standard error must match, so any extra output fails the case.
            EXPECT_EQ(generated.errors, (folder.path() / "launcher.conf.json").string() + ": " + c.message + "\n");
            EXPECT_FALSE(fs::exists(folder.path() / "launcher_config.cpp"));
        }
        // When at_start_up is false the launcher must accept the section. This includes the two
        // malformed-key cases that only the generator refuses.
        EXPECT_EQ(start_up_reason(c.section), c.at_start_up ? c.message : "");
    }
}

// Outcome of a --resources run. script and depfile are empty when the generator did not write that
// file.
struct Resources {
    bool ok;
    std::string errors;  // what the generator wrote to standard error
    std::string script;  // the resource script, when written
    std::string depfile;
};

// The generator's resource script for the committed configuration with some keys replaced; the
// icon is the committed one unless a case names another.
Resources generate_resources(const fs::path& folder, const json& changes) {
    json config = json::parse(read_text(kConfig));
    // The icon list is set to one absolute .ico path, so the file is found wherever the generator
    // runs. A case's changes may replace this list again.
    config["packaging"]["icons"] = json::array({(fs::path(VALDORIA_SOURCE_DIR) / "icons" / "icon.ico").string()});
    // merge_patch follows JSON Merge Patch. Objects merge key by key, while arrays and scalars
    // replace the old value. An empty object changes nothing.
    config.merge_patch(changes);
    const fs::path config_file = folder / "launcher.conf.json";
    std::ofstream(config_file) << config.dump(2);
    const fs::path script = folder / "resources.rc";
    const fs::path errors = folder / "errors.txt";
    // --resources takes three paths: the configuration, the script to write, and the dependency
    // file, which here is the script path with .d appended.
    const std::string command = std::string("'") + GEN_CONFIG + "' --resources '" + config_file.string() + "' '" +
                                script.string() + "' '" + script.string() + ".d' 2>'" + errors.string() + "'";
    const bool ok = std::system(command.c_str()) == 0;
    // A missing output becomes an empty string, so a failing case can check that no script was
    // written.
    return {ok, read_text(errors), fs::exists(script) ? read_text(script) : "",
            fs::exists(script.string() + ".d") ? read_text(script.string() + ".d") : ""};
}

// A successful case checks that each listed line appears whole in the script and that the
// dependency file names only the icon. A failing case checks the exact message and that no script
// was written.
TEST(GenConfig, ResourceScriptFromTheConfiguration) {
    const std::string icon = (fs::path(VALDORIA_SOURCE_DIR) / "icons" / "icon.ico").string();
    const struct Case {
        const char* name;
        json changes;
        std::vector<std::string> lines;  // in the script, each a whole line
        std::string message;             // after "<file>: "; empty: the script is written
    } cases[] = {
        {"the committed configuration",
         json::object(),
         {"FILEVERSION 0, 1, 1, 0", "PRODUCTVERSION 0, 1, 1, 0", "FILEFLAGS 0x0", "FILEOS 0x40004", "FILETYPE 0x1",
          "    BLOCK \"000004b0\"", "      VALUE \"CompanyName\", \"valdoria\"",
          "      VALUE \"FileDescription\", \"Valdoria Launcher\"", "      VALUE \"FileVersion\", \"0.1.1\"",
          "      VALUE \"ProductName\", \"Valdoria Launcher\"", "      VALUE \"ProductVersion\", \"0.1.1\"",
          "    VALUE \"Translation\", 0x0, 0x4b0", "32512 ICON \"" + icon + "\"", "1 24"},
         ""},
        {"a pre-release with build metadata",
         {{"version", "0.1.2-rc.1+7"}},
         {"FILEVERSION 0, 1, 2, 0", "      VALUE \"FileVersion\", \"0.1.2-rc.1+7\""},
         ""},
        {"texts that need escaping",
         {{"productName", "A \"B\" \\ C?\t\u00e9"}, {"identifier", "launcher"}},
         {"      VALUE \"ProductName\", \"A \"\"B\"\" \\\\ C\\077\\011\u00e9\"", "      VALUE \"CompanyName\", \"launcher\""},
         ""},
        {"a version beyond the version block",
         {{"version", "1.65536.0"}},
         {},
         "`version` does not fit the executable's version block: major, minor and patch must be at most 65535"},
        {"no icon file", {{"packaging", {{"icons", json::array({"icons/32x32.png"})}}}}, {},
         "`packaging.icons` names no .ico file for the executable's icon"},
        {"a missing icon file", {{"packaging", {{"icons", json::array({"icons/none.ico"})}}}}, {},
         "`packaging.icons` names icons/none.ico, which cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder("valdoria-gen-config");
        ASSERT_FALSE(folder.path().empty());
        const Resources generated = generate_resources(folder.path(), c.changes);
        if (!c.message.empty()) {
            EXPECT_FALSE(generated.ok);
            EXPECT_EQ(generated.errors, (folder.path() / "launcher.conf.json").string() + ": " + c.message + "\n");
            EXPECT_EQ(generated.script, "");
            continue;
        }
        ASSERT_TRUE(generated.ok) << generated.errors;
        // Wrapping each line in newlines makes the match cover a whole line, so "FILETYPE 0x1"
        // cannot match a longer line that starts the same way. It also means a listed line can
        // never be the script's first line.
        for (const std::string& line : c.lines)
            EXPECT_NE(generated.script.find("\n" + line + "\n"), std::string::npos) << line << "\n" << generated.script;
        // The dependency file is one make-style rule: the script path, a colon and a space, the
        // icon path, and a newline.
        EXPECT_EQ(generated.depfile, (folder.path() / "resources.rc").string() + ": " + icon + "\n");
    }
}

}  // namespace
