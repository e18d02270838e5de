/*
 * Checks the log output by installing it onto a temporary file, logging through get() or spdlog's
 * own functions, and reading the file back as text. The LogOutput fixture sets NO_COLOR before
 * each such install and undoes both afterwards; the level and colour tables build on it. The last
 * test goes through LogCapture instead of a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "logging.hpp"
#include "support/log_capture.hpp"

namespace ostrane::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Installs the output onto a temporary file for one test and puts standard output back after.
class LogOutput : public ::testing::Test {
  protected:
    void TearDown() override {
        // The output is moved off the temporary file before the file is closed, so no logger is
        // left writing to a closed stream.
        install();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        unsetenv("NO_COLOR");
    }

    // An absent value removes the variable, while an empty string sets it to nothing; the colour
    // table needs both. The variable is set before the install so that the output finds it in
    // place.
    void install_with_no_color(std::optional<std::string> no_color) {
        if (no_color) {
            setenv("NO_COLOR", no_color->c_str(), 1);
        } else {
            unsetenv("NO_COLOR");
        }
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        install(file_);
    }

    std::string written() {
        // Lines may still sit in the stdio buffer, so they are flushed before reading from the
        // start of the file.
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) {
            text.append(buffer, n);
        }
        return text;
    }

    std::FILE* file_ = nullptr;
};

TEST_F(LogOutput, OneLineWithUtcTimestampLevelTargetAndMessage) {
    // A zone far from UTC shows whether the timestamp follows the local clock.
    setenv("TZ", "XST-5:30", 1);
    // In a POSIX zone string the sign is reversed: XST-5:30 lies five and a half hours ahead of
    // UTC. A local timestamp would then be 19800 seconds off, well over the 3600 allowed below.
    tzset();
    install_with_no_color("1");
    get("ostrane::probe")->info("price {} size {}", 1.5, 3);
    const std::time_t now = std::time(nullptr);
    // The zone is put back before the first assertion, so a failure cannot leave it set for later
    // tests.
    unsetenv("TZ");
    tzset();

    const std::string text = written();
    std::smatch match;
    const std::regex line(
        R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{6}Z  INFO ostrane::probe: price 1.5 size 3\n$)");
    // The match refers into text, which must therefore outlive it. Group 1 stops before the
    // microseconds, because strptime has no field for them.
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;

    std::tm stamp{};
    ASSERT_NE(strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &stamp), nullptr);
    // timegm reads the fields as UTC, whereas mktime would apply the local zone and hide the error
    // being looked for.
    const std::time_t logged = timegm(&stamp);
    EXPECT_LT(std::abs(static_cast<long>(logged - now)), 3600L) << "not UTC: " << text;
}

struct LevelCase {
    spdlog::level::level_enum level;
    const char* shown;  // nullptr: dropped

    friend void PrintTo(const LevelCase& c, std::ostream* os) {
        *os << spdlog::level::to_string_view(c.level).data();
    }
};

class LogLevel : public LogOutput, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevel, UpperCaseNameOrDropped) {
    install_with_no_color("1");
    auto logger = get("ostrane::levels");
    // Neither a logger's own level nor the global one opens the filter.
    logger->set_level(spdlog::level::trace);
    spdlog::set_level(spdlog::level::trace);
    logger->log(GetParam().level, "event");
    // The global level outlives the test, so it goes back to info before anything can fail.
    spdlog::set_level(spdlog::level::info);

    const std::string text = written();
    if (GetParam().shown == nullptr) {
        // A dropped event leaves no bytes at all, not even a timestamp.
        EXPECT_EQ(text, "");
    } else {
        EXPECT_THAT(text,
                    HasSubstr(std::string("Z ") + GetParam().shown + " ostrane::levels: event\n"));
    }
}

// Names are padded on the left to five characters, which is why " INFO" and " WARN" start with a
// space and "ERROR" does not.
INSTANTIATE_TEST_SUITE_P(Logging, LogLevel,
                         ::testing::Values(LevelCase{spdlog::level::trace, nullptr},
                                           LevelCase{spdlog::level::debug, nullptr},
                                           LevelCase{spdlog::level::info, " INFO"},
                                           LevelCase{spdlog::level::warn, " WARN"},
                                           LevelCase{spdlog::level::err, "ERROR"}));

struct ColourCase {
    std::optional<std::string> no_color;
    bool coloured;

    friend void PrintTo(const ColourCase& c, std::ostream* os) {
        *os << (c.no_color ? "NO_COLOR=[" + *c.no_color + "]" : "NO_COLOR unset");
    }
};

class LogColour : public LogOutput, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(LogColour, FollowsNoColor) {
    install_with_no_color(GetParam().no_color);
    get("ostrane::colour")->warn("careful");
    const std::string text = written();
    EXPECT_THAT(text, HasSubstr("WARN"));
    if (GetParam().coloured) {
        // Escape followed by a bracket opens a terminal colour sequence. The plain case below
        // forbids the escape byte altogether.
        EXPECT_THAT(text, HasSubstr("\x1b["));
    } else {
        EXPECT_THAT(text, Not(HasSubstr("\x1b")));
    }
}

// Any non-empty value turns colour off, so "0" does too; an empty value counts as unset.
INSTANTIATE_TEST_SUITE_P(Logging, LogColour,
                         ::testing::Values(ColourCase{std::nullopt, true}, ColourCase{"", true},
                                           ColourCase{"1", false}, ColourCase{"0", false}));

TEST_F(LogOutput, SpdlogFreeFunctionsLandInTheSameSinkAndFilter) {
    install_with_no_color("1");
    spdlog::info("from a library");
    spdlog::debug("hidden");
    const std::string text = written();
    // Lines logged without a named logger carry the plain target ostrane.
    EXPECT_THAT(text, HasSubstr(" INFO ostrane: from a library\n"));
    EXPECT_THAT(text, Not(HasSubstr("hidden")));
}

TEST(LogCaptureSink, SeesWhatTheOutputSees) {
    testing::LogCapture capture;
    get("ostrane::capture")->warn("gap {}", 7);
    get("ostrane::capture")->debug("hidden");
    // Captured lines have no timestamp and spell the level in full, WARNING rather than WARN. The
    // debug line is missing because the capture sits behind the same filter.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARNING ostrane::capture: gap 7"});
}

}  // namespace
}  // namespace ostrane::logging
