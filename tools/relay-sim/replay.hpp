#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "l2_types.hpp"
#include "recording.hpp"

// A recorded session served again: each subscribed symbol's documents from a recording file,
// in their order, paced by their receive times instead of coming from the synthetic market.
namespace ostrane::relay_sim {

class Recording {
  public:
    struct Document {
        std::uint64_t offset_ns = 0;  // receive time after the recording's first record
        l2_types::L2Message message;
    };

    // Reads the file up to its end or its first damage (logged with where it stopped); an
    // error text when it is no recording at all.
    static Result<std::shared_ptr<const Recording>> load(const std::filesystem::path& path);

    // The symbol's documents in order; empty when the recording holds none.
    const std::vector<Document>& documents(std::string_view symbol) const;
    std::uint64_t size() const { return size_; }
    const std::optional<recording::Damage>& damage() const { return damage_; }

  private:
    std::map<std::string, std::vector<Document>, std::less<>> symbols_;
    std::uint64_t size_ = 0;
    std::optional<recording::Damage> damage_;
};

struct ReplayOptions {
    std::shared_ptr<const Recording> recording;
    double speed = 1;         // 2 plays twice as fast
    double from_seconds = 0;  // where in the recording playing starts
};

// One symbol's documents for one connection. What was recorded before `from_seconds` is sent
// at once, trades excepted, so the book and figures are those of that moment; the rest follows
// at the recorded pace.
class Replay {
  public:
    using Clock = std::chrono::steady_clock;

    Replay(const std::vector<Recording::Document>& documents, const ReplayOptions& options);

    // The next document if it is due at `now` (the first call starts the clock).
    const l2_types::L2Message* next(Clock::time_point now);
    bool finished() const { return next_ == documents_->size(); }

  private:
    const std::vector<Recording::Document>* documents_;
    std::shared_ptr<const Recording> keep_;
    double speed_;
    std::uint64_t from_ns_;
    std::size_t next_ = 0;
    std::optional<Clock::time_point> start_;
};

}  // namespace ostrane::relay_sim
