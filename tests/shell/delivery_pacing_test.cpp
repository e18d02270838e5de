#include <gtest/gtest.h>

#include "delivery_pacing.hpp"

namespace ostrane::gui {
namespace {

TEST(DeliveryPacing, OnlyPrintsRideAlong) {
    EXPECT_FALSE(DeliveryPacing::is_prompt("trade-update"));
    for (const char* event : {"depth-update", "connection-status", "depth-status", "company-info",
                              "luld-update", "luld-connection-status", "recording-status"}) {
        EXPECT_TRUE(DeliveryPacing::is_prompt(event)) << event;
    }
}

// Times in milliseconds after a delivery; `due` is when what waits may go.
TEST(DeliveryPacing, PrintsWaitForTheNextBookUpdateWhichGoesPromptly) {
    constexpr std::int64_t kLast = 1'000'000;
    struct Case {
        const char* what;
        bool prompt;
        std::int64_t due_after_ms;
    };
    const Case cases[] = {
        // A book published every 100 ms finds the prints before it waiting and takes them.
        {"prints alone wait past the book's period", false, 110},
        {"a book update, or prints with one, within the prompt gap", true, 50},
    };
    for (const auto& c : cases) {
        DeliveryPacing pacing;
        pacing.delivered(kLast);
        EXPECT_EQ(pacing.due(c.prompt), kLast + c.due_after_ms * 1000) << c.what;
    }
    // The first delivery goes at once, whatever it holds, from the first moment of the clock.
    DeliveryPacing fresh;
    EXPECT_LE(fresh.due(false), 0);
    EXPECT_LE(fresh.due(true), 0);
}

}  // namespace
}  // namespace ostrane::gui
