#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "live_word_timing.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include <tamsu/transcript/transcript.hpp>

namespace tamsu::providers_local {
namespace {

constexpr std::size_t kFrameSamples = 320;       // 20 ms
constexpr float kThresholdRatio = 0.031622775F;  // -30 dB
constexpr float kThresholdFloor = 0.00316F;
constexpr std::int64_t kAnchorToleranceMs = 150;
constexpr std::int64_t kCarryWindowMs = 300;
constexpr std::size_t kCarryWords = 12;
constexpr std::size_t kWholeCutOverlap = 3;
constexpr std::size_t kRepeatAfterOneWord = 3;
// The most carried words a commit that repeats the start of their tail may
// leave for the next commit to repeat.
constexpr std::size_t kRepeatRestWords = 2;
constexpr std::int64_t kShortLeadMs = 300;
// Silence kept before the first speech of a window, as much as the batch
// pass keeps at the edges of the silences it cuts.
constexpr std::int64_t kLeadSilenceKeptMs = 1000;
// A forced trim stops before a word that runs past it, unless Whisper
// stretched that word over more than this before the target.
constexpr std::int64_t kLongestHeldWordMs = 3000;
// The words after the committed ones a trimmed decode's forms are kept of.
constexpr std::size_t kHeardNextWords = 3;

std::vector<TimedWord> shifted(std::span<const TimedWord> words, std::int64_t by) {
  std::vector<TimedWord> out(words.begin(), words.end());
  for (TimedWord& word : out) {
    word.start_ms += by;
    word.end_ms += by;
  }
  return out;
}

// The committed and then the tentative words of one decode.
std::vector<TimedWord> words_of(const IngestResult& result) {
  std::vector<TimedWord> words = result.committed;
  words.insert(words.end(), result.tentative.begin(), result.tentative.end());
  return words;
}

std::optional<std::int64_t> first_start(std::span<const TimedWord> words) {
  if (words.empty()) return std::nullopt;
  return words.front().start_ms;
}

// The forms of the first few of `words`.
std::vector<std::string> leading_forms(std::span<const TimedWord> words) {
  std::vector<std::string> forms;
  for (std::size_t i = 0; i < std::min(words.size(), kHeardNextWords); ++i) {
    forms.push_back(transcript::normalize_word(words[i].text));
  }
  return forms;
}

std::vector<float> frame_levels(std::span<const float> samples) {
  std::vector<float> levels;
  levels.reserve(samples.size() / kFrameSamples + 1);
  for (std::size_t start = 0; start < samples.size(); start += kFrameSamples) {
    const std::size_t length = std::min(kFrameSamples, samples.size() - start);
    float sum = 0.0F;
    for (std::size_t i = start; i < start + length; ++i) sum += samples[i] * samples[i];
    levels.push_back(std::sqrt(sum / static_cast<float>(length)));
  }
  return levels;
}

// Where the committed audio ends: a cut with a margin before the next word,
// or, when every word agreed, right at the end of the last one.
struct Cut {
  std::int64_t ms = 0;
  bool whole = false;
};

std::optional<Cut> cut_point(std::span<const TimedWord> h, std::size_t m,
                             std::optional<std::int64_t> prev_next_start, std::int64_t len_ms) {
  if (m == 0 || m > h.size()) return std::nullopt;
  const std::size_t n = h.size();
  std::int64_t boundary = h[m - 1].end_ms;
  if (m < n && h[m].start_ms < boundary) boundary = h[m].start_ms;
  std::int64_t candidate = 0;
  if (prev_next_start && *prev_next_start<boundary&& * prev_next_start> h[m - 1].start_ms) {
    // The previous decode put the next word inside the last agreed one.
    candidate = *prev_next_start;
  } else if (m < n) {
    // Whisper puts the words it found no time for at the window's end, at
    // one instant and without length, and stretches the word before them
    // over their sound: that end is no place in the audio, and a cut there
    // would drop the next words' sound before any decode read it again.
    if (h[m].end_ms <= h[m].start_ms && h[m].start_ms + kCutMarginMs >= len_ms) {
      return std::nullopt;
    }
    candidate = boundary;
  } else {
    if (boundary <= 0) return std::nullopt;
    return Cut{boundary, true};
  }
  if (candidate >= len_ms) return std::nullopt;
  const std::int64_t cut = std::max<std::int64_t>(candidate - kCutMarginMs, 0);
  if (cut <= 0) return std::nullopt;
  return Cut{cut, false};
}

}  // namespace

LiveWindow::LiveWindow(std::int64_t cap_ms) : cap_ms_(std::max<std::int64_t>(cap_ms, 1000)) {}

void LiveWindow::append(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::int64_t LiveWindow::len_ms() const {
  return static_cast<std::int64_t>(samples_.size()) * 1000 / kSampleRate;
}

bool LiveWindow::trim_window(std::int64_t ms) {
  ms = std::clamp<std::int64_t>(ms, 0, len_ms());
  if (ms == 0) return false;
  const auto drop = std::min(static_cast<std::size_t>(ms * kSampleRate / 1000), samples_.size());
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  window_start_ms_ += ms;
  prev_hypothesis_.clear();
  committed_count_ = 0;
  committed_in_window_.clear();
  return true;
}

float LiveWindow::window_threshold(std::span<const float> samples) {
  float loudest = 0.0F;
  for (const float level : frame_levels(samples)) {
    if (!std::isnan(level)) loudest = std::max(loudest, level);
  }
  return std::max(loudest * kThresholdRatio, kThresholdFloor);
}

std::vector<bool> LiveWindow::speech_frames(std::span<const float> samples, float threshold) {
  std::vector<bool> frames;
  for (const float level : frame_levels(samples)) frames.push_back(level >= threshold);
  return frames;
}

std::vector<CarryWord> LiveWindow::carry_tail(std::span<const TimedWord> committed,
                                              const std::vector<bool>& frames) const {
  std::vector<CarryWord> carry;
  const std::size_t from = committed.size() > kCarryWords ? committed.size() - kCarryWords : 0;
  for (std::size_t i = from; i < committed.size(); ++i) {
    const TimedWord& word = committed[i];
    carry.push_back(CarryWord{transcript::normalize_word(word.text), voiced(word, frames)});
  }
  return carry;
}

bool LiveWindow::voiced(const TimedWord& word, const std::vector<bool>& frames) const {
  const auto frame_count = static_cast<std::int64_t>(frames.size());
  const std::int64_t start = word.start_ms - window_start_ms_;
  const std::int64_t end = word.end_ms - window_start_ms_;
  const std::int64_t first = std::min(std::max<std::int64_t>(start, 0) / kFrameMs, frame_count);
  const std::int64_t last = std::min(end < 1 ? 0 : (end + kFrameMs - 1) / kFrameMs, frame_count);
  if (first >= last) return false;
  const auto speech = std::count(frames.begin() + first, frames.begin() + last, true);
  return 2 * speech >= last - first;
}

void LiveWindow::drop_repeated_lead(std::vector<TimedWord>& committed,
                                    std::optional<std::int64_t> heard_from_ms) {
  // A decode that reads a word more before the committed ones moves the
  // agreement back; the next one agreeing with it would commit them again.
  std::erase_if(committed, [&](const TimedWord& word) {
    const std::string form = transcript::normalize_word(word.text);
    return std::any_of(committed_in_window_.begin(), committed_in_window_.end(),
                       [&](const TimedWord& done) {
                         return done.start_ms <= word.end_ms && word.start_ms <= done.end_ms &&
                                transcript::normalize_word(done.text) == form;
                       });
  });
  const std::size_t n = committed.size();
  if (n == 0) return;
  std::optional<std::vector<CarryWord>> taken = std::move(carry_);
  carry_.reset();
  if (!taken) return;

  // A repeat comes with the first speech after the trim, so the deadline
  // counts from there: when Whisper placed the committed words in a pause
  // before their speech, the trim fell in the pause, and the next decodes
  // hear them again after what is left of it (the decode step may have
  // trimmed the front of that silence since, moving the window's start).
  const std::vector<bool> frames = speech_frames(samples_, carry_threshold_);
  const auto first_speech = std::find(frames.begin(), frames.end(), true);
  const std::int64_t lead_silence_ms =
      first_speech == frames.end() ? 0 : (first_speech - frames.begin()) * kFrameMs;
  // Words held to the end of committed words that lie past the cut come
  // right after them.
  const std::int64_t deadline =
      std::max({carry_deadline_ms_, window_start_ms_ + lead_silence_ms + kCarryWindowMs,
                emitted_end_ms_ + kCarryWindowMs});
  // A forced trim goes by Whisper's times, which may put a line's first
  // words in the silence before it and stretch its last one over the
  // silence after it: the audio of words it committed can stay in the
  // window, and the next decodes hear them again at its start. Held to the
  // commit floor, their times may then lie past the deadline.
  const std::int64_t heard_at =
      std::min(committed.front().start_ms, heard_from_ms.value_or(committed.front().start_ms));
  if (heard_at >= deadline) return;

  // How much speech opens the window: after a trim inside a word, the tail
  // of that word may be heard again and repeat as a word of its own.
  std::size_t lead_frames = 0;
  std::size_t silent = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]) {
      lead_frames = i + 1;
      silent = 0;
    } else if (++silent == kSilentFramesEndingLead) {
      break;
    }
  }
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  if (lead_frames == 0) {
    budget = 0;
  } else if (static_cast<std::int64_t>(lead_frames) * kFrameMs <= kShortLeadMs) {
    budget = 1;
  }

  const std::vector<CarryWord>& tail = *taken;
  const std::size_t t = tail.size();
  // The decode before the trim heard this word right after the committed
  // ones: it is said again ("that that"), not heard again.
  const std::string first = transcript::normalize_word(committed.front().text);
  if (!first.empty() && !carry_heard_next_.empty() && first == carry_heard_next_.front()) return;
  // The window restarts a margin before the words left tentative, inside
  // the last committed word, and Whisper may hear that word's end as a word
  // of its own ("Monday" then "day"): a first word that ends the last
  // committed one is dropped.
  if (t > 0 && !first.empty() && first.size() < tail.back().norm.size() &&
      tail.back().norm.ends_with(first)) {
    committed.erase(committed.begin());
    return;
  }
  auto voiced_in_last = [&](std::size_t x) {
    return static_cast<std::size_t>(std::count_if(tail.end() - static_cast<std::ptrdiff_t>(x),
                                                  tail.end(),
                                                  [](const CarryWord& w) { return w.voiced; }));
  };
  auto repeats = [&](std::size_t offset, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
      if (transcript::normalize_word(committed[offset + i].text) != tail[t - k + i].norm) {
        return false;
      }
    }
    return true;
  };

  const std::size_t direct = std::min(t, n);
  for (std::size_t k = direct; k >= carry_min_overlap_ && k > 0; --k) {
    if (voiced_in_last(k) <= budget && repeats(0, k)) {
      committed.erase(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
  }
  // The new window may hear the carried words again over more than one
  // commit ("number" in one, "through" in the next): a commit that is all
  // the start of the last few of them, heard on the committed words' audio,
  // is dropped, and the rest of them is carried to the next commit.
  if (heard_from_ms && *heard_from_ms < commit_floor_ms_) {
    for (std::size_t k = n + 1; k <= std::min(t, n + kRepeatRestWords); ++k) {
      if (k < carry_min_overlap_ || voiced_in_last(k) > budget) continue;
      const bool starts_tail = std::equal(
          committed.begin(), committed.end(), tail.end() - static_cast<std::ptrdiff_t>(k),
          [](const TimedWord& word, const CarryWord& carried) {
            return transcript::normalize_word(word.text) == carried.norm;
          });
      if (!starts_tail) continue;
      carry_ = std::vector<CarryWord>(tail.end() - static_cast<std::ptrdiff_t>(k - n), tail.end());
      carry_min_overlap_ = 1;
      committed.clear();
      return;
    }
  }
  // The same, after one extra word that the new window heard first.
  const std::size_t after_one = std::min(n - 1, t);
  if (after_one < kRepeatAfterOneWord) return;
  for (std::size_t k = after_one; k >= kRepeatAfterOneWord; --k) {
    if (voiced_in_last(std::min(k + 1, t)) <= budget && repeats(1, k)) {
      committed.erase(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(k + 1));
      return;
    }
  }
}

void LiveWindow::set_carry(std::vector<CarryWord> carry, std::size_t min_overlap, float threshold,
                           std::vector<std::string> heard_next) {
  carry_ = std::move(carry);
  carry_heard_next_ = std::move(heard_next);
  carry_deadline_ms_ = window_start_ms_ + kCarryWindowMs;
  carry_min_overlap_ = min_overlap;
  carry_threshold_ = threshold;
}

void LiveWindow::remember_shown(const IngestResult& result) {
  shown_ = words_of(result);
  shown_committed_ = result.committed.size();
}

void LiveWindow::note_left_out(const IngestResult& result, std::span<const TimedWord> heard_on,
                               const std::vector<bool>& frames) {
  std::vector<TimedWord> candidates = std::move(unheard_);
  unheard_.clear();
  candidates.insert(
      candidates.end(),
      shown_.begin() + static_cast<std::ptrdiff_t>(std::min(shown_committed_, shown_.size())),
      shown_.end());
  // Where this decode's words go, as the shown ones went: words held to one
  // onset share its sound.
  IngestResult placed{result.committed, result.tentative, {}, {}};
  share_sound_from_start(placed, frames, window_start_ms_, window_start_ms_ + len_ms());
  // Heard again: a word of this decode lies near it where the decode heard
  // its own sound (not where a hold moved it, nor over a pause Whisper
  // stretched it across), or the same word where two readings may place it.
  auto heard = [&](const TimedWord& word) {
    const std::string form = transcript::normalize_word(word.text);
    auto near = [&](const TimedWord& other) {
      return other.start_ms <= word.end_ms + kCutMarginMs &&
             word.start_ms <= other.end_ms + kCutMarginMs;
    };
    auto same = [&](const TimedWord& other) {
      return std::abs(other.start_ms - word.start_ms) <= kAgreementToleranceMs &&
             transcript::normalize_word(other.text) == form;
    };
    return std::any_of(heard_on.begin(), heard_on.end(), near) ||
           std::any_of(placed.committed.begin(), placed.committed.end(), same) ||
           std::any_of(placed.tentative.begin(), placed.tentative.end(), same);
  };
  // The window restarts a margin inside the last committed word, whose
  // tail Whisper may hear as a word and drop again.
  const std::int64_t tail_end = std::max(window_start_ms_, commit_floor_ms_) + kCutMarginMs;
  for (TimedWord& word : candidates) {
    // Whisper makes words up in silence and drops them again: only words
    // on speech count.
    if (word.end_ms <= tail_end || transcript::normalize_word(word.text).empty() || heard(word) ||
        !voiced(word, frames) ||
        std::find(unheard_.begin(), unheard_.end(), word) != unheard_.end()) {
      continue;
    }
    unheard_.push_back(std::move(word));
  }
}

std::vector<TimedWord> LiveWindow::take_left_out() {
  std::vector<TimedWord> words = std::move(unheard_);
  unheard_.clear();
  std::erase_if(words, [&](const TimedWord& word) { return word.end_ms <= window_start_ms_; });
  return words;
}

bool LiveWindow::trims_unheard(std::int64_t trim_end_ms) const {
  return std::any_of(unheard_.begin(), unheard_.end(),
                     [&](const TimedWord& word) { return word.start_ms < trim_end_ms; });
}

void LiveWindow::hold_to_commit_floor(std::vector<TimedWord>& words) const {
  for (TimedWord& word : words) {
    word.start_ms = std::max({word.start_ms, commit_floor_ms_, emitted_end_ms_});
    word.end_ms = std::max(word.end_ms, word.start_ms);
  }
}

void LiveWindow::raise_commit_floor(std::span<const TimedWord> committed, bool held_to_pause) {
  if (committed.empty()) return;
  // A cut held to a pause says the last committed word ended there, not
  // where Whisper stretched it.
  const std::int64_t end = committed.back().end_ms;
  commit_floor_ms_ = std::max(commit_floor_ms_,
                              held_to_pause ? std::min(end, window_start_ms_ + kCutMarginMs) : end);
  // Words moved past the cut, onto the speech after a silence Whisper timed
  // them in, are heard again by the next decode: what it commits or shows
  // after them comes after them.
  if (committed.back().start_ms >= window_start_ms_ + kCutMarginMs) {
    emitted_end_ms_ = std::max(emitted_end_ms_, end);
  }
}

IngestResult LiveWindow::forced_commit(std::vector<TimedWord> hypothesis, std::int64_t target,
                                       float threshold, const std::vector<bool>& frames,
                                       bool new_decode) {
  IngestResult result;
  // Trimming inside a word that stays tentative would leave the next
  // decode only its tail, which Whisper misreads together with the words
  // after it: the trim stops a margin before the first such word.
  std::int64_t trim = target;
  for (std::size_t i = committed_count_; i < hypothesis.size(); ++i) {
    TimedWord word = hypothesis[i];
    word.start_ms += window_start_ms_;
    word.end_ms += window_start_ms_;
    const bool by_target = hypothesis[i].end_ms <= target;
    if (!by_target) {
      trim = std::min(trim, hypothesis[i].start_ms - kCutMarginMs);
    }
    (by_target ? result.committed : result.tentative).push_back(std::move(word));
  }
  const std::optional<std::int64_t> heard_from = first_start(result.committed);
  result.tentative_heard_from_ms = first_start(result.tentative);
  const std::vector<TimedWord> decoded = words_of(result);
  hold_new_line_to_onset(result, frames, window_start_ms_, commit_floor_ms_, shown_);
  hold_to_speech_onsets(result.committed, frames, window_start_ms_, commit_floor_ms_,
                        carry_heard_next_);
  hold_to_speech_onsets(result.tentative, frames, window_start_ms_, commit_floor_ms_,
                        carry_heard_next_);
  const std::vector<TimedWord> heard_on =
      heard_spans(decoded, result, frames, window_start_ms_, shown_, carried_over_);
  drop_repeated_lead(result.committed, heard_from);
  hold_to_commit_floor(result.committed);
  hold_to_commit_floor(result.tentative);
  // Words the last decodes heard and this one left out keep their audio
  // too, so that a later decode hears them again, within the same bound;
  // what the trim still drops of them is lost.
  if (new_decode) note_left_out(result, heard_on, frames);
  const std::int64_t earliest = target - kLongestHeldWordMs;
  for (const TimedWord& word : unheard_) {
    const std::int64_t before = word.start_ms - window_start_ms_ - kCutMarginMs;
    if (before >= earliest) trim = std::min(trim, before);
  }
  trim = std::max(trim, earliest);
  const auto lost_from = std::stable_partition(
      unheard_.begin(), unheard_.end(),
      [&](const TimedWord& w) { return w.start_ms >= window_start_ms_ + trim; });
  result.lost.assign(std::make_move_iterator(lost_from), std::make_move_iterator(unheard_.end()));
  unheard_.erase(lost_from, unheard_.end());
  std::vector<CarryWord> carry = carry_tail(result.committed, frames);
  share_sound_from_start(result, frames, window_start_ms_, window_start_ms_ + len_ms());
  remember_shown(result);
  last_hypothesis_ = shifted(hypothesis, window_start_ms_);
  prev_hypothesis_ = std::move(hypothesis);
  trim_window(trim);
  raise_commit_floor(result.committed, false);
  if (!carry.empty()) {
    set_carry(std::move(carry), 1, threshold, leading_forms(result.tentative));
  }
  return result;
}

IngestResult LiveWindow::ingest_hypothesis(std::vector<TimedWord> hypothesis) {
  const std::span<const TimedWord> h = hypothesis;
  const std::size_t n = h.size();
  const std::size_t cb = committed_count_;
  const std::int64_t length = len_ms();
  const std::int64_t start = window_start_ms_;

  std::size_t m = common_prefix_length(prev_hypothesis_, h);
  std::size_t k = m;
  if (m == cb) {
    if (auto agreed = agree_hypotheses(prev_hypothesis_, h, m)) {
      m = agreed->new_count;
      k = agreed->previous_count;
    }
  }
  std::optional<std::int64_t> prev_next_start;
  if (k >= 1 && k < prev_hypothesis_.size()) prev_next_start = prev_hypothesis_[k].start_ms;

  bool forced = false;
  const std::optional<Cut> cut = cut_point(h, m, prev_next_start, length);
  const bool over_cap = length > cap_ms_;
  if (over_cap && (!cut || length - cut->ms > cap_ms_) && last_hypothesis_) {
    const std::vector<TimedWord> last = shifted(*last_hypothesis_, -start);
    const auto anchor = find_time_anchor(last, h, length - cap_ms_ + kCutMarginMs,
                                         length - cap_ms_ / 2, kAnchorToleranceMs);
    if (anchor && anchor->new_count > m) {
      m = anchor->new_count;
      prev_next_start.reset();
      if (anchor->last_count < last.size()) prev_next_start = last[anchor->last_count].start_ms;
    } else {
      forced = true;
    }
  }

  const float threshold = window_threshold(samples_);
  decoded_threshold_ = threshold;
  const std::vector<bool> frames = speech_frames(samples_, threshold);
  if (forced) {
    return forced_commit(std::move(hypothesis), length - cap_ms_ / 2, threshold, frames, true);
  }

  IngestResult result;
  for (std::size_t i = cb; i < std::min(m, n); ++i) {
    result.committed.push_back(TimedWord{h[i].text, h[i].start_ms + start, h[i].end_ms + start});
  }
  result.tentative = shifted(h.subspan(std::min(m, n)), start);
  const std::optional<std::int64_t> heard_from = first_start(result.committed);
  result.tentative_heard_from_ms = first_start(result.tentative);
  const std::vector<TimedWord> decoded = words_of(result);
  hold_new_line_to_onset(result, frames, start, commit_floor_ms_, shown_);
  hold_to_speech_onsets(result.committed, frames, start, commit_floor_ms_, carry_heard_next_);
  hold_to_speech_onsets(result.tentative, frames, start, commit_floor_ms_, carry_heard_next_);

  std::optional<Cut> trim = cut_point(h, m, prev_next_start, length);
  bool held_to_pause = false;
  if (trim) {
    const std::int64_t cut_ms = trim->ms;
    trim->ms = held_to_speech(cut_ms, h[m - 1].start_ms, frames);
    held_to_pause = trim->ms < cut_ms;
  }
  note_left_out(result, heard_spans(decoded, result, frames, start, shown_, carried_over_), frames);
  if (trim && trims_unheard(start + trim->ms)) {
    // The words stay tentative and the audio in the window, so that a
    // later decode hears the left-out words again before anything after
    // them is committed.
    result.tentative.insert(result.tentative.begin(),
                            std::make_move_iterator(result.committed.begin()),
                            std::make_move_iterator(result.committed.end()));
    if (!result.committed.empty()) result.tentative_heard_from_ms = heard_from;
    result.committed.clear();
    m = cb;
    trim.reset();
  }
  drop_repeated_lead(result.committed, heard_from);
  hold_to_commit_floor(result.committed);
  committed_in_window_.insert(committed_in_window_.end(), result.committed.begin(),
                              result.committed.end());
  hold_to_commit_floor(result.tentative);
  std::vector<CarryWord> carry = carry_tail(result.committed, frames);
  share_sound_from_start(result, frames, start, start + length);
  remember_shown(result);

  committed_count_ = m;
  // Taken before the trim clears the hypothesis `h` views.
  std::vector<std::string> heard_next = leading_forms(h.subspan(std::min(m, n)));
  last_hypothesis_ = shifted(h, start);
  prev_hypothesis_ = std::move(hypothesis);
  const bool trimmed = trim && trim_window(trim->ms);
  raise_commit_floor(result.committed, trimmed && held_to_pause);
  if (trimmed && held_to_pause) {
    // The committed words end where the trim says their speech did: a word
    // Whisper stretched over the pause would reach past where the next
    // decodes may place the speech after it. (A word in a silence with no
    // speech after it yet keeps its time.)
    const std::vector<bool> left = speech_frames(samples_, threshold);
    if (std::find(left.begin(), left.end(), true) != left.end()) {
      for (TimedWord& word : result.committed) {
        if (word.start_ms < window_start_ms_ && word.end_ms > window_start_ms_ + kCutMarginMs) {
          word.end_ms = window_start_ms_;
        }
      }
    }
  }
  if (trimmed && !carry.empty()) {
    set_carry(std::move(carry), trim->whole ? kWholeCutOverlap : 1, threshold,
              std::move(heard_next));
  }
  return result;
}

bool LiveWindow::trim_leading_silence() {
  const std::vector<bool> frames = speech_frames(samples_, window_threshold(samples_));
  const auto first = std::find(frames.begin(), frames.end(), true);
  if (first == frames.end()) return false;
  const std::int64_t lead = static_cast<std::int64_t>(first - frames.begin()) * kFrameMs;
  if (lead <= kLeadSilenceKeptMs) return false;
  std::int64_t trim = lead - kLeadSilenceKeptMs;
  // A quiet word a decode heard and the later ones left out may count as
  // silence under louder speech since: its audio stays for a decode to
  // hear it again.
  for (const TimedWord& word : unheard_) {
    if (word.start_ms >= window_start_ms_) {
      trim = std::min(trim, word.start_ms - window_start_ms_ - kCutMarginMs);
    }
  }
  return trim > 0 && trim_window(trim);
}

bool LiveWindow::trim_through(std::span<const TimedWord> words) {
  if (!words.empty()) {
    const std::vector<bool> frames = speech_frames(samples_, decoded_threshold_);
    const TimedWord& last = words.back();
    trim_window(
        held_to_speech(last.end_ms - window_start_ms_, last.start_ms - window_start_ms_, frames));
  }
  // Speech right at the start is the tail of the last word, not speech the
  // decode left out; speech after a pause past it is.
  return speech_after_pause(speech_frames(samples_, decoded_threshold_));
}

bool LiveWindow::holds_speech_after_tail() const {
  const std::vector<bool> frames = speech_frames(samples_, decoded_threshold_);
  return static_cast<std::ptrdiff_t>(frames.size()) > kPauseBeforeLeftOutFrames &&
         std::find(frames.begin() + kPauseBeforeLeftOutFrames, frames.end(), true) != frames.end();
}

std::vector<TimedWord> LiveWindow::commit_before_tail(std::int64_t keep_ms) {
  const std::int64_t length = len_ms();
  if (length <= keep_ms) return {};
  const float threshold = window_threshold(samples_);
  const std::vector<bool> frames = speech_frames(samples_, threshold);
  // After a trim no hypothesis is left to agree with: the words the last
  // decode left tentative whose audio this trim drops are committed (the
  // track's last words come from the last decode).
  const std::int64_t target = length - keep_ms;
  std::vector<TimedWord> heard = prev_hypothesis_;
  if (heard.empty() && committed_count_ == 0) {
    for (std::size_t i = std::min(shown_committed_, shown_.size()); i < shown_.size(); ++i) {
      const TimedWord& word = shown_[i];
      if (word.end_ms - window_start_ms_ > target) continue;
      heard.push_back(
          TimedWord{word.text, word.start_ms - window_start_ms_, word.end_ms - window_start_ms_});
    }
  }
  IngestResult result = forced_commit(std::move(heard), target, threshold, frames, false);
  // At the end of a track the words left out go final as they were heard
  // (take_left_out), also those this trim lets go.
  std::vector<TimedWord> words = std::move(result.committed);
  words.insert(words.end(), result.lost.begin(), result.lost.end());
  std::stable_sort(words.begin(), words.end(),
                   [](const TimedWord& a, const TimedWord& b) { return a.start_ms < b.start_ms; });
  return words;
}

}  // namespace tamsu::providers_local
