#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// When what waits for the page may go to it. Each delivery that changes the page costs the web
// process a software repaint of the box around everything that changed, and the window a copy
// of that box: the cost is per delivery, nearly whatever it holds. The book is published ten
// times a second, so its updates set the pace. A print waits for the next one, a little over one
// book period at most, and is drawn in the same repaint; the book itself and every status go
// within the update gap, and the answer to a page call within the reply gap.
//
// A trader who would rather spend less CPU than see every publication can halve the repaints:
// at the low refresh the book and the statuses go every other book period, the prints with
// them. Answers to the page stay prompt, so a click still shows at once.
namespace ostrane::gui {

class DeliveryPacing {
  public:
    // What waits, from the least urgent to the most: a delivery is paced by the most urgent
    // item it holds (the shell takes the largest).
    enum class Waiting { prints, update, reply };

    static constexpr std::int64_t kReplyGapUs = 50'000;
    struct Gaps {
        std::int64_t update_us;
        // Just over the update gap's book period, so that the book's next update, not this
        // limit, normally takes the prints along.
        std::int64_t prints_us;
    };
    static constexpr Gaps kFullRefresh{50'000, 110'000};
    static constexpr Gaps kLowRefresh{200'000, 210'000};

    // What an event of this name is: a print rides along, the rest are updates.
    static Waiting waiting_for(std::string_view event);

    // Repaints at most `per_second` times a second: 10, the book's own pace, or 5. False, and
    // nothing changes, for any other figure.
    bool set_refresh(unsigned per_second);

    // What to do, at `now_us`, with what waits: deliver it, plan a delivery for `at_us`, or keep
    // the delivery already planned (for `planned_us`, when there is one). A more urgent item that
    // comes while a later delivery is planned brings that delivery forward. Times are monotonic
    // microseconds.
    struct Decision {
        enum class Next { deliver, plan, keep } next;
        std::int64_t at_us = 0;
    };
    Decision decide(std::int64_t now_us, Waiting waiting,
                    std::optional<std::int64_t> planned_us) const;

    void delivered(std::int64_t now_us) { last_us_ = now_us; }

  private:
    Gaps gaps_ = kFullRefresh;
    // Long enough ago that the first delivery goes at once, at either refresh.
    std::int64_t last_us_ = -kLowRefresh.prints_us;
};

}  // namespace ostrane::gui
