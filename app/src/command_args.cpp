#include "tamsu/app/command_args.hpp"

namespace tamsu::app {

std::expected<DiarizeTrack, std::string> diarize_track_from_value(const json::JsonValue& value) {
  json::Reader reader = json::Reader::over_value(value);
  std::size_t index = reader.read_enum(kDiarizeTrackNames);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error().message);
  return static_cast<DiarizeTrack>(index);
}

const RecordReader kDiarizeTrackArg{
    "DiarizeTrack",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto track = diarize_track_from_value(value);
      if (!track) return std::unexpected(track.error());
      return std::any(*track);
    },
};

}  // namespace tamsu::app
