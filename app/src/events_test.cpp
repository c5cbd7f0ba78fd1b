/*
 * Pins the exact JSON of library and live-segment events and checks what announcing a library
 * change does to the hook, the shell and the log. The hook is process-wide, so each test that sets
 * one also removes it.
 */
#include "tamsu/app/events.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

// The texts are compared character by character, so key order and spacing count. The id a"b\c must
// come out with a backslash before both its quote and its backslash, and a line break as the two
// characters \n.
TEST(LibraryEvents, PayloadIsCompactAndEscapesTheId) {
  struct Case {
    LibraryChangeKind kind;
    std::string id;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {LibraryChangeKind::Added, "2024-01-01_a",
       R"j({"kind":"added","session_id":"2024-01-01_a"})j"},
      {LibraryChangeKind::Updated, "s", R"j({"kind":"updated","session_id":"s"})j"},
      {LibraryChangeKind::Finalized, "s", R"j({"kind":"finalized","session_id":"s"})j"},
      {LibraryChangeKind::Deleted, "a\"b\\c", R"j({"kind":"deleted","session_id":"a\"b\\c"})j"},
      {LibraryChangeKind::Updated, "line\nbreak",
       R"j({"kind":"updated","session_id":"line\nbreak"})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(library_changed_payload(c.kind, c.id), c.payload);
}

TEST(LibraryEvents, EmitDropsTheListingThenBroadcastsToAll) {
  InMemoryShell shell;
  std::atomic<int> invalidations{0};
  set_library_index_invalidator([&] { ++invalidations; });
  // A split announces both halves.
  emit_library_changed(shell, LibraryChangeKind::Finalized, "s-1");
  emit_library_changed(shell, LibraryChangeKind::Finalized, "s-2");
  // The hook refers to a local counter, so it has to be gone before this test returns; a later
  // announcement would otherwise write to a dead variable.
  set_library_index_invalidator(nullptr);

  EXPECT_EQ(invalidations.load(), 2);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "library:changed");
  EXPECT_EQ(events[0].payload, R"j({"kind":"finalized","session_id":"s-1"})j");
  EXPECT_EQ(events[1].payload, R"j({"kind":"finalized","session_id":"s-2"})j");
}

// The index is dropped before the broadcast is tried, so a failing shell cannot prevent it. The
// log line uses the capitalized name of the kind, unlike the payload.
TEST(LibraryEvents, FailedBroadcastOnlyWarnsAndStillInvalidates) {
  InMemoryShell shell;
  shell.fail_broadcasts("window gone");
  int invalidations = 0;
  set_library_index_invalidator([&] { ++invalidations; });
  log::Capture capture;
  emit_library_changed(shell, LibraryChangeKind::Updated, "s-9");
  set_library_index_invalidator(nullptr);

  EXPECT_EQ(invalidations, 1);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "emit library:changed (Updated, s-9): window gone");
}

// The track is left at its default, which the expected bodies show as mic.
LiveSegmentEvent line(LiveSegmentEvent::Kind kind, std::optional<float> confidence) {
  LiveSegmentEvent e;
  e.kind = kind;
  e.start_ms = 1200;
  e.end_ms = 2400;
  e.text = "hello there";
  e.confidence = confidence;
  return e;
}

// Confidence is a float widened to double before it is written, so 0.9f appears as
// 0.8999999761581421. JSON has no NaN or infinity; both become null, just like a missing
// confidence. An error carries only its message and type.
TEST(LiveSegment, BodiesMatchTheGoldenTexts) {
  LiveSegmentEvent error;
  error.kind = LiveSegmentEvent::Kind::Error;
  error.track = records::Track::System;
  error.message = "model \"x\" failed\nretrying";

  // Takes the limits together: a zero start, the largest 32-bit end, an empty text, and a
  // confidence of 1 that must keep its decimal point.
  LiveSegmentEvent edges = line(LiveSegmentEvent::Kind::Final, 1.0f);
  edges.track = records::Track::System;
  edges.start_ms = 0;
  edges.end_ms = 4294967295u;
  edges.text = "";

  struct Case {
    LiveSegmentEvent event;
    std::string body;
  };
  const std::vector<Case> cases = {
      {line(LiveSegmentEvent::Kind::Interim, 0.9f),
       R"j({"track":"mic","kind":{"confidence":0.8999999761581421,"end_ms":2400,"start_ms":1200,"text":"hello there","type":"interim"}})j"},
      {line(LiveSegmentEvent::Kind::Interim, std::nullopt),
       R"j({"track":"mic","kind":{"confidence":null,"end_ms":2400,"start_ms":1200,"text":"hello there","type":"interim"}})j"},
      {line(LiveSegmentEvent::Kind::Final, std::numeric_limits<float>::quiet_NaN()),
       R"j({"track":"mic","kind":{"confidence":null,"end_ms":2400,"start_ms":1200,"text":"hello there","type":"final"}})j"},
      {line(LiveSegmentEvent::Kind::Final, std::numeric_limits<float>::infinity()),
       R"j({"track":"mic","kind":{"confidence":null,"end_ms":2400,"start_ms":1200,"text":"hello there","type":"final"}})j"},
      {edges,
       R"j({"track":"system","kind":{"confidence":1.0,"end_ms":4294967295,"start_ms":0,"text":"","type":"final"}})j"},
      {error,
       R"j({"track":"system","kind":{"message":"model \"x\" failed\nretrying","type":"error"}})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(live_segment_body(c.event), c.body);
  EXPECT_EQ(live_segment_payload(error).track, "system");
}

}  // namespace
}  // namespace tamsu::app
