/*
 * Runs the start-up steps against a `TableEnvironment` filled from a map, so each case states the
 * variables before and the values expected after. The model folder and onboarding tests also build
 * real folders under a `TempDir`, because those steps look at the file system. Log output is
 * checked through a `log::Capture` that is in place before the step under test runs.
 */
#include "startup_steps.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "table_environment.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::program {
namespace {

TEST(StartupEnvironment, DisplayBackendIsForcedOnlyWhenUnsetAndAskedForExactly) {
  // `backend` is the value of `GDK_BACKEND` after the call. An empty string and `nullopt` are
  // different results: set but empty, against never set.
  struct Case {
    std::map<std::string, std::string> before;
    std::optional<std::string> backend;
  };
  const std::vector<Case> cases = {
      {{{"TAMSU_FORCE_X11", "1"}}, "x11"},
      {{{"TAMSU_FORCE_X11", "1"}, {"GDK_BACKEND", ""}}, ""},
      {{{"TAMSU_FORCE_X11", "1"}, {"GDK_BACKEND", "x11,*"}}, "x11,*"},
      {{{"TAMSU_FORCE_X11", "true"}}, std::nullopt},
      {{{"TAMSU_FORCE_X11", " 1"}}, std::nullopt},
      {{{"TAMSU_FORCE_X11", "yes"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh table for each case keeps a variable written in one case from reaching the next.
    TableEnvironment env(c.before);
    ASSERT_TRUE(apply_display_backend(env).has_value());
    EXPECT_EQ(env.get("GDK_BACKEND"), c.backend) << ::testing::PrintToString(c.before);
  }
}

// Covers both the order of the two switches and the spellings accepted as on. With compositing at
// "0" and dmabuf at "true", the first switch is read as off and the second decides the text.
TEST(StartupEnvironment, CompositorReportReadsBothSwitchesCompositingFirst) {
  constexpr const char* kHardware = "hardware (dmabuf/GBM, WebKit-default)";
  constexpr const char* kNoDmabuf = "software (dmabuf disabled, GBM fallback off)";
  constexpr const char* kNoCompositing = "software (compositing disabled)";
  struct Case {
    std::map<std::string, std::string> env;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{}, kHardware},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, kNoCompositing},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       kNoCompositing},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "true"}},
       kNoDmabuf},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "TRUE"}}, kNoDmabuf},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "True"}}, kNoDmabuf},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "yes"}}, kHardware},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "on"}}, kHardware},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, kHardware},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "truee"}}, kHardware},
  };
  for (const Case& c : cases) {
    TableEnvironment env(c.env);
    EXPECT_EQ(webkit_compositor_report(env), c.report) << ::testing::PrintToString(c.env);
    // Compares the whole table, so an added, removed or altered variable would fail, not just a
    // change to the two switches.
    EXPECT_EQ(env.values(), c.env) << "the switches are only read";
  }
}

TEST(StartupEnvironment, DebugLevelDecidesVerbosityAndTheLiveTrace) {
  using records::DebugLevel;
  // `before` is the table ahead of the call and `trace` the value of `TAMSU_LIVE_TRACE` after it.
  // The Off row that starts with "1" keeps it, while the Full row that starts with "0" ends at
  // "1", which shows that Full overwrites and Off does not touch.
  struct Case {
    DebugLevel level;
    std::map<std::string, std::string> before;
    bool verbose;
    std::optional<std::string> trace;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {DebugLevel::Off, {}, false, std::nullopt, "Off"},
      {DebugLevel::Off, {{"TAMSU_LIVE_TRACE", "1"}}, false, "1", "Off"},
      {DebugLevel::Basic, {}, true, std::nullopt, "Basic"},
      {DebugLevel::Full, {}, true, "1", "Full"},
      {DebugLevel::Full, {{"TAMSU_LIVE_TRACE", "0"}}, true, "1", "Full"},
  };
  for (const Case& c : cases) {
    TableEnvironment env(c.before);
    auto verbosity = apply_debug_level(c.level, env);
    ASSERT_TRUE(verbosity.has_value());
    EXPECT_EQ(verbosity->verbose, c.verbose) << c.name;
    EXPECT_EQ(env.get("TAMSU_LIVE_TRACE"), c.trace) << c.name;
    EXPECT_EQ(debug_level_name(c.level), c.name);
  }
}

// Starts with one variable at "8" and the other unset, so a single call shows both the overwrite
// and the first write.
TEST(StartupEnvironment, BlasIsCappedAtOneThreadWhateverWasSet) {
  TableEnvironment env(std::map<std::string, std::string>{{"OPENBLAS_NUM_THREADS", "8"}});
  ASSERT_TRUE(cap_blas_environment(env).has_value());
  EXPECT_EQ(env.get("OPENBLAS_NUM_THREADS"), "1");
  EXPECT_EQ(env.get("OMP_NUM_THREADS"), "1");
}

// Sets up the ways a table row can go: a folder with an unset variable, a folder whose variable is
// already set, a plain file where a folder is expected, and folders that do not exist. Only the
// first, Whisper, may be exported.
TEST(StartupModelFolders, ExportsFoldersOnlyToUnsetVariables) {
  testing::TempDir program_root("tamsu-program");
  const std::filesystem::path resources = program_root.path() / "share" / "tamsu";
  std::filesystem::create_directories(resources / "models" / "whisper");
  std::filesystem::create_directories(resources / "models" / "voiceprints");
  std::filesystem::create_directories(resources / "models");
  // A regular file under the name of a model folder: the path exists, yet `TAMSU_EMBED_DIR` must
  // remain unset.
  std::ofstream(resources / "models" / "embeddings") << "not a folder";
  // The lookup goes through `bin/..`, which the file system resolves only if `bin` exists. The
  // program file itself is never needed.
  std::filesystem::create_directories(program_root.path() / "bin");

  auto found = resource_dir_of(program_root.path() / "bin" / "tamsu");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, resources.lexically_normal());
  // Here the lookup lands on `build/share/tamsu`, which was not created, so the result is empty.
  EXPECT_FALSE(resource_dir_of(program_root.path() / "build" / "program" / "tamsu").has_value())
      << "a build tree has no resource folder";

  TableEnvironment env(std::map<std::string, std::string>{{"TAMSU_VOICEPRINT_DIR", "/users/own"}});
  // Must exist before the export, since the assertions below count the lines logged during that
  // call.
  log::Capture capture;
  auto exported = export_model_folders(*found, env);
  const std::string whisper = (*found / "models" / "whisper").string();
  EXPECT_EQ(
      exported,
      (std::vector<std::pair<std::string, std::string>>{{"TAMSU_WHISPER_MODEL_DIR", whisper}}));
  EXPECT_EQ(env.get("TAMSU_VOICEPRINT_DIR"), "/users/own");
  EXPECT_EQ(env.get("TAMSU_EMBED_DIR"), std::nullopt);
  EXPECT_EQ(capture.count("TAMSU_WHISPER_MODEL_DIR: " + whisper), 1);
  // A skipped row is silent: the variable the user had set is not mentioned in the log at all.
  EXPECT_EQ(capture.count_containing("TAMSU_VOICEPRINT_DIR"), 0);
}

// Walks one home through three states in turn: vault without bootstrap, bootstrap without vault,
// then both. The order matters, because the marker written in the last state would make the
// earlier checks fail. A step with nothing to do still returns success.
TEST(StartupOnboarding, MarkerIsBackfilledOnceForAProfileWithVaultAndBootstrap) {
  testing::TempDir home("tamsu-home");
  profile::UserEnvironment user;
  user.home = home.path().string();
  const std::filesystem::path profile = home.path() / "profile";
  std::filesystem::create_directories(profile);

  // No bootstrap.json: nothing, whatever the profile holds.
  std::ofstream(profile / "keys.vault.json") << "{}";
  ASSERT_TRUE(backfill_onboarding_marker(user, profile).has_value());
  EXPECT_FALSE(profile::onboarding_complete_exists(user));

  ASSERT_TRUE(profile::write_bootstrap(user, profile.string()).has_value());
  // Takes the vault away again, so that the bootstrap record is the only condition met in this
  // step.
  std::filesystem::remove(profile / "keys.vault.json");
  ASSERT_TRUE(backfill_onboarding_marker(user, profile).has_value());
  EXPECT_FALSE(profile::onboarding_complete_exists(user)) << "no vault, no marker";

  std::ofstream(profile / "keys.vault.json") << "{}";
  ASSERT_TRUE(backfill_onboarding_marker(user, profile).has_value());
  EXPECT_TRUE(profile::onboarding_complete_exists(user));
}

}  // namespace
}  // namespace tamsu::program
