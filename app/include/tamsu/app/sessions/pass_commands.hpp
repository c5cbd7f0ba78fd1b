// The commands that run one transcript pass over one session on demand:
// `transcribe` (batch transcription into transcript.json) and `dedup`
// (cross-track clean-up into transcript.dedup.json and transcript.md). Each
// takes one `req` record, in object form or as an array of its values in
// order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/sessions/dedup_pass.hpp"
#include "tamsu/transcribe/pipeline.hpp"

namespace tamsu::app {

struct DedupRequest {
  std::string session_id;
};

struct PolishRequest {
  std::string session_id;
  std::optional<records::ProviderKind> provider;
  std::optional<std::string> model;
};

// As arrays: transcribe takes 2 or 3 elements (`resume` false when left
// out), dedup exactly 1, polish exactly 3. Failures carry the JSON reader's
// message ("missing field `session_id`", "invalid length 1, expected
// struct TranscribeRequest with 3 elements", ...).
[[nodiscard]] json::Result<transcribe::TranscribeRequest> transcribe_request_from_value(
    const json::JsonValue& value);
[[nodiscard]] json::Result<DedupRequest> dedup_request_from_value(const json::JsonValue& value);
[[nodiscard]] json::Result<PolishRequest> polish_request_from_value(const json::JsonValue& value);

extern const RecordReader kTranscribeRequestArg;
extern const RecordReader kDedupRequestArg;
extern const RecordReader kPolishRequestArg;

AppError app_error_from_session(const sessions::SessionError& error);

// The dedup pass of one session at background priority, one background
// pass at a time in the process.
[[nodiscard]] std::expected<sessions::DedupStats, AppError> run_dedup_in_background(
    profile::AppState& state, std::string_view session_id);

std::vector<CommandDef> pass_command_rows();

}  // namespace tamsu::app
