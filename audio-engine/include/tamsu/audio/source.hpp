// The capture sources the PipeWire server offers right now: microphone-like
// inputs ("Audio/Source" nodes) and the monitors of outputs ("Audio/Sink"
// nodes). Each call connects, enumerates the registry once and disconnects;
// nothing is cached and nothing watches (the topology watcher does that).
//
//   auto sources = snapshot_pipewire_graph();
//   if (!sources) return std::unexpected(sources.error());  // "PipeWire: Context::connect: ..."
//   for (const AudioSource& s : *sources) if (s.kind == DeviceKind::Monitor) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/device_event.hpp"

namespace tamsu::audio {

// What a node is, by its "media.class" property.
enum class MediaClass {
  Source,          // "Audio/Source"
  Sink,            // "Audio/Sink"
  PlaybackStream,  // "Stream/Output/Audio": an application playing audio
  CaptureStream,   // "Stream/Input/Audio": an application recording audio
};

// Exact, case-sensitive match of the whole text; none for anything else.
std::optional<MediaClass> classify_media_class(std::string_view media_class);

struct AudioSource {
  std::uint32_t id = 0;   // the node's global id; valid while the server runs
  std::string key;        // "node.name", with ".monitor" appended for a monitor
  std::string node_name;  // the same text as `key`: what a capture stream targets
  std::string description;
  DeviceKind kind = DeviceKind::Mic;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  bool is_virtual = false;
  bool operator==(const AudioSource&) const = default;
};

// A global's properties as announced.
using NodeProperties = std::map<std::string, std::string, std::less<>>;

// The source a global with these properties stands for; none for every
// class but "Audio/Source" and "Audio/Sink".
std::optional<AudioSource> audio_source_from_properties(std::uint32_t id,
                                                        const NodeProperties& properties);

struct SnapshotOptions {
  // How long to wait for the server to finish the enumeration.
  std::chrono::milliseconds sync_limit{5000};
};

// Every capture source, in the order the server announced them. Fails with
// the `PipeWire` kind: "MainLoop::new: {}", "ContextRc::new: {}",
// "Context::connect: {}", "Core::get_registry: {}", "Core::sync: {}".
[[nodiscard]] std::expected<std::vector<AudioSource>, AudioError> snapshot_pipewire_graph(
    const SnapshotOptions& options = {});

}  // namespace tamsu::audio
