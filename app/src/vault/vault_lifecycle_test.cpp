/*
 * Tests the wiring from both ends of a vault's life. The first test fills the picks and the search
 * cache, runs the closed hooks and expects both to be empty. The second sends real commands
 * through a dispatcher and records in `seen` the order in which another owner's steps run against
 * the vault's own, and whether the lifecycle lock is held meanwhile.
 */
#include "tamsu/app/vault/vault_lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/vault/vault_commands.hpp"
#include "tamsu/library/search.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

TEST(VaultLifecycle, ClosingTheVaultForgetsEveryPickAndTheSearchsTexts) {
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
  const std::filesystem::path folder = sealed.session("tamsu-1");
  const std::string md = "the quasar plan";
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1";
  const std::string encoded = records::encode_session_manifest_pretty(manifest).value_or("");
  ASSERT_TRUE(sealfile::write_session_bytes(
      folder / "manifest.json", std::vector<std::uint8_t>(encoded.begin(), encoded.end())));
  ASSERT_TRUE(sealfile::write_session_bytes(folder / "transcript.md",
                                            std::vector<std::uint8_t>(md.begin(), md.end())));
  // Files that have stood: the search keeps their texts.
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::filesystem::last_write_time(
        file.path(), std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
  }
  records::SearchRequest request;
  request.query = "quasar";
  library::LibraryContext ctx;
  ctx.profile_dir = sealed.root();
  ASSERT_EQ(
      library::search_sessions(ctx, request).value_or(std::vector<library::SearchHit>{}).size(),
      1u);
  // Shows that the cache does hold the session before the vault closes; without this the zero
  // expected below would prove nothing.
  EXPECT_EQ(library::search_cache_use().sessions, 1u);
  vault->hooks().run_closed({sealed.root(), *vault});
  EXPECT_EQ(library::search_cache_use().sessions, 0u);
  EXPECT_FALSE(picks->check("profile-switch", dir.path().string()));
  EXPECT_FALSE(picks->check("workflow-output", dir.path().string()));
  EXPECT_FALSE(picks->check_audio((dir / "a.wav").string()));
}

// A first vault made in machine mode opens as an unlock opens one: every
// owner's opened steps run, the vault's own first (whenever each was
// added), with the lifecycle lock held so that a lock waits for them; and
// at a lock the vault's own closing steps come first as well.
TEST(VaultLifecycle, MachineModeSetUpRunsEveryOpenedStepUnderTheLock) {
  tamsu::testing::TempDir profile_dir;
  tamsu::testing::TempDir config_dir;
  InMemoryShell shell;
  shell.add_window("main");
  auto picks = std::make_shared<DialogPicks>();
  shell.states().manage(picks);
  auto state = profile::app_state_new(profile_dir.path());
  shell.states().manage(state);
  auto vault = std::make_shared<vault::VaultState>();
  shell.states().manage(vault);

  // Another owner's steps, added with the states, before the lifecycle is
  // wired at set-up.
  std::vector<std::string> seen;
  // Atomic because the locker thread sets it while the opened step reads it.
  std::atomic<bool> locked{false};
  std::thread locker;
  vault->hooks().add_opened_step("other", [&](const vault::VaultHookContext&) {
    seen.push_back(sealfile::sealing_state().has_content_keys() ? "opened after the keys"
                                                                : "opened before the keys");
    // Another thread tries to take the lock that the set-up command should be holding. If it is
    // held, the thread blocks and `locked` is still false after the 20 ms; if it were free, the
    // flag would normally be set by then. The thread cannot be joined inside this step, since the
    // lock is released only after the step has returned.
    locker = std::thread([&] {
      auto held = vault->lock_lifecycle();
      locked = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen.push_back(locked ? "lock not held" : "lock held");
    return std::expected<void, std::string>{};
  });
  tamsu::testing::TempDir picked;
  // Asks whether the pick is still accepted: if so, this step ran ahead of the lifecycle's
  // clearing, and the entry in `seen` says so.
  vault->hooks().add_closed_step("other", [&](const vault::VaultHookContext&) {
    seen.push_back(picks->check("profile-move", picked.path().string()) ? "closed before the picks"
                                                                        : "closed after the picks");
    return std::expected<void, std::string>{};
  });
  // Wired last on purpose: the vault's own steps have to run first although the "other" steps were
  // added before them.
  auto lifecycle = wire_vault_lifecycle(shell, *state, *vault, config_dir.path());

  std::vector<CommandDef> rows = vault_lifecycle_command_rows();
  for (CommandDef& row : vault_command_rows()) rows.push_back(std::move(row));
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, std::move(rows)}};
  CommandAnswer made = call_command(dispatcher, "init_vault_machine_mode");
  // Joined ahead of the ASSERT, which leaves the test on failure: destroying a thread that is
  // still joinable ends the process. The check covers a command that failed before the step could
  // start the thread.
  if (locker.joinable()) locker.join();
  ASSERT_TRUE(made.resolved) << made.text;
  // Remembered between opening and locking, so that the closed step has a pick to find if the
  // order is wrong.
  picks->remember("profile-move", picked.path());
  ASSERT_TRUE(call_command(dispatcher, "lock_vault").resolved);
  EXPECT_EQ(seen, (std::vector<std::string>{"opened after the keys", "lock held",
                                            "closed after the picks"}));
  EXPECT_FALSE(sealfile::sealing_state().has_content_keys());
}

}  // namespace
}  // namespace tamsu::app
