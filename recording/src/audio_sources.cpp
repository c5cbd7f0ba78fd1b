/*
 * Translates between a microphone's device key, which settings store, and the id of its node in
 * the audio graph, and lists the graph's sources. Both lookups share one cached key and id pair,
 * guarded by a mutex, and take a graph snapshot only when that pair does not answer.
 */
#include "tamsu/recording/audio_sources.hpp"

#include <fmt/format.h>

namespace tamsu::recording {

// Fills in the id only when a key is set and no id is. If the snapshot fails or no microphone
// matches, the id stays empty and the cache is unchanged.
void AudioSources::resolve_default_mic_source_id(records::MachineSettings& settings) {
  if (settings.default_mic_source_id || !settings.default_mic_key) return;
  const std::string& key = *settings.default_mic_key;
  {
    // The lock ends with this block, so a snapshot never runs while holding it.
    std::lock_guard lock(cache_mutex_);
    if (cache_ && cache_->device_key == key) {
      settings.default_mic_source_id = cache_->id;
      return;
    }
  }
  auto entries = graph_->snapshot();
  if (!entries) return;
  for (const AudioSourceEntry& entry : *entries) {
    // A monitor may carry the key of the device it belongs to; it is never
    // the microphone.
    if (entry.is_monitor || entry.device_key != key) continue;
    settings.default_mic_source_id = entry.id;
    std::lock_guard lock(cache_mutex_);
    cache_ = DefaultMicPair{key, entry.id};
    return;
  }
}

// The reverse lookup. A cached pair answers without consulting the graph, so it holds until
// replaced or cleared.
std::optional<std::string> AudioSources::device_key_for_node(std::uint32_t id) {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && cache_->id == id) return cache_->device_key;
  }
  auto entries = graph_->snapshot();
  if (!entries) return std::nullopt;
  for (const AudioSourceEntry& entry : *entries) {
    if (entry.id != id) continue;
    // A monitor or a node without a key gives no result and is not cached.
    if (entry.is_monitor || !entry.device_key) return std::nullopt;
    std::lock_guard lock(cache_mutex_);
    cache_ = DefaultMicPair{*entry.device_key, id};
    return entry.device_key;
  }
  return std::nullopt;
}

std::optional<DefaultMicPair> AudioSources::default_mic_cache_get() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

void AudioSources::default_mic_cache_clear() {
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

std::expected<std::vector<AudioSourceListItem>, std::string>
AudioSources::enumerate_audio_sources() {
  auto entries = graph_->snapshot();
  if (!entries) return std::unexpected(fmt::format("list sources: {}", entries.error()));
  std::vector<AudioSourceListItem> items;
  items.reserve(entries->size());
  for (const AudioSourceEntry& entry : *entries) {
    items.push_back(AudioSourceListItem{entry.node_name, entry.description,
                                        entry.is_monitor ? "monitor" : "mic", entry.id});
  }
  return items;
}

}  // namespace tamsu::recording
