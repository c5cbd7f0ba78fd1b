// Routing application streams onto the capture sink and back reads the
// sound server's graph from `wpctl status`; these are its two readers.
//
//   auto status = wpctl_status_for_routing();          // sound_server.hpp
//   for (const StreamEntry& s : parse_wpctl_streams(*status)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::audio {

// One application stream of `wpctl status`.
struct StreamEntry {
  std::string name;    // what follows the stream's id on its line (may be empty)
  std::string target;  // the node it feeds, as `wpctl status` names it (may be empty)
  std::uint32_t id = 0;
  bool operator==(const StreamEntry&) const = default;
};

// The streams listed in the "Output:" blocks of `wpctl status`, each with the
// node its ports feed, in the order their entries complete.
std::vector<StreamEntry> parse_wpctl_streams(std::string_view status);

// The id of the first sink under "Audio" / "Sinks:" whose listed name begins
// with `prefix`.
std::optional<std::uint32_t> find_sink_id_by_prefix(std::string_view status,
                                                    std::string_view prefix);

}  // namespace tamsu::audio
