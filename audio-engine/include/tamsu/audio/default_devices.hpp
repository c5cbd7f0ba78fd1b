// The user's current default output and input, as `pactl` reports them.
// `classify_output` decides whether the default output plays through a
// loudspeaker (where the far end can reach the microphone) or into the
// user's ears only; the topology watcher applies it to every new default.
//
//   auto sink = query_default_sink();
//   if (sink && sink->output_class == OutputClass::Speaker) arm_echo_canceller();
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/device_event.hpp"

namespace tamsu::audio {

struct DefaultSinkInfo {
  std::string name;         // empty when the server has no default sink
  std::string description;  // empty when the sink listing has none for it
  OutputClass output_class = OutputClass::Unknown;
  bool operator==(const DefaultSinkInfo&) const = default;
};

// Runs `pactl {args}` with LC_ALL=C; its standard output. Fails with `Io`
// when pactl cannot be started, and with `Subprocess` "pactl [\"a\", \"b\"]:
// {standard error}" when it exits unsuccessfully.
[[nodiscard]] std::expected<std::string, AudioError> run_pactl_query(
    const std::vector<std::string>& args);

// The default sink's name, description and class.
[[nodiscard]] std::expected<DefaultSinkInfo, AudioError> query_default_sink();

// The default source's name; none on any failure or an empty answer.
std::optional<std::string> query_default_source();

// Speaker, Headphone or Unknown from the sink's name and the property lines
// of its block in `pactl list sinks` (may be empty), case-insensitively.
OutputClass classify_output(std::string_view name, std::string_view properties);

// The description and class of sink `name` read from the text of
// `pactl list sinks`.
DefaultSinkInfo default_sink_from_listing(std::string_view name, std::string_view listing);

}  // namespace tamsu::audio
