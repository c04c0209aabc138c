/*
 * Keeps one process-wide logger that starts switched off and is replaced by a standard-error
 * logger when VALDORIA_LOG is "debug" or "error". debug and error test the level before
 * formatting, so a dropped record costs only that test.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace valdoria::log {
namespace {

// Without a sink a record costs one level check; this logger drops everything until
// init_from_environment() gives it somewhere to write.
std::shared_ptr<spdlog::logger>& logger() {
    // Built on first use by a function-local static, so any call works before
    // init_from_environment runs.
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto l = std::make_shared<spdlog::logger>("valdoria");
        l->set_level(spdlog::level::off);
        return l;
    }();
    return instance;
}

}  // namespace

void init_from_environment() {
    const char* value = std::getenv("VALDORIA_LOG");
    if (!value) return;
    const std::string level = value;
    // Any other value, including an empty one, leaves the silent logger in place.
    spdlog::level::level_enum l;
    if (level == "debug")
        l = spdlog::level::debug;
    else if (level == "error")
        l = spdlog::level::err;
    else
        return;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto instance = std::make_shared<spdlog::logger>("valdoria", sink);
    instance->set_pattern("[%H:%M:%S.%e %l] %v");
    instance->set_level(l);
    // Flushing at debug and above writes every emitted record out at once.
    instance->flush_on(spdlog::level::debug);
    // The shared pointer is replaced without a lock, so this belongs at start-up before other
    // threads log.
    logger() = instance;
}

bool debug_enabled() { return logger()->should_log(spdlog::level::debug); }

void debug(std::string_view target, std::string_view message) {
    if (logger()->should_log(spdlog::level::debug))
        logger()->debug("{}: {}", target, message);
}

void error(std::string_view target, std::string_view message) {
    if (logger()->should_log(spdlog::level::err))
        logger()->error("{}: {}", target, message);
}

}  // namespace valdoria::log
