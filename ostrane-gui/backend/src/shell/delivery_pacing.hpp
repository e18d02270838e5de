#pragma once

#include <cstdint>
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

    // Monotonic microseconds from which what waits may go, given whether any of it is prompt.
    std::int64_t due(bool prompt_waiting) const;

    void delivered(std::int64_t now_us) { last_us_ = now_us; }

  private:
    // Long enough ago that the first delivery goes at once.
    std::int64_t last_us_ = -kRideGapUs;
};

}  // namespace ostrane::gui
