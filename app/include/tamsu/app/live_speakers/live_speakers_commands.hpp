// The speakers the live workers named while a session recorded, for the
// interface to show until the finished transcript carries its own: the
// overlay files' slots under the names of the voices enrolled now, beside
// the transcript's lines on the session timeline. The row reads files, so
// it runs off the window thread.
//
//   entry.rows = {{RowPlace::LiveSpeakers, app::live_speakers_command_rows}};
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/payloads.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {

std::vector<CommandDef> live_speakers_command_rows();

// Asked only once an overlay exists.
using VoiceListProvider = std::function<std::vector<records::KnownVoice>()>;

// The session's live names; none for an id the session id rule refuses, a
// session whose transcript already names its speakers, or overlays without
// a turn. Never an error: what cannot be read is left out.
std::optional<records::LiveNamesView> read_live_names(const profile::AppState& state,
                                                      std::string_view session_id,
                                                      const VoiceListProvider& voices);

// The enrolled voices with the user's own marked; none while the vault is
// locked. Contacts that cannot be read leave each voice's own name to decide.
std::vector<records::KnownVoice> current_voice_list(const profile::AppState& state,
                                                    const vault::VaultState* vault);

}  // namespace tamsu::app
