/*
 * Answers the page's request for the audio sources as a JSON list and announces changes to that
 * list. Both paths look up the AudioSources object in the shell's states: the command fails
 * without it, while the announcement skips what is not registered and still sends its event.
 */
#include "tamsu/app/recording/audio_sources.hpp"

#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {

JsonText audio_sources_json(std::span<const recording::AudioSourceListItem> items) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_list();
  for (const auto& item : items) {
    w.begin_object();
    w.member("id", item.id);
    w.member("kind", item.kind);
    w.member("node_name", item.node_name);
    w.member("description", item.description);
    w.end_object();
  }
  w.end_list();
  auto text = std::move(w).finish();
  // If the writer cannot finish, the reply is an empty list, so the page gets an array either way.
  return JsonText{text ? std::move(*text) : std::string("[]")};
}

void emit_audio_sources_changed(ShellPort& shell) {
  // Cleared before the event goes out, so a listener that asks for the default microphone at once
  // does not get the remembered one.
  if (auto sources = shell.states().get<recording::AudioSources>())
    sources->default_mic_cache_clear();
  (void)shell.emit_all("audio-sources-changed", "null");
  if (auto state = shell.states().get<profile::AppState>()) state->notify_settings_changed(true);
}

CommandResult list_audio_sources_command(CommandContext& ctx) {
  auto sources = ctx.shell().states().get<recording::AudioSources>();
  if (!sources) return std::unexpected(AppError::recording("list sources: no audio graph"));
  auto items = sources->enumerate_audio_sources();
  if (!items) return std::unexpected(AppError::recording(std::move(items.error())));
  return audio_sources_json(*items);
}

}  // namespace tamsu::app
