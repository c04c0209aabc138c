#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "release/secret.hpp"

namespace valdoria::release {

// Scripts give the secret key's password in this environment variable; people type it.
inline constexpr const char* kPasswordVariable = "VALDORIA_RELEASE_PASSWORD";

// minisign reads no longer password.
inline constexpr std::size_t kMaxPasswordSize = 1024;

// The password from kPasswordVariable, else typed on the terminal without echo (twice when
// `confirm`). Never from the command line, where other users could read it.
[[nodiscard]] Result<Secret> read_password(bool confirm);

// A one-line progress bar on standard error, drawn only when that is a terminal.
class ProgressBar {
public:
    ProgressBar();
    void start(std::optional<std::uint64_t> total);
    void advance(std::uint64_t bytes);
    void finish();

private:
    void draw();

    bool enabled_;
    std::optional<std::uint64_t> total_;
    std::uint64_t done_ = 0;
    std::string shown_;
};

}  // namespace valdoria::release
