#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>

#include "logging.hpp"
#include "net_text.hpp"

// What every listener of the simulated relay logs with: its logger, peers written as
// "host:port" or "[v6]:port", and the end of a connection task that threw.
namespace ostrane::relay_sim {

inline std::shared_ptr<spdlog::logger> log() {
    return logging::get("ostrane::relay_sim");
}

// Completion handler for co_spawn of a connection task.
inline void log_exception(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log()->error("connection task failed: {}", e.what());
    }
}

}  // namespace ostrane::relay_sim
