/*
 * Turns analysis requests and results from JSON into their structs, and results back into JSON.
 * Each reader pairs a table of key names with a switch: the record reader reports which entry it
 * met, and the switch fills the matching member. Both result serializers go through one writer and
 * differ only in layout.
 */
#include "tamsu/records/analysis.hpp"

#include "settings_util.hpp"
#include "tamsu/json/record_text.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// Same order as the table below, since the switch selects by position: "directive_md" stands
// third, so it arrives as 2, kRunDirective. Reordering one list alone would put texts into the
// wrong members.
enum RunAnalysisField : std::size_t { kRunSessionId, kRunPromptId, kRunDirective };
// Only `session_id` is required; a request may leave out the other two.
constexpr Field kRunAnalysisFields[] = {
    {"session_id"}, {"prompt_id", Presence::Optional}, {"directive_md", Presence::Optional}};
constexpr RecordSpec kRunAnalysisSpec{"RunAnalysisRequest", kRunAnalysisFields};

enum AnalysisResultField : std::size_t {
  kResultPrompt,
  kResultPromptName,
  kResultMarkdown,
  kResultGeneratedAt
};
// No entry is optional, which suits write_analysis_result: it writes all four members
// unconditionally, even when a text is empty.
constexpr Field kAnalysisResultFields[] = {
    {"prompt_id"}, {"prompt_name"}, {"markdown"}, {"generated_at_unix_seconds"}};
constexpr RecordSpec kAnalysisResultSpec{"AnalysisResult", kAnalysisResultFields};

}  // namespace

json::Result<RunAnalysisRequest> run_analysis_request_from_value(const json::JsonValue& value) {
  return json::read_value_record<RunAnalysisRequest>(
      value, [](Reader& r, RunAnalysisRequest& request) {
        r.read_record(kRunAnalysisSpec, [&](std::size_t field) {
          switch (field) {
            case kRunSessionId:
              request.session_id = r.read_string();
              break;
            case kRunPromptId:
              request.prompt_id = read_optional_text(r);
              break;
            case kRunDirective:
              request.directive_md = read_optional_text(r);
              break;
          }
        });
      });
}

// The keys are spelled again here, so a renamed key must change in kAnalysisResultFields too, or
// written results no longer read back.
void write_analysis_result(Writer& w, const AnalysisResult& result) {
  w.begin_object();
  w.member("prompt_id", result.prompt_id);
  w.member("prompt_name", result.prompt_name);
  w.member("markdown", result.markdown);
  w.member("generated_at_unix_seconds", result.generated_at_unix_seconds);
  w.end_object();
}

std::string serialize_analysis_result(const AnalysisResult& result) {
  return json::write_json_text(result, write_analysis_result, json::Layout::Compact);
}

// Differs from the compact form only in white space, so deserialize_analysis_result takes either.
std::string serialize_analysis_file_entry(const AnalysisResult& result) {
  return json::write_json_text(result, write_analysis_result, json::Layout::Pretty);
}

json::Result<AnalysisResult> deserialize_analysis_result(std::string_view bytes) {
  return json::read_json_record<AnalysisResult>(bytes, [](Reader& r, AnalysisResult& result) {
    r.read_record(kAnalysisResultSpec, [&](std::size_t field) {
      switch (field) {
        case kResultPrompt:
          result.prompt_id = r.read_string();
          break;
        case kResultPromptName:
          result.prompt_name = r.read_string();
          break;
        case kResultMarkdown:
          result.markdown = r.read_string();
          break;
        case kResultGeneratedAt:
          result.generated_at_unix_seconds = r.read_i64();
          break;
      }
    });
  });
}

}  // namespace tamsu::records
