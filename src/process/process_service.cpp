/*
 * Gives the page "exit" and "restart" commands through a bridge service, and ends the process
 * through the injected ProcessControl. While the loop runs, both commands only ask it to end and
 * then answer ok. Once the loop ends, finish ends the process with the loop's code, or restarts it
 * when the flag is set. When the loop is already gone, the command ends or restarts the process at
 * once and sends no answer.
 */
#include "process/process_service.hpp"

#include "shell/bridge_scripts.hpp"
#include "base/log.hpp"

#include <cstdlib>

namespace valdoria::process {

shell::Service ProcessService::bridge_service() {
    return {.name = "process",
            .handler = [this](shell::Invocation& inv) {
                if (inv.command == "exit") {
                    const auto code = inv.int32("code");
                    // A missing or invalid code is answered with an error, and nothing ends.
                    if (!code) {
                        inv.respond.error(code.error().message);
                        return true;
                    }
                    if (control_.request_exit(*code)) inv.respond.ok(shell::Json());
                    else exit_now(*code);
                    return true;
                }
                if (inv.command == "restart") {
                    // Set before the request: the loop's thread reads it once the loop has ended.
                    restart_.store(true);
                    // The loop ends with kRestartCode, but finish checks restart_ first, so that
                    // code never becomes the exit status.
                    if (control_.request_exit(kRestartCode)) inv.respond.ok(shell::Json());
                    else restart_now();
                    return true;
                }
                return false;
            },
            .setup = {},
            .page_script = shell::scripts::process};
}

void ProcessService::exit_now(int code) {
    control_.clean_up();
    control_.end(code);
    // Reached only if the injected end returns.
    std::abort();  // end() does not return
}

void ProcessService::restart_now() {
    control_.clean_up();
    if (!control_.start_new_instance())
        log::error("process", "the launcher could not start itself again; it ends without a new instance");
    control_.end(0);
    std::abort();
}

void ProcessService::finish(int loop_code) {
    // restart_now does not return, so exit_now runs only when no restart was asked for.
    if (restart_.load()) restart_now();
    exit_now(loop_code);
    std::abort();  // both end the process
}

}  // namespace valdoria::process
