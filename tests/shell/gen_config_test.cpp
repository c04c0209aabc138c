#include "support/files.hpp"
#include "updater/updater_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using valdoria::test_support::read_text;
using valdoria::test_support::TempFolder;

const fs::path kConfig = fs::path(VALDORIA_SOURCE_DIR) / "launcher.conf.json";

struct Generated {
    bool ok;
    std::string errors;  // what the generator wrote to standard error
};

// The configuration generator run on the committed configuration with its updater section replaced.
Generated generate_with_updater(const fs::path& folder, const json& section) {
    json config = json::parse(read_text(kConfig));
    config["services"]["updater"] = section;
    const fs::path config_file = folder / "launcher.conf.json";
    std::ofstream(config_file) << config.dump(2);
    const fs::path errors = folder / "errors.txt";
    const std::string command = std::string("'") + GEN_CONFIG + "' '" + config_file.string() + "' '" +
                                (folder / "launcher_config.cpp").string() + "' 2>'" + errors.string() + "'";
    const bool ok = std::system(command.c_str()) == 0;
    return {ok, read_text(errors)};
}

// What the launcher's updater service says of the section when it is set up at start-up; empty
// when it accepts it. The launcher's report puts its "no se pudo iniciar" lead before this.
std::string start_up_reason(const json& section) {
    valdoria::updater::UpdaterService service(valdoria::updater::UpdaterEnvironment{});
    const auto set_up = service.set_up(section.dump(), "Valdoria Launcher", valdoria::parse_version("0.1.1").value());
    return set_up ? std::string() : set_up.error().message;
}

TEST(GenConfig, RefusesTheUpdaterSectionsTheLauncherWouldRefuse) {
    const json committed = json::parse(read_text(kConfig))["services"]["updater"];
    const std::string pubkey = committed["pubkey"].get<std::string>();
    const std::string endpoint = committed["endpoints"][0].get<std::string>();
    const std::string settings = "invalid updater settings (services.updater): ";
    const std::string bad_key = "`services.updater.pubkey` is not a minisign public key: ";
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
        const TempFolder folder("valdoria-gen-config");
        ASSERT_FALSE(folder.path().empty());
        const Generated generated = generate_with_updater(folder.path(), c.section);
        if (c.message.empty()) {
            EXPECT_TRUE(generated.ok) << generated.errors;
            EXPECT_TRUE(fs::exists(folder.path() / "launcher_config.cpp"));
        } else {
            EXPECT_FALSE(generated.ok);
            EXPECT_EQ(generated.errors, (folder.path() / "launcher.conf.json").string() + ": " + c.message + "\n");
            EXPECT_FALSE(fs::exists(folder.path() / "launcher_config.cpp"));
        }
        EXPECT_EQ(start_up_reason(c.section), c.at_start_up ? c.message : "");
    }
}

}  // namespace
