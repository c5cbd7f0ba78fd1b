#include "tamsu/app/hotkey_start.hpp"

namespace tamsu::app {

std::optional<audio::AudioSource> choose_hotkey_microphone(
    std::span<const audio::AudioSource> nodes, const std::optional<std::string>& default_mic_key,
    const std::optional<std::string>& default_source_name) {
  auto is_input = [](const audio::AudioSource& node) {
    return node.kind == audio::DeviceKind::Mic;
  };
  auto real_input = [&](const audio::AudioSource& node) {
    return is_input(node) && !node.is_virtual;
  };
  // The stored choice counts only when it names an input: a monitor would
  // record the computer's sound as the user's voice.
  if (default_mic_key) {
    for (const auto& node : nodes)
      if (is_input(node) && node.node_name == *default_mic_key) return node;
  }
  if (default_source_name) {
    for (const auto& node : nodes)
      if (real_input(node) && node.node_name == *default_source_name) return node;
  }
  for (const auto& node : nodes)
    if (real_input(node)) return node;
  return std::nullopt;
}

}  // namespace tamsu::app
