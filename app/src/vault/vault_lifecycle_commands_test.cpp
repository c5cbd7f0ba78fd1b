/*
 * Checks that the closed hooks, once wire_vault_lifecycle has run, make DialogPicks forget the
 * folders and the audio file picked before. The picks must be registered in the shell, where the
 * lifecycle's step looks them up.
 */
#include "tamsu/app/vault/vault_lifecycle_commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

TEST(VaultLifecycle, ClosingTheVaultForgetsEveryPick) {
  sealfile::testing::SealedProfile sealed;
  InMemoryShell shell;
  auto picks = std::make_shared<DialogPicks>();
  shell.states().manage(picks);
  auto state = profile::app_state_new(sealed.root());
  auto vault = std::make_shared<vault::VaultState>();
  shell.states().manage(vault);
  auto lifecycle = wire_vault_lifecycle(shell, *state, *vault, {});
  tamsu::testing::TempDir dir;
  picks->remember("profile-switch", dir.path());
  picks->remember("workflow-output", dir.path());
  picks->remember_audio(dir / "a.wav");
  // Runs the closing steps directly, without a lock command, so the test rests on the wiring
  // alone. Both folder picks and the audio pick have to be refused afterwards.
  vault->hooks().run_closed({sealed.root(), *vault});
  EXPECT_FALSE(picks->check("profile-switch", dir.path().string()));
  EXPECT_FALSE(picks->check("workflow-output", dir.path().string()));
  EXPECT_FALSE(picks->check_audio((dir / "a.wav").string()));
}

}  // namespace
}  // namespace tamsu::app
