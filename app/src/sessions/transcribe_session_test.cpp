/*
 * Drives transcribe_session up to the point where an engine is needed, with a profile in a
 * temporary folder and no model installed. Each step adds what the one before lacked, so each
 * error comes from a later stage.
 */
#include "tamsu/app/sessions/transcribe_session.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

TEST(TranscribeSession, ReachesTheModelPortAndMapsItsErrors) {
  tamsu::testing::TempDir root;
  profile::AppState::Options options;
  options.profile_dir = root.path();
  profile::AppState state(options);

  // The id is well formed but has no folder yet, which gives "not found"; the id with a parent
  // step below is refused as a Config error instead.
  auto missing = transcribe_session(state, {"2026-05-01_1200"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::session_not_found("2026-05-01_1200"));
  EXPECT_EQ(transcribe_session(state, {"../x"}, {}).error().kind, AppErrorKind::Config);

  const fs::path session = root.path() / "sessions" / "2026-05-01_1200";
  fs::create_directories(session);
  records::SessionManifest manifest;
  manifest.session_id = "2026-05-01_1200";
  manifest.attendees = {{"OKR", records::AttendeeRole::Other},
                        {"Alice", records::AttendeeRole::Self}};
  auto bytes = records::encode_session_manifest_pretty(manifest);
  ASSERT_TRUE(bytes);
  // Plain, as a session from before the vault: readers take both forms.
  std::ofstream(session / "manifest.json") << *bytes;
  std::ofstream(root.path() / "tags.json")
      << R"({"tags":[{"id":"t1","name":"Ops","color_hex":"#fff","created_at_unix_seconds":1,)"
      << R"("use_count":0,"vocab_md":"Kubernetes, kubernetes\nOKR"}]})";
  // Only the manifest in memory gets the tag; the file written above has none. The expected terms
  // show that the match ignores case and that OKR is kept once, in its attendee place.
  manifest.tag_ids = {"t1"};
  EXPECT_EQ(session_hint_terms(root.path(), manifest),
            (std::vector<std::string>{"OKR", "Alice", "Kubernetes"}));

  fs::path asked;
  auto none = transcribe_session(state, {"2026-05-01_1200"}, {},
                                 {[&](const records::MachineSettings&, const fs::path& models) {
                                    asked = models;
                                    return std::vector<models::SpeechModelRow>{};
                                  },
                                  {}});
  ASSERT_FALSE(none);
  // An empty model list ends the run before a transcript is written, and the recorded path shows
  // which folder the port was given.
  EXPECT_EQ(none.error(), AppError::config(transcribe::kNoModelInstalled));
  EXPECT_EQ(asked, root.path() / "models");
  EXPECT_FALSE(fs::exists(session / "transcript.json"));

  // With a model named, the list of models is not consulted, so the error carries the file name
  // asked for.
  auto override = transcribe_session(state, {"2026-05-01_1200", "ggml-small.en.bin"}, {});
  ASSERT_FALSE(override);
  EXPECT_EQ(override.error(), AppError::model_missing("ggml-small.en.bin"));
}

}  // namespace
}  // namespace tamsu::app
