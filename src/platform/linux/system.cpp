/*
 * Reports, for Linux, the system name, the processor architecture chosen at compile time, and
 * values of environment variables.
 */
#include "base/os/system.hpp"

#include <cstdlib>

namespace valdoria::os {

std::string_view system_name() {
    return "linux";
}

std::string_view architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "x86";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives nullopt, while one set to empty gives an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace valdoria::os
