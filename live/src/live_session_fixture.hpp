// A new session folder with its manifest and an open live transcript, as
// the recorder leaves it for the live pipeline: for the tests of the
// stages that write lines or count the lines they lose.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "stages.hpp"
#include "tamsu/recording/manifest_store.hpp"

namespace tamsu::live::testing {

// `dir` must not exist yet: the manifest makes the folder. Null (with a
// failure recorded) when the session cannot be made.
inline std::shared_ptr<LiveTranscriptWriter> open_live_session(const std::filesystem::path& dir,
                                                               const common::Clock& clock,
                                                               bool metrics = true) {
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1700000000";
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  EXPECT_TRUE(recording::write_initial_manifest(dir, manifest));
  auto appender = sealfile::open_record_file_append(dir / "live_transcript.jsonl");
  EXPECT_TRUE(appender);
  if (!appender) return nullptr;
  return std::make_shared<LiveTranscriptWriter>(
      std::move(*appender), dir, recording::open_flight_recorder(metrics, dir), clock);
}

}  // namespace tamsu::live::testing
