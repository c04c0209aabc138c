/*
 * Defines the two built-in services. Each handler answers exactly once for the commands it knows
 * and returns false otherwise, leaving unknown commands to the bridge.
 */
#include "shell/builtin_services.hpp"

namespace valdoria::shell {

Service app_service(const LauncherConfig& config) {
    // The configuration is captured by reference, so it must outlive the returned service.
    return {"app", [&config](Invocation& inv) {
                if (inv.command == "version") inv.respond.ok(Json(std::string(config.version)));
                else if (inv.command == "name") inv.respond.ok(Json(std::string(config.product_name)));
                else if (inv.command == "identifier") inv.respond.ok(Json(std::string(config.identifier)));
                else return false;
                return true;
            }};
}

Service resources_service() {
    return {"resources", [](Invocation& inv) {
                if (inv.command != "close") return false;
                const auto rid = inv.rid("rid");
                if (!rid) inv.respond.error(rid.error().message);
                else if (!inv.webview->resources().close(*rid))
                    inv.respond.error("The resource id " + std::to_string(*rid) + " is invalid.");
                else inv.respond.ok(Json());
                return true;
            }};
}

}  // namespace valdoria::shell
