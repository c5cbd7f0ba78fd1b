/*
 * Answers which names a session's live speaker slots carry while its transcript has no speakers of
 * its own. The command fetches the AppState and the vault and hands read_live_names a callback for
 * the enrolled voices. That function checks the id, gathers overlays, manifest and transcript, and
 * lets build_live_names_view join them. Cases with nothing to show come back as nullopt, which the
 * command turns into a null reply.
 */
#include "tamsu/app/live_speakers/live_speakers_commands.hpp"

#include <string>
#include <unordered_map>

#include "tamsu/app/session_ids.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::optional<records::LiveNamesView> read_live_names(const profile::AppState& state,
                                                      std::string_view session_id,
                                                      const VoiceListProvider& voices) {
  // Before any file is touched: the id names a folder.
  if (!syncsafe::is_valid_session_id(session_id)) return std::nullopt;
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return std::nullopt;
  const std::optional<fs::path> transcript_path = sessions::session_transcript_path(*folder);
  // A transcript that already names its speakers replaces the live names. With no transcript yet,
  // the overlays are all there is and the work goes on.
  if (transcript_path && !sessions::transcript_lacks_speakers(*folder)) return std::nullopt;

  const auto system = records::read_live_speakers_overlay(*folder, records::Track::System);
  const auto mic = records::read_live_speakers_overlay(*folder, records::Track::Mic);
  if (!system && !mic) return std::nullopt;
  // The voices are asked for only now, so a session without overlays never touches the contacts or
  // the vault keys. An empty provider counts as no voices.
  const std::vector<records::KnownVoice> known =
      voices ? voices() : std::vector<records::KnownVoice>{};

  records::LiveNamesInputs inputs;
  // The inputs point into the locals of this function, so system, mic and transcript have to stay
  // alive until the view is built.
  inputs.system_overlay = system ? &*system : nullptr;
  inputs.mic_overlay = mic ? &*mic : nullptr;
  inputs.voices = known;
  const auto manifest = sessions::read_manifest_in_dir(*folder);
  // A manifest that cannot be read counts as a single local speaker.
  inputs.single_local_speaker = manifest ? manifest->single_local_speaker : true;
  std::optional<records::SessionTranscript> transcript;
  if (transcript_path) transcript = sessions::read_session_transcript(*transcript_path);
  if (transcript) {
    inputs.transcript = &*transcript;
    // Chunk starts matter only for placing transcript lines, so the map is loaded only when a
    // transcript was read.
    for (const auto& [chunk, start_ms] : sessions::load_manifest_chunk_map(*folder))
      inputs.chunk_starts_ms.emplace(chunk, start_ms);
  }
  records::LiveNamesView view = records::build_live_names_view(inputs);
  if (view.system.empty() && view.mic.empty()) return std::nullopt;
  return view;
}

// Gives an empty list when there is no vault or its keys cannot be read, so slots fall back to
// their ordinals. Contacts that fail to load count as none, and the voices are still listed.
std::vector<records::KnownVoice> current_voice_list(const profile::AppState& state,
                                                    const vault::VaultState* vault) {
  if (vault == nullptr) return {};
  auto contacts = library::load_contacts(state.profile_dir());
  const std::vector<records::Contact> none;
  const std::vector<records::Contact>& listed = contacts ? *contacts : none;
  // The decrypted keys are used only inside the callback; what leaves it is the finished voice
  // list.
  auto voices = vault->read_keys([&](const records::DecryptedKeys& keys) {
    return records::known_voices(keys.voiceprints, listed);
  });
  if (!voices) return {};
  return std::move(*voices);
}

std::vector<CommandDef> live_speakers_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back({"read_live_names",
                  CommandMode::Async,
                  {{"sessionId", ArgType::Text}},
                  {"AppState", "VaultState"},
                  true,
                  [](CommandContext& ctx) -> CommandResult {
                    const auto state = ctx.state<profile::AppState>();
                    const auto vault = ctx.state<vault::VaultState>();
                    // The callback captures by reference, which holds because read_live_names
                    // calls it before it returns.
                    const auto view = read_live_names(*state, ctx.text("sessionId"), [&] {
                      return current_voice_list(*state, vault.get());
                    });
                    return JsonText{records::serialize_live_names_view(view)};
                  },
                  "LiveNamesView | null"});
  return rows;
}

}  // namespace tamsu::app
