/*
 * Starts other programs and threads and reports on the running process. shell_execute splits a
 * Windows-style parameter string and then takes one of two paths. Without a folder, it starts the
 * file through posix_spawn in a new session, searching PATH when the name has no slash and
 * retrying under /bin/sh on ENOEXEC. With a folder, it forks a child that execs relative to the
 * folder's descriptor and reports any exec failure back over a close-on-exec pipe. run_on_thread
 * runs work on a thread with a chosen stack size and waits for it to finish.
 */
#include "base/os/process.hpp"

#include "base/command_line.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

// Passed to every spawn and exec below, so each child inherits this process's current environment.
extern char** environ;

namespace valdoria::os {
namespace {

// Entry point for pthread_create; arg is the std::function from run_on_thread, which stays alive
// because run_on_thread joins the thread before returning.
void* trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

std::unexpected<SystemError> error_of(int error) {
    return std::unexpected(SystemError{std::generic_category().message(error), false});
}

// The pointers borrow each string's buffer, so arguments must outlive the returned vector; the
// trailing null ends the list as exec requires.
std::vector<char*> argv_of(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Returns 0 or the error code from the posix_spawn calls; with search_path the program is looked
// up in PATH.
int spawn(const std::string& program, bool search_path, const std::vector<std::string>& arguments) {
    std::vector<char*> argv = argv_of(arguments);
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) return error;
    // A session of its own, so that the installer outlives the launcher that it replaces.
    int error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid;
    if (error == 0) {
        error = search_path ? posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    return error;
}

// Starts `name` inside the open folder `folder` in a session of its own. Everything the child
// needs is prepared before the fork, which then only makes system calls. A file the system cannot
// execute directly is run by /bin/sh, which reaches it through the folder's descriptor.
int spawn_in_folder(int folder, const std::string& name, std::vector<std::string> arguments) {
    // A close-on-exec copy of the folder, which the child uses for execveat and the parent closes,
    // leaving the caller's descriptor untouched.
    const int kept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return errno;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(kept);
        return error;
    }
    std::vector<char*> argv = argv_of(arguments);
    std::vector<std::string> shell_arguments = arguments;
    // With kept 7 and name setup.sh, the first argument becomes /dev/fd/7/setup.sh, and /bin/sh is
    // then put in front of it.
    shell_arguments.front() = "/dev/fd/" + std::to_string(kept) + "/" + name;
    shell_arguments.insert(shell_arguments.begin(), "/bin/sh");
    std::vector<char*> shell_argv = argv_of(shell_arguments);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::setsid();
        ::execveat(kept, name.c_str(), argv.data(), environ, AT_SYMLINK_NOFOLLOW);
        int error = errno;
        // Clearing close-on-exec keeps the descriptor open across execve, so /dev/fd/<kept> stays
        // reachable for the shell.
        if (error == ENOEXEC && ::fcntl(kept, F_SETFD, 0) == 0) {
            ::execve("/bin/sh", shell_argv.data(), environ);
            error = errno;
        }
        // Sends the exec error to the parent; _exit skips atexit handlers and stdio buffers copied
        // from the parent.
        while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {}
        ::_exit(127);
    }
    int error = pid < 0 ? errno : 0;
    ::close(report[1]);
    ::close(kept);
    if (pid > 0) {
        // The pipe closes unread when the child's exec succeeded.
        ssize_t got;
        while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {}
        // A short or empty read means the pipe closed on a successful exec, so the result is 0.
        if (got != static_cast<ssize_t>(sizeof error)) error = 0;
    }
    ::close(report[0]);
    return error;
}

}  // namespace

Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, &trampoline, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    if (const int join = pthread_join(thread, nullptr); join != 0)
        return fail(std::string("failed to join on thread: ") + std::strerror(join));
    return {};
}

std::optional<std::string> own_executable() {
    static std::once_flag once;
    static std::optional<std::string> path;
    // call_once runs the lookup once even with concurrent callers; a failed lookup leaves the
    // result empty for all later calls.
    std::call_once(once, [] {
        std::error_code error;
        const auto resolved = std::filesystem::canonical("/proc/self/exe", error);
        if (!error) path = resolved.string();
    });
    return path;
}

std::vector<std::string> own_arguments(int argc, char** argv) {
    if (argc < 1) return {};
    // Drops argv[0], the program's own name; an argc below 1 gives an empty list.
    return std::vector<std::string>(argv + 1, argv + argc);
}

bool start_detached(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{executable};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = argv_of(all);
    pid_t pid;
    return posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

SystemResult<void> shell_execute(const Folder* folder, const std::string& file, const std::string& parameters) {
    std::vector<std::string> arguments = split_windows_command_line(parameters);
    arguments.insert(arguments.begin(), file);
    if (folder != nullptr) {
        if (const int error = spawn_in_folder(static_cast<int>(folder->handle()), file, std::move(arguments)); error != 0)
            return error_of(error);
        return {};
    }
    const bool is_path = file.find('/') != std::string::npos;
    int error = spawn(file, !is_path, arguments);
    if (error == ENOEXEC) {
        // What execvp does with a file that is not a native executable: hand it to the shell.
        arguments.insert(arguments.begin(), "/bin/sh");
        error = spawn("/bin/sh", false, arguments);
    }
    if (error != 0) return error_of(error);
    return {};
}

// Flushes every C stdio stream, then exits without running static destructors or atexit handlers.
void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

long process_id() {
    return static_cast<long>(::getpid());
}

}  // namespace valdoria::os
