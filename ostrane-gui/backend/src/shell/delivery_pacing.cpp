#include "delivery_pacing.hpp"

namespace ostrane::gui {

bool DeliveryPacing::is_prompt(std::string_view event) {
    return event != "trade-update";
}

std::int64_t DeliveryPacing::due(bool prompt_waiting) const {
    return last_us_ + (prompt_waiting ? kPromptGapUs : kRideGapUs);
}

}  // namespace ostrane::gui
