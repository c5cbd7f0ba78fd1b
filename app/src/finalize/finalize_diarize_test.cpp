/*
 * Calls one service object twice on the same session, before and after a vault with an enrolled
 * voiceprint is registered. The first call must succeed and the second must fail on the absent
 * segmentation model, and that difference shows that the voiceprints reached the run.
 */
#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// One known far-end speaker needs no segmentation; enrolled voiceprints of
// the current model make the known count not enough, so a run that got them
// from the vault goes on to segment the audio, whose model is not there.
TEST(LocalDiarizationService, RunsWithTheOpenVaultsVoiceprints) {
  tamsu::testing::TempDir models("tamsu-encoder-only");
  ASSERT_TRUE(voiceprints::testing::write_voice_models(models.path(), {{"pitch", "model.onnx"}}));
  tamsu::testing::ScopedEnv env("TAMSU_VOICEPRINT_DIR", models.path().c_str());
  tamsu::testing::TempDir profile("tamsu-finalize-diarize");
  const std::string id = "tamsu-230";
  const fs::path folder =
      finalize::fixtures::make_session(profile.path() / "plain", {.id = id, .created_at = 5});
  auto handle = recording::load_session_manifest(folder);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(recording::update_session_manifest(
      *handle, [](records::SessionManifest& manifest) { manifest.expected_speakers = 1; }));
  records::SessionTranscript transcript;
  transcript.session_id = id;
  // One System segment from 0 to 900 is all there is to label, hence the single speaker and single
  // segment expected from the first run.
  transcript.chunks = {
      {1, {{records::TranscriptTrack::System, "", {{0, 900, "hello", {}, {}, {}, {}}}}}}};
  finalize::fixtures::write_text(folder / "transcript.json",
                                 records::serialize_session_transcript(transcript).value());

  InMemoryShell shell;
  auto state = profile::app_state_new(profile.path());
  const auto diarize = local_diarization_service(shell, *state);
  ASSERT_TRUE(diarize);
  auto locked = diarize(id, folder);  // no vault: no voiceprints
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(locked->speakers, 1U);
  EXPECT_EQ(locked->segments, 1U);

  auto vault = std::make_shared<vault::VaultState>();
  records::DecryptedKeys keys;
  records::Voiceprint enrolled;
  records::Sample sample;
  // The sample must carry the current model's id, or it would not count as a voiceprint of that
  // model and the second run would not need segmentation.
  sample.model = std::string(voiceprints::kEmbeddingModelId);
  // 256 components of 0.0625 give a squared sum of 256 × 0.00390625 = 1, so the vector has unit
  // length.
  sample.v = voiceprints::encode_vector_b64(voiceprints::VoiceVector(256, 0.0625F));
  enrolled.samples.push_back(sample);
  keys.voiceprints.push_back(enrolled);
  {
    // The inner block ends the writer's lock before the second run reads the keys from this vault.
    auto writer = vault->lock_writer();
    vault->slots(writer).set_keys(std::move(keys));
  }
  shell.states().manage(vault);
  auto open = diarize(id, folder);
  // Failure is the wanted outcome here: success would mean the run took the known-speaker shortcut
  // and ignored the voiceprints.
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("segmentation-3.0.onnx missing"), std::string::npos) << open.error();
}

}  // namespace
}  // namespace tamsu::app
