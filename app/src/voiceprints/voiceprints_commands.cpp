/*
 * Serves the commands that find out who speaks in a session and that manage the enrolled voices,
 * and lends the same work to the finalize stage. A handler reads its arguments, resolves the
 * session's folder, calls the diarize library and maps its error to an AppError. Diarizing and
 * matching go through diarize_and_record and auto_match_voiceprints, which run them as
 * background-priority jobs for commands and finalize alike. Where speakers' names change, the
 * saved data comes first, then the transcript's Markdown, then the library event, so that
 * listeners reload the new state.
 */
#include "tamsu/app/voiceprints/voiceprints_commands.hpp"

#include <limits>

#include <fmt/format.h>

#include "tamsu/app/command_args.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/diarize/local_diarization.hpp"
#include "tamsu/diarize/session_counts.hpp"
#include "tamsu/diarize/speaker_samples.hpp"
#include "tamsu/diarize/voiceprint_enrolment.hpp"
#include "tamsu/diarize/voiceprint_matching.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/voiceprints/models.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using diarize::DiarizeError;
using voiceprints::kDiarizeLogTarget;

CommandResult failed(AppError error) { return std::unexpected(CommandFailure(std::move(error))); }

// Maps the contact library's errors to those the diarize code passes on. A locked vault carries no
// text, since the kind says it all. Config and TagInUse leave the switch and both become Config
// with their text kept.
DiarizeError from_library(const library::LibraryError& error) {
  using LK = library::LibraryError::Kind;
  switch (error.kind) {
    case LK::Io:
      return DiarizeError::of(DiarizeError::Kind::Io, error.text);
    case LK::VaultLocked:
      return DiarizeError::of(DiarizeError::Kind::VaultLocked, {});
    case LK::SessionNotFound:
      return DiarizeError::of(DiarizeError::Kind::SessionNotFound, error.text);
    case LK::Config:
    case LK::TagInUse:
      break;
  }
  return DiarizeError::of(DiarizeError::Kind::Config, error.text);
}

// The context holds a pointer to the state's clock, so the AppState has to outlive each context
// made here, copies included.
library::LibraryContext library_context(const profile::AppState& state) {
  library::LibraryContext ctx;
  ctx.profile_dir = state.profile_dir();
  ctx.clock = &state.clock();
  return ctx;
}

// The job's own failure (it threw, or no thread could be started): "diarize
// task failed: {}".
AppError lost_job(std::string_view what, const runtime::RuntimeError& error) {
  return AppError::config(fmt::format("{} task failed: {}", what, error.text()));
}

constexpr std::string_view kTrackShape = "'others' | 'mic' | 'both'";

// Parses the "req" argument of the enrol command. enroll_row reads the value back as the type
// stored in the std::any here, so the two have to change together. Of a parse error only the
// message is passed on.
const RecordReader kEnrollRequestArg{
    "EnrollFromSpeakerRequest",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto request = records::enroll_from_speaker_request_from_value(value);
      if (!request) return std::unexpected(std::move(request.error().message));
      return std::any(std::move(*request));
    },
};

const RecordReader kRenameRequestArg{
    "VoiceprintRenameRequest",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto request = records::voiceprint_rename_request_from_value(value);
      if (!request) return std::unexpected(std::move(request.error().message));
      return std::any(std::move(*request));
    },
};

// A track that was not given stays nullopt, which leaves the choice to the diarize code instead of
// picking one here.
std::optional<voiceprints::DiarizeTrack> track_arg(CommandContext& ctx) {
  const auto* track = ctx.optional_record<voiceprints::DiarizeTrack>("track");
  return track ? std::optional(*track) : std::nullopt;
}

// The rows that look their states up in the task: a program that has not
// registered one is answered with a failure rather than stopped.
template <class T>
std::expected<std::shared_ptr<T>, AppError> needed(CommandContext& ctx, std::string_view name) {
  auto state = ctx.state<T>();
  if (!state) return std::unexpected(AppError::config(fmt::format("{} not available", name)));
  return state;
}

// Fails in two ways, which callers treat alike: there is no AppState, or session_dir_for_id
// refuses the id.
std::expected<fs::path, AppError> folder_of(CommandContext& ctx, const std::string& id) {
  auto state = needed<profile::AppState>(ctx, "AppState");
  if (!state) return std::unexpected(state.error());
  return session_dir_for_id((*state)->profile_dir(), id);
}

// The unlocked vault's voiceprints, copied for a moment; none while locked.
std::vector<records::Voiceprint> copied_voiceprints(vault::VaultState* vault) {
  if (!vault) return {};
  // The list is cloned inside the callback, so nothing refers to the vault's keys once read_keys
  // has returned. No vault, or a read that fails, gives an empty list, and diarization then goes
  // on without enrolled voices.
  auto copied = vault->read_keys([](const records::DecryptedKeys& keys) {
    return diarize::clone_voiceprint_list(keys.voiceprints);
  });
  return copied ? std::move(*copied) : std::vector<records::Voiceprint>{};
}

// Diarizes and saves, matches the clusters to voices, renders the Markdown again and announces the
// change, in that order: the rendering has to see the names that the match saved.
CommandResult diarize_session_row(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto state = needed<profile::AppState>(ctx, "AppState");
  auto vault = needed<vault::VaultState>(ctx, "VaultState");
  // error() may be called only on a result that failed, hence the choice between the two. When
  // both states are absent the message names AppState.
  if (!state || !vault) return failed(state ? vault.error() : state.error());
  std::optional<std::uint32_t> expected;
  if (auto n = ctx.optional_integer("expectedSpeakers")) {
    // Checked before the cast, which would wrap: 4294967296 would turn into 0. So -1 and
    // 4294967296 are refused, while 0 and 4294967295 pass.
    if (*n < 0 || *n > std::numeric_limits<std::uint32_t>::max()) {
      return failed(AppError::config("expectedSpeakers: not an unsigned 32-bit number"));
    }
    expected = static_cast<std::uint32_t>(*n);
  }
  auto outcome =
      diarize_and_record(**state, id, expected, track_arg(ctx), copied_voiceprints(vault->get()));
  // The last point at which the diarization itself can fail the command. The match that follows is
  // a bonus: its result is dropped, and the clusters it could not name stay as they are.
  if (!outcome) return failed(outcome.error());
  (void)auto_match_voiceprints(**state, **vault, id);
  // The run stands whatever the Markdown does; one not written again fails
  // the command, since the search and the questions still read the old
  // names, and asking again diarizes and renders once more.
  sessions::Result<void> rendered;
  if (auto folder = folder_of(ctx, id))
    rendered = sessions::rerender_after_saved_change(*folder, id, "the speakers are saved");
  // Sent before the rendering's result is looked at, because the speakers are saved in either case
  // and the library has changed.
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
  if (!rendered) return failed(AppError::io(rendered.error().text));
  return JsonText{diarize::diarize_outcome_json(*outcome)};
}

CommandResult attendee_count_row(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto folder = folder_of(ctx, id);
  if (!folder) return failed(folder.error());
  auto count = diarize::attendee_speaker_count(*folder, id, track_arg(ctx));
  if (!count) return failed(app_error_from_diarize(count.error()));
  // `count` is a result that holds an optional: the first star takes off the result, the second
  // the optional. A count of 3 is answered as 3, no count as null.
  return JsonText{*count ? std::to_string(**count) : std::string("null")};
}

CommandResult diarize_count_row(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto folder = folder_of(ctx, id);
  if (!folder) return failed(folder.error());
  auto count = diarize::read_diarize_count(*folder, id);
  if (!count) return failed(app_error_from_diarize(count.error()));
  return JsonText{diarize::diarize_count_json(*count)};
}

CommandResult sample_audio_row(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto folder = folder_of(ctx, id);
  if (!folder) return failed(folder.error());
  auto wav = diarize::speaker_sample_audio(*folder, id, ctx.u32("clusterId"));
  if (!wav) return failed(app_error_from_diarize(wav.error()));
  // Sent as raw bytes with their media type, not as JSON text; the caller gets an ArrayBuffer.
  return raw_answer("audio/wav", *wav);
}

CommandResult sample_text_row(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto folder = folder_of(ctx, id);
  if (!folder) return failed(folder.error());
  auto text = diarize::speaker_sample_text(*folder, id, ctx.u32("clusterId"));
  if (!text) return failed(app_error_from_diarize(text.error()));
  return json_string_text(*text);
}

CommandResult enroll_row(CommandContext& ctx) {
  const auto& request = ctx.record<records::EnrollFromSpeakerRequest>("req");
  auto state = needed<profile::AppState>(ctx, "AppState");
  auto vault = needed<vault::VaultState>(ctx, "VaultState");
  if (!state || !vault) return failed(state ? vault.error() : state.error());
  profile::AppState& app = **state;
  // The session's id comes inside the request here, not as an argument of its own, so the folder
  // is resolved from the request and not through folder_of.
  auto folder = session_dir_for_id(app.profile_dir(), request.session_id);
  if (!folder) return failed(folder.error());
  // Read anew at each call, so a changed match tolerance applies from the next enrolment on.
  const records::Settings settings = profile::read_settings(app);
  auto outcome = diarize::enroll_voiceprint(app.profile_dir(), **vault, *folder, request,
                                            settings.voice_match_tolerance,
                                            library_contacts_port(app), app.clock());
  // Past this line the voice is saved and the command succeeds. If the rendering fails with an Io
  // error, a sentence is added to not_updated; other kinds leave the outcome as it is.
  if (!outcome) return failed(app_error_from_diarize(outcome.error()));
  // The search and the questions read the Markdown: one not written again
  // still shows the old name, which the screen is told beside the rest.
  if (auto rendered = sessions::rerender_transcript_md(*folder, request.session_id);
      !rendered && rendered.error().kind == sessions::SessionError::Kind::Io)
    outcome->not_updated.push_back(fmt::format(
        "This meeting's transcript still shows the old name ({}).", rendered.error().text));
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, request.session_id);
  return JsonText{diarize::enroll_outcome_json(*outcome)};
}

CommandResult list_row(CommandContext& ctx) {
  // The states are used without a null check here and in the rename, delete and detach handlers,
  // because their rows list AppState and VaultState under `states`. A row that drops them would
  // have to go through needed() as the others do.
  const fs::path profile = ctx.state<profile::AppState>()->profile_dir();
  auto rows =
      diarize::list_voiceprints(*ctx.state<vault::VaultState>(), [&](const std::string& id) {
        // Tells list_voiceprints whether a session is still there: the id has to be valid and its
        // folder has to exist. With the error_code, is_directory answers false on a file system
        // error instead of throwing.
        auto folder = session_dir_for_id(profile, id);
        std::error_code ec;
        return folder && fs::is_directory(*folder, ec);
      });
  if (!rows) return failed(app_error_from_diarize(rows.error()));
  return JsonText{diarize::voiceprint_summaries_json(*rows)};
}

CommandResult rename_row(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  // The contacts port lets the rename reach the contact as well as the voice. Its context points
  // at the state's clock, which the `state` held here keeps alive for the call.
  auto renamed = diarize::rename_voiceprint(state->profile_dir(), *ctx.state<vault::VaultState>(),
                                            ctx.record<records::VoiceprintRenameRequest>("req"),
                                            library_contacts_port(*state), state->clock());
  if (!renamed) return failed(app_error_from_diarize(renamed.error()));
  return JsonText{"null"};
}

CommandResult delete_row(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  auto deleted = diarize::delete_voiceprint(state->profile_dir(), *ctx.state<vault::VaultState>(),
                                            ctx.text("id"), state->clock());
  if (!deleted) return failed(app_error_from_diarize(deleted.error()));
  return JsonText{"null"};
}

CommandResult detach_row(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto state = ctx.state<profile::AppState>();
  auto folder = session_dir_for_id(state->profile_dir(), id);
  if (!folder) return failed(folder.error());
  auto detached =
      diarize::detach_speaker_voiceprint(state->profile_dir(), *ctx.state<vault::VaultState>(),
                                         *folder, id, ctx.u32("clusterId"), state->clock());
  // After this the detachment is saved. The rendering's result is dropped and the event is sent
  // whatever it was, since the session has changed.
  if (!detached) return failed(app_error_from_diarize(detached.error()));
  (void)sessions::rerender_transcript_md(*folder, id);
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
  return JsonText{"null"};
}

// The download that installs the voice models, when this build's catalogue
// can fetch them.
const models::ModelRegistryEntry* voice_models_download() {
  const models::Catalogue& catalogue = models::compiled_catalogue();
  const models::ModelRegistryEntry* row = models::find_model_set(catalogue, models::kVoiceModelsId);
  // Null both when the catalogue has no such row and when the row has no pinned base URL to fetch
  // from. A pointer that is returned leads into the catalogue and is not the caller's to free.
  if (row == nullptr || !models::pinned_base_url(catalogue, *row)) return nullptr;
  return row;
}

// Writes the same four members in each case, so the caller need not test for their presence:
// `error` is a string only for an unreadable model, and `download` an object only for a missing
// one that can be fetched. A ready model gives
// {"state":"ready","path":"...","error":null,"download":null}.
CommandResult model_status_row(CommandContext&) {
  const auto [path, state] = voiceprints::voice_model_files_state();
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  w.begin_object();
  // There is no default case, so a new kind needs its own line here; without one the answer would
  // lack its "state" member.
  switch (state.kind) {
    case voiceprints::VoiceModelStateKind::Ready:
      w.member("state", "ready");
      break;
    case voiceprints::VoiceModelStateKind::Missing:
      w.member("state", "missing");
      break;
    case voiceprints::VoiceModelStateKind::Unreadable:
      w.member("state", "unreadable");
      break;
  }
  w.member("path", path.string());
  w.key("error");
  if (state.kind == voiceprints::VoiceModelStateKind::Unreadable) {
    w.write_string(state.error);
  } else {
    w.write_null();
  }
  // Where a missing model comes from: the queue's entry and its size.
  w.key("download");
  // The catalogue is asked only when the model is missing. An unreadable file gets a null
  // download, and its error text tells what is wrong.
  const models::ModelRegistryEntry* download =
      state.kind == voiceprints::VoiceModelStateKind::Missing ? voice_models_download() : nullptr;
  if (download != nullptr) {
    w.begin_object();
    w.member("kind", "voice");
    w.member("id", download->id);
    w.member("size_bytes", download->size_bytes);
    w.end_object();
  } else {
    w.write_null();
  }
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return failed(app_error_from_json(text.error()));
  return JsonText{std::move(*text)};
}

CommandResult rematch_row(CommandContext& ctx) {
  auto state = needed<profile::AppState>(ctx, "AppState");
  auto vault = needed<vault::VaultState>(ctx, "VaultState");
  if (!state || !vault) return failed(state ? vault.error() : state.error());
  const auto [scanned, matched] = rematch_sweep(**state, **vault);
  // Doubled braces print as single ones: 12 sessions and 3 clusters give
  // {"sessions_scanned":12,"clusters_matched":3}.
  return JsonText{
      fmt::format(R"({{"sessions_scanned":{},"clusters_matched":{}}})", scanned, matched)};
}

}  // namespace

// Keeps the kind where AppError has a matching one, so callers can still tell a locked vault from
// a failed read. VaultLocked drops the text, and Config is what remains after the switch.
AppError app_error_from_diarize(const DiarizeError& error) {
  switch (error.kind) {
    case DiarizeError::Kind::SessionNotFound:
      return AppError::session_not_found(error.text);
    case DiarizeError::Kind::Io:
      return AppError::io(error.text);
    case DiarizeError::Kind::Transcript:
      return AppError::transcript(error.text);
    case DiarizeError::Kind::Recording:
      return AppError::recording(error.text);
    case DiarizeError::Kind::VaultLocked:
      return AppError::vault_locked();
    case DiarizeError::Kind::Config:
      break;
  }
  return AppError::config(error.text);
}

// Gives the diarize code its access to contacts as three callbacks, so that it need not know the
// library's types. Each holds its own copy of the context and may outlive this call, but not
// `state`, whose clock the context points at.
diarize::ContactsPort library_contacts_port(const profile::AppState& state) {
  diarize::ContactsPort port;
  const library::LibraryContext ctx = library_context(state);
  // Keeps two outcomes apart: an empty optional is a lookup that found no contact, an error is a
  // lookup that failed.
  port.find = [ctx](const diarize::Person& person)
      -> std::expected<std::optional<std::string>, DiarizeError> {
    auto found = library::find_contact_id(ctx, person.name, person.email);
    if (!found) return std::unexpected(from_library(found.error()));
    return std::move(*found);
  };
  port.store = [ctx](const std::string& id,
                     const diarize::Person& person) -> std::expected<std::string, DiarizeError> {
    // The id comes first in the port's signature but last in upsert_contact, so the order of these
    // arguments matters.
    auto stored = library::upsert_contact(ctx, person.name, person.email, id);
    if (!stored) return std::unexpected(from_library(stored.error()));
    return std::move(*stored);
  };
  port.rename = [ctx](const std::string& contact_id,
                      const diarize::Person& person) -> std::expected<void, DiarizeError> {
    auto renamed =
        library::contacts_after_voiceprint_rename(ctx, contact_id, person.name, person.email);
    if (!renamed) return std::unexpected(from_library(renamed.error()));
    return {};
  };
  return port;
}

// Runs one local diarization for a session and hands back its outcome. `live` may be null, when no
// live pass prepared anything; `unless_labelled` is passed through for callers that must not redo
// a session whose speakers were named meanwhile.
std::expected<voiceprints::DiarizeOutcome, AppError> diarize_and_record(
    profile::AppState& state, const std::string& session_id,
    std::optional<std::uint32_t> expected_speakers, std::optional<voiceprints::DiarizeTrack> track,
    const std::vector<records::Voiceprint>& voiceprints, const voiceprints::LiveDiarization* live,
    bool unless_labelled) {
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return std::unexpected(folder.error());
  const records::Settings settings = profile::read_settings(state);
  // The job captures by reference, which holds because its result comes back from this very call:
  // the folder, the settings and the arguments outlive it.
  auto job = runtime::run_at_background_priority(
      [&]() -> std::expected<voiceprints::DiarizeOutcome, DiarizeError> {
        // Held by the job to the end of the run, so the BLAS threads are given back on each way
        // out of the lambda.
        const runtime::BlasThreadsGuard blas = runtime::acquire_blas_threads();
        return diarize::run_local_diarization(
            {.folder = *folder,
             .session_id = session_id,
             .expected_speakers = expected_speakers,
             .track = track,
             .voiceprints = voiceprints,
             .voice_match_tolerance = settings.voice_match_tolerance,
             .live = live,
             .clock = &state.clock(),
             .unless_labelled = unless_labelled});
      });
  // Two layers can fail. The outer one means the job never delivered a result, the inner one is
  // the diarization's own error. The outer has to be tested first, since there is no inner value
  // to read without it.
  if (!job) return std::unexpected(lost_job("diarize", job.error()));
  if (!*job) return std::unexpected(app_error_from_diarize(job->error()));

  // A run that worked shows the models are there again.
  if (auto handle = recording::load_session_manifest(*folder);
      handle && handle->manifest.diarization_unavailable) {
    // Reached only when the flag is set, so an ordinary run does not write the manifest a second
    // time for nothing.
    auto cleared = recording::update_session_manifest(
        *handle, [](records::SessionManifest& m) { m.diarization_unavailable = false; });
    // Logged and not returned: the diarization has worked, and a flag left standing must not turn
    // it into a failure.
    if (!cleared) {
      TAMSU_WARN(kDiarizeLogTarget, "clearing diarization_unavailable for {}: {}", folder->string(),
                 cleared.error().to_string());
    }
  }
  return std::move(**job);
}

// Returns how many clusters of the session got a name; zero is a success. Rendering the transcript
// again is left to the caller, which can skip it when nothing was named.
std::expected<std::uint32_t, AppError> auto_match_voiceprints(profile::AppState& state,
                                                              vault::VaultState& vault,
                                                              const std::string& session_id) {
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return std::unexpected(folder.error());
  auto job = runtime::run_at_background_priority([&] {
    return diarize::match_clusters_to_voiceprints(state.profile_dir(), vault, *folder, session_id,
                                                  state.clock());
  });
  if (!job) return std::unexpected(lost_job("voiceprint match", job.error()));
  if (!*job) return std::unexpected(app_error_from_diarize(job->error()));
  return **job;
}

// Matches the sessions in the profile one after another and returns {scanned, matched}. One
// session's failure does not stop the sweep. If the sessions folder cannot be listed, the result
// is {0, 0}.
std::pair<std::uint32_t, std::uint32_t> rematch_sweep(profile::AppState& state,
                                                      vault::VaultState& vault) {
  std::uint32_t scanned = 0;
  std::uint32_t matched = 0;
  if (auto dirs = sessions::list_session_dirs(state.profile_dir() / "sessions")) {
    for (const fs::path& dir : *dirs) {
      const std::string id = dir.filename().string();
      if (!validate_session_id(id)) continue;
      // Counted before the match, so a session that fails still counts as scanned. Of three
      // sessions, one failing, one without a match and one with two clusters named, the sweep
      // returns {3, 2}. Folders whose names are not valid ids are left out of the count.
      ++scanned;
      auto named = auto_match_voiceprints(state, vault, id);
      if (!named) {
        TAMSU_WARN(kDiarizeLogTarget, "rematch sweep: session {}: {}", id,
                   fmt_app_error(named.error()));
        continue;
      }
      // No name was added, so the Markdown is still right and need not be written again. This
      // keeps a sweep over sessions that are already named cheap.
      if (*named == 0) continue;
      matched += *named;
      // The names are saved and counted by now, so a failed rendering is logged and the sweep goes
      // on.
      if (auto rendered = sessions::rerender_transcript_md(dir, id); !rendered) {
        TAMSU_WARN(kDiarizeLogTarget, "rerender after rematch for {}: {}", id,
                   rendered.error().text);
      }
    }
  }
  TAMSU_INFO(kDiarizeLogTarget, "rematch sweep: scanned {} session(s), matched {} cluster(s)",
             scanned, matched);
  return {scanned, matched};
}

// Fills in the finalize stage's speaker steps with the functions above. The callbacks keep plain
// pointers to the shell and the state, so both have to outlive `services`.
void put_finalize_voiceprints(ShellPort& shell, profile::AppState& state,
                              finalize::FinalizeServices& services, LivePassPort live_pass) {
  ShellPort* port = &shell;
  profile::AppState* app = &state;
  services.transcript_lacks_speakers = [](const fs::path& folder) {
    return sessions::transcript_lacks_speakers(folder);
  };
  // Takes over `live_pass`, which may be empty; then there is no prepared work and a null pointer
  // goes to diarize_and_record. No expected count and no track are given, since no user is there
  // to choose them.
  services.diarize =
      [port, app, live_pass = std::move(live_pass)](
          const std::string& id,
          const fs::path& folder) -> std::expected<finalize::DiarizeSummary, finalize::StepError> {
    // Looked up at each run and not when the services are set up. Without a vault the list of
    // enrolled voices is empty and the session is still diarized.
    auto vault = port->states().get<vault::VaultState>();
    const std::vector<records::Voiceprint> enrolled = copied_voiceprints(vault.get());
    // What the recording's live pass prepared, so the system track is not
    // segmented and embedded again.
    const std::optional<voiceprints::LiveDiarization> live =
        live_pass ? live_pass(id, folder) : std::nullopt;
    // The stage was entered because no segment named a speaker; a run of
    // the user's that held the voice models meanwhile is not redone.
    auto outcome = diarize_and_record(*app, id, std::nullopt, std::nullopt, enrolled,
                                      live ? &*live : nullptr, /*unless_labelled=*/true);
    // The cascade reads the message: a missing model flags the session.
    if (!outcome) return std::unexpected(outcome.error().text);
    return finalize::DiarizeSummary{outcome->speakers, outcome->segments_labeled};
  };
  services.auto_match =
      [port, app](const std::string& id) -> std::expected<std::uint32_t, finalize::StepError> {
    auto vault = port->states().get<vault::VaultState>();
    // No vault means no voices to compare with, which counts as zero matches and not as a failed
    // step.
    if (!vault) return 0U;
    auto named = auto_match_voiceprints(*app, *vault, id);
    // Passes the formatted error, kind included, whereas the diarize step above passes the bare
    // text that the cascade reads.
    if (!named) return std::unexpected(fmt_app_error(named.error()));
    return *named;
  };
  // Returns nothing, so neither an id that does not resolve nor a failed rendering reaches the
  // finalize stage.
  services.rerender_transcript = [app](const std::string& id) {
    if (auto folder = session_dir_for_id(app->profile_dir(), id)) {
      (void)sessions::rerender_transcript_md(*folder, id);
    }
  };
  services.unlabeled_clusters =
      [app](
          const std::string& id) -> std::expected<std::vector<std::uint32_t>, finalize::StepError> {
    auto folder = session_dir_for_id(app->profile_dir(), id);
    if (!folder) return std::unexpected(fmt_app_error(folder.error()));
    auto clusters = diarize::unlabelled_session_clusters(*folder, id);
    if (!clusters) return std::unexpected(clusters.error().display());
    return std::move(*clusters);
  };
}

// Builds the table that ties command names to the handlers above. A row's argument names and types
// have to agree with what its handler asks ctx for, such as "clusterId" as a U32 for the handlers
// that call ctx.u32.
std::vector<CommandDef> voiceprint_command_rows() {
  // The rows that write voices, names or a session's speakers; what a move
  // started meanwhile is told.
  constexpr std::string_view kNamingVoices =
      "speakers or voices are being saved \u2014 try again in a moment";
  // Rows with empty `states` have handlers that check for themselves through needed(), apart from
  // voice_model_status, which uses no state. Handlers that write go through writes_profile, while
  // those that only read are given bare.
  std::vector<CommandDef> rows;
  const std::vector<ArgSpec> session = {{"sessionId", ArgType::Text}};
  const std::vector<ArgSpec> session_cluster = {{"sessionId", ArgType::Text},
                                                {"clusterId", ArgType::U32}};
  rows.push_back({.name = "diarize_session",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text},
                           {"expectedSpeakers", ArgType::OptionalInteger},
                           {"track", ArgType::OptionalRecord, &kDiarizeTrackArg, kTrackShape}},
                  .states = {},
                  .handler = writes_profile(kNamingVoices, diarize_session_row),
                  .reply = "DiarizeOutcome"});
  rows.push_back({.name = "diarize_attendee_count",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text},
                           {"track", ArgType::OptionalRecord, &kDiarizeTrackArg, kTrackShape}},
                  .states = {},
                  .handler = attendee_count_row,
                  .reply = "number | null"});
  rows.push_back({.name = "diarize_count",
                  .mode = CommandMode::Async,
                  .args = session,
                  .states = {},
                  .handler = diarize_count_row,
                  .reply = "DiarizeCount | null"});
  rows.push_back({.name = "session_speaker_sample_audio_bytes",
                  .mode = CommandMode::Async,
                  .args = session_cluster,
                  .states = {},
                  .handler = sample_audio_row,
                  .reply = "ArrayBuffer"});
  rows.push_back({.name = "session_speaker_sample_text",
                  .mode = CommandMode::Async,
                  .args = session_cluster,
                  .states = {},
                  .handler = sample_text_row,
                  .reply = "string"});
  // Wrapped because enrolling writes to the vault and may change contacts and the session too. Its
  // one argument is the whole request, parsed by kEnrollRequestArg.
  rows.push_back({.name = "enroll_voiceprint_from_speaker",
                  .mode = CommandMode::Async,
                  .args = {{"req", ArgType::Record, &kEnrollRequestArg}},
                  .states = {},
                  .handler = writes_profile(kNamingVoices, enroll_row),
                  .reply = "EnrollOutcome"});
  rows.push_back({.name = "list_voiceprints",
                  .mode = CommandMode::Async,
                  .args = {},
                  .states = {"AppState", "VaultState"},
                  .handler = list_row,
                  .reply = "VoiceprintSummary[]"});
  rows.push_back({.name = "rename_voiceprint",
                  .mode = CommandMode::Async,
                  .args = {{"req", ArgType::Record, &kRenameRequestArg}},
                  .states = {"AppState", "VaultState"},
                  .handler = writes_profile(kNamingVoices, rename_row),
                  .reply = "null"});
  rows.push_back({.name = "delete_voiceprint",
                  .mode = CommandMode::Async,
                  .args = {{"id", ArgType::Text}},
                  .states = {"AppState", "VaultState"},
                  .handler = writes_profile(kNamingVoices, delete_row),
                  .reply = "null"});
  rows.push_back({.name = "detach_speaker_voiceprint",
                  .mode = CommandMode::Async,
                  .args = session_cluster,
                  .states = {"AppState", "VaultState"},
                  .handler = writes_profile(kNamingVoices, detach_row),
                  .reply = "null"});
  // Takes no arguments and reads no state, so the status of the models can be asked for whether or
  // not a vault is open.
  rows.push_back({.name = "voice_model_status",
                  .mode = CommandMode::Async,
                  .args = {},
                  .states = {},
                  .plain_errors = true,
                  .handler = model_status_row,
                  .reply = "VoiceModelStatus"});
  // Wrapped for the length of the whole sweep, since names may be written to one session after
  // another until it ends.
  rows.push_back({.name = "rematch_all_sessions",
                  .mode = CommandMode::Async,
                  .args = {},
                  .states = {},
                  .handler = writes_profile(kNamingVoices, rematch_row),
                  .reply = "RematchSummary"});
  return rows;
}

}  // namespace tamsu::app
