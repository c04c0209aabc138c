#pragma once

// The process half of the operating-system seam: declared once here, defined by the platform layer
// of the system the build targets (src/platform/<os>/process.cpp).

#include "base/os/files.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace valdoria::os {

// The stack of the thread that builds the launcher's context at start-up.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `work` on a new thread with the given stack size and waits for it to finish. Fails with
// "unable to create thread with 8MiB stack: …" or "failed to join on thread: …".
Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& work);

// The running executable's path, found once per process.
std::optional<std::string> own_executable();

// The arguments this process was started with, without the program name, as UTF-8.
std::vector<std::string> own_arguments(int argc, char** argv);

// Starts `executable` with `arguments` (without the program name), detached, with this process's
// environment, working directory and standard streams.
bool start_detached(const std::string& executable, const std::vector<std::string>& arguments);

// Starts a file as the system shell's "open" does, with a Windows-style parameter string; the
// outcome of the started program is not waited for. With `folder`, `file` names a file inside it
// and is started through the open folder. The error is the system's text and the file.
SystemResult<void> shell_execute(const Folder* folder, const std::string& file, const std::string& parameters);

// Ends the process with `code` after flushing what was written: no destructor runs, as the browser
// engine may still be using the objects they would destroy.
[[noreturn]] void end_process(int code);

// The number that identifies this process to the system, for the debug log.
long process_id();

}  // namespace valdoria::os
