/*
 * Picks the hop, the interval that decode costs are measured against, by moving along a ladder of
 * lengths as tracks report their costs. Each report updates that track's average; the averages of
 * recently heard tracks, added up and divided by the hop, give the load. High cost lengthens the
 * hop quickly, and low load shortens it only after a long quiet stretch. All tracks share one rung
 * under one mutex, and callers pass in the time, which must come from one clock.
 */
#include <algorithm>
#include <limits>

#include "tamsu/providers-local/whisper_streaming.hpp"

namespace tamsu::providers_local {
namespace {

// Quiet stretches before a change may be undone, and before a step down.
constexpr std::uint64_t kSettleMs = 4000;
constexpr std::uint64_t kStepDownAfterMs = 30000;
// Keeps the window from getting too short on small hops: 5000 ms rather than 3000 at a hop of
// 1000, but 6000 at 2000.
constexpr std::uint64_t kLoadWindowFloorMs = 5000;

// A time later than now gives 0 instead of wrapping round to a huge unsigned value.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The hop is a divisor, so it must be positive, and the strict rise makes a step up lengthen it.
bool valid_ladder(const std::vector<std::int64_t>& ladder) {
  if (ladder.empty()) return false;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (ladder[i] <= 0) return false;
    if (i > 0 && ladder[i] <= ladder[i - 1]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::int64_t> default_hop_ladder() { return {1000, 1500, 2000, 3000, 4000, 5000}; }

DecodeController::DecodeController(std::vector<std::int64_t> ladder)
    : ladder_(valid_ladder(ladder) ? std::move(ladder) : default_hop_ladder()) {}

std::size_t DecodeController::register_track() {
  std::lock_guard lock(mutex_);
  tracks_.push_back(TrackCost{});
  return tracks_.size() - 1;
}

std::int64_t DecodeController::current_hop() const {
  std::lock_guard lock(mutex_);
  return ladder_[rung_];
}

std::vector<std::int64_t> DecodeController::ladder() const {
  std::lock_guard lock(mutex_);
  return ladder_;
}

std::size_t DecodeController::rung() const {
  std::lock_guard lock(mutex_);
  return rung_;
}

// The caller holds mutex_. Tracks quiet for longer than the window drop out of the sum.
DecodeController::Load DecodeController::load_locked(std::uint64_t now_ms) const {
  const std::int64_t hop = ladder_[rung_];
  const auto hop_ms = static_cast<std::uint64_t>(hop);
  const std::uint64_t three_hops = hop_ms > std::numeric_limits<std::uint64_t>::max() / 3
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : 3 * hop_ms;
  const std::uint64_t window = std::max(three_hops, kLoadWindowFloorMs);
  Load result;
  for (const TrackCost& track : tracks_) {
    if (track.seen && since(now_ms, track.last_report_ms) <= window)
      result.sum += track.avg_cost_ms;
  }
  result.load = result.sum / static_cast<double>(hop);
  return result;
}

double DecodeController::load(std::uint64_t now_ms) const {
  std::lock_guard lock(mutex_);
  return load_locked(now_ms).load;
}

bool DecodeController::falling_behind(std::uint64_t now_ms) const {
  std::lock_guard lock(mutex_);
  // Saturation first reported at 1000 makes this true from 5000 on.
  return saturated_since_ && since(now_ms, *saturated_since_) >= kSettleMs;
}

std::int64_t DecodeController::report_decode(std::size_t track, std::uint64_t cost_ms,
                                             std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  const std::int64_t hop = ladder_[rung_];
  const std::size_t last = ladder_.size() - 1;
  if (track < tracks_.size()) {
    TrackCost& cost = tracks_[track];
    const auto value = static_cast<double>(cost_ms);
    // The first cost is taken whole; later ones are blended in, so 1000 followed by 2000 gives
    // 1300.
    cost.avg_cost_ms = cost.seen ? 0.3 * value + 0.7 * cost.avg_cost_ms : value;
    cost.last_report_ms = now_ms;
    cost.seen = true;
  }
  const Load load = load_locked(now_ms);

  // Only the last rung can saturate, as a lower one can still step up.
  if (rung_ == last && load.load >= 1.0) {
    underload_since_.reset();
    if (!saturated_since_) saturated_since_ = now_ms;
  } else {
    saturated_since_.reset();
    if (load.load < 0.5) {
      if (!underload_since_) underload_since_ = now_ms;
    } else {
      // A load of 0.5 or more ends the underload, so the wait for a step down must be unbroken.
      underload_since_.reset();
    }
  }

  const auto cost = static_cast<std::int64_t>(std::min<std::uint64_t>(
      cost_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  bool step_up = false;
  // Tested before the settle time, so that a decode as long as the hop steps up at once.
  if (cost >= hop) {
    step_up = true;
  } else if (since(now_ms, last_change_ms_) < kSettleMs) {
    return hop;
  } else if (load.load > 0.9) {
    step_up = true;
  }

  if (step_up && rung_ < last) {
    // From 1000, a sum of 1200 fills 0.8 of the next hop, 1500, and stops there; a sum of 2000
    // overfills it and goes on to 2000.
    std::size_t next = rung_ + 1;
    // A load that would fill the next rung too skips it.
    if (next < last && load.sum / static_cast<double>(ladder_[next]) > 0.9) {
      next = std::min(rung_ + 2, last);
    }
    rung_ = next;
    last_change_ms_ = now_ms;
    underload_since_.reset();
    return ladder_[rung_];
  }

  if (rung_ > 0 && load.load < 0.5 && underload_since_ &&
      since(now_ms, *underload_since_) >= kStepDownAfterMs) {
    --rung_;
    last_change_ms_ = now_ms;
    // Restarted rather than cleared: the next step down needs another 30000 ms of low load.
    underload_since_ = now_ms;
  }
  return ladder_[rung_];
}

}  // namespace tamsu::providers_local
