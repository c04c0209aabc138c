#pragma once

#include <string_view>

namespace valdoria::log {

// Diagnostic records go nowhere unless VALDORIA_LOG names a level ("debug" or "error");
// then they are written to standard error.
void init_from_environment();

bool debug_enabled();

void debug(std::string_view target, std::string_view message);
void error(std::string_view target, std::string_view message);

}  // namespace valdoria::log
