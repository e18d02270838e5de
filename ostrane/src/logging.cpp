#include "logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace ostrane::logging {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::sink_ptr output;
};

Registry& registry() {
    static Registry r;
    return r;
}

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

template <class Sink>
spdlog::sink_ptr make_output() {
    auto sink = std::make_shared<Sink>(colour_wanted() ? spdlog::color_mode::always
                                                       : spdlog::color_mode::never);
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
    return sink;
}

}  // namespace

void install(Output output) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.output) {
        r.fan_out->remove_sink(r.output);
    }
    r.output = output == Output::standard_output
                   ? make_output<spdlog::sinks::ansicolor_stdout_sink_mt>()
                   : make_output<spdlog::sinks::ansicolor_stderr_sink_mt>();
    r.fan_out->add_sink(r.output);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    // Registered directly, not through initialize_logger, which would overwrite the
    // formatter of the shared sinks with the global one.
    auto logger = std::make_shared<spdlog::logger>(name, r.fan_out);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void add_sink(spdlog::sink_ptr sink) { registry().fan_out->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().fan_out->remove_sink(sink); }

}  // namespace ostrane::logging
