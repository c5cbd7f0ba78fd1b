/*
 * Reads the requests of the transcribe, dedup and polish commands from JSON and runs those passes
 * over a stored session. The record readers turn the "req" argument into a typed request inside a
 * std::any, which the command takes back from its context by that same type. Each pass checks the
 * session id before it touches a folder, and its failure becomes an AppError for the page. Dedup
 * and polish announce a library change only after they succeed, whereas transcribe returns its
 * count without an event.
 */
#include "tamsu/app/sessions/passes.hpp"

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/sessions/session_edits.hpp"
#include "tamsu/app/sessions/transcribe_session.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/runtime/cpu_budget.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu::app::sessions::passes";

// The order is part of the format: array requests are read by position, and the index of a field
// here is the case number in transcribe_request_from_value. Optional lets model be null; Defaulted
// lets resume be left out but not be null.
constexpr json::Field kTranscribeFields[] = {
    {"session_id"}, {"model", json::Presence::Optional}, {"resume", json::Presence::Defaulted}};
constexpr json::RecordSpec kTranscribeSpec{"TranscribeRequest", kTranscribeFields};
constexpr json::Field kDedupFields[] = {{"session_id"}};
constexpr json::RecordSpec kDedupSpec{"DedupRequest", kDedupFields};
// Indexes match the cases in polish_request_from_value. With two optional fields and no defaulted
// one, an array must carry all three elements, as in ["x", null, null].
constexpr json::Field kPolishFields[] = {
    {"session_id"}, {"provider", json::Presence::Optional}, {"model", json::Presence::Optional}};
constexpr json::RecordSpec kPolishSpec{"PolishRequest", kPolishFields};

// Erases the request's type for the dispatcher and keeps only the text of a read error.
template <class T>
std::expected<std::any, std::string> as_any(json::Result<T> request) {
  if (!request) return std::unexpected(request.error().to_string());
  return std::any(std::move(*request));
}

// The view borrows the string of the request held by ctx, so it must not outlive ctx.
std::string_view session_id_of(const CommandContext& ctx, std::string_view key) {
  return ctx.record<DedupRequest>(key).session_id;
}

// A fault that escapes the pass is the command's failure, never the pool
// thread's.
std::expected<sessions::PolishStats, AppError> polish_guarded(ShellPort& shell,
                                                              const PolishRequest& request) {
  try {
    return polish_session_of(shell, request);
  } catch (const std::exception& fault) {
    return std::unexpected(AppError::provider(fmt::format("polish task failed: {}", fault.what())));
  } catch (...) {
    return std::unexpected(AppError::provider("polish task failed: unknown fault"));
  }
}

}  // namespace

json::Result<transcribe::TranscribeRequest> transcribe_request_from_value(
    const json::JsonValue& value) {
  return json::read_value_record<transcribe::TranscribeRequest>(
      value, [](json::Reader& r, transcribe::TranscribeRequest& request) {
        r.read_record(kTranscribeSpec, [&](std::size_t field) {
          // A field the request leaves out never gets here, so its member keeps the value the
          // struct starts with.
          switch (field) {
            case 0:
              request.session_id = r.read_string();
              break;
            case 1:
              request.model = r.read_optional([&] { return r.read_string(); });
              break;
            case 2:
              request.resume = r.read_bool();
              break;
          }
        });
      });
}

json::Result<DedupRequest> dedup_request_from_value(const json::JsonValue& value) {
  return json::read_value_record<DedupRequest>(value, [](json::Reader& r, DedupRequest& request) {
    // The spec has one field, so the index needs no switch.
    r.read_record(kDedupSpec, [&](std::size_t) { request.session_id = r.read_string(); });
  });
}

json::Result<PolishRequest> polish_request_from_value(const json::JsonValue& value) {
  return json::read_value_record<PolishRequest>(value, [](json::Reader& r, PolishRequest& request) {
    r.read_record(kPolishSpec, [&](std::size_t field) {
      switch (field) {
        case 0:
          request.session_id = r.read_string();
          break;
        case 1:
          // read_enum's result is cast straight to ProviderKind, so kProviderKindTexts must list
          // its texts in the order of the enumerators. A text outside the table is a read error.
          request.provider = r.read_optional([&] {
            return static_cast<records::ProviderKind>(r.read_enum(records::kProviderKindTexts));
          });
          break;
        case 2:
          request.model = r.read_optional([&] { return r.read_string(); });
          break;
      }
    });
  });
}

// The std::any must hold exactly the type that transcribe_command asks ctx.record for; change both
// together.
const RecordReader kTranscribeRequestArg{
    "TranscribeRequest", [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      return as_any(transcribe_request_from_value(value));
    }};
const RecordReader kDedupRequestArg{
    "DedupRequest", [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      return as_any(dedup_request_from_value(value));
    }};
const RecordReader kPolishRequestArg{
    "PolishRequest", [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      return as_any(polish_request_from_value(value));
    }};

// Keeps the kind of a session error, so that the page gets the matching error code. The text goes
// along except for a locked vault, which has a fixed error of its own.
AppError app_error_from_session(const sessions::SessionError& error) {
  using Kind = sessions::SessionError::Kind;
  switch (error.kind) {
    case Kind::SessionNotFound:
      return AppError::session_not_found(error.text);
    case Kind::Io:
      return AppError::io(error.text);
    case Kind::Transcript:
      return AppError::transcript(error.text);
    case Kind::VaultLocked:
      return AppError::vault_locked();
    case Kind::Recording:
      return AppError::recording(error.text);
    case Kind::Busy:
      return AppError::session_busy(error.text);
    // Leaves the switch for the return below, which also gives the function a result for a value
    // outside the enumerators.
    case Kind::Config:
      break;
  }
  return AppError::config(error.text);
}

// Waits for the pass and unwraps two layers of result: the outer one tells whether the thread ran
// to its end, the inner one whether the pass itself succeeded.
std::expected<sessions::DedupStats, AppError> run_dedup_in_background(profile::AppState& state,
                                                                      std::string_view session_id) {
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return std::unexpected(folder.error());
  const sessions::DedupPassContext context{
      state.profile_dir(), profile::current_machine_settings(state).live_speaker_names};
  // The lambda borrows folder, session_id and context from this frame, which works because the
  // call returns only with the pass's result.
  auto ran = runtime::run_at_background_priority(
      [&] { return sessions::dedup_session(*folder, session_id, context); });
  if (!ran) {
    // The pass's own thread failed: it could not start, or a fault ended it.
    const bool started = ran.error().kind != runtime::ErrorKind::spawn_failed;
    return std::unexpected(
        AppError::transcript(started ? std::string("os thread panicked") : ran.error().text()));
  }
  if (!*ran) return std::unexpected(app_error_from_session(ran->error()));
  return **ran;
}

std::expected<sessions::PolishStats, AppError> polish_session_of(ShellPort& shell,
                                                                 const PolishRequest& request) {
  // Holding the shared pointer keeps the profile state alive through the whole polish.
  auto state = shell.states().get<profile::AppState>();
  if (!state) return std::unexpected(AppError::config("the profile is not open"));
  auto folder = session_dir_for_id(state->profile_dir(), request.session_id);
  if (!folder) return std::unexpected(folder.error());
  // With an error_code, a status that can't be read counts as no directory instead of throwing.
  // This check comes before the provider is resolved, so an unknown session costs no resolution.
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::status(*folder, ec)))
    return std::unexpected(AppError::session_not_found(request.session_id));
  // Stays empty when no PolishServices is registered, when its transport is not set, or when the
  // transport finds no provider; all of these lead to the skip below. A transport that fails is an
  // error instead.
  std::optional<providers_http::TaskTransport> provider;
  if (auto services = shell.states().get<PolishServices>(); services && services->transport) {
    auto resolved = services->transport(request.provider);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    provider = std::move(*resolved);
  }
  if (!provider) {
    TAMSU_INFO(kTarget, "polish: skipping (no AI provider configured)");
    return sessions::PolishStats{};
  }
  // The kind of provider decides how many chunks are asked for at once.
  const sessions::PolishPassContext context{.threads = sessions::polish_threads_for(provider->kind),
                                            .clock = state->clock()};
  auto stats = sessions::polish_session(*folder, request.session_id, *provider->transport, context);
  if (!stats) return std::unexpected(app_error_from_session(stats.error()));
  // Not one request answered (a rejected key, a server that is down): a
  // failure, with the first reason, not a polish.
  if (stats->batches > 0 && stats->failed_batches == stats->batches)
    return std::unexpected(AppError::provider(
        fmt::format("The transcript could not be polished: {}", stats->first_failure)));
  // A partial failure still counts as a polish: with 2 of 7 batches failed, the stats are returned
  // with failed_batches 2. The test for batches > 0 keeps a pass that had nothing to send, 0 of 0,
  // from being taken for a total failure.
  return *stats;
}

CommandResult transcribe_command(CommandContext& ctx) {
  const auto& request = ctx.record<transcribe::TranscribeRequest>("req");
  // Its folder holds only what was recorded so far, and a transcript of
  // that would be taken for the whole meeting's once the recording stops.
  if (is_recording_session(ctx.shell(), request.session_id))
    return std::unexpected(AppError::session_busy(request.session_id));
  // Held in a local until the function returns, so the gate covers the whole transcription.
  auto writing = common::profile_writer_gate().enter(
      "a meeting is being transcribed \u2014 wait until it is done");
  if (!writing) return std::unexpected(AppError::config(std::move(writing.error())));
  // The program's ports, the ones finalization transcribes with.
  const auto ports = ctx.shell().states().get<TranscribePorts>();
  // The progress callback does nothing, as this command reports only its final count. Without
  // registered ports, default ones are used.
  auto count = transcribe_session(
      *ctx.state<profile::AppState>(), request, [](std::uint64_t, std::uint64_t) {},
      ports ? *ports : TranscribePorts{});
  if (!count) return std::unexpected(count.error());
  return JsonText{fmt::format("{}", *count)};
}

CommandResult dedup_command(CommandContext& ctx) {
  const std::string_view id = session_id_of(ctx, "req");
  auto stats = run_dedup_in_background(*ctx.state<profile::AppState>(), id);
  if (!stats) return std::unexpected(stats.error());
  // Comes after the error check, so a failed pass announces nothing.
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
  // Doubled braces are fmt's way to print one: 0 dropped and 1 kept give {"dropped":0,"kept":1}.
  return JsonText{fmt::format(R"({{"dropped":{},"kept":{}}})", stats->dropped, stats->kept)};
}

CommandResult polish_command(CommandContext& ctx) {
  const auto& request = ctx.record<PolishRequest>("req");
  // Runs through the guard, so an exception thrown in the pass becomes an ordinary failed answer.
  auto stats = polish_guarded(ctx.shell(), request);
  if (!stats) return std::unexpected(stats.error());
  // Also when nothing was polished: the page reloads what it shows.
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, request.session_id);
  return JsonText{fmt::format(
      R"({{"batches":{},"segments_polished":{},"segments_unchanged":{},"failed_batches":{}}})",
      stats->batches, stats->segments_polished, stats->segments_unchanged, stats->failed_batches)};
}

}  // namespace tamsu::app
