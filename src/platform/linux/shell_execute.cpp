/*
 * Starts a program on Linux from a file name and Windows-style parameter text. shell_execute
 * splits the parameters into an argument list and puts the file first as argv[0]. A file named by
 * a path first gets its owner-execute bit, then it is spawned directly; a bare name is looked up
 * on PATH. If the kernel refuses the file as a non-native executable, it is run again through
 * /bin/sh with the same arguments.
 */
#include "updater/command_line.hpp"
#include "updater/install.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

extern char** environ;

namespace valdoria::updater {
namespace {

int spawn(const std::string& program, bool search_path, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers borrow from `arguments`, which must outlive the spawn call.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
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
    // Like posix_spawn, this returns 0 or an errno value; errno itself is not set.
    return error;
}

}  // namespace

Result<void> shell_execute(const std::string& file, const std::string& parameters) {
    const bool is_path = file.find('/') != std::string::npos;
    if (is_path) {
        struct stat status {};
        // Only the permission bits are kept and owner-execute is added, so 0644 becomes 0744.
        if (::stat(file.c_str(), &status) != 0 || ::chmod(file.c_str(), (status.st_mode & 07777) | S_IXUSR) != 0)
            return fail(path_error_message(errno, file));
    }
    std::vector<std::string> arguments = split_windows_command_line(parameters);
    arguments.insert(arguments.begin(), file);
    int error = spawn(file, !is_path, arguments);
    if (error == ENOEXEC) {
        // What execvp does with a file that is not a native executable: hand it to the shell.
        arguments.insert(arguments.begin(), "/bin/sh");
        error = spawn("/bin/sh", false, arguments);
    }
    if (error != 0) return fail(path_error_message(error, file));
    return {};
}

}  // namespace valdoria::updater
