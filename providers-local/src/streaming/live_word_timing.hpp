// Where the live window places the words of a decode on its audio. Whisper
// times words from where a pause began, stretches a word over the silence
// after it and crowds words into no time at all; these hold such words to
// the speech they stand on. Times are in ms: `frames` are the window's
// speech flags, one per 20 ms from the window's first sample, and
// `window_start_ms` is that sample's track time; words are in track time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamsu/providers-local/whisper_streaming.hpp"

namespace tamsu::providers_local {

inline constexpr std::int64_t kFrameMs = 20;
// A cut stops this far before the next word, and a cut held to a silence
// this far into it.
inline constexpr std::int64_t kCutMarginMs = 150;
// 400 ms of silence end the speech at the start of a window, and end a word.
inline constexpr std::size_t kSilentFramesEndingLead = 20;
// What is left after the last decode's words opens with this much silence
// (200 ms) before speech that decode left out.
inline constexpr std::ptrdiff_t kPauseBeforeLeftOutFrames = 10;

// A cut after a word that starts at `word_start_ms` held to the silence
// after it (with the usual margin into the silence); window time.
std::int64_t held_to_speech(std::int64_t cut_ms, std::int64_t word_start_ms,
                            const std::vector<bool>& frames);

// Whether speech follows a pause of 200 ms or more, past the speech that
// `frames` may open with (the tail of a word a trim cut through).
bool speech_after_pause(const std::vector<bool>& frames);

// Words timed inside a silence, or from the committed words' end
// (`floor_ms`) before one, start on the speech after it; `heard_next` are
// the forms of the words the decode before the last trim heard after the
// committed ones.
void hold_to_speech_onsets(std::vector<TimedWord>& words, const std::vector<bool>& frames,
                           std::int64_t window_start_ms, std::int64_t floor_ms,
                           std::span<const std::string> heard_next);

// A new line a decode timed on the sound of the sentence before a silence
// starts on its own speech; `shown` is what the last decode gave.
void hold_new_line_to_onset(IngestResult& result, const std::vector<bool>& frames,
                            std::int64_t window_start_ms, std::int64_t floor_ms,
                            std::span<const TimedWord> shown);

// The words of one decode (`result`, committed then tentative) laid only
// where they show their sound was heard, for telling which words shown
// before it heard again: the part of each word's time that both Whisper
// (`decoded`, the same words in the same order before any hold) and the
// holds give it, up to 150 ms into the first 400 ms of silence after where
// Whisper started it. A word held onto other sound, or stretched over a
// pause onto it, covers none of that sound, and neither does a word that
// the last decode (`shown`, track time) gave only before a silence of
// 400 ms or more that this one puts it after: Whisper carried it over the
// silence, onto the sound of the words after it. One with nothing left is
// not given. `carried` holds the spans of the words the last decode carried
// so (the same word read there again is carried too) and is given back
// with this decode's.
std::vector<TimedWord> heard_spans(std::span<const TimedWord> decoded, const IngestResult& result,
                                   const std::vector<bool>& frames, std::int64_t window_start_ms,
                                   std::span<const TimedWord> shown,
                                   std::vector<TimedWord>& carried);

// Words without a length, over the committed and then the tentative words
// of one decode, share the sound from where they start (the window reaches
// `window_end_ms`).
void share_sound_from_start(IngestResult& result, const std::vector<bool>& frames,
                            std::int64_t window_start_ms, std::int64_t window_end_ms);

}  // namespace tamsu::providers_local
