// The JSON bodies of the live pipeline's events for the interface: a
// recognizer's line or error ("transcript:segment"), the microphone level
// ("recording:mic-level"), a silent microphone ("recording:mic-silent") and
// a track's engine change ("engine-switched"). The pipeline builds them
// below the application, whose event forwarder relays them as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/records/track.hpp"

namespace tamsu::records {

// One line or error of the live recognizer, as the event forwarder passes it.
struct LiveSegmentEvent {
  enum class Kind : std::uint8_t { Interim, Final, Error };

  Kind kind = Kind::Interim;
  Track track = Track::Mic;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;
  std::optional<float> confidence;
  // Error only.
  std::string message;
};

struct LiveSegmentPayload {
  json::JsonValue payload;
  std::string_view track;  // "mic" or "system"
};

// The line as a sorted object: {confidence, end_ms, start_ms, text, type} or
// {message, type}; the confidence widened to 64 bits, null when absent or
// not finite.
LiveSegmentPayload live_segment_payload(const LiveSegmentEvent& event);

// The body of "transcript:segment": {"track":…,"kind":{…}}, compact.
std::string live_segment_body(const LiveSegmentEvent& event);

// {"peak":…}: null when the level is not finite.
std::string mic_level_payload(float peak);

// {"elapsed_ms":…}.
std::string mic_silent_payload(std::uint64_t elapsed_ms);

// {"track":…,"model":…}; the model "off" when live transcription stopped.
std::string engine_switched_payload(Track track, std::string_view model);

}  // namespace tamsu::records
