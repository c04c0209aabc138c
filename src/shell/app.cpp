/*
 * Runs each service's setup in registration order, skipping services without one and stopping at
 * the first failure.
 */
#include "shell/app.hpp"

namespace valdoria::shell {

Result<void> AppBuilder::set_up_services(const ContextRecord& context) const {
    for (const Service& service : services_) {
        if (!service.setup) continue;
        if (auto r = service.setup(context); !r) return r;
    }
    return {};
}

}  // namespace valdoria::shell
