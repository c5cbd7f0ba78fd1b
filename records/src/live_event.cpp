/*
 * Turns live recording events into compact JSON text. A segment event is first built as a value
 * tree, because live_segment_payload also hands that tree out by itself, and live_segment_body
 * then wraps it with its track. The microphone and engine payloads are small flat objects, and no
 * state is kept between calls.
 */
#include "tamsu/records/live_event.hpp"

#include <cmath>
#include <utility>

namespace tamsu::records {
namespace {

std::string compact(json::Writer&& writer) {
  // Strings and numbers always write; a failure here would be a nesting bug.
  auto text = std::move(writer).finish();
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace

// An error event carries its type and message and no times or text. The other kinds carry
// confidence even when it is unset, as null. The track label is returned beside the payload, not
// inside it.
LiveSegmentPayload live_segment_payload(const LiveSegmentEvent& event) {
  json::JsonValue::Object object;
  switch (event.kind) {
    case LiveSegmentEvent::Kind::Interim:
      object["type"] = "interim";
      break;
    case LiveSegmentEvent::Kind::Final:
      object["type"] = "final";
      break;
    case LiveSegmentEvent::Kind::Error:
      object["type"] = "error";
      break;
  }
  if (event.kind == LiveSegmentEvent::Kind::Error) {
    object["message"] = event.message;
  } else {
    object["start_ms"] = event.start_ms;
    object["end_ms"] = event.end_ms;
    object["text"] = event.text;
    // The value tree holds a float as its 64-bit widening and a non-finite
    // one as null.
    object["confidence"] =
        event.confidence ? json::JsonValue(*event.confidence) : json::JsonValue();
  }
  return {json::JsonValue(std::move(object)), track_label(event.track)};
}

// The payload sits whole under kind, so a final segment gives
// {"track":...,"kind":{"type":"final",...}}.
std::string live_segment_body(const LiveSegmentEvent& event) {
  LiveSegmentPayload p = live_segment_payload(event);
  json::Writer w(json::WriterOptions{json::Layout::Compact, true});
  w.begin_object();
  w.member("track", p.track);
  w.key("kind");
  w.write_value(p.payload);
  w.end_object();
  return compact(std::move(w));
}

// JSON cannot spell NaN or infinity, so such a peak becomes null and the key stays.
std::string mic_level_payload(float peak) {
  json::JsonValue::Object object;
  object.emplace(
      "peak", std::isfinite(peak) ? json::JsonValue(static_cast<double>(peak)) : json::JsonValue());
  return json::write_json_compact(json::JsonValue(std::move(object)));
}

std::string mic_silent_payload(std::uint64_t elapsed_ms) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("elapsed_ms", elapsed_ms);
  w.end_object();
  return compact(std::move(w));
}

std::string engine_switched_payload(Track track, std::string_view model) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("track", track_label(track));
  w.member("model", model);
  w.end_object();
  return compact(std::move(w));
}

}  // namespace tamsu::records
