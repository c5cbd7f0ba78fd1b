// The default microphone between its two names: this machine's settings
// remember it by device key (stable across restarts), the interface works
// with audio node ids (valid while the node exists). Both directions are
// answered from a one-shot snapshot of the audio graph, and the last answer
// is kept in a one-entry cache so repeated reads do not walk the graph.
//
// Registered at start-up under the name "AudioSources"; one per process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/machine_settings.hpp"

namespace tamsu::recording {

// One source node of the audio graph, as a snapshot lists it.
struct AudioSourceEntry {
  // None for a node the audio layer gives no stable key.
  std::optional<std::string> device_key;
  std::string node_name;
  std::string description;
  std::uint32_t id = 0;
  // The monitor of an output rather than a capture device.
  bool is_monitor = false;
  bool operator==(const AudioSourceEntry&) const = default;
};

// The one thing needed of the audio engine: the current source nodes, in the
// graph's order. Each call is a round trip to the audio server.
class AudioSourceGraph {
 public:
  virtual ~AudioSourceGraph() = default;
  [[nodiscard]] virtual std::expected<std::vector<AudioSourceEntry>, std::string> snapshot() = 0;
};

// An element of the interface's source list; the device key stays inside.
struct AudioSourceListItem {
  std::string node_name;
  std::string description;
  std::string_view kind;  // "mic" or "monitor"
  std::uint32_t id = 0;
  bool operator==(const AudioSourceListItem&) const = default;
};

// A key and the id its node had when a snapshot showed them together.
struct DefaultMicPair {
  std::string device_key;
  std::uint32_t id = 0;
  bool operator==(const DefaultMicPair&) const = default;
};

class AudioSources {
 public:
  static constexpr std::string_view state_name = "AudioSources";

  explicit AudioSources(std::shared_ptr<AudioSourceGraph> graph) : graph_(std::move(graph)) {}

  // Fills `default_mic_source_id` from `default_mic_key` when the id is not
  // set yet: from the cache, else from a snapshot (first capture node with
  // that key). No match or a failed snapshot leaves it none.
  void resolve_default_mic_source_id(records::MachineSettings& settings);

  // The device key of a capture node, to store as the default microphone;
  // nothing for a monitor, a node without key, an unknown id or a failed
  // snapshot. Only a capture device may become the default microphone.
  std::optional<std::string> device_key_for_node(std::uint32_t id);

  std::optional<DefaultMicPair> default_mic_cache_get() const;
  // Emptied when the set of sources changes and when a recording begins.
  void default_mic_cache_clear();

  // Every source of a snapshot, monitors included, in snapshot order; a
  // failed snapshot fails with "list sources: {}".
  [[nodiscard]] std::expected<std::vector<AudioSourceListItem>, std::string>
  enumerate_audio_sources();

 private:
  std::shared_ptr<AudioSourceGraph> graph_;
  // Held only to compare, copy or replace the pair, never during a
  // snapshot, so a slow audio server blocks no other lookup.
  mutable std::mutex cache_mutex_;
  std::optional<DefaultMicPair> cache_;
};

}  // namespace tamsu::recording
