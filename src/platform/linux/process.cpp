#include "process/process_service.hpp"

#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

extern char** environ;

namespace valdoria::process {

std::optional<std::string> own_executable() {
    static std::once_flag once;
    static std::optional<std::string> path;
    std::call_once(once, [] {
        std::error_code error;
        const auto resolved = std::filesystem::canonical("/proc/self/exe", error);
        if (!error) path = resolved.string();
    });
    return path;
}

bool start_detached(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    return posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

}  // namespace valdoria::process
