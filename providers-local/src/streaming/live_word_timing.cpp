#include "live_word_timing.hpp"

#include <algorithm>
#include <optional>

#include <tamsu/transcript/transcript.hpp>

namespace tamsu::providers_local {
namespace {

// Less room than this a word after words without a length counts as crowded
// in with them.
constexpr std::int64_t kRoomPerWordMs = 100;
// How much of a word the decode before a trim heard after the committed
// ones may be left in the window it opens.
constexpr std::int64_t kLeftOutTailMs = 600;

// Where the first 400 ms of silence at or after `from_ms` begins, in
// window time; nothing when the speech goes on to the window's end. A word
// ends there at the latest: Whisper sometimes stretches the last word it
// heard over a pause and the speech after it, which it then does not hear.
std::optional<std::int64_t> silence_from(const std::vector<bool>& frames, std::int64_t from_ms) {
  std::size_t silent = 0;
  for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(from_ms, 0) / kFrameMs);
       i < frames.size(); ++i) {
    silent = frames[i] ? 0 : silent + 1;
    if (silent == kSilentFramesEndingLead) {
      return static_cast<std::int64_t>(i + 1 - silent) * kFrameMs;
    }
  }
  return std::nullopt;
}

// Where the speech after a pause of 200 ms or more begins, the pause
// starting from frame `from` to before frame `until` (the short gaps inside
// a word passed over); nothing when no such pause has speech after it.
std::optional<std::int64_t> onset_after_tail(const std::vector<bool>& frames, std::int64_t from,
                                             std::int64_t until) {
  const auto count = static_cast<std::int64_t>(frames.size());
  auto speech = [&](std::int64_t frame) { return frames[static_cast<std::size_t>(frame)]; };
  for (std::int64_t i = std::max<std::int64_t>(from, 0); i < count && i < until;) {
    if (speech(i)) {
      ++i;
      continue;
    }
    std::int64_t end = i;
    while (end < count && !speech(end)) ++end;
    if (end == count) return std::nullopt;
    if (end - i >= kPauseBeforeLeftOutFrames) return end;
    i = end;
  }
  return std::nullopt;
}

// The silence of 400 ms or more that frame `at` lies in, from its first
// frame to the first frame of the speech after it; nothing when `at` is
// speech, the silence is shorter or runs to the window's end.
struct Silence {
  std::int64_t first = 0;
  std::int64_t onset = 0;
};

std::optional<Silence> silence_at(const std::vector<bool>& frames, std::int64_t at) {
  const auto count = static_cast<std::int64_t>(frames.size());
  auto speech = [&](std::int64_t frame) { return frames[static_cast<std::size_t>(frame)]; };
  if (at < 0 || at >= count || speech(at)) return std::nullopt;
  std::int64_t first = at;
  while (first > 0 && !speech(first - 1)) --first;
  std::int64_t onset = at;
  while (onset < count && !speech(onset)) ++onset;
  if (onset == count || onset - first < static_cast<std::int64_t>(kSilentFramesEndingLead)) {
    return std::nullopt;
  }
  return Silence{first, onset};
}

// Where the silence of 400 ms or more before frame `speech_end` (the first
// frame after some speech) begins; the window's start when there is none.
std::int64_t silence_before(const std::vector<bool>& frames, std::int64_t speech_end) {
  std::size_t silent = 0;
  for (std::int64_t i =
           std::min<std::int64_t>(speech_end, static_cast<std::int64_t>(frames.size())) - 1;
       i >= 0; --i) {
    if (frames[static_cast<std::size_t>(i)]) {
      silent = 0;
      continue;
    }
    if (++silent < kSilentFramesEndingLead) continue;
    // Back to the silence's first frame.
    while (i > 0 && !frames[static_cast<std::size_t>(i - 1)]) --i;
    return i;
  }
  return 0;
}

// Words without a length of their own (all of them held to one onset, the
// speech after a silence they sat in, or timed so by Whisper), and the
// words crowded right after them, share the sound from that start: up to
// the last one's own end, or, when none has any, up to the next word or the
// next silence (`frames` the speech frames of the window from
// `window_start_ms` to `window_end_ms`).
void share_sound_from_start(std::vector<TimedWord>& words, const std::vector<bool>& frames,
                            std::int64_t window_start_ms, std::int64_t window_end_ms) {
  for (std::size_t i = 0; i < words.size();) {
    const std::int64_t start = words[i].start_ms;
    std::size_t j = i;
    while (j < words.size() && words[j].start_ms == start && words[j].end_ms <= start) ++j;
    if (j == i) {
      ++i;
      continue;
    }
    // Whisper crowds the words after them there too: those that start
    // within 100 ms a word of the run join it.
    std::int64_t end = start;
    while (j < words.size() &&
           words[j].start_ms < start + static_cast<std::int64_t>(j - i) * kRoomPerWordMs) {
      end = std::max(end, words[j++].end_ms);
    }
    if (end <= start) {
      const std::optional<std::int64_t> quiet = silence_from(frames, start - window_start_ms);
      end = quiet ? std::min(window_start_ms + *quiet, window_end_ms) : window_end_ms;
      if (j < words.size()) end = std::min(end, words[j].start_ms);
    }
    const auto shared = static_cast<std::int64_t>(j - i);
    for (std::int64_t q = 0; end > start && q < shared; ++q) {
      TimedWord& word = words[i + static_cast<std::size_t>(q)];
      word.start_ms = start + q * (end - start) / shared;
      word.end_ms = q + 1 == shared ? end : start + (q + 1) * (end - start) / shared;
    }
    i = j;
  }
}

}  // namespace

bool speech_after_pause(const std::vector<bool>& frames) {
  return onset_after_tail(frames, 0, static_cast<std::int64_t>(frames.size())).has_value();
}

// A cut after a word that starts at `word_start_ms` held to the silence
// after it (with the usual margin into the silence).
std::int64_t held_to_speech(std::int64_t cut_ms, std::int64_t word_start_ms,
                            const std::vector<bool>& frames) {
  const std::optional<std::int64_t> quiet = silence_from(frames, word_start_ms);
  return quiet ? std::min(cut_ms, *quiet + kCutMarginMs) : cut_ms;
}

// Whisper may time the first words after a pause from where the pause
// begins: from the start of a window that opens in silence, or from where
// the committed words end, before a silence it reads over, seconds before
// they were said. A word that starts inside 400 ms of silence or more (in
// window time, `frames` the window's speech frames), or at the committed
// words' end (`floor_ms`, track time) in the last 150 ms of their speech
// before such a silence, starts where the speech after that silence does;
// one in silence that runs to the window's end keeps its time.
// The trim may also leave the window opening on the words the decode before
// it heard after the committed ones (`heard_next`, their forms), whose
// speech may end in a shorter pause: a decode that leaves the first of them
// out and times a later one from the floor puts it on their sound. That
// word starts after the pause when the pause begins within 600 ms of the
// floor and lasts 200 ms or more.
void hold_to_speech_onsets(std::vector<TimedWord>& words, const std::vector<bool>& frames,
                           std::int64_t window_start_ms, std::int64_t floor_ms,
                           std::span<const std::string> heard_next) {
  const auto count = static_cast<std::int64_t>(frames.size());
  auto speech = [&](std::int64_t frame) { return frames[static_cast<std::size_t>(frame)]; };
  // The first of `heard_next` this decode heard so far.
  std::size_t first_heard = heard_next.size();
  for (TimedWord& word : words) {
    const std::string form = transcript::normalize_word(word.text);
    const auto k = static_cast<std::size_t>(std::find(heard_next.begin(), heard_next.end(), form) -
                                            heard_next.begin());
    const bool at_floor = floor_ms > 0 && word.start_ms <= floor_ms;
    const bool after_left_out =
        at_floor && !form.empty() && k >= 1 && k < heard_next.size() && first_heard >= k;
    first_heard = std::min(first_heard, k);
    std::int64_t at =
        (std::max(word.start_ms, at_floor ? floor_ms : 0) - window_start_ms) / kFrameMs;
    if (at < 0 || at >= count) continue;
    if (after_left_out) {
      const std::optional<std::int64_t> onset =
          onset_after_tail(frames, at, (floor_ms + kLeftOutTailMs - window_start_ms) / kFrameMs);
      if (onset) {
        word.start_ms = window_start_ms + *onset * kFrameMs;
        word.end_ms = std::max(word.end_ms, word.start_ms);
        continue;
      }
    }
    if (at_floor) {
      const std::int64_t tail_end = (floor_ms + kCutMarginMs - window_start_ms) / kFrameMs;
      while (at < count && at < tail_end && speech(at)) ++at;
    }
    const std::optional<Silence> silence = silence_at(frames, at);
    if (!silence) continue;
    word.start_ms = window_start_ms + silence->onset * kFrameMs;
    word.end_ms = std::max(word.end_ms, word.start_ms);
  }
}

// Under load a decode may run over a window that still holds a sentence
// left tentative, a silence and the next sentence, read only the next one,
// and time its first words on the sound of the sentence before (a line said
// from 9784 ms given 900 ms), the rest in the silence. When a word of the
// decode lies in 400 ms of silence or more with speech after it, the words
// before it that start before that silence are the speech after it too when
// fewer than half of them are words the last decode gave before the silence
// and the last decode gave words there, or else half of them or more are
// words it gave after the silence. They start where that speech does. A
// decode whose words there open with the last decode's (all but its last
// one, and two at least when it gave two or more) read on in the same
// sentence: they keep their times.
// `shown` is what the last decode gave, in track time.
void hold_new_line_to_onset(IngestResult& result, const std::vector<bool>& frames,
                            std::int64_t window_start_ms, std::int64_t floor_ms,
                            std::span<const TimedWord> shown) {
  const std::size_t committed = result.committed.size();
  auto word_at = [&](std::size_t i) -> TimedWord& {
    return i < committed ? result.committed[i] : result.tentative[i - committed];
  };
  const std::size_t total = committed + result.tentative.size();
  const auto count = static_cast<std::int64_t>(frames.size());
  for (std::size_t k = 1; k < total; ++k) {
    const std::int64_t at = (word_at(k).start_ms - window_start_ms) / kFrameMs;
    if (at < 0 || at >= count) continue;
    const std::optional<Silence> silence = silence_at(frames, at);
    if (!silence) continue;
    const std::int64_t quiet_ms = window_start_ms + silence->first * kFrameMs;
    const std::int64_t onset_ms = window_start_ms + silence->onset * kFrameMs;
    // The sentence before the silence is the speech since the silence of
    // 400 ms or more before it (with that silence, where Whisper may time its
    // first word): words before an earlier silence are an earlier line, not
    // timed on this one's sound.
    const std::int64_t sentence_ms =
        window_start_ms + silence_before(frames, silence->first) * kFrameMs;
    std::vector<std::string> before_forms;
    std::vector<std::string> after_forms;
    for (const TimedWord& word : shown) {
      const std::string form = transcript::normalize_word(word.text);
      if (word.start_ms >= quiet_ms) {
        after_forms.push_back(form);
      } else if (word.end_ms > floor_ms && word.start_ms >= sentence_ms) {
        before_forms.push_back(form);
      }
    }
    std::size_t before = 0;
    std::size_t said_before = 0;
    std::size_t said_after = 0;
    // How many of this decode's words before the silence open with the
    // last decode's there, in order.
    std::size_t reads_on = 0;
    for (std::size_t i = 0; i < k; ++i) {
      if (word_at(i).start_ms >= quiet_ms || word_at(i).start_ms < sentence_ms) continue;
      const std::string form = transcript::normalize_word(word_at(i).text);
      if (reads_on == before && before < before_forms.size() && form == before_forms[before]) {
        ++reads_on;
      }
      ++before;
      if (std::find(before_forms.begin(), before_forms.end(), form) != before_forms.end()) {
        ++said_before;
      }
      if (std::find(after_forms.begin(), after_forms.end(), form) != after_forms.end()) {
        ++said_after;
      }
    }
    // A decode that opens so heard more of the same sentence (the last one
    // ran over only its first words), not a new line. The last decode's
    // last word may be one the end of its window cut through, which it
    // misread: two words or more are enough, all of them when it gave
    // fewer than three.
    const std::size_t reading_on =
        std::min(before_forms.size(), std::max<std::size_t>(2, before_forms.size() - 1));
    const bool new_line = before > 0 && (before_forms.empty() || reads_on < reading_on) &&
                          2 * said_before < before &&
                          (!before_forms.empty() || 2 * said_after >= before);
    if (new_line) {
      for (std::size_t i = 0; i < k; ++i) {
        TimedWord& word = word_at(i);
        if (word.start_ms >= quiet_ms || word.start_ms < sentence_ms) continue;
        word.start_ms = onset_ms;
        word.end_ms = std::max(word.end_ms, onset_ms);
      }
    }
    return;
  }
}

std::vector<TimedWord> heard_spans(std::span<const TimedWord> decoded, const IngestResult& result,
                                   const std::vector<bool>& frames, std::int64_t window_start_ms,
                                   std::span<const TimedWord> shown,
                                   std::vector<TimedWord>& carried) {
  // Whether a silence of 400 ms or more lies between two times (track
  // time; one before the window counts from its start).
  auto parted = [&](std::int64_t a_ms, std::int64_t b_ms) {
    const std::int64_t from = std::min(a_ms, b_ms) - window_start_ms;
    const std::optional<std::int64_t> quiet = silence_from(frames, from);
    return quiet && *quiet < std::max(a_ms, b_ms) - window_start_ms;
  };
  // The last decode gave this word's form, but each time before a silence
  // this decode puts it after: Whisper carried the word over the silence,
  // and its time here is the sound of other words. A decode that reads it
  // there again carries it too.
  const std::vector<TimedWord> carried_before = std::move(carried);
  carried.clear();
  auto moved_over_silence = [&](const TimedWord& word) {
    const std::string form = transcript::normalize_word(word.text);
    if (form.empty()) return false;
    if (std::any_of(carried_before.begin(), carried_before.end(), [&](const TimedWord& other) {
          return other.start_ms <= word.end_ms && word.start_ms <= other.end_ms &&
                 transcript::normalize_word(other.text) == form;
        })) {
      return true;
    }
    bool given = false;
    for (const TimedWord& before : shown) {
      if (transcript::normalize_word(before.text) != form) continue;
      if (before.start_ms >= word.start_ms || !parted(before.start_ms, word.start_ms)) return false;
      given = true;
    }
    return given;
  };
  std::vector<TimedWord> spans;
  const std::size_t committed = result.committed.size();
  const std::size_t count = std::min(decoded.size(), committed + result.tentative.size());
  for (std::size_t i = 0; i < count; ++i) {
    const TimedWord& held = i < committed ? result.committed[i] : result.tentative[i - committed];
    const TimedWord& heard = decoded[i];
    const std::int64_t own_end =
        window_start_ms +
        held_to_speech(heard.end_ms - window_start_ms, heard.start_ms - window_start_ms, frames);
    const std::int64_t start = std::max(heard.start_ms, held.start_ms);
    const std::int64_t end = std::min({heard.end_ms, held.end_ms, own_end});
    if (end < start) continue;
    const TimedWord span{held.text, start, end};
    (moved_over_silence(span) ? carried : spans).push_back(span);
  }
  return spans;
}

// The same over the committed and the tentative words of one decode, which
// follow each other.
void share_sound_from_start(IngestResult& result, const std::vector<bool>& frames,
                            std::int64_t window_start_ms, std::int64_t window_end_ms) {
  std::vector<TimedWord> words = std::move(result.committed);
  const std::size_t committed = words.size();
  words.insert(words.end(), std::make_move_iterator(result.tentative.begin()),
               std::make_move_iterator(result.tentative.end()));
  share_sound_from_start(words, frames, window_start_ms, window_end_ms);
  result.tentative.assign(
      std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(committed)),
      std::make_move_iterator(words.end()));
  words.resize(committed);
  result.committed = std::move(words);
}

}  // namespace tamsu::providers_local
