#pragma once

#include "shell/bridge.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace valdoria::process {

// The code an exit request carries when it is a restart.
inline constexpr int kRestartCode = 2147483647;

// The side effects of ending the process, injected so that tests can see them.
struct ProcessControl {
    // Asks the event loop to end with a code; false when the loop is already gone.
    std::function<bool(int code)> request_exit;
    // Empties every resource table and hides the windows.
    std::function<void()> clean_up;
    // Ends the process with a code: flushes standard output, then ends without returning.
    std::function<void(int code)> end;
    // Starts the own executable with the start-up arguments; false when it could not.
    std::function<bool()> start_new_instance;
};

class ProcessService {
public:
    explicit ProcessService(ProcessControl control) : control_(std::move(control)) {}

    shell::Service bridge_service();

    // After the loop has ended: the normal end of the process with the loop's code. Runs the
    // clean-up, then starts a new instance when a restart was asked for. Does not return.
    [[noreturn]] void finish(int loop_code);

    bool restart_requested() const { return restart_.load(); }

    // The clean-up before exit, for the other ways the process ends (installation).
    void clean_up() const { control_.clean_up(); }

private:
    void exit_now(int code);
    void restart_now();

    ProcessControl control_;
    std::atomic<bool> restart_{false};
};

}  // namespace valdoria::process
