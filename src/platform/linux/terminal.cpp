#include "base/os/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

namespace valdoria::os {
namespace {

// The signals that end or stop the process while the terminal has no echo.
constexpr std::array kSignals{SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};

// What the signal handler needs, set before it is installed and left alone while it is.
struct QuietTerminal {
    int fd = -1;
    termios saved{};
    termios quiet{};
    std::string_view prompt;
};
QuietTerminal g_terminal;

void write_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Gives the terminal its echo back, lets the signal take its default action (which ends or stops
// the process), and, when a stopped process is continued, takes the echo away again and asks
// anew. Only async-signal-safe calls.
void on_signal(int signal) {
    const int saved_errno = errno;
    ::tcsetattr(g_terminal.fd, TCSAFLUSH, &g_terminal.saved);
    write_text(g_terminal.fd, "\n");

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    struct sigaction ours {};
    ::sigaction(signal, &default_action, &ours);
    ::raise(signal);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    // The signal is blocked while its handler runs; unblocked, it acts now.
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);

    // Only a stop comes back here.
    ::sigaction(signal, &ours, nullptr);
    ::tcsetattr(g_terminal.fd, TCSAFLUSH, &g_terminal.quiet);
    write_text(g_terminal.fd, g_terminal.prompt);
    errno = saved_errno;
}

// Echo off for the life of the object, with the handlers that give it back on a signal installed
// only for that time.
class EchoOff {
public:
    EchoOff(int fd, std::string_view prompt) {
        if (::tcgetattr(fd, &g_terminal.saved) != 0) return;
        g_terminal.fd = fd;
        g_terminal.quiet = g_terminal.saved;
        g_terminal.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_terminal.quiet.c_lflag |= ECHONL;
        g_terminal.prompt = prompt;
        std::atomic_signal_fence(std::memory_order_seq_cst);

        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
        action.sa_flags = SA_RESTART;  // the read goes on after a stop
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            // A signal ignored from the start (nohup, a background job of a script) stays ignored.
            ::sigaction(kSignals[i], nullptr, &previous_[i]);
            handled_[i] = previous_[i].sa_handler != SIG_IGN;
            if (handled_[i]) ::sigaction(kSignals[i], &action, nullptr);
        }
        active_ = true;
        ::tcsetattr(fd, TCSAFLUSH, &g_terminal.quiet);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(g_terminal.fd, TCSAFLUSH, &g_terminal.saved);
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            if (handled_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    }

private:
    bool active_ = false;
    std::array<struct sigaction, kSignals.size()> previous_{};
    std::array<bool, kSignals.size()> handled_{};
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<std::optional<std::size_t>> read_password(std::string_view prompt, std::span<char> line) {
    const Descriptor tty(::open("/dev/tty", O_RDWR | O_CLOEXEC));
    if (tty.get() < 0) return std::nullopt;
    write_text(tty.get(), prompt);

    std::size_t length = 0;
    bool overflow = false;
    char c = 0;
    ssize_t got = 0;
    {
        const EchoOff quiet(tty.get(), prompt);
        while ((got = ::read(tty.get(), &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
            if (got != 1) continue;
            if (c == '\n') break;
            if (length < line.size())
                line[length++] = c;
            else
                overflow = true;  // the rest of the line is read and dropped
        }
    }
    ::explicit_bzero(&c, sizeof c);
    if (got != 1) return fail("no password was typed");
    if (overflow) return fail("the password is longer than " + std::to_string(line.size()) + " bytes");
    return length;
}

bool standard_error_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace valdoria::os
