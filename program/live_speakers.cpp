#include "live_speakers.hpp"

#if TAMSU_PROGRAM_WITH_LIVE_SPEAKERS
#include "tamsu/library/contact_store.hpp"
#include "tamsu/live_speakers/live_diarize.hpp"
#include "tamsu/live_speakers/live_names.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/settings_store.hpp"
#endif

namespace tamsu::program {

#if TAMSU_PROGRAM_WITH_LIVE_SPEAKERS

namespace {

constexpr const char* kLog = "tamsu::live_names";

bool live_captions_shown(profile::AppState& state) {
  return profile::current_machine_settings(state).show_live_captions;
}

live_speakers::LiveNamesStart live_names_start(app::ShellPort& shell,
                                               const std::shared_ptr<profile::AppState>& state,
                                               const std::string& session_id,
                                               const std::filesystem::path& folder,
                                               bool single_local_speaker) {
  live_speakers::LiveNamesStart start;
  const records::MachineSettings settings = profile::current_machine_settings(*state);
  start.enabled = settings.live_speaker_names;
  // With naming switched off the vault and contacts are not read, and the other fields keep their
  // defaults, so the session id and folder are filled in only when enabled is true.
  if (!start.enabled) return start;
  start.session_id = session_id;
  start.folder = folder;
  start.single_local_speaker = single_local_speaker;
  start.captions_shown = live_captions_shown(*state);
  // Reads the setting again on each call, so a caption switch made during the recording is seen,
  // while captions_shown above holds the value at the start. The captured shared_ptr keeps the
  // state alive as long as the callback.
  start.captions_now = [state] { return live_captions_shown(*state); };
  start.voices = live_names_voices(*state, shell.states().get<vault::VaultState>().get());
  // The shell is captured by reference, so it must outlive every worker that holds this callback.
  // An update that cannot be encoded or sent is logged and dropped.
  start.emit = [&shell](const live_speakers::LiveSpeakersUpdate& update) {
    const auto payload = live_speakers::live_speakers_event_json(update);
    if (!payload) {
      TAMSU_WARN(kLog, "live speakers: emit: a time is not finite");
      return;
    }
    if (auto sent = shell.emit_all("live-speakers", *payload); !sent) {
      TAMSU_WARN(kLog, "live speakers: emit: {}", sent.error().message);
    }
  };
  return start;
}

}  // namespace

std::vector<live_speakers::VoiceEntry> live_names_voices(const profile::AppState& state,
                                                         const vault::VaultState* vault) {
  if (vault == nullptr) return {};
  // Unreadable contacts: the voices' own names decide which is the user's.
  auto contacts = library::load_contacts(state.profile_dir());
  const std::vector<records::Contact> known =
      contacts ? *std::move(contacts) : std::vector<records::Contact>{};
  // Built under the vault's lock; a locked vault names nobody.
  auto voices = vault->read_keys([&known](const records::DecryptedKeys& keys) {
    return live_speakers::build_voice_list(keys.voiceprints, known);
  });
  // A missing vault, a failed key read and a vault without voices all give the caller the same
  // empty list.
  if (!voices) return {};
  return *std::move(voices);
}

void fill_live_names_ports(app::RecordingServices& services, app::ShellPort& shell,
                           std::shared_ptr<profile::AppState> state) {
  // The earlier callbacks are moved out before the fields are reassigned, and either may be empty.
  // Calling this function twice on the same services would wrap naming around naming and start it
  // twice per recording.
  auto start_diarize = std::move(services.start_live_workers);
  auto end_diarize = std::move(services.end_live_workers);
  services.start_live_workers = [&shell, state, start_diarize](const std::string& session_id,
                                                               const std::filesystem::path& folder,
                                                               bool single) {
    // Without a profile state naming is skipped, but diarization still starts.
    if (state) {
      live_speakers::start_live_names(live_names_start(shell, state, session_id, folder, single));
    }
    if (start_diarize) start_diarize(session_id, folder, single);
  };
  services.end_live_workers = [end_diarize](const std::string& session_id, bool cancel) {
    if (cancel) {
      live_speakers::cancel_live_names(session_id);
    } else {
      live_speakers::stop_live_names(session_id);
    }
    if (end_diarize) end_diarize(session_id, cancel);
  };
}

void add_live_names_vault_step(vault::VaultState& vault) {
  vault.hooks().add_closed_step(
      "live speaker names", [](const vault::VaultHookContext&) -> std::expected<void, std::string> {
        live_speakers::forget_live_voiceprints();
        return {};
      });
}

std::vector<app::CommandDef> with_live_voice_edits(std::vector<app::CommandDef> rows) {
  // Rows are matched by exact command name and the rest keep their handlers. A command renamed
  // elsewhere would still run but would no longer update running recordings.
  for (app::CommandDef& row : rows) {
    // An enrolment into a voiceprint found by the person's address renames
    // it to the name it was given.
    if (row.name != "rename_voiceprint" && row.name != "delete_voiceprint" &&
        row.name != "enroll_voiceprint_from_speaker")
      continue;
    // The edit runs first, so the voices read afterwards include it; a failed edit returns its
    // error at once and leaves the running recordings' voices alone.
    row.handler = [inner = std::move(row.handler)](app::CommandContext& ctx) -> app::CommandResult {
      app::CommandResult result = inner(ctx);
      if (!result) return result;
      const auto state = ctx.state<profile::AppState>();
      const auto vault = ctx.state<vault::VaultState>();
      if (state) live_speakers::follow_live_voice_edits(live_names_voices(*state, vault.get()));
      return result;
    };
  }
  return rows;
}

void fill_live_worker_ports(app::RecordingServices& services) {
  // The third argument, which naming uses as single_local_speaker, has no effect on diarization.
  services.start_live_workers = [](const std::string& session_id,
                                   const std::filesystem::path& folder,
                                   bool) { live_speakers::start_live_diarize(session_id, folder); };
  services.end_live_workers = [](const std::string& session_id, bool cancel) {
    if (cancel) {
      live_speakers::cancel_live_diarize(session_id);
    } else {
      live_speakers::stop_live_diarize(session_id);
    }
  };
}

void fill_live_deletion_ports(app::SessionDeletionPorts& ports) {
  ports.cancel_live_names = [](std::string_view session_id) {
    live_speakers::cancel_live_names(std::string(session_id));
  };
  ports.cancel_live_diarize = [](std::string_view session_id) {
    live_speakers::cancel_live_diarize(std::string(session_id));
  };
}

void fill_live_finalize_ports(finalize::FinalizeServices& services) {
  // Naming is finished within the caller's limit, whereas this diarization port discards the
  // worker; a finalization that wants the pass takes it through live_pass_port.
  services.finish_live_names = [](const std::string& session_id, std::chrono::seconds limit) {
    live_speakers::finish_live_names(session_id, limit);
  };
  services.cancel_live_diarize = [](const std::string& session_id) {
    live_speakers::cancel_live_diarize(session_id);
  };
}

std::function<std::optional<voiceprints::LiveDiarization>(const std::string&,
                                                          const std::filesystem::path&)>
live_pass_port() {
  return [](const std::string& session_id, const std::filesystem::path& folder) {
    return live_speakers::finish_live_diarize(session_id, folder);
  };
}

void end_all_live_workers(std::chrono::milliseconds limit) {
  // Each call gets the full limit, not a share of it: with 2 s, exit can wait 2 s for naming and
  // then another 2 s for diarization.
  live_speakers::stop_all_live_names(limit);
  live_speakers::cancel_all_live_diarize(limit);
}

#else

void fill_live_names_ports(app::RecordingServices&, app::ShellPort&,
                           std::shared_ptr<profile::AppState>) {}
void add_live_names_vault_step(vault::VaultState&) {}
std::vector<app::CommandDef> with_live_voice_edits(std::vector<app::CommandDef> rows) {
  return rows;
}
void fill_live_worker_ports(app::RecordingServices&) {}
void fill_live_deletion_ports(app::SessionDeletionPorts&) {}
void fill_live_finalize_ports(finalize::FinalizeServices&) {}
std::function<std::optional<voiceprints::LiveDiarization>(const std::string&,
                                                          const std::filesystem::path&)>
live_pass_port() {
  // Callers must test this empty function before use, since calling an empty std::function throws
  // std::bad_function_call.
  return {};
}
void end_all_live_workers(std::chrono::milliseconds) {}

#endif

}  // namespace tamsu::program
