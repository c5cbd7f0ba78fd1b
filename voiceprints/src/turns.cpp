#include "tamsu/voiceprints/turns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>

namespace tamsu::voiceprints {
namespace {

constexpr float kOnProbability = 0.5F;
constexpr float kOffProbability = 0.4F;
constexpr std::uint64_t kChangeReachBefore = 12;
constexpr std::uint64_t kChangeReachAfter = 13;
constexpr std::uint64_t kGapFilled = 12;
constexpr std::uint64_t kShortestKept = 5;  // runs and pieces must be longer
constexpr double kChangeRatio = 0.3;
constexpr std::uint64_t kClosestChanges = 18;
constexpr double kStableMarginSeconds = 3.0;

using Run = std::pair<std::uint64_t, std::uint64_t>;  // [start, end)

std::vector<Run> runs_of(const std::vector<bool>& mask) {
  std::vector<Run> runs;
  std::uint64_t i = 0;
  const std::uint64_t n = mask.size();
  while (i < n) {
    if (!mask[i]) {
      ++i;
      continue;
    }
    const std::uint64_t start = i;
    while (i < n && mask[i]) ++i;
    runs.emplace_back(start, i);
  }
  return runs;
}

std::uint64_t round_frames(double value) {
  const double rounded = std::round(value);
  return rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
}

// The later end, unless the duration is known and earlier.
double capped_end(std::uint64_t frame, double duration) {
  const double end = frame_time(frame);
  return std::isnan(duration) ? end : std::min(end, duration);
}

// Of two labelled turns at the same gap, the longer (in the total order of
// floats), then the earlier.
struct Candidate {
  double length = 0.0;
  std::size_t index = 0;
};
bool better(const Candidate& a, const Candidate& b) {
  const auto order = std::strong_order(a.length, b.length);
  if (order != 0) return order > 0;
  return a.index < b.index;
}
std::optional<Candidate> better_of(std::optional<Candidate> a, std::optional<Candidate> b) {
  if (!a) return b;
  if (!b) return a;
  return better(*b, *a) ? b : a;
}

// The best candidate of a range of a fixed list, in O(1) after O(n log n).
class RangeBest {
 public:
  explicit RangeBest(std::vector<Candidate> items) {
    levels_.push_back(std::move(items));
    for (std::size_t width = 1; 2 * width <= levels_.front().size(); width *= 2) {
      const std::vector<Candidate>& below = levels_.back();
      std::vector<Candidate> level(below.size() - width);
      for (std::size_t i = 0; i < level.size(); ++i) {
        level[i] = better(below[i + width], below[i]) ? below[i + width] : below[i];
      }
      levels_.push_back(std::move(level));
    }
  }
  // [from, to], both inside the list.
  Candidate best(std::size_t from, std::size_t to) const {
    const std::size_t level = std::bit_width(to - from + 1) - 1;
    const Candidate& a = levels_[level][from];
    const Candidate& b = levels_[level][to + 1 - (std::size_t{1} << level)];
    return better(b, a) ? b : a;
  }

 private:
  std::vector<std::vector<Candidate>> levels_;
};

// The gap of fill_unlabelled_turns between two turns.
double turn_gap(const std::pair<double, double>& k, const std::pair<double, double>& b) {
  return std::max({0.0, k.first - b.second, b.first - k.second});
}

// For each unlabelled turn, the labelled turn at the smallest gap (the longer
// one on equal gaps, then the earlier). Overlapping turns have gap 0; of the
// others, those ending before the turn have gaps that fall with their end,
// those starting after it gaps that rise with their start. So, over finite
// turns that do not end before they start: the overlapping ones come from a
// sweep by end with the labelled turns added by start, the nearest ones on
// either side from a binary search, and equal gaps (also gaps that round
// equal) form one run of each sorted list, whose best a range table gives.
// Any other input is compared pair by pair.
std::vector<std::size_t> nearest_labelled_turns(const std::vector<std::pair<double, double>>& turns,
                                                const std::vector<std::size_t>& labelled,
                                                const std::vector<std::size_t>& unlabelled) {
  auto length = [&](std::size_t b) { return turns[b].second - turns[b].first; };
  std::vector<std::size_t> nearest(unlabelled.size());
  const bool well_formed = std::all_of(turns.begin(), turns.end(), [](const auto& turn) {
    return std::isfinite(turn.first) && std::isfinite(turn.second) && turn.first <= turn.second;
  });
  if (!well_formed) {
    for (std::size_t q = 0; q < unlabelled.size(); ++q) {
      std::optional<std::size_t> best;
      double best_gap = 0.0;
      for (std::size_t b : labelled) {
        const double gap = turn_gap(turns[unlabelled[q]], turns[b]);
        if (!best || gap < best_gap ||
            (gap == best_gap && std::strong_order(length(b), length(*best)) > 0)) {
          best = b;
          best_gap = gap;
        }
      }
      nearest[q] = *best;
    }
    return nearest;
  }

  const std::size_t m = labelled.size();
  std::vector<std::size_t> by_start = labelled;
  std::vector<std::size_t> by_end = labelled;
  std::sort(by_start.begin(), by_start.end(),
            [&](std::size_t a, std::size_t b) { return turns[a].first < turns[b].first; });
  std::sort(by_end.begin(), by_end.end(),
            [&](std::size_t a, std::size_t b) { return turns[a].second < turns[b].second; });
  auto candidates = [&](const std::vector<std::size_t>& order) {
    std::vector<Candidate> out;
    out.reserve(order.size());
    for (std::size_t b : order) out.push_back({length(b), b});
    return out;
  };
  const RangeBest best_by_start(candidates(by_start));
  const RangeBest best_by_end(candidates(by_end));
  std::vector<double> starts(m);
  std::vector<double> ends(m);
  for (std::size_t i = 0; i < m; ++i) {
    starts[i] = turns[by_start[i]].first;
    ends[i] = turns[by_end[i]].second;
  }
  std::vector<std::size_t> end_rank(turns.size());
  for (std::size_t i = 0; i < m; ++i) end_rank[by_end[i]] = i;

  // Overlapping labelled turns: those starting by the turn's end (added in
  // start order as the sweep's ends grow) that end at or after its start.
  // A prefix-best tree over the end ranks, read backwards, gives the best of
  // those ending late enough.
  std::vector<std::optional<Candidate>> tree(m + 1);
  auto add = [&](std::size_t b) {
    for (std::size_t i = m - end_rank[b]; i <= m; i += i & (~i + 1)) {
      tree[i] = better_of(tree[i], Candidate{length(b), b});
    }
  };
  auto best_ending_from = [&](std::size_t rank) {
    std::optional<Candidate> best;
    for (std::size_t i = m - rank; i > 0; i -= i & (~i + 1)) best = better_of(best, tree[i]);
    return best;
  };
  std::vector<std::size_t> queries(unlabelled.size());
  for (std::size_t q = 0; q < queries.size(); ++q) queries[q] = q;
  std::sort(queries.begin(), queries.end(), [&](std::size_t a, std::size_t b) {
    return turns[unlabelled[a]].second < turns[unlabelled[b]].second;
  });
  std::size_t added = 0;
  for (std::size_t q : queries) {
    const auto [from, to] = turns[unlabelled[q]];
    while (added < m && starts[added] <= to) add(by_start[added++]);
    const std::size_t first_late =
        static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), from) - ends.begin());
    if (first_late < m) {
      if (auto overlapping = best_ending_from(first_late)) {
        nearest[q] = overlapping->index;
        continue;
      }
    }
    // Before: ends below `from`, the last ones nearest.
    std::optional<std::pair<double, Candidate>> found;
    if (first_late > 0) {
      const double gap = from - ends[first_late - 1];
      const std::size_t run_start = static_cast<std::size_t>(
          std::partition_point(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(first_late),
                               [&](double end) { return from - end > gap; }) -
          ends.begin());
      found.emplace(gap, best_by_end.best(run_start, first_late - 1));
    }
    // After: starts above `to`, the first ones nearest.
    const std::size_t first_after = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), to) - starts.begin());
    if (first_after < m) {
      const double gap = starts[first_after] - to;
      const std::size_t run_end = static_cast<std::size_t>(
          std::partition_point(starts.begin() + static_cast<std::ptrdiff_t>(first_after),
                               starts.end(), [&](double start) { return start - to <= gap; }) -
          starts.begin());
      const Candidate after = best_by_start.best(first_after, run_end - 1);
      if (!found || gap < found->first || (gap == found->first && better(after, found->second))) {
        found.emplace(gap, after);
      }
    }
    nearest[q] = found->second.index;
  }
  return nearest;
}
}  // namespace

namespace {

// The four vote series, read from frame 0.
struct Series {
  const std::uint32_t* covered;
  const std::uint32_t* speech;
  const std::uint32_t* change;
  const std::uint32_t* overlap;

  bool is_speech(std::uint64_t i) const {
    return covered[i] > 0 &&
           static_cast<double>(speech[i]) / static_cast<double>(covered[i]) >= 0.5;
  }
  bool is_changing(std::uint64_t i) const {
    return change_score(covered[i], change[i]) >= kChangeRatio;
  }
  bool is_overlapped(std::uint64_t i) const {
    return covered[i] > 0 &&
           static_cast<std::uint64_t>(covered[i]) < 2 * static_cast<std::uint64_t>(overlap[i]);
  }
  static double change_score(std::uint32_t covered, std::uint32_t change) {
    return covered > 0 ? static_cast<double>(change) / static_cast<double>(covered) : 0.0;
  }
};

// The turns of frames [base, base + n) of the series, as extract_turns finds
// them over the whole series when both ends of the range lie in a settling
// pause.
TurnSet extract_range(const Series& series, std::uint64_t base, std::size_t n,
                      double duration_seconds) {
  const std::uint32_t* covered = series.covered + base;
  const std::uint32_t* change = series.change + base;
  std::vector<bool> is_speech(n, false);
  for (std::size_t i = 0; i < n; ++i) is_speech[i] = series.is_speech(base + i);
  // Short silences inside speech are bridged, judged on the runs as found.
  const std::vector<Run> first_runs = runs_of(is_speech);
  for (std::size_t r = 1; r < first_runs.size(); ++r) {
    const std::uint64_t gap_start = first_runs[r - 1].second;
    const std::uint64_t gap_end = first_runs[r].first;
    if (gap_end - gap_start < kGapFilled) {
      for (std::uint64_t i = gap_start; i < gap_end; ++i) is_speech[i] = true;
    }
  }
  std::vector<Run> speech_runs;
  for (const Run& run : runs_of(is_speech)) {
    if (run.second - run.first > kShortestKept) speech_runs.push_back(run);
  }

  std::vector<double> score(n, 0.0);
  std::vector<bool> changing(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    score[i] = Series::change_score(covered[i], change[i]);
    changing[i] = score[i] >= kChangeRatio;
  }
  struct ChangePoint {
    std::uint64_t frame;
    double score;
  };
  std::vector<ChangePoint> points;
  for (const Run& region : runs_of(changing)) {
    std::optional<double> peak;
    for (std::uint64_t i = region.first; i < region.second; ++i) {
      if (std::isnan(score[i])) continue;
      if (!peak || score[i] > *peak) peak = score[i];
    }
    if (!peak) continue;
    std::vector<std::uint64_t> candidates;
    for (std::uint64_t i = region.first; i < region.second; ++i) {
      if (score[i] == *peak) candidates.push_back(i);
    }
    const ChangePoint point{candidates[candidates.size() / 2], *peak};
    if (!points.empty() && point.frame - points.back().frame < kClosestChanges) {
      if (point.score > points.back().score) points.back() = point;
      continue;
    }
    points.push_back(point);
  }

  // Runs and change points both ascend, so one pass over each visits every
  // point inside every run.
  TurnSet out;
  std::size_t next_point = 0;
  for (const Run& run : speech_runs) {
    while (next_point < points.size() && points[next_point].frame <= run.first) ++next_point;
    std::uint64_t from = run.first;
    for (std::size_t p = next_point; p < points.size() && points[p].frame < run.second; ++p) {
      const std::uint64_t frame = points[p].frame;
      if (frame - from > kShortestKept) {
        out.turns.emplace_back(frame_time(base + from), frame_time(base + frame));
      }
      from = frame;
    }
    if (run.second - from > kShortestKept) {
      out.turns.emplace_back(frame_time(base + from),
                             capped_end(base + run.second, duration_seconds));
    }
  }

  std::vector<bool> overlapped(n, false);
  for (std::size_t i = 0; i < n; ++i) overlapped[i] = series.is_overlapped(base + i);
  for (const Run& run : runs_of(overlapped)) {
    if (run.second - run.first > kShortestKept) {
      out.overlaps.emplace_back(frame_time(base + run.first),
                                capped_end(base + run.second, duration_seconds));
    }
  }
  return out;
}

// Less what ends within the last 3 s of the stable frames.
TurnSet drop_unsettled(TurnSet set, double duration) {
  const double limit = duration - kStableMarginSeconds;
  std::erase_if(set.turns, [limit](const auto& turn) { return turn.second > limit; });
  std::erase_if(set.overlaps, [limit](const auto& region) { return region.second > limit; });
  return set;
}

}  // namespace

double frame_time(std::uint64_t frame) {
  return static_cast<double>(frame) * kSegmentationFrameSeconds + 0.03096875;
}

void TurnAccumulator::add_window(std::uint64_t window_index,
                                 const std::vector<SpeakerProbabilities>& window) {
  if (frames_per_window_ == 0) frames_per_window_ = window.size();
  const std::uint64_t size = std::min<std::uint64_t>(frames_per_window_, window.size());
  const std::uint64_t offset = round_frames(static_cast<double>(window_index) * step_frames_);
  if (covered_.size() < offset + size) {
    for (auto* series : {&covered_, &speech_, &change_, &overlap_})
      series->resize(offset + size, 0);
  }

  // Hysteresis per local speaker, then the dominant one per frame.
  std::vector<std::array<bool, 3>> active(size);
  std::array<bool, 3> on{};
  for (std::uint64_t g = 0; g < size; ++g) {
    for (std::size_t s = 0; s < 3; ++s) {
      const float p = window[g][s];
      on[s] = on[s] ? !(p < kOffProbability) : p >= kOnProbability;
    }
    active[g] = on;
  }
  std::vector<std::optional<std::size_t>> dominant(size);
  for (std::uint64_t g = 0; g < size; ++g) {
    std::optional<std::size_t> best;
    for (std::size_t s = 0; s < 3; ++s) {
      if (!active[g][s]) continue;
      // The total order of floats; equal values go to the higher index.
      if (!best || std::strong_order(window[g][s], window[g][*best]) >= 0) best = s;
    }
    dominant[g] = best;
  }

  // Change points: at the switch when the voices touch, in the middle of
  // the silence between them otherwise.
  std::vector<std::uint64_t> changes;
  std::optional<std::size_t> last_label;
  std::uint64_t after_last = 0;
  for (std::uint64_t m = 1; m < size; ++m) {
    if (!dominant[m]) continue;
    if (dominant[m] != dominant[m - 1] && (!last_label || dominant[m] != last_label)) {
      if (last_label && dominant[m - 1] == last_label) {
        changes.push_back(m);
      } else {
        changes.push_back((m + after_last) / 2);
      }
    }
    last_label = dominant[m];
    after_last = m + 1;
  }
  std::vector<bool> near_change(size, false);
  for (std::uint64_t p : changes) {
    const std::uint64_t from = p > kChangeReachBefore ? p - kChangeReachBefore : 0;
    const std::uint64_t to = std::min(p + kChangeReachAfter, size);
    for (std::uint64_t g = from; g < to; ++g) near_change[g] = true;
  }

  for (std::uint64_t g = 0; g < size; ++g) {
    const std::uint64_t at = offset + g;
    covered_[at] += 1;
    if (dominant[g]) speech_[at] += 1;
    if (near_change[g]) change_[at] += 1;
    const int voices = active[g][0] + active[g][1] + active[g][2];
    if (voices > 1) overlap_[at] += 1;
  }
  windows_seen_ = std::max(windows_seen_, window_index + 1);
}

namespace {

// Moves `taken` past the entries of `all` that end by `limit`, copying them
// to `out`. Turns and overlaps each end in time order, so the ones a call
// keeps are a prefix of what it has.
void take_settled(const std::vector<std::pair<double, double>>& all, std::size_t& taken,
                  double limit, std::vector<std::pair<double, double>>& out) {
  taken = std::min(taken, all.size());
  while (taken < all.size() && !(all[taken].second > limit)) out.push_back(all[taken++]);
}

void append(TurnSet& to, const TurnSet& from) {
  to.turns.insert(to.turns.end(), from.turns.begin(), from.turns.end());
  to.overlaps.insert(to.overlaps.end(), from.overlaps.begin(), from.overlaps.end());
}

}  // namespace

TurnSet TurnAccumulator::stable_turns() const {
  StableTurnsCursor from_start;
  StableTurnsUpdate update = stable_turns_since(from_start);
  append(update.settled, update.unsettled);
  return std::move(update.settled);
}

StableTurnsUpdate TurnAccumulator::stable_turns_since(StableTurnsCursor& cursor) const {
  const std::uint64_t size = stable_frames();
  if (size == 0) return {};
  const Series series{covered_.data(), speech_.data(), change_.data(), overlap_.data()};
  const double duration = static_cast<double>(size) * kSegmentationFrameSeconds;
  // Frames before a pause of kClosestChanges frames (no speech, no change
  // vote, no overlap) can neither join a later run nor merge with a later
  // change point, so what they give is settled once: each call reads only
  // the frames since the last such pause.
  std::uint64_t cut = settled_frames_;
  frames_read_ += size - std::min(scanned_frames_, size);
  for (std::uint64_t i = scanned_frames_; i < size; ++i) {
    const bool quiet = !series.is_speech(i) && !series.is_changing(i) && !series.is_overlapped(i);
    quiet_frames_ = quiet ? quiet_frames_ + 1 : 0;
    if (quiet_frames_ >= kClosestChanges) cut = i + 1;
  }
  scanned_frames_ = size;
  if (cut > settled_frames_) {
    frames_read_ += cut - settled_frames_;
    append(settled_, extract_range(series, settled_frames_, cut - settled_frames_, duration));
    settled_frames_ = cut;
  }
  frames_read_ += size - settled_frames_;
  TurnSet tail = extract_range(series, settled_frames_, size - settled_frames_, duration);
  // What ends within the last 3 s waits; the settled turns all end before
  // the tail's.
  const double limit = duration - kStableMarginSeconds;
  StableTurnsUpdate update;
  take_settled(settled_.turns, cursor.turns, limit, update.settled.turns);
  take_settled(settled_.overlaps, cursor.overlaps, limit, update.settled.overlaps);
  update.unsettled = drop_unsettled(std::move(tail), duration);
  return update;
}

TurnSet TurnAccumulator::stable_turns_recomputed() const {
  const std::uint64_t size = stable_frames();
  if (size == 0) return {};
  auto head = [size](const std::vector<std::uint32_t>& series) {
    return std::vector<std::uint32_t>(series.begin(),
                                      series.begin() + static_cast<std::ptrdiff_t>(size));
  };
  const double duration = static_cast<double>(size) * kSegmentationFrameSeconds;
  return drop_unsettled(
      extract_turns(head(covered_), head(speech_), head(change_), head(overlap_), duration),
      duration);
}

std::uint64_t TurnAccumulator::stable_frames() const {
  const std::uint64_t stable = round_frames(static_cast<double>(windows_seen_) * step_frames_);
  return std::min<std::uint64_t>(stable, covered_.size());
}

TurnSet TurnAccumulator::finish_turns(double duration_seconds) && {
  if (frames_per_window_ == 0) return {};
  const double audio_frames = std::ceil(duration_seconds / kSegmentationFrameSeconds);
  const std::uint64_t length =
      frames_per_window_ + (audio_frames > 0.0 ? static_cast<std::uint64_t>(audio_frames) : 0) + 2;
  for (auto* series : {&covered_, &speech_, &change_, &overlap_}) series->resize(length, 0);
  return extract_turns(covered_, speech_, change_, overlap_, duration_seconds);
}

TurnSet extract_turns(const std::vector<std::uint32_t>& covered,
                      const std::vector<std::uint32_t>& speech,
                      const std::vector<std::uint32_t>& change,
                      const std::vector<std::uint32_t>& overlap, double duration_seconds) {
  // Series of unequal length are judged over the frames all of them hold.
  const std::size_t n = std::min({covered.size(), speech.size(), change.size(), overlap.size()});
  return extract_range({covered.data(), speech.data(), change.data(), overlap.data()}, 0, n,
                       duration_seconds);
}

std::vector<std::optional<std::uint32_t>> fill_unlabelled_turns(
    const std::vector<std::pair<double, double>>& turns,
    std::vector<std::optional<std::uint32_t>> labels) {
  // A short label list leaves the turns past its end unlabelled rather than
  // reading beyond it.
  if (labels.size() < turns.size()) labels.resize(turns.size());
  std::vector<std::size_t> labelled;
  std::vector<std::size_t> unlabelled;
  for (std::size_t k = 0; k < turns.size(); ++k) (labels[k] ? labelled : unlabelled).push_back(k);
  if (labelled.empty()) return labels;
  if (labelled.size() == 1) {
    const auto only = labels[labelled.front()];
    for (std::size_t k = 0; k < turns.size(); ++k) labels[k] = only;
    return labels;
  }
  const std::vector<std::size_t> nearest = nearest_labelled_turns(turns, labelled, unlabelled);
  for (std::size_t q = 0; q < unlabelled.size(); ++q) labels[unlabelled[q]] = labels[nearest[q]];
  return labels;
}

}  // namespace tamsu::voiceprints
