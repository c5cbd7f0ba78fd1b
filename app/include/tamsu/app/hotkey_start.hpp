// What a record hot-key press starts from: the microphone it picks among
// the audio graph's nodes.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "tamsu/audio/source.hpp"

namespace tamsu::app {

// First rule that finds a node wins, each in graph order: the input named
// by the stored `default_mic_key`; the default input when it is a real
// (not virtual) input; the first real input. Monitors are never chosen.
std::optional<audio::AudioSource> choose_hotkey_microphone(
    std::span<const audio::AudioSource> nodes, const std::optional<std::string>& default_mic_key,
    const std::optional<std::string>& default_source_name);

}  // namespace tamsu::app
