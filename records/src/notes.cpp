/*
 * Parses a JSON note document and turns it into lines of text with an optional time. The text of
 * consecutive runs is joined and cut at newlines, so a line may span several runs and takes the
 * earliest stamp among them. Annotations become one entry apiece, placed after the run lines.
 * Parsing problems surface just as an empty optional, without the reason.
 */
#include "tamsu/records/notes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/json/json.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;

// These enums number the fields in the order of the tables beside them; reordering one without the
// other would send values to the wrong member.
enum DocField : std::size_t { kRuns, kAnnotations };
constexpr Field kDocFields[] = {{"runs", Presence::Defaulted},
                                {"annotations", Presence::Defaulted}};
constexpr RecordSpec kDocSpec{"NoteDocument", kDocFields};

enum RunField : std::size_t { kRunText, kRunStamp };
constexpr Field kRunFields[] = {{"text", Presence::Defaulted}, {"stamp_ms", Presence::Optional}};
constexpr RecordSpec kRunSpec{"Run", kRunFields};

enum AnnotationField : std::size_t { kAtMs, kAnnSpeaker, kAnnText };
constexpr Field kAnnotationFields[] = {
    {"at_ms"},
    {"speaker", Presence::Optional},
    {"text", Presence::Defaulted},
};
constexpr RecordSpec kAnnotationSpec{"Annotation", kAnnotationFields};

void read_document(Reader& r, NoteDocument& doc) {
  r.read_record(kDocSpec, [&](std::size_t field) {
    if (field == kRuns) {
      r.read_list([&] {
        NoteRun run;
        r.read_record(kRunSpec, [&](std::size_t f) {
          if (f == kRunText) {
            run.text = r.read_string();
          } else {
            run.stamp_ms = r.read_optional([&] { return r.read_u32(); });
          }
        });
        doc.runs.push_back(std::move(run));
      });
      // Without this return the code below would go on to read a second list for the runs field.
      return;
    }
    r.read_list([&] {
      Annotation note;
      r.read_record(kAnnotationSpec, [&](std::size_t f) {
        switch (f) {
          case kAtMs:
            note.at_ms = r.read_u32();
            break;
          case kAnnSpeaker:
            note.speaker = r.read_optional([&] { return r.read_string(); });
            break;
          case kAnnText:
            note.text = r.read_string();
            break;
        }
      });
      doc.annotations.push_back(std::move(note));
    });
  });
}

// Strips spaces and tabs from both ends, so a carriage return before a newline stays in the line.
// The early return matters because an all-blank text has no first position to cut from.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<NoteDocument> parse_note_document(std::string_view bytes) {
  auto doc = json::read_json_record<NoteDocument>(bytes, read_document);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Drops the fraction of a second and shows hours once there is a full one: 65000 gives 1:05,
// 3599999 gives 59:59 and 3725000 gives 1:02:05.
std::string format_note_time(std::uint32_t ms) {
  const std::uint32_t seconds = (ms / 1000) % 60;
  if (ms < 3'600'000) return fmt::format("{}:{:02}", ms / 60'000, seconds);
  return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, (ms / 60'000) % 60, seconds);
}

std::vector<NoteLine> split_note_lines(const NoteDocument& document) {
  std::vector<NoteLine> lines;
  std::string buffer;
  std::optional<std::uint32_t> time;
  const auto end_line = [&] {
    const std::string_view trimmed = trim_blanks(buffer);
    // The text is copied because trimmed points into buffer, which is cleared next. A blank line
    // adds nothing, yet its time is still reset so that it can't leak into the following line.
    if (!trimmed.empty()) lines.push_back(NoteLine{std::string(trimmed), time});
    buffer.clear();
    time.reset();
  };
  for (const auto& run : document.runs) {
    for (const char c : run.text) {
      if (c == '\n') {
        end_line();
        continue;
      }
      buffer += c;
      // The stamp counts once a character of the run joins the line, so an empty run or a lone
      // newline gives no time. Runs stamped 9000 and 4000 on one line give 4000.
      if (run.stamp_ms) time = time ? std::min(*time, *run.stamp_ms) : *run.stamp_ms;
    }
  }
  // Flushes the last line, which has no newline after it; if the text did end in one, the buffer
  // is empty and nothing is added.
  end_line();
  return lines;
}

std::vector<NoteLine> render_notes_text(const NoteDocument& document) {
  std::vector<NoteLine> lines = split_note_lines(document);
  for (auto& line : lines) {
    line.text = line.time_ms
                    ? fmt::format("[{}] Note: {}", format_note_time(*line.time_ms), line.text)
                    : fmt::format("Note: {}", line.text);
  }
  // Annotations keep document order and are not merged by time, so one at 1000 still follows a run
  // line at 9000.
  for (const auto& note : document.annotations) {
    lines.push_back(NoteLine{
        fmt::format("[{}] Note on {}: {}", format_note_time(note.at_ms),
                    note.speaker ? *note.speaker : std::string("the transcript"), note.text),
        note.at_ms});
  }
  return lines;
}

}  // namespace tamsu::records
