// `chapters.json`: the chapters of one meeting as the chapterer found them,
// each with an "H:M:S" start. The file is pretty; the interface gets the same
// record compact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/records/summary.hpp"

namespace tamsu::records {

inline constexpr std::uint32_t kChaptersVersion = 2;

struct Chapter {
  std::string title;
  std::string start_hms;
  std::optional<std::string> summary;
  bool operator==(const Chapter&) const = default;
};

struct SessionChapters {
  std::uint32_t schema_version = kChaptersVersion;
  std::string session_id;
  std::string model;
  std::int64_t generated_at_unix_seconds = 0;
  std::vector<Chapter> chapters;
  bool operator==(const SessionChapters&) const = default;
};

// What a chapter extraction is asked for: the session, and the provider and
// model when not the settings' own.
struct ChaptersRequest {
  std::string session_id;
  std::optional<ProviderKind> provider;
  std::optional<std::string> model;
  bool operator==(const ChaptersRequest&) const = default;
};

// The `req` of `extract_session_chapters`: `session_id` required, the
// other two null or absent for none, unknown members dropped.
[[nodiscard]] json::Result<ChaptersRequest> chapters_request_from_value(
    const json::JsonValue& value);

// What the chapter extraction command returns.
struct ChaptersOutcome {
  std::vector<Chapter> chapters;
  bool skipped = false;
  std::optional<std::string> reason;
  bool operator==(const ChaptersOutcome&) const = default;
};

// The file text (pretty).
std::string serialize_session_chapters(const SessionChapters& chapters);
// The interface text (compact).
std::string serialize_session_chapters_compact(const SessionChapters& chapters);
std::string serialize_chapters_outcome(const ChaptersOutcome& outcome);
// Writes the `chapters` member into an object being written.
void serialize_session_chapters_view(json::Writer& w, const std::vector<Chapter>& chapters);

[[nodiscard]] json::Result<SessionChapters> deserialize_session_chapters(std::string_view bytes);
void deserialize_chapter(json::Reader& r, Chapter& chapter);

// The chapter as `summary.json` holds it: the start in milliseconds.
SummaryChapter to_summary_chapter(const Chapter& chapter);

}  // namespace tamsu::records
