#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"

// The user's terminal (the console on Windows), whichever way standard input and output go.
namespace valdoria::os {

// Writes `prompt` on the terminal and reads one line typed there without echo into `line`,
// which is the only place the typed bytes are kept. Returns the line's length without its end,
// or std::nullopt when the process has no terminal.
//
// The terminal gets its echo back on every way out: a return, and the signals that end or stop
// the process from the keyboard or the session (SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP;
// Ctrl+C, Ctrl+Break and closing the console on Windows), after which the signal takes its
// default action. A stopped process that is continued asks again without echo. A signal the
// process was started ignoring stays ignored.
//
// Fails with "no password was typed" when input ends before a line does, and with "the password
// is longer than N bytes" when the line does not fit in `line`.
[[nodiscard]] Result<std::optional<std::size_t>> read_password(std::string_view prompt, std::span<char> line);

// Whether standard error is shown on a terminal, where a progress bar may redraw its line.
[[nodiscard]] bool standard_error_is_terminal();

}  // namespace valdoria::os
