/*
 * Reads and writes chapter records as JSON and turns a chapter into a SummaryChapter with its
 * start in milliseconds. A SessionChapters goes both ways; an outcome is only written here and a
 * request only read. The stored record and the outcome share one function for their chapter list,
 * and chapters in a stored record are read one by one through deserialize_chapter.
 */
#include "tamsu/records/chapters.hpp"

#include "settings_util.hpp"
#include "tamsu/json/record_text.hpp"
#include "tamsu/records/provider_config.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// These are positions in the table below and switch cases in deserialize_chapter, so the three
// places change together.
enum ChapterField : size_t { kChaptersTitle, kStartHms, kSummary };
// The list form may leave the summary out: a model's chapter reply does.
constexpr Field kChapterFields[] = {{"title"}, {"start_hms"}, {"summary", Presence::Defaulted}};
constexpr RecordSpec kChapterSpec{"Chapter", kChapterFields};

enum ChaptersField : size_t {
  kChaptersSchemaVersion,
  kChaptersSessionId,
  kChaptersModel,
  kGeneratedAt,
  kChapters
};
// None of the five has a default: a record that lacks one is refused, and a session without
// chapters still needs an empty list.
constexpr Field kChaptersFields[] = {
    {"schema_version"}, {"session_id"}, {"model"}, {"generated_at_unix_seconds"}, {"chapters"},
};
constexpr RecordSpec kChaptersSpec{"SessionChapters", kChaptersFields};

enum ChaptersRequestField : size_t {
  kChaptersRequestSession,
  kChaptersRequestProvider,
  kChaptersRequestModel
};
// provider and model may be missing from an object, but a list has to hold all three values, with
// null for none.
constexpr Field kChaptersRequestFields[] = {
    {"session_id"}, {"provider", Presence::Optional}, {"model", Presence::Optional}};
constexpr RecordSpec kChaptersRequestSpec{"ChaptersRequest", kChaptersRequestFields};

void write_chapter_entry(Writer& w, const Chapter& chapter) {
  w.begin_object();
  w.member("title", chapter.title);
  w.member("start_hms", chapter.start_hms);
  w.member("summary", chapter.summary);
  w.end_object();
}

void write_session_chapters(Writer& w, const SessionChapters& chapters) {
  w.begin_object();
  w.member("schema_version", chapters.schema_version);
  w.member("session_id", chapters.session_id);
  w.member("model", chapters.model);
  w.member("generated_at_unix_seconds", chapters.generated_at_unix_seconds);
  serialize_session_chapters_view(w, chapters.chapters);
  w.end_object();
}

void write_outcome(Writer& w, const ChaptersOutcome& outcome) {
  w.begin_object();
  serialize_session_chapters_view(w, outcome.chapters);
  w.member("skipped", outcome.skipped);
  w.member("reason", outcome.reason);
  w.end_object();
}

void read_session_chapters(Reader& r, SessionChapters& chapters) {
  r.read_record(kChaptersSpec, [&](size_t field) {
    switch (field) {
      case kChaptersSchemaVersion:
        chapters.schema_version = r.read_u32();
        break;
      case kChaptersSessionId:
        chapters.session_id = r.read_string();
        break;
      case kChaptersModel:
        chapters.model = r.read_string();
        break;
      case kGeneratedAt:
        chapters.generated_at_unix_seconds = r.read_i64();
        break;
      case kChapters:
        r.read_list([&] { deserialize_chapter(r, chapters.chapters.emplace_back()); });
        break;
    }
  });
}

}  // namespace

// Writes the key and the list without braces of its own, so it must be called between begin_object
// and end_object, at the point where the key should stand.
void serialize_session_chapters_view(Writer& w, const std::vector<Chapter>& chapters) {
  w.key("chapters");
  w.write_list(chapters, write_chapter_entry);
}

// Fills a chapter made by the caller. A missing summary is not assigned, so pass a fresh chapter
// or an old summary stays in it.
void deserialize_chapter(Reader& r, Chapter& chapter) {
  r.read_record(kChapterSpec, [&](size_t field) {
    switch (field) {
      case kChaptersTitle:
        chapter.title = r.read_string();
        break;
      case kStartHms:
        chapter.start_hms = r.read_string();
        break;
      case kSummary:
        chapter.summary = read_optional_text(r);
        break;
    }
  });
}

std::string serialize_session_chapters(const SessionChapters& chapters) {
  return json::write_json_text(chapters, write_session_chapters, json::Layout::Pretty);
}

std::string serialize_session_chapters_compact(const SessionChapters& chapters) {
  return json::write_json_text(chapters, write_session_chapters, json::Layout::Compact);
}

std::string serialize_chapters_outcome(const ChaptersOutcome& outcome) {
  return json::write_json_text(outcome, write_outcome, json::Layout::Compact);
}

json::Result<SessionChapters> deserialize_session_chapters(std::string_view bytes) {
  return json::read_json_record<SessionChapters>(bytes, read_session_chapters);
}

json::Result<ChaptersRequest> chapters_request_from_value(const json::JsonValue& value) {
  return json::read_value_record<ChaptersRequest>(value, [](Reader& r, ChaptersRequest& request) {
    r.read_record(kChaptersRequestSpec, [&](size_t field) {
      switch (field) {
        case kChaptersRequestSession:
          request.session_id = r.read_string();
          break;
        case kChaptersRequestProvider:
          // The inner reader runs only for a value other than null, so null means no provider
          // while an unknown name is an error.
          request.provider = r.read_optional([&] { return read_provider_kind(r); });
          break;
        case kChaptersRequestModel:
          request.model = read_optional_text(r);
          break;
      }
    });
  });
}

// The seconds are widened to 64 bits before the multiplication, so the product cannot wrap in a
// narrower type: 90 seconds give 90000, and 4294968 seconds give 4294968000, already past the
// 32-bit limit of 4294967295.
SummaryChapter to_summary_chapter(const Chapter& chapter) {
  return SummaryChapter{chapter.title, std::uint64_t{parse_hms(chapter.start_hms)} * 1000,
                        chapter.summary};
}

}  // namespace tamsu::records
