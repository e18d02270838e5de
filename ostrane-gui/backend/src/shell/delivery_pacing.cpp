/*
 * Decides when waiting page updates may be delivered, from the time of the last delivery and a gap
 * chosen by urgency. The caller must report each delivery through delivered(), since decide()
 * changes nothing.
 */
#include "delivery_pacing.hpp"

namespace ostrane::gui {

DeliveryPacing::Waiting DeliveryPacing::waiting_for(std::string_view event) {
    return event == "trade-update" ? Waiting::prints : Waiting::update;
}

bool DeliveryPacing::set_refresh(unsigned per_second) {
    switch (per_second) {
        case 10:
            gaps_ = kFullRefresh;
            return true;
        case 5:
            gaps_ = kLowRefresh;
            return true;
        default:
            return false;
    }
}

DeliveryPacing::Decision DeliveryPacing::decide(std::int64_t now_us, Waiting waiting,
                                                std::optional<std::int64_t> planned_us) const {
    const std::int64_t gap = waiting == Waiting::reply    ? kReplyGapUs
                             : waiting == Waiting::update ? gaps_.update_us
                                                          : gaps_.prints_us;
    const std::int64_t due = last_us_ + gap;
    if (now_us >= due) {
        return {Decision::Next::deliver};
    }
    // At full refresh, with the last delivery at 1,000,000, an update is due at 1,050,000; a plan
    // for 1,110,000 is too late and gets replaced.
    if (planned_us && *planned_us <= due) {
        return {Decision::Next::keep, *planned_us};
    }
    return {Decision::Next::plan, due};
}

}  // namespace ostrane::gui
