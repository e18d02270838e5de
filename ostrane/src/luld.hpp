#pragma once

// The Limit Up-Limit Down price band.
namespace ostrane::luld {

struct LuldUpdate {
    double limit_up = 0;
    double limit_down = 0;

    bool operator==(const LuldUpdate&) const = default;
};

}  // namespace ostrane::luld
