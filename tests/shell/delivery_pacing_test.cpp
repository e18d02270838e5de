#include <gtest/gtest.h>

#include <optional>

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

// Times in milliseconds after the last delivery.
TEST(DeliveryPacing, PrintsWaitForTheNextBookUpdateWhichGoesPromptly) {
    using Next = DeliveryPacing::Decision::Next;
    constexpr std::int64_t kLast = 1'000'000;
    constexpr std::int64_t kNone = -1;
    struct Case {
        const char* what;
        std::int64_t now_ms;
        bool prompt;
        std::int64_t planned_ms;  // kNone: no delivery planned
        Next next;
        std::int64_t at_ms;  // for plan and keep
    };
    const Case cases[] = {
        // A book published every 100 ms finds the prints before it waiting and takes them.
        {"prints alone wait past the book's period", 30, false, kNone, Next::plan, 110},
        {"a book update waits the prompt gap at most", 30, true, kNone, Next::plan, 50},
        {"a book update brings the prints' delivery forward", 30, true, 110, Next::plan, 50},
        {"prints keep the book's earlier delivery", 40, false, 50, Next::keep, 50},
        {"a book update keeps a delivery planned for it", 40, true, 50, Next::keep, 50},
        {"a book update past the prompt gap goes at once", 70, true, 110, Next::deliver, 0},
        {"prints after a quiet spell go at once", 110, false, kNone, Next::deliver, 0},
    };
    for (const auto& c : cases) {
        DeliveryPacing pacing;
        pacing.delivered(kLast);
        const auto planned = c.planned_ms == kNone
                                 ? std::nullopt
                                 : std::optional<std::int64_t>(kLast + c.planned_ms * 1000);
        const auto decision = pacing.decide(kLast + c.now_ms * 1000, c.prompt, planned);
        EXPECT_EQ(decision.next, c.next) << c.what;
        if (c.next != Next::deliver) {
            EXPECT_EQ(decision.at_us, kLast + c.at_ms * 1000) << c.what;
        }
    }
    // The first delivery goes at once, whatever it holds, from the first moment of the clock.
    for (bool prompt : {false, true}) {
        EXPECT_EQ(DeliveryPacing().decide(0, prompt, std::nullopt).next, Next::deliver);
    }
}

}  // namespace
}  // namespace ostrane::gui
