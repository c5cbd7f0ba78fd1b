// `notes.json`: notes a paired phone took during a meeting (typed runs and
// annotations pinned to moments), and their rendering as timed text lines.
//
// The text is the phone's, unescaped: these lines are plain text. Anything
// that puts them into HTML or Markdown that is rendered as HTML (the
// interface, exports) must escape them there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::records {

struct NoteRun {
  std::string text;
  std::optional<std::uint32_t> stamp_ms;
  bool operator==(const NoteRun&) const = default;
};

struct Annotation {
  std::uint32_t at_ms = 0;
  std::optional<std::string> speaker;
  std::string text;
  bool operator==(const Annotation&) const = default;
};

struct NoteDocument {
  std::vector<NoteRun> runs;
  std::vector<Annotation> annotations;
  bool operator==(const NoteDocument&) const = default;
};

struct NoteLine {
  std::string text;
  std::optional<std::uint32_t> time_ms;
  bool operator==(const NoteLine&) const = default;
};

// Nothing when the bytes do not read.
std::optional<NoteDocument> parse_note_document(std::string_view bytes);

// "m:ss" below an hour, "h:mm:ss" from then on; parts of a second dropped.
std::string format_note_time(std::uint32_t ms);

// The typed text as trimmed lines, each timed by the earliest stamp of the
// runs that gave it a character.
std::vector<NoteLine> split_note_lines(const NoteDocument& document);
// "[t] Note: x" (or "Note: x") per typed line, then "[t] Note on who: x" per
// annotation.
std::vector<NoteLine> render_notes_text(const NoteDocument& document);

}  // namespace tamsu::records
