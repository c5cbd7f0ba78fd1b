/*
 * Checks the threshold parser, the folder lookup and the two file checks against real temporary
 * files and scoped environment variables. Each variable is set before the call under test, since
 * the code reads it on every call. Error texts are compared in full where they are fixed, and by
 * prefix where they end in the system's own message.
 */
#include "tamsu/voiceprints/models.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

TEST(VoiceprintThreshold, AcceptsOnlyWholeNumbersBetweenZeroAndOne) {
  struct Case {
    const char* value;
    float threshold;
    bool warns;
  };
  // A null value leaves the variable unset, which gives the default silently; an empty string is a
  // set but unusable value and must warn. Both ends of the range, 0 and 1, are accepted.
  const std::vector<Case> cases = {
      {nullptr, 0.62F, false}, {"0.7", 0.7F, false},  {"0", 0.0F, false},    {"1", 1.0F, false},
      {"-1", 0.62F, true},     {"1.5", 0.62F, true},  {" 0.7", 0.62F, true}, {"high", 0.62F, true},
      {"", 0.62F, true},       {"0.7x", 0.62F, true}, {"nan", 0.62F, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedEnv env("TAMSU_VOICEPRINT_THRESHOLD", c.value);
    // Made anew for each case, so a warning from an earlier value is not counted again.
    log::Capture capture;
    EXPECT_EQ(voiceprint_threshold(), c.threshold);
    EXPECT_EQ(capture.count_containing("TAMSU_VOICEPRINT_THRESHOLD is not a number in [0, 1]"),
              c.warns ? 1 : 0);
  }
}

TEST(VoiceprintModelDir, TheOverrideOrBesideTheProgram) {
  {
    // The override is returned as it stands, without a check that the folder exists. The block
    // ends its scope before the variable is unset below.
    ScopedEnv env("TAMSU_VOICEPRINT_DIR", "/opt/voices");
    EXPECT_EQ(voiceprint_model_dir(), fs::path("/opt/voices"));
  }
  ScopedEnv env("TAMSU_VOICEPRINT_DIR", nullptr);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // With no profile folder set, the path beside the program comes back whether or not it exists.
  EXPECT_EQ(voiceprint_model_dir(), exe.parent_path() / "models" / "voiceprints");
}

TEST(CheckModelFile, MissingDirectoriesAndUnreadablePaths) {
  tamsu::testing::TempDir dir("tamsu-voice-models");
  const fs::path file = dir.path() / "model.onnx";
  const fs::path folder = dir.path() / "folder" / "model.onnx";
  // Creates a directory that is itself called model.onnx, to show that the right name is not
  // enough.
  fs::create_directories(folder);
  std::ofstream(file) << "onnx";

  EXPECT_TRUE(check_model_file(file));
  // Three routes to "missing": no such entry, a directory instead of a file, and a path that runs
  // through a regular file (ENOTDIR).
  for (const fs::path& missing : {dir.path() / "none.onnx", folder, file / "inside"}) {
    auto checked = check_model_file(missing);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, VoiceprintErrorKind::ModelMissing);
    EXPECT_EQ(checked.error().display(),
              "voiceprint model missing: " + missing.string() +
                  " missing (download the voice models in Settings → Voiceprints)");
  }
  // Root passes permission checks, so the locked folder would not fail for it.
  if (::geteuid() != 0) {
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0);
    // Without search permission on the folder, stat fails with an error other than ENOENT. The
    // mode is restored before the assertions, as a failed ASSERT leaves the test at once.
    auto checked = check_model_file(locked / "model.onnx");
    ::chmod(locked.c_str(), 0700);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, VoiceprintErrorKind::ModelUnreadable);
    EXPECT_EQ(checked.error().display().rfind(
                  "voiceprint model unreadable: " + (locked / "model.onnx").string() + ": ", 0),
              0U);
  }
}

TEST(VoiceModelFilesState, FirstMissingFileOrReady) {
  tamsu::testing::TempDir dir("tamsu-voice-models");
  ScopedEnv env("TAMSU_VOICEPRINT_DIR", dir.path().c_str());
  const fs::path encoder = dir.path() / "model.onnx";
  const fs::path segmentation = dir.path() / "segmentation-3.0.onnx";
  EXPECT_EQ(voice_model_files_state(),
            std::make_pair(encoder, VoiceModelState{VoiceModelStateKind::Missing, {}}));
  // With the encoder in place the report moves on to the segmentation file.
  std::ofstream(encoder) << "onnx";
  EXPECT_EQ(voice_model_files_state(),
            std::make_pair(segmentation, VoiceModelState{VoiceModelStateKind::Missing, {}}));
  std::ofstream(segmentation) << "onnx";
  EXPECT_EQ(voice_model_files_state(), std::make_pair(encoder, VoiceModelState{}));
}

}  // namespace
}  // namespace tamsu::voiceprints
