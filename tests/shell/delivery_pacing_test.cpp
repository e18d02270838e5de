#include <gtest/gtest.h>

#include <optional>

#include "delivery_pacing.hpp"

namespace ostrane::gui {
namespace {

using Waiting = DeliveryPacing::Waiting;

TEST(DeliveryPacing, OnlyPrintsRideAlong) {
    EXPECT_EQ(DeliveryPacing::waiting_for("trade-update"), Waiting::prints);
    for (const char* event : {"depth-update", "connection-status", "depth-status", "company-info",
                              "luld-update", "luld-connection-status", "recording-status"}) {
        EXPECT_EQ(DeliveryPacing::waiting_for(event), Waiting::update) << event;
    }
}

// Times in milliseconds after the last delivery.
TEST(DeliveryPacing, PrintsWaitForTheNextBookUpdateWhichGoesAtTheChosenRefresh) {
    using Next = DeliveryPacing::Decision::Next;
    constexpr std::int64_t kLast = 1'000'000;
    constexpr std::int64_t kNone = -1;
    struct Case {
        const char* what;
        unsigned per_second;
        std::int64_t now_ms;
        Waiting waiting;
        std::int64_t planned_ms;  // kNone: no delivery planned
        Next next;
        std::int64_t at_ms;  // for plan and keep
    };
    const Case cases[] = {
        // A book published every 100 ms finds the prints before it waiting and takes them.
        {"prints alone wait past the book's period", 10, 30, Waiting::prints, kNone, Next::plan,
         110},
        {"a book update waits the update gap at most", 10, 30, Waiting::update, kNone, Next::plan,
         50},
        {"a book update brings the prints' delivery forward", 10, 30, Waiting::update, 110,
         Next::plan, 50},
        {"prints keep the book's earlier delivery", 10, 40, Waiting::prints, 50, Next::keep, 50},
        {"a book update keeps a delivery planned for it", 10, 40, Waiting::update, 50, Next::keep,
         50},
        {"a book update past the update gap goes at once", 10, 70, Waiting::update, 110,
         Next::deliver, 0},
        {"prints after a quiet spell go at once", 10, 110, Waiting::prints, kNone, Next::deliver,
         0},
        // At the low refresh every other book update is drawn, the one between waits for it.
        {"low: a book update waits two book periods", 5, 100, Waiting::update, kNone, Next::plan,
         200},
        {"low: prints wait for the book's delivery", 5, 120, Waiting::prints, 200, Next::keep, 200},
        {"low: prints alone wait past two book periods", 5, 30, Waiting::prints, kNone, Next::plan,
         210},
        {"low: a book update after two periods goes at once", 5, 200, Waiting::update, kNone,
         Next::deliver, 0},
        // A click is answered at once, at either refresh, and takes along what waits.
        {"an answer goes within the reply gap", 10, 30, Waiting::reply, 50, Next::keep, 50},
        {"low: an answer brings the book's delivery forward", 5, 30, Waiting::reply, 200,
         Next::plan, 50},
        {"low: an answer past the reply gap goes at once", 5, 60, Waiting::reply, 200,
         Next::deliver, 0},
    };
    for (const auto& c : cases) {
        DeliveryPacing pacing;
        ASSERT_TRUE(pacing.set_refresh(c.per_second)) << c.what;
        pacing.delivered(kLast);
        const auto planned = c.planned_ms == kNone
                                 ? std::nullopt
                                 : std::optional<std::int64_t>(kLast + c.planned_ms * 1000);
        const auto decision = pacing.decide(kLast + c.now_ms * 1000, c.waiting, planned);
        EXPECT_EQ(decision.next, c.next) << c.what;
        if (c.next != Next::deliver) {
            EXPECT_EQ(decision.at_us, kLast + c.at_ms * 1000) << c.what;
        }
    }
    // The first delivery goes at once, whatever it holds, from the first moment of the clock.
    for (unsigned per_second : {10u, 5u}) {
        for (Waiting waiting : {Waiting::prints, Waiting::update, Waiting::reply}) {
            DeliveryPacing pacing;
            pacing.set_refresh(per_second);
            EXPECT_EQ(pacing.decide(0, waiting, std::nullopt).next, Next::deliver);
        }
    }
}

TEST(DeliveryPacing, OnlyTheTwoRefreshesAreTaken) {
    using Next = DeliveryPacing::Decision::Next;
    for (unsigned per_second : {0u, 1u, 6u, 11u, 60u}) {
        DeliveryPacing pacing;
        EXPECT_FALSE(pacing.set_refresh(per_second)) << per_second;
        // Still the full refresh.
        pacing.delivered(0);
        EXPECT_EQ(pacing.decide(50'000, Waiting::update, std::nullopt).next, Next::deliver);
    }
}

}  // namespace
}  // namespace ostrane::gui
