// The rules the topology watchers apply to what the sound server says,
// apart from the watchers so the library's tests can check each one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/audio/topology_linux.hpp"

namespace tamsu::audio {

// The registry entry for a "Stream/Input/Audio" node, from the node's full
// properties: none for a stream that records an output's monitor
// ("stream.capture.sink" 1 or true), one a pulse-server module made
// ("pulse.module.id"), one without a readable process id, and one of
// process `self_pid`. The process id is
// the node's "application.process.id"; native PipeWire clients (pw-record,
// for one) do not put it on their nodes, so without it the id of the
// node's client as the server saw it on its socket (`client_pid`) serves.
std::optional<CaptureApp> capture_app_from_properties(const NodeProperties& properties,
                                                      std::uint32_t self_pid,
                                                      std::optional<std::uint32_t> client_pid);

// The last profile seen per Bluetooth card. `update` records a card's
// profile and says whether it changed: the first profile seen for a card
// is only recorded.
class CardProfiles {
 public:
  bool update(const std::string& card, const std::string& profile);
  void clear() { profiles_.clear(); }

 private:
  std::map<std::string, std::string> profiles_;
};

// The "name" member of a default-metadata value such as {"name":"alsa_output.x"}.
std::optional<std::string> default_node_name(const char* metadata_value);

// The source index of a `pactl subscribe` line "Event 'change' on source #57".
std::optional<std::uint32_t> parse_source_change_line(std::string_view line);

// The name `pactl list sources short` gives the source with this index.
std::optional<std::string> source_name_from_list(std::string_view output, std::uint32_t index);

// The first percentage of `pactl get-source-volume`, divided by 100.
std::optional<float> volume_from_source_volume(std::string_view output);

// Whether `pactl get-source-mute` says "yes".
bool muted_from_source_mute(std::string_view output);

}  // namespace tamsu::audio
