#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// When what waits for the page may go to it. Each delivery that changes the page costs the web
// process a software repaint of the box around everything that changed, and the window a copy
// of that box: the cost is per delivery, nearly whatever it holds. The book is published ten
// times a second, so its updates set the pace. A print waits for the next one, a little over one
// book period at most, and is drawn in the same repaint; the book itself, the answers to the
// page's calls and every status go within the prompt gap.
namespace ostrane::gui {

class DeliveryPacing {
  public:
    static constexpr std::int64_t kPromptGapUs = 50'000;
    // Just over the book's period, so that its next update, not this limit, normally takes the
    // prints along.
    static constexpr std::int64_t kRideGapUs = 110'000;

    // Whether an event of this name goes within the prompt gap; the rest ride along.
    static bool is_prompt(std::string_view event);

    // What to do, at `now_us`, with what waits: deliver it, plan a delivery for `at_us`, or keep
    // the delivery already planned (for `planned_us`, when there is one). A prompt item that
    // comes while a later delivery is planned brings that delivery forward. Times are monotonic
    // microseconds.
    struct Decision {
        enum class Next { deliver, plan, keep } next;
        std::int64_t at_us = 0;
    };
    Decision decide(std::int64_t now_us, bool prompt_waiting,
                    std::optional<std::int64_t> planned_us) const;

    void delivered(std::int64_t now_us) { last_us_ = now_us; }

  private:
    // Long enough ago that the first delivery goes at once.
    std::int64_t last_us_ = -kRideGapUs;
};

}  // namespace ostrane::gui
