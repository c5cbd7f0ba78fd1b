/*
 * Removes speech that a session transcript holds twice, either where neighbouring segments of one
 * track overlap or because both tracks picked up the same words. For each chunk with segments on
 * both tracks, repeated words at segment joins are trimmed first, then segment bounds are
 * tightened to the audible part of the audio, and last the two tracks are compared and quiet
 * copies dropped. The comparison needs both prepared sides, as it weighs text, time and measured
 * level together. A chunk that lacks a side or whose audio can't be read passes through unchanged,
 * and the outcome carries the counts.
 */
#include "tamsu/transcript/dedup.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tamsu/logging/log.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/transcript/compare.hpp"
#include "tamsu/transcript/energy_gate.hpp"
#include "tamsu/transcript/filters.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::transcript {
namespace {

constexpr std::string_view kTarget = "tamsu::transcript::dedup";
// Only this many words at the end of the previous segment are searched for a repeat.
constexpr std::size_t kTailWords = 12;
// Shorter repeats are left alone, since one or two equal words at a join often occur in normal
// speech.
constexpr std::size_t kMinRepeat = 3;
constexpr std::uint32_t kDedupWindowMs = 100;
constexpr float kDedupSpeechFloorDbfs = -55.0F;
// Windows this far below the loudest one still count as speech, unless the floor above is reached
// first.
constexpr float kSpeechRangeDb = 20.0F;
constexpr std::uint32_t kLeadMs = 120;

using records::Segment;
using records::TranscriptTrack;

// The words of the text in their comparison form; with `keep_empty` a word
// that normalises to nothing keeps its place (and never equals anything).
std::vector<std::string> compare_words(std::string_view text, bool keep_empty) {
  std::vector<std::string> out;
  for (const std::string& word : split_words(text)) {
    std::string normal = normalize_word(word);
    if (!normal.empty() || keep_empty) out.push_back(std::move(normal));
  }
  return out;
}

// The caller must make sure that both ranges hold `count` words; there is no bounds check here.
// Testing one side for empty is enough, because an empty word on the other side could only equal
// an empty one.
bool same_words(const std::vector<std::string>& a, std::size_t a_from,
                const std::vector<std::string>& b, std::size_t b_from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (b[b_from + i].empty() || a[a_from + i] != b[b_from + i]) return false;
  }
  return true;
}

// Whether the words of `next` from its word `from` on were said after the
// whole of `previous`: both carry a timed word for every word of their text
// and that word starts once the last word of `previous` has ended. Words
// heard twice where two segments join share their audio; words said again
// on purpose ("no, no, no. No, no, no, we keep the date") follow it.
bool said_after(const Segment& previous, const Segment& next, std::size_t from) {
  // If the counts differ, an index into the text does not name the same timed word, so the timing
  // is not used and the words may still be treated as a repeat.
  const auto timed = [](const Segment& s) {
    return !s.words.empty() && s.words.size() == split_words(s.text).size();
  };
  return timed(previous) && timed(next) && from < next.words.size() &&
         next.words[from].start_ms >= previous.words.back().end_ms;
}

// How many leading words of `next` repeat the end of `previous`; 0 for none.
std::size_t repeat_length(const Segment& previous, const Segment& next) {
  const std::vector<std::string> p = compare_words(previous.text, false);
  const std::vector<std::string> c = compare_words(next.text, true);
  const std::size_t t_size = std::min(kTailWords, p.size());
  const std::size_t t_from = p.size() - t_size;
  if (!said_after(previous, next, 0)) {
    // The unsigned counter stops at 2 because the minimum is above zero; a minimum of 0 would make
    // this loop wrap around and never end.
    for (std::size_t k = std::min(t_size, c.size()); k >= kMinRepeat; --k) {
      if (same_words(p, t_from + t_size - k, c, 0, k)) return k;
    }
  }
  // The empty check must come before the `c.size() - 1` below, which would wrap to a huge number
  // for an empty text.
  if (c.empty() || said_after(previous, next, 1)) return 0;
  for (std::size_t k = std::min(t_size, c.size() - 1); k >= kMinRepeat; --k) {
    if (same_words(p, t_from + t_size - k, c, 1, k)) return k + 1;
  }
  return 0;
}

// One track's input to the comparison. `audio` is not owned and must outlive the Side; a segment
// whose level is at or below `ceiling`, in dBFS, counts as quiet.
struct Side {
  const audio::WavSamples* audio = nullptr;
  std::vector<Segment> segments;
  float ceiling = 0.0F;
};

// The segments of `own` that survive: a duplicate of a segment of `other`
// goes when its own track is quiet over it, unless the other copy is
// quieter still (then this one is the louder, real one). On equal levels
// the system copy stays.
std::vector<Segment> surviving(const Side& own, const Side& other, const DedupSettings& settings,
                               bool own_is_system, std::uint64_t& dropped) {
  std::vector<Segment> kept;
  for (const Segment& segment : own.segments) {
    // Backchannels go whatever their level and without needing a partner on the other track.
    if (settings.drop_backchannels && is_backchannel_utterance(segment.text)) {
      ++dropped;
      continue;
    }
    const std::uint32_t lo =
        segment.start_ms > settings.window_ms ? segment.start_ms - settings.window_ms : 0;
    const std::uint32_t hi = add_ms_saturating(segment.end_ms, settings.window_ms);
    bool drop = false;
    for (const Segment& partner : other.segments) {
      // The window widens the segment on both sides, so copies whose times are slightly apart
      // still meet.
      if (partner.end_ms < lo || hi < partner.start_ms) continue;
      const float similarity = jaccard_similarity(segment.text, partner.text);
      // Written as a negated comparison so that a similarity or threshold that is not a number
      // means no match and the segment is kept.
      if (!(similarity >= settings.similarity_threshold)) continue;
      const float level = segment_level_dbfs(*own.audio, segment.start_ms, segment.end_ms);
      // A segment louder than its ceiling is kept even when the text matches, since its own track
      // really carries speech there.
      if (level <= own.ceiling) {
        const float partner_level =
            segment_level_dbfs(*other.audio, partner.start_ms, partner.end_ms);
        const bool both_quiet = partner_level <= other.ceiling;
        // The tie rule differs by track so that one copy remains. If both are quiet with the
        // microphone at -50 and the system at -60, the microphone copy is kept and the system copy
        // dropped; at -50 each, the system copy is kept and the microphone copy dropped.
        const bool louder = own_is_system ? level >= partner_level : level > partner_level;
        drop = !(both_quiet && louder);
      }
      // The first partner with similar text decides, whether or not it led to a drop; later
      // partners are not looked at.
      break;
    }
    if (drop) {
      ++dropped;
    } else {
      kept.push_back(segment);
    }
  }
  return kept;
}

std::uint64_t segment_count(const records::ChunkTranscript& chunk) {
  std::uint64_t count = 0;
  for (const auto& track : chunk.tracks) count += track.segments.size();
  return count;
}

std::expected<audio::WavSamples, std::string> read_dedup_track(
    const std::filesystem::path& session_dir, const std::string& relative) {
  auto path = records::join_relative_path(session_dir, relative);
  if (!path) return std::unexpected(path.error().to_string());
  auto samples = audio::read_wav_samples(*path);
  if (!samples) return std::unexpected(samples.error().to_string());
  return std::move(*samples);
}

}  // namespace

// An empty or reversed range, or one for which no level can be computed, reads as silence and not
// as an error, so callers can compare the result directly.
float segment_level_dbfs(const audio::WavSamples& audio, std::uint32_t start_ms,
                         std::uint32_t end_ms) {
  if (end_ms <= start_ms) return kSilenceDbfs;
  return rms_dbfs(track_span(audio, start_ms, end_ms)).value_or(kSilenceDbfs);
}

// Measures the range in short windows and returns the span from the first to the last loud one,
// padded on both sides. For a segment from 1000 to 3000 with loud windows from 1400 to 2100 that
// is 1280 to 2320. Quiet gaps inside the span stay, and the result does not reach outside the
// given range or past the end of the audio. No value means that no speech was found.
std::optional<std::pair<std::uint32_t, std::uint32_t>> speech_bounds(const audio::WavSamples& audio,
                                                                     std::uint32_t start_ms,
                                                                     std::uint32_t end_ms) {
  const std::uint32_t g = std::min(end_ms, track_duration_ms(audio));
  if (start_ms >= g) return std::nullopt;
  std::vector<std::pair<std::uint32_t, float>> windows;
  for (std::uint32_t h = start_ms;; h += kDedupWindowMs) {
    // Computed in 64 bits so that the step past the last window cannot wrap and keep the loop
    // running. The last window is cut to the end of the range.
    const std::uint64_t next = static_cast<std::uint64_t>(h) + kDedupWindowMs;
    const auto window_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, g));
    windows.emplace_back(h, segment_level_dbfs(audio, h, window_end));
    if (next >= g) break;
  }
  float peak = kSilenceDbfs;
  for (const auto& [at, level] : windows) {
    if (!std::isnan(level)) peak = std::max(peak, level);
  }
  if (peak < kDedupSpeechFloorDbfs) return std::nullopt;
  // A peak of -30 sets the threshold at -50; a peak of -40 would give -60, so the floor of -55
  // applies instead.
  const float threshold = std::max(peak - kSpeechRangeDb, kDedupSpeechFloorDbfs);
  std::optional<std::uint32_t> first;
  std::uint32_t last = start_ms;
  for (const auto& [at, level] : windows) {
    // The negated test also skips levels that are not a number, as the peak search does.
    if (!(level >= threshold)) continue;
    if (!first) first = at;
    last = at;
  }
  if (!first) return std::nullopt;
  // The check before subtracting keeps the unsigned value from wrapping when speech starts within
  // the first 120 ms.
  const std::uint32_t from = std::max(start_ms, *first > kLeadMs ? *first - kLeadMs : 0);
  const std::uint32_t to = std::min(add_ms_saturating(last, kDedupWindowMs + kLeadMs), g);
  return std::pair{from, to};
}

std::vector<Segment> tighten_segment_bounds(std::vector<Segment> segments,
                                            const audio::WavSamples& audio,
                                            std::uint64_t& changed) {
  const std::uint32_t duration = track_duration_ms(audio);
  for (Segment& segment : segments) {
    // Segments that start after the audio ends keep their times, and so do those without audible
    // speech below: nothing was measured that could correct them.
    if (segment.start_ms >= duration) continue;
    const auto bounds = speech_bounds(audio, segment.start_ms, segment.end_ms);
    if (!bounds) continue;
    // Compared before the clamp, which may change the very bounds being tested.
    if (bounds->first != segment.start_ms || bounds->second != segment.end_ms) ++changed;
    clamp_segment_bounds(segment, bounds->first, bounds->second);
  }
  return segments;
}

// Removes the first `n` words and moves the start to the word that now leads. Does nothing for 0
// or when no word would remain; dropping a whole segment is left to the caller.
void drop_leading_words(Segment& segment, std::size_t n) {
  const std::vector<std::string> words = split_words(segment.text);
  const std::size_t w = words.size();
  if (n == 0 || n >= w) return;
  // Timed words can be used only if there is one for each word of the text. Otherwise the start is
  // estimated by share: dropping 3 of 10 words from a segment of 1000 to 5000 gives 2200. The
  // start is read here, before the erase below shifts the indices.
  const bool exact = segment.words.size() == w;
  const std::uint32_t span =
      segment.end_ms > segment.start_ms ? segment.end_ms - segment.start_ms : 0;
  const std::uint32_t start =
      exact
          ? segment.words[n].start_ms
          : segment.start_ms + static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) * span / w);
  std::string text;
  for (std::size_t i = n; i < w; ++i) {
    if (!text.empty()) text.push_back(' ');
    text += words[i];
  }
  segment.text = std::move(text);
  if (exact) {
    segment.words.erase(segment.words.begin(),
                        segment.words.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    // With differing counts there is no telling which timed words belong to the removed text, so
    // none are kept.
    segment.words.clear();
  }
  clamp_segment_bounds(segment, start, segment.end_ms);
}

// Compares each segment with the last one kept, not the last one read, so after a fully repeated
// segment is dropped the next is still checked against the text that stayed. Expects the segments
// in time order. Only segments dropped whole are counted in `dropped`, not those that merely lose
// some words.
std::vector<Segment> trim_repeated_words(std::vector<Segment> segments, std::uint32_t window_ms,
                                         std::uint64_t& dropped) {
  std::vector<Segment> out;
  for (Segment& segment : segments) {
    // A segment that starts at least the window after the previous end is no join, so equal words
    // there are taken as said again.
    if (out.empty() || segment.start_ms >= add_ms_saturating(out.back().end_ms, window_ms)) {
      out.push_back(std::move(segment));
      continue;
    }
    const std::size_t repeat = repeat_length(out.back(), segment);
    if (repeat == 0) {
      out.push_back(std::move(segment));
    } else if (repeat >= compare_words(segment.text, true).size()) {
      ++dropped;
    } else {
      drop_leading_words(segment, repeat);
      out.push_back(std::move(segment));
    }
  }
  return out;
}

// Builds a new transcript and leaves the input as it is. Chunks keep their number and order, since
// each one is pushed once, either processed or as it came.
DedupOutcome dedup_transcript(const records::SessionTranscript& transcript,
                              const std::filesystem::path& session_dir,
                              const DedupSettings& settings) {
  DedupOutcome outcome;
  outcome.settings = settings;
  outcome.transcript = transcript;
  outcome.transcript.chunks.clear();
  for (const records::ChunkTranscript& chunk : transcript.chunks) {
    std::optional<std::size_t> mic;
    std::optional<std::size_t> system;
    for (std::size_t i = 0; i < chunk.tracks.size(); ++i) {
      const bool is_system = chunk.tracks[i].track == TranscriptTrack::System;
      // The first track of each kind is used; anything that is not the system track counts as
      // microphone.
      if (is_system && !system) system = i;
      if (!is_system && !mic) mic = i;
    }
    // Skips the whole clean-up, so repeats and backchannels stay in such a chunk too.
    const auto pass_through = [&] {
      outcome.segments_kept += segment_count(chunk);
      outcome.transcript.chunks.push_back(chunk);
    };
    if (!mic || !system || chunk.tracks[*mic].segments.empty() ||
        chunk.tracks[*system].segments.empty()) {
      pass_through();
      continue;
    }
    auto mic_audio = read_dedup_track(session_dir, chunk.tracks[*mic].source_wav_relative);
    // The second file is not read once the first has failed. The empty value is only a filler, and
    // the check below tests the microphone result first, so the right error is logged.
    auto system_audio =
        mic_audio ? read_dedup_track(session_dir, chunk.tracks[*system].source_wav_relative)
                  : std::expected<audio::WavSamples, std::string>{};
    if (!mic_audio || !system_audio) {
      TAMSU_WARN(kTarget, "chunk {} kept as transcribed: {}", chunk.chunk_index,
                 !mic_audio ? mic_audio.error() : system_audio.error());
      pass_through();
      continue;
    }
    Side mic_side{&*mic_audio, {}, settings.mic_max_dbfs};
    Side system_side{&*system_audio, {}, settings.system_max_dbfs};
    // Trimming runs before tightening because it judges joins by the transcribed times; tightened
    // bounds could open a gap and hide a repeat. Tightening then also refines the start that
    // trimming has moved.
    mic_side.segments =
        tighten_segment_bounds(trim_repeated_words(chunk.tracks[*mic].segments, settings.window_ms,
                                                   outcome.segments_dropped),
                               *mic_audio, outcome.bounds_tightened);
    system_side.segments =
        tighten_segment_bounds(trim_repeated_words(chunk.tracks[*system].segments,
                                                   settings.window_ms, outcome.segments_dropped),
                               *system_audio, outcome.bounds_tightened);
    // Copying the chunk keeps its other fields and any further tracks; only the two compared
    // tracks are replaced.
    records::ChunkTranscript out = chunk;
    // Both calls read the prepared sides and not each other's survivors, so their order does not
    // affect which segments stay. Comparing with an already filtered side could lose the partner
    // that decides a tie.
    out.tracks[*mic].segments =
        surviving(mic_side, system_side, settings, false, outcome.segments_dropped);
    out.tracks[*system].segments =
        surviving(system_side, mic_side, settings, true, outcome.segments_dropped);
    outcome.segments_kept += out.tracks[*mic].segments.size() + out.tracks[*system].segments.size();
    outcome.transcript.chunks.push_back(std::move(out));
  }
  return outcome;
}

}  // namespace tamsu::transcript
