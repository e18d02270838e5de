/*
 * Builds the log out of one shared distribution sink that the loggers created here write to.
 * Installing an output swaps a child of that sink, so loggers already handed out follow the change
 * without being touched. Installing and looking up loggers take the registry mutex, while adding
 * or removing extra sinks relies on the distribution sink's own lock.
 */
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

constexpr auto kFilter = spdlog::level::info;
// The literal Z is right only because make_output gives the formatter UTC time. %^ and %$ bound
// the coloured part, and %* is the custom flag that LevelName fills in.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

// Upper-case level names padded to one width; spdlog's own are lower-case and say "warning".
class LevelName final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = text(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }

    // spdlog clones custom flags whenever it clones the formatter holding them; there is no state
    // to carry over.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }

  private:
    static std::string_view text(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return " INFO";
            case spdlog::level::warn:
                return " WARN";
            // Both err and critical end up here, so a critical event prints as ERROR.
            default:
                return "ERROR";
        }
    }
};

// The mutex guards output and the find-then-register step in get_locked; fan_out is set once and
// never reassigned.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out = [] {
        auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
        sink->set_level(kFilter);
        return sink;
    }();
    spdlog::sink_ptr output;
};

Registry& registry() {
    static Registry r;
    return r;
}

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    return no_colour == nullptr || *no_colour == '\0';
}

spdlog::sink_ptr make_output(std::FILE* file) {
    using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
    auto sink = std::make_shared<Sink>(
        file, colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before the pattern is set, because set_pattern compiles the pattern
    // with the flags known at that moment.
    formatter->add_flag<LevelName>('*').set_pattern(kPattern);
    sink->set_formatter(std::move(formatter));
    return sink;
}

// The caller must hold r.mutex: two threads could otherwise both miss the name, and
// register_logger throws on a duplicate.
std::shared_ptr<spdlog::logger> get_locked(Registry& r, std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    // Registered directly, not through initialize_logger, which would overwrite the
    // formatter of the shared sinks with the global one.
    auto logger = std::make_shared<spdlog::logger>(name, r.fan_out);
    logger->set_level(kFilter);
    // Flushing at the filter level means each line that passes the filter is flushed at once.
    logger->flush_on(kFilter);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace

void install(std::FILE* output) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.output) {
        // The old output goes first, otherwise each line would be written to both outputs.
        r.fan_out->remove_sink(r.output);
    }
    r.output = make_output(output);
    r.fan_out->add_sink(r.output);
    // Code that logs through spdlog's free functions lands in the same sink and filter.
    spdlog::set_default_logger(get_locked(r, "ostrane"));
}

void install(Output output) {
    install(output == Output::standard_output ? stdout : stderr);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return get_locked(r, target);
}

void add_sink(spdlog::sink_ptr sink) {
    // No registry mutex is needed here, since dist_sink_mt locks its own list of sinks.
    registry().fan_out->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) {
    registry().fan_out->remove_sink(sink);
}

}  // namespace ostrane::logging
