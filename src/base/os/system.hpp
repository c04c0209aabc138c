#pragma once

// What the running system is and what its environment holds: declared once here, defined by the
// platform layer of the system the build targets (src/platform/<os>/system.cpp).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace valdoria::os {

// The system's name as release manifests spell it ("windows", "linux").
std::string_view system_name();

// The processor architecture the executable was built for ("x86_64", "x86", "aarch64", "arm").
std::string_view architecture();

// An environment variable's value as UTF-8; nothing when it is unset or not valid text.
std::optional<std::string> environment(const char* name);

// How code that must be tested reads the environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

}  // namespace valdoria::os
