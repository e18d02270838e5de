#include "delivery_pacing.hpp"

namespace ostrane::gui {

bool DeliveryPacing::is_prompt(std::string_view event) {
    return event != "trade-update";
}

DeliveryPacing::Decision DeliveryPacing::decide(std::int64_t now_us, bool prompt_waiting,
                                                std::optional<std::int64_t> planned_us) const {
    const std::int64_t due = last_us_ + (prompt_waiting ? kPromptGapUs : kRideGapUs);
    if (now_us >= due) {
        return {Decision::Next::deliver};
    }
    if (planned_us && *planned_us <= due) {
        return {Decision::Next::keep, *planned_us};
    }
    return {Decision::Next::plan, due};
}

}  // namespace ostrane::gui
