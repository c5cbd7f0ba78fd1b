// The interface's list of recordable sources (`list_audio_sources`): every
// capture node and every output's monitor, afresh from the audio graph on
// each call, through the registered `AudioSources`.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/recording/audio_sources.hpp"

namespace tamsu::app {

// [{"id", "kind", "node_name", "description"}, ...] in the graph's order.
JsonText audio_sources_json(std::span<const recording::AudioSourceListItem> items);

// The handler of list_audio_sources.
CommandResult list_audio_sources_command(CommandContext& ctx);

// Forgets the default-microphone cache, emits "audio-sources-changed" (null),
// then has "machine-settings:changed" follow through the change listener.
void emit_audio_sources_changed(ShellPort& shell);

// The audio graph of the running PipeWire server (one snapshot per call).
std::shared_ptr<recording::AudioSourceGraph> make_pipewire_source_graph();

}  // namespace tamsu::app
