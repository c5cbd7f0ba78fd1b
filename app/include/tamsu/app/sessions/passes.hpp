// The commands that run one transcript pass over one session on demand:
// `transcribe` (batch transcription into transcript.json), `dedup`
// (cross-track clean-up into transcript.dedup.json and transcript.md) and
// `polish` (a language model's clean-up of the deduplicated texts). Each
// takes one `req` record, in object form or as an array of its values in
// order.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/providers-http/resolution.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/sessions/dedup_pass.hpp"
#include "tamsu/sessions/polish_pass.hpp"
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

// What `polish` needs of the providers subsystem; the program fills it.
struct PolishServices {
  static constexpr std::string_view state_name = "PolishServices";

  // The transport of a "polish" task on the requested provider, else this
  // machine's or the profile's; none when none is chosen. Empty (or the
  // state missing): polishing answers as with no provider.
  std::function<std::expected<std::optional<providers_http::TaskTransport>, AppError>(
      std::optional<records::ProviderKind> requested)>
      transport;
};

AppError app_error_from_session(const sessions::SessionError& error);

// The dedup pass of one session at background priority, one background
// pass at a time in the process.
[[nodiscard]] std::expected<sessions::DedupStats, AppError> run_dedup_in_background(
    profile::AppState& state, std::string_view session_id);

// The polishing pass of one session over the resolved provider: the folder
// checked first (SessionNotFound before any provider is resolved), then the
// provider; with none, "polish: skipping (no AI provider configured)" is
// logged and all counts are 0, no file read or written. Every request
// failed: Provider "The transcript could not be polished: {}" with the
// first one's reason.
[[nodiscard]] std::expected<sessions::PolishStats, AppError> polish_session_of(
    ShellPort& shell, const PolishRequest& request);

// The handlers of the pass rows (session_commands.hpp): transcribe, dedup
// and polish.
CommandResult transcribe_command(CommandContext& ctx);
CommandResult dedup_command(CommandContext& ctx);
CommandResult polish_command(CommandContext& ctx);

}  // namespace tamsu::app
