/*
 * Gets the key's password from the environment variable when it is set, and otherwise prompts
 * without echo. Also draws a byte-count progress bar on standard error, rewriting its single line
 * in place with a carriage return.
 */
#include "release/terminal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/os/terminal.hpp"

namespace valdoria::release {
namespace {

Result<Secret> prompt(std::string_view text) {
    // The read goes into a zeroed block of the maximum size. shrink then cuts it to the typed
    // length, wiping the unused tail in the same block.
    Secret line(kMaxPasswordSize);
    auto typed = os::read_password(text, line.chars());
    if (!typed) return typed.propagate();
    if (!*typed) return fail(std::string("no terminal to type the password on: set ") + kPasswordVariable);
    line.shrink(**typed);
    return line;
}

}  // namespace

Result<Secret> read_password(bool confirm) {
    // A set variable wins even when confirm is true, so scripts are never asked twice.
    if (const char* given = std::getenv(kPasswordVariable)) return Secret(std::string_view(given));
    auto password = prompt("Password: ");
    if (!password || !confirm) return password;
    auto again = prompt("Password (again): ");
    if (!again) return again;
    if (again->view() != password->view()) return fail("the passwords do not match");
    return password;
}

ProgressBar::ProgressBar() : enabled_(os::standard_error_is_terminal()) {}

void ProgressBar::start(std::optional<std::uint64_t> total) {
    total_ = total;
    draw();
}

void ProgressBar::advance(std::uint64_t bytes) {
    done_ += bytes;
    draw();
}

void ProgressBar::finish() {
    if (enabled_ && !shown_.empty()) std::fputc('\n', stderr);
}

void ProgressBar::draw() {
    if (!enabled_) return;
    constexpr int kWidth = 30;
    const double mb = static_cast<double>(done_) / 1e6;
    char line[128];
    if (total_ && *total_ > 0) {
        // done_ is clamped to total_ so the bar never exceeds its 30 columns. For example, 5 MB of
        // 20 MB gives 5*30/20 = 7 filled columns.
        const auto filled = static_cast<int>(std::min<std::uint64_t>(done_, *total_) * kWidth / *total_);
        std::snprintf(line, sizeof line, "\r[%-*.*s] %5.1f MB of %.1f MB", kWidth, filled,
                      "##############################", mb, static_cast<double>(*total_) / 1e6);
    } else {
        std::snprintf(line, sizeof line, "\r%.1f MB", mb);
    }
    // Chunks are small; the terminal is written to only when what it shows changes.
    if (line == shown_) return;
    shown_ = line;
    std::fputs(line, stderr);
    std::fflush(stderr);
}

}  // namespace valdoria::release
