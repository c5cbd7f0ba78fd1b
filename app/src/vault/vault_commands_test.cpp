/*
 * Drives the vault commands through a dispatcher and an in-memory shell, against a sealed profile
 * on disk. Tests that need a vault make one with create(), which leaves it closed, then send
 * commands with JSON arguments and check the reply text, the files and the cached keys. Hooks
 * registered by the fixture append to steps, so the order and number of opened and closed runs can
 * be compared as a list.
 */
#include "tamsu/app/vault/vault_commands.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// The JSON arguments in the tests repeat this text literally, so both have to change together.
constexpr std::string_view kVaultPassphrase = "Vq7-plinth-Marrow-9zebra-quill";

using Answer = CommandAnswer;

// A sealed profile with its state, a recording handle and the vault state
// registered in a test shell, and the command table in front of them.
struct VaultCommandsFixture {
  sealfile::testing::SealedProfile sealed;
  // Members are initialized in the order they are declared: the state needs the sealed root, the
  // vault state needs the recording, and the dispatcher takes the shell's address.
  std::shared_ptr<profile::AppState> state = profile::app_state_new(sealed.root());
  std::shared_ptr<recording::ActiveRecordingHandle> recording =
      std::make_shared<recording::ActiveRecordingHandle>();
  std::shared_ptr<vault::VaultState> vault_state = make_vault_state(recording);
  InMemoryShell shell;
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, vault_command_rows()}};
  std::vector<std::string> steps;

  VaultCommandsFixture() {
    shell.states().manage(state);
    shell.states().manage(recording);
    shell.states().manage(vault_state);
    shell.add_window("main");
    // Both steps capture this, so a fixture must stay where it was built and not be copied or
    // moved.
    vault_state->hooks().add_opened_step("test", [this](const vault::VaultHookContext&) {
      steps.push_back("opened");
      return std::expected<void, std::string>{};
    });
    vault_state->hooks().add_closed_step("test", [this](const vault::VaultHookContext&) {
      steps.push_back("closed");
      return std::expected<void, std::string>{};
    });
  }

  Answer call(std::string_view name, std::string_view args_json = "{}") {
    return call_command(dispatcher, name, args_json);
  }

  // Creates the vault and closes it directly, not through lock_vault, so no step is recorded and
  // tests start with an empty list. A failed ASSERT leaves only this function; the calling test
  // goes on.
  void create() {
    auto lifecycle = vault_state->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, sealed.root(), *vault_state, kVaultPassphrase));
    vault::close_vault(lifecycle, *vault_state);
  }
};

TEST(VaultCommands, FreshProfileAnswersAbsentAndLocked) {
  VaultCommandsFixture f;
  EXPECT_EQ(f.call("vault_status").text, R"({"vault_exists":false,"unlocked":false})");
  // A profile without a vault still answers with a kind, and that kind is passphrase.
  EXPECT_EQ(f.call("vault_kind").text, R"("passphrase")");
  Answer trust = f.call("vault_trust");
  ASSERT_TRUE(trust.resolved);
  // Only the start is compared, since the value of this_machine depends on where the test runs.
  EXPECT_TRUE(trust.text.starts_with(R"({"kind":"passphrase","trusted_on":null,"this_machine":)"))
      << trust.text;
}

TEST(VaultCommands, UnlockRunsTheOpenedStepsOnlyOnSuccess) {
  VaultCommandsFixture f;
  f.create();
  Answer wrong = f.call("unlock_vault", R"({"passphrase":"not the passphrase at all"})");
  ASSERT_FALSE(wrong.resolved);
  EXPECT_EQ(message_of(wrong),
            "config: vault: authentication failed — wrong passphrase or corrupted vault");
  // Neither create() nor the refused unlock may have run an opened step.
  EXPECT_TRUE(f.steps.empty());

  Answer right = f.call("unlock_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quill"})");
  ASSERT_TRUE(right.resolved) << right.text;
  EXPECT_EQ(right.text, "null");
  EXPECT_EQ(f.steps, std::vector<std::string>{"opened"});
  EXPECT_EQ(f.call("vault_status").text, R"({"vault_exists":true,"unlocked":true})");
}

// Three session keys are cached, each with a different claim to survive: the active one through
// the recording slot, the finalizing one through a pin, and the parked one through a pin that has
// been parked, which does not save it.
TEST(VaultCommands, LockForgetsEverythingButTheKeysOfRunningWork) {
  VaultCommandsFixture f;
  f.create();
  ASSERT_TRUE(
      f.call("unlock_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quill"})").resolved);
  sealfile::SealingState& sealing = sealfile::sealing_state();
  const fs::path active = f.sealed.session("tamsu-100");
  const fs::path parked = f.sealed.session("tamsu-99");
  const fs::path finalizing = f.sealed.session("tamsu-98");
  for (const fs::path& folder : {active, parked, finalizing})
    ASSERT_TRUE(sealing.ensure_session_key(folder).has_value());
  // A finished recording's pin, parked until its finalization is asked for.
  sealfile::PinToken parked_pin = sealing.pin_session_key(parked);
  sealing.park_session_key(parked_pin);
  sealfile::PinToken finalize_pin = sealing.pin_session_key(finalizing);
  {
    // The inner scope releases the recording lock before lock_vault is called, because the
    // callback from make_vault_state takes that same lock and could otherwise wait for ever.
    auto lock = f.recording->lock();
    f.recording->slot() = std::make_unique<recording::ActiveRecording>();
    f.recording->slot()->session_dir = active;
  }

  // The second round locks a vault that is already locked: it must succeed too, and it runs the
  // closed steps again, hence two "closed" entries below.
  for (int i = 0; i < 2; ++i) {
    Answer locked = f.call("lock_vault");
    EXPECT_TRUE(locked.resolved);
    EXPECT_EQ(locked.text, "null");
  }
  EXPECT_EQ(f.vault_state->passphrase_bytes().error(), vault::VaultError::locked());
  EXPECT_FALSE(sealing.has_content_keys());
  EXPECT_TRUE(sealing.has_cached_session_key(active));
  EXPECT_TRUE(sealing.has_cached_session_key(finalizing));
  EXPECT_FALSE(sealing.has_cached_session_key(parked));
  EXPECT_EQ(f.steps, (std::vector<std::string>{"opened", "closed", "closed"}));

  // The pin was all that kept this key after the lock, so giving it back drops the key at once.
  sealing.unpin_session_key(std::move(finalize_pin));
  EXPECT_FALSE(sealing.has_cached_session_key(finalizing));
  // Declared after the fixture and so destroyed before it, which frees the lock while the
  // recording handle still exists.
  auto lock = f.recording->lock();
  f.recording->slot().reset();
}

TEST(VaultCommands, ResetOfAnOpenVaultWantsItsPassphrase) {
  VaultCommandsFixture f;
  f.create();
  ASSERT_TRUE(
      f.call("unlock_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quill"})").resolved);
  // A missing, a null and a wrong passphrase all end in the same refusal.
  for (std::string_view args : {"{}", R"({"passphrase":null})", R"({"passphrase":"guess"})"}) {
    Answer refused = f.call("reset_vault", args);
    ASSERT_FALSE(refused.resolved) << args;
    EXPECT_EQ(message_of(refused), "config: wrong current passphrase") << args;
  }
  // The refusals left the vault open, so no closed step was added and the key file is still in
  // place.
  EXPECT_EQ(f.steps, std::vector<std::string>{"opened"});
  EXPECT_TRUE(fs::exists(f.sealed.root() / "keys.vault.json"));

  Answer reset = f.call("reset_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quill"})");
  ASSERT_TRUE(reset.resolved) << reset.text;
  EXPECT_EQ(f.steps, (std::vector<std::string>{"opened", "closed"}));
  EXPECT_EQ(f.call("vault_status").text, R"({"vault_exists":false,"unlocked":false})");
  bool backup = false;
  // Directory order is unspecified, so the result is gathered over all entries. Only the prefix is
  // checked, leaving the rest of the backup's name free.
  for (const auto& entry : fs::directory_iterator(f.sealed.root())) {
    backup |= entry.path().filename().string().starts_with("keys.vault.json.reset-");
  }
  EXPECT_TRUE(backup);

  // Locked, as the unlock screen's "Forgot passphrase?" finds it: none asked.
  f.create();
  EXPECT_TRUE(f.call("reset_vault").resolved);
  EXPECT_FALSE(fs::exists(f.sealed.root() / "keys.vault.json"));
}

TEST(VaultCommands, ErrorsKeepTheirKinds) {
  EXPECT_EQ(app_error_from_vault(vault::VaultError::locked()), AppError::vault_locked());
  EXPECT_EQ(app_error_from_vault(vault::VaultError::io("disk")), AppError::io("disk"));
  EXPECT_EQ(app_error_from_vault(vault::VaultError::config("c")), AppError::config("c"));
}

}  // namespace
}  // namespace tamsu::app
