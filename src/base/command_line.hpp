#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace valdoria {

// The arguments of a Windows command line (without a program name) by the C runtime's rules:
// blanks and TABs separate outside quotes, 2n backslashes before a quote give n and the quote
// toggles quoting, 2n+1 give n and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::string> split_windows_command_line(std::string_view command_line);

}  // namespace valdoria
