// The records of a prompt run over one session: the request of
// `run_analysis` and its result, which the session keeps in its `analyses`
// folder (pretty) and the interface gets compact.
//
//   auto request = records::run_analysis_request_from_value(req);
//   std::string file = records::serialize_analysis_file_entry(result);   // six lines
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

struct RunAnalysisRequest {
  std::string session_id;
  // A library prompt; when given, `directive_md` is not looked at.
  std::optional<std::string> prompt_id;
  // A directive typed for this one run.
  std::optional<std::string> directive_md;
  bool operator==(const RunAnalysisRequest&) const = default;
};

struct AnalysisResult {
  std::string prompt_id;
  std::string prompt_name;
  std::string markdown;
  std::int64_t generated_at_unix_seconds = 0;
  bool operator==(const AnalysisResult&) const = default;
};

// Unknown members dropped, a member given twice refused, `session_id`
// required; `prompt_id` and `directive_md` may be null.
[[nodiscard]] json::Result<RunAnalysisRequest> run_analysis_request_from_value(
    const json::JsonValue& value);

// Compact, members in the order `prompt_id`, `prompt_name`, `markdown`,
// `generated_at_unix_seconds`.
std::string serialize_analysis_result(const AnalysisResult& result);
void write_analysis_result(json::Writer& w, const AnalysisResult& result);
// The analysis file: the same members pretty, no final line feed.
std::string serialize_analysis_file_entry(const AnalysisResult& result);
// All four members required; unknown members dropped; the list of the
// four values accepted.
[[nodiscard]] json::Result<AnalysisResult> deserialize_analysis_result(std::string_view bytes);

}  // namespace tamsu::records
