// Cutting a session's transcript text into the passages that are embedded
// and searched: one passage per paragraph, or overlapping windows of about
// 300 words (600 CJK characters) for a long one, each with the time stamp
// its paragraph starts with, or, for a window of a long paragraph, that of
// the last line at or before the window's start that begins with one (a
// transcript's turns are its lines).
//
//   for (const Chunk& chunk : chunk_text(transcript_md)) embed(chunk.text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::embeddings {

struct Chunk {
  std::string text;
  // Where the passage begins in the meeting: the stamp of its paragraph,
  // or of the line its window starts in; none when there is no readable
  // "[h:m:s]" stamp, or one past what 32 bits of milliseconds hold (1193
  // hours).
  std::optional<std::uint32_t> start_ms;
  bool operator==(const Chunk&) const = default;
};

// Paragraphs are the text between "\n\n"s, trimmed of white space; headings
// ("#..."), empty paragraphs and those with fewer than 12 letters and
// digits are left out. A paragraph of at most 600 weight units (a CJK
// character weighs 1, a run of other characters within a word 2) is one
// chunk as it stands; a longer one gives windows of at most 600 units, each
// repeating the last 100 units or less of the one before, their pieces
// joined by single spaces. Never fails.
std::vector<Chunk> chunk_text(std::string_view text);

}  // namespace tamsu::embeddings
