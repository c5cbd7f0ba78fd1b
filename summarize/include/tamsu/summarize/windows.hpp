// Cutting a transcript that does not fit a model's context into windows
// that each fit a token budget. The transcript is the Markdown of a
// recorded meeting: "[HH:MM:SS] **Speaker**: text" turns, with headings and
// an italic provider line that carry nothing for a model.
//
//   for (const std::string& window : summarize::window_transcript(markdown, 4210)) ...
//
// Turns stay whole where they fit; a turn too large for one window is cut at
// words (a word too large at characters), and every piece repeats the
// turn's timestamp and speaker, so each window keeps the timestamps that
// chapter requests depend on. Windows never overlap and are never empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::summarize {

// The speaker turns: a "[dd:dd:dd]" line with at least one byte after the
// bracket, followed by its continuation lines (joined by "\n"), each line
// cut of trailing white space; headings, "_…_" lines and blank lines
// dropped. Text before the first timestamp is a turn of its own.
std::vector<std::string> split_transcript_turns(std::string_view text);

// The windows in transcript order; `budget` counts estimated tokens.
std::vector<std::string> window_transcript(std::string_view text, std::uint64_t budget);

}  // namespace tamsu::summarize
