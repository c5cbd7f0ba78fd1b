/*
 * Checks the overlay's JSON text in both directions and the removal of its files from a session
 * folder. The record tests join a shared opening piece of JSON to a varying rest, so each shows
 * just the members it is about. The removal test works in a temporary folder and captures the log,
 * since a failed removal shows up nowhere else.
 */
#include "tamsu/records/live_overlay.hpp"

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

Overlay overlay_of(std::string diarizer, std::string model, std::string mode) {
  Overlay overlay;
  overlay.diarizer = std::move(diarizer);
  overlay.model = std::move(model);
  overlay.mode = std::move(mode);
  return overlay;
}

// Ends in a comma with the object still open: each use must add at least one more member and the
// closing brace.
constexpr std::string_view kHead = R"({"diarizer":"nemotron","model":"m","mode":"streaming",)";

TEST(LiveOverlayRecord, AbsentOptionalsAreLeftOutAndEmptyListsWritten) {
  Overlay overlay = overlay_of("nemotron", "m", "streaming");
  // A name without a voice id, to show that the key is dropped inside list entries too.
  overlay.names.push_back({3, 1, std::nullopt});
  auto bytes = encode_overlay(overlay);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(kHead) +
                        R"("audio_seconds":0.0,"origin_s":0.0,"updates":0,"speakers":0,)"
                        R"("turns":[],"first_turns":[],"names":[{"slot":3,"ordinal":1}]})");
  auto back = decode_overlay(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, overlay);
}

TEST(LiveOverlayRecord, ReaderDefaultsAndNulls) {
  // Whole numbers are accepted for the float members, the unknown member is skipped with all it
  // holds, and the white space after the closing brace does no harm. The missing turns list reads
  // as empty.
  auto overlay =
      decode_overlay(std::string(kHead) +
                     R"("audio_seconds":1,"origin_s":2,"updates":3,"speakers":4,"failure":null,)"
                     R"("embeddings":null,"load_seconds":null,"unknown":{"a":[]}}  )");
  ASSERT_TRUE(overlay) << overlay.error().to_string();
  EXPECT_FALSE(overlay->failure);
  EXPECT_FALSE(overlay->embeddings);
  EXPECT_FALSE(overlay->load_seconds);
  EXPECT_TRUE(overlay->turns.empty());
  EXPECT_EQ(overlay->audio_seconds, 1.0);
}

TEST(LiveOverlayRecord, RefusedFiles) {
  const std::string body = R"("audio_seconds":1,"origin_s":2,"updates":3,"speakers":4})";
  // In order: null for a required number, a stray character after the object, a second mode key
  // and an empty text.
  const std::string refused[] = {
      std::string(kHead) + R"("audio_seconds":null,"origin_s":2,"updates":3,"speakers":4})",
      std::string(kHead) + body + "x",
      std::string(kHead) + R"("mode":"again",)" + body,
      "",
  };
  for (const std::string& bytes : refused) EXPECT_FALSE(decode_overlay(bytes)) << bytes;

  // A non-finite float is written as null, which the reader refuses: the
  // format gives such an overlay no way back.
  Overlay overlay = overlay_of("d", "m", "s");
  overlay.audio_seconds = std::numeric_limits<double>::infinity();
  auto bytes = encode_overlay(overlay);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(R"("audio_seconds":null)"), std::string::npos);
  EXPECT_FALSE(decode_overlay(*bytes));
}

TEST(LiveOverlayRecord, SpanListForTheEventPayload) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  serialize_span_list(w, "open", {{1.5, 2.0}});
  // An empty list still writes its key, with [] as the value.
  serialize_span_list(w, "turns", {});
  w.end_object();
  auto bytes = std::move(w).finish();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"open":[{"start_s":1.5,"end_s":2.0}],"turns":[]})");
  EXPECT_EQ(live_speakers_file_name(Track::Mic), "live_speakers.mic.json");
  EXPECT_EQ(live_speakers_file_name(Track::System), "live_speakers.system.json");
}

TEST(LiveOverlayFiles, RemovalTakesBothTracksAndGoesOnPastAFailure) {
  tamsu::testing::TempDir dir("tamsu-overlay-removal");
  const std::filesystem::path s = dir.path() / "s1";
  std::filesystem::create_directories(s);
  // The files come from the real writer, so the test fails if writing and removal stop agreeing on
  // the names.
  for (const Track track : {Track::Mic, Track::System}) {
    ASSERT_TRUE(write_live_speakers_overlay(s, track, overlay_of("nemotron", "m", "streaming")));
  }
  {
    // The inner scope ends this capture before the second one starts, so their counts stay apart.
    log::Capture capture;
    remove_live_name_overlays(s);
    EXPECT_FALSE(std::filesystem::exists(s / "live_speakers.mic.json"));
    EXPECT_FALSE(std::filesystem::exists(s / "live_speakers.system.json"));
    remove_live_name_overlays(s);  // nothing left: nothing to say
    EXPECT_EQ(capture.count_containing("live speakers: remove"), 0);
  }
  // The system overlay cannot go (a folder stands in its place); the
  // microphone's still does.
  std::filesystem::create_directories(s / "live_speakers.system.json" / "x");
  // Removal tries the system track first, so the microphone file can only go if the loop continues
  // after that failure.
  ASSERT_TRUE(write_live_speakers_overlay(s, Track::Mic, overlay_of("nemotron", "m", "streaming")));
  log::Capture capture;
  remove_live_name_overlays(s);
  EXPECT_FALSE(std::filesystem::exists(s / "live_speakers.mic.json"));
  // The message must begin with the folder name s1, which also shows that the path above it is not
  // logged.
  EXPECT_EQ(capture.count_containing("live speakers: remove s1/live_speakers.system.json: "), 1);
}

}  // namespace
}  // namespace tamsu::records
