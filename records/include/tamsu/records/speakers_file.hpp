// `speakers.json`: the clusters of a session's current diarization run as a
// phone names them. Read and rewritten in place, never created here; members
// this build does not know are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::records {

struct Speaker {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  // Opaque: where the name came from, as its producer says.
  std::optional<std::string> name_source;
  std::optional<float> match_cosine;
  OtherMembers extra;
  bool operator==(const Speaker&) const = default;
};

struct SpeakersFile {
  // Kept as read; this build neither checks nor sets it.
  std::uint32_t schema_version = 0;
  std::optional<std::string> diarization_id;
  std::vector<Speaker> speakers;
  OtherMembers extra;
  bool operator==(const SpeakersFile&) const = default;
};

[[nodiscard]] json::Result<std::string> encode_speakers_file(const SpeakersFile& file);
[[nodiscard]] json::Result<SpeakersFile> decode_speakers_file(std::string_view bytes);

}  // namespace tamsu::records
