#include <optional>

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/sessions/passes.hpp"
#include "tamsu/app/sessions/session_edits.hpp"
#include "tamsu/common/time.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/speakers.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

CommandResult speaker_failed(AppError error) {
  return std::unexpected(CommandFailure(std::move(error)));
}

std::int64_t speaker_now(const profile::AppState& state) {
  return std::max<std::int64_t>(common::unix_seconds(state.clock().wall_now()), 0);
}

std::optional<std::string> optional_arg(CommandContext& ctx, std::string_view key) {
  const std::string* text = ctx.optional_text(key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Runs an edit of the session's speakers; on success its transcript's
// Markdown follows the new names and the library hears of it. With `kept`
// (what the edit saved, as the user's words), a Markdown that was not
// written fails the edit: it stays, and asking again is a safe repeat that
// renders the Markdown.
CommandResult edit_speakers(
    CommandContext& ctx,
    const std::function<sessions::Result<JsonText>(const std::filesystem::path&, const std::string&,
                                                   std::int64_t)>& edit,
    std::string_view kept = {}) {
  const std::string& id = ctx.text("sessionId");
  auto state = ctx.state<profile::AppState>();
  auto folder = session_dir_for_id(state->profile_dir(), id);
  if (!folder) return speaker_failed(folder.error());
  auto done = edit(*folder, id, speaker_now(*state));
  if (!done) return speaker_failed(app_error_from_session(done.error()));
  auto rendered = sessions::rerender_after_saved_change(*folder, id, kept);
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
  // The edit, though kept, is not answered as done.
  if (!kept.empty() && !rendered) return speaker_failed(app_error_from_session(rendered.error()));
  return *done;
}

}  // namespace

CommandResult list_session_speakers_command(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto folder = session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(), id);
  if (!folder) return speaker_failed(folder.error());
  auto vault = ctx.shell().states().get<vault::VaultState>();
  sealfile::SealingState& sealing = vault ? vault->sealing() : sealfile::sealing_state();
  auto rows = sessions::list_session_speakers(sealing, *folder, id);
  if (!rows) return speaker_failed(app_error_from_session(rows.error()));
  return JsonText{sessions::speaker_rows_json(*rows)};
}

CommandResult set_session_speaker_label_command(CommandContext& ctx) {
  const sessions::SpeakerName name{ctx.u32("clusterId"), ctx.text("displayName"),
                                   optional_arg(ctx, "email")};
  return edit_speakers(
      ctx,
      [&](const auto& folder, const auto& id, std::int64_t now) -> sessions::Result<JsonText> {
        auto named = sessions::set_session_speaker_label(folder, id, name, now);
        if (!named) return std::unexpected(named.error());
        return JsonText{"null"};
      },
      "the name is saved");
}

// A new speaker has no segment yet, so the Markdown holds nothing of it:
// one not written again is not out of date, and the new id is the answer
// (asked again, the addition would make a second speaker).
CommandResult add_session_speaker_command(CommandContext& ctx) {
  return edit_speakers(
      ctx, [&](const auto& folder, const auto& id, std::int64_t now) -> sessions::Result<JsonText> {
        auto added = sessions::add_session_speaker(folder, id, ctx.text("displayName"),
                                                   optional_arg(ctx, "email"),
                                                   optional_arg(ctx, "voiceprintId"), now);
        if (!added) return std::unexpected(added.error());
        return JsonText{std::to_string(*added)};
      });
}

CommandResult remove_speaker_cluster_command(CommandContext& ctx) {
  return edit_speakers(
      ctx,
      [&](const auto& folder, const auto& id, std::int64_t now) -> sessions::Result<JsonText> {
        auto removed = sessions::remove_speaker_cluster(folder, id, ctx.u32("clusterId"), now);
        if (!removed) return std::unexpected(removed.error());
        return JsonText{"null"};
      },
      "the speaker is removed");
}

}  // namespace tamsu::app
