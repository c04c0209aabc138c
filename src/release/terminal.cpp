#include "release/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace valdoria::release {
namespace {

Result<std::string> prompt(int tty, std::string_view text) {
    (void)!::write(tty, text.data(), text.size());
    termios saved{};
    const bool echo_off = ::tcgetattr(tty, &saved) == 0;
    if (echo_off) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c = 0;
    ssize_t got = 0;
    while ((got = ::read(tty, &c, 1)) == 1 && c != '\n') line.push_back(c);
    if (echo_off) ::tcsetattr(tty, TCSAFLUSH, &saved);
    if (got != 1) return fail("no password was typed");
    return line;
}

}  // namespace

Result<std::string> read_password(bool confirm) {
    if (const char* given = std::getenv(kPasswordVariable)) return std::string(given);
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return fail(std::string("no terminal to type the password on: set ") + kPasswordVariable);
    auto password = prompt(tty, "Password: ");
    if (password && confirm) {
        auto again = prompt(tty, "Password (again): ");
        if (!again)
            password = std::move(again);
        else if (*again != *password)
            password = fail("the passwords do not match");
    }
    ::close(tty);
    return password;
}

ProgressBar::ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1) {}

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
