// The live speaker overlay of one track (`live_speakers.mic.json`,
// `live_speakers.system.json`): the naming worker's current view of who
// spoke when, rewritten whole on every update, or why naming is not running.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/track.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::records {

struct OverlayTurn {
  std::uint32_t speaker = 0;
  double start_s = 0;
  double end_s = 0;
  bool operator==(const OverlayTurn&) const = default;
};

struct OverlayName {
  std::uint32_t slot = 0;
  std::uint32_t ordinal = 0;
  std::optional<std::string> voice_id;
  bool operator==(const OverlayName&) const = default;
};

struct Overlay {
  std::string diarizer;
  std::string model;
  std::string mode;
  std::optional<double> load_seconds;
  double audio_seconds = 0;
  double origin_s = 0;
  std::uint32_t updates = 0;
  std::uint32_t speakers = 0;
  std::optional<double> first_label_latency_mean_s;
  // "not_downloaded" or "load_failed" when naming could not start.
  std::optional<std::string> failure;
  std::vector<OverlayTurn> turns;
  std::vector<OverlayTurn> first_turns;
  std::vector<OverlayName> names;
  std::optional<std::uint32_t> embeddings;
  bool operator==(const Overlay&) const = default;
};

// A plain time span of the live-speakers event, in session seconds.
struct OverlaySpan {
  double start_s = 0;
  double end_s = 0;
  bool operator==(const OverlaySpan&) const = default;
};

// "live_speakers.mic.json" or "live_speakers.system.json".
std::string live_speakers_file_name(Track track);

[[nodiscard]] json::Result<std::string> encode_overlay(const Overlay& overlay);
[[nodiscard]] json::Result<Overlay> decode_overlay(std::string_view bytes);

// Writers of the lists, each as one member of an object being written.
void serialize_overlay_turn(json::Writer& w, std::string_view key,
                            const std::vector<OverlayTurn>& turns);
void serialize_overlay_name(json::Writer& w, const std::vector<OverlayName>& names);
void serialize_span_list(json::Writer& w, std::string_view key,
                         const std::vector<OverlaySpan>& spans);

// Replaces the track's overlay file atomically under the session folder's
// lock, sealed when the session is sealed.
[[nodiscard]] std::expected<void, syncsafe::IoError> write_live_speakers_overlay(
    const std::filesystem::path& session_folder, Track track, const Overlay& overlay);
// None when the file is missing, cannot be opened or does not decode.
std::optional<Overlay> read_live_speakers_overlay(const std::filesystem::path& session_folder,
                                                  Track track);

// Removes both tracks' overlays once the transcript names its speakers
// itself. Missing files are fine; another failure is logged and the other
// file is still removed.
void remove_live_name_overlays(const std::filesystem::path& session_folder);

}  // namespace tamsu::records
