/*
 * Splits a Windows command line into arguments in one pass. It skips blanks, then builds each
 * argument by counting a run of backslashes and deciding at each quote whether it is kept or
 * toggles quoting. An argument ends at a blank outside quotes or at the end of the text.
 */
#include "base/command_line.hpp"

namespace valdoria {

std::vector<std::string> split_windows_command_line(std::string_view command_line) {
    std::vector<std::string> arguments;
    std::size_t at = 0;
    const auto next_is = [&](std::size_t i, char c) { return i < command_line.size() && command_line[i] == c; };
    for (;;) {
        while (next_is(at, ' ') || next_is(at, '\t')) ++at;
        // Trailing blanks add no empty argument, and an empty or all-blank line gives an empty
        // vector.
        if (at == command_line.size()) return arguments;
        std::string argument;
        bool quoted = false;
        for (;;) {
            std::size_t backslashes = 0;
            while (next_is(at, '\\')) {
                ++backslashes;
                ++at;
            }
            bool copy = true;
            if (next_is(at, '"')) {
                if (backslashes % 2 == 0) {
                    // Inside quotes a doubled quote skips the first and copies the second, so
                    // "a""b" gives a"b.
                    if (quoted && next_is(at + 1, '"')) {
                        ++at;
                    } else {
                        copy = false;
                        quoted = !quoted;
                    }
                }
                // Backslashes before a quote are halved, so three then a quote give one backslash
                // and a literal quote; backslashes before anything else are kept as they are.
                backslashes /= 2;
            }
            argument.append(backslashes, '\\');
            if (at == command_line.size()) break;
            const char c = command_line[at];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (copy) argument += c;
            ++at;
        }
        arguments.push_back(std::move(argument));
    }
}

}  // namespace valdoria
