// The mode switch and the passphrase change stopped at each of their
// writes: by a crash, by a disk that refuses the rest, by a file that does
// not read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "vault_modes_testing.hpp"

namespace tamsu::vault {
namespace {

using namespace modes_testing;

// At each write or rename the change makes, a crash: a restart finds every
// sealed file under one passphrase, the old or the new one, as the commit
// marker says, and the kind files agree with it.
void crash_at_every_step(Transition transition, syncsafe::testing::WriteFaults::Stop stop =
                                                    syncsafe::testing::WriteFaults::Stop::Fail) {
  Machine machine;
  const std::string machine_passphrase = machine.machine_passphrase_text();
  auto seed_vault = new_vault(machine);
  const std::string_view first = transition == Transition::ToPassphrase ? "" : kFirst;
  if (transition == Transition::ToPassphrase) {
    ASSERT_TRUE(init_vault_machine_mode(machine.context(), *seed_vault).has_value());
    auto opened = machine.keys.open_content_keys(
        machine.place(), [&] { return seed_vault->passphrase_bytes(); }, true);
    ASSERT_TRUE(opened.has_value());
  } else {
    make_passphrase_vault(machine, *seed_vault, kFirst);
  }
  const std::string old_passphrase =
      transition == Transition::ToPassphrase ? machine_passphrase : std::string(first);
  const std::string new_passphrase =
      transition == Transition::ToMachine ? machine_passphrase : std::string(kSecond);
  const std::string old_kind = transition == Transition::ToPassphrase ? "machine" : "passphrase";
  const std::string new_kind = transition == Transition::ToMachine ? "machine" : "passphrase";

  std::map<fs::path, std::string> before;
  for (const fs::path& file : sealed_files(machine.profile())) before[file] = modes_read_file(file);
  const fs::path seed = machine.dir.path() / "seed";
  fs::copy(machine.profile(), seed, fs::copy_options::recursive);

  for (std::size_t n = 1;; ++n) {
    fs::remove_all(machine.profile());
    fs::copy(seed, machine.profile(), fs::copy_options::recursive);
    auto vault = new_vault(machine);
    {
      auto lifecycle = vault->lock_lifecycle();
      ASSERT_TRUE(unlock_vault(lifecycle, machine.profile(), *vault, old_passphrase).has_value());
    }
    auto change = [&]() -> std::expected<void, VaultError> {
      switch (transition) {
        case Transition::ToMachine:
        case Transition::ToPassphrase: {
          auto kind = transition == Transition::ToMachine
                          ? switch_vault_mode(machine.context(), *vault, kFirst, std::nullopt)
                          : switch_vault_mode(machine.context(), *vault, std::nullopt, kSecond);
          if (!kind) return std::unexpected(kind.error());
          return {};
        }
        case Transition::ChangePassphrase:
          return change_vault_passphrase(machine.context(), *vault, kFirst, kSecond);
      }
      return {};
    };
    bool fired = false;
    if (stop == syncsafe::testing::WriteFaults::Stop::Kill) {
      // The change in a child killed at its n-th step: nothing of its own
      // taking back runs, and its temporary files stay where they are.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        syncsafe::testing::WriteFaults faults(machine.profile(), n, stop);
        _exit(change() ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      fired = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!fired) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n << ": " << status;
      }
    } else {
      syncsafe::testing::WriteFaults faults(machine.profile(), n);
      auto done = change();
      fired = faults.fired();
      if (!fired) {
        ASSERT_TRUE(done.has_value()) << done.error().text;
      }
    }

    // The restart.
    finish_interrupted_change(machine.profile());
    const std::vector<fs::path> files = sealed_files(machine.profile());
    std::size_t unchanged = 0;
    for (const fs::path& file : files) {
      if (modes_read_file(file) == before[file]) ++unchanged;
    }
    const bool old_state = unchanged == files.size();
    EXPECT_TRUE(old_state || unchanged == 0) << "step " << n << ": " << unchanged << " of "
                                             << files.size() << " files kept their sealing";
    EXPECT_EQ(read_vault_kind(machine.profile()), old_state ? old_kind : new_kind) << n;
    EXPECT_EQ(fs::exists(machine.profile() / kVaultOwnerFileName),
              (old_state ? old_kind : new_kind) == "machine")
        << n;
    EXPECT_FALSE(fs::exists(machine.profile() / kCommitMarkerName)) << n;

    // Every few steps, and at the end, open it all for real: the vault
    // opens (by itself in machine mode) and so does the content key,
    // without the words.
    if (n % 4 == 1 || !fired || stop == syncsafe::testing::WriteFaults::Stop::Kill) {
      const std::string& expected = old_state ? old_passphrase : new_passphrase;
      sealfile::SealingState restarted_sealing;
      ContentKeys restarted_keys(restarted_sealing);
      VaultState restarted(modes_vault_options(restarted_sealing));
      ModeContext context = machine.context();
      context.keys = &restarted_keys;
      auto at_start = open_vault_at_start(context, restarted);
      ASSERT_TRUE(at_start.has_value()) << n;
      if (!*at_start) {
        auto lifecycle = restarted.lock_lifecycle();
        ASSERT_TRUE(unlock_vault(lifecycle, context.profile_dir, restarted, expected).has_value())
            << n;
      }
      EXPECT_EQ(*at_start, expected == machine_passphrase) << n;
      auto opened = restarted_keys.open_content_keys(
          machine.place(), [&] { return restarted.passphrase_bytes(); }, true);
      ASSERT_TRUE(opened.has_value()) << n;
      EXPECT_EQ(opened->outcome, OpenOutcome::Opened) << n;
      if (stop == syncsafe::testing::WriteFaults::Stop::Kill) {
        // What the killed change left behind does not come back in the
        // next change.
        constexpr std::string_view kThird = "amber kettles drift over quiet dunes";
        auto next = change_vault_passphrase(context, restarted, expected, kThird);
        ASSERT_TRUE(next.has_value()) << n << ": " << next.error().text;
        finish_interrupted_change(machine.profile());
        sealfile::SealingState third_sealing;
        ContentKeys third_keys(third_sealing);
        VaultState third(modes_vault_options(third_sealing));
        {
          auto lifecycle = third.lock_lifecycle();
          ASSERT_TRUE(unlock_vault(lifecycle, context.profile_dir, third, kThird).has_value()) << n;
        }
        auto reopened = third_keys.open_content_keys(
            machine.place(), [&] { return third.passphrase_bytes(); }, true);
        ASSERT_TRUE(reopened.has_value()) << n;
        EXPECT_EQ(reopened->outcome, OpenOutcome::Opened) << n;
      }
    }
    if (!fired) {
      EXPECT_FALSE(old_state);
      if (stop == syncsafe::testing::WriteFaults::Stop::Fail) {
        EXPECT_EQ(text(*vault->passphrase_bytes()), new_passphrase);
      }
      break;
    }
  }
}

TEST(VaultModes, ACrashSwitchingToMachineModeLeavesAVaultThatOpens) {
  crash_at_every_step(Transition::ToMachine);
}
TEST(VaultModes, ACrashSwitchingToPassphraseModeLeavesAVaultThatOpens) {
  crash_at_every_step(Transition::ToPassphrase);
}
TEST(VaultModes, ACrashChangingThePassphraseLeavesAVaultThatOpens) {
  crash_at_every_step(Transition::ChangePassphrase);
}
TEST(VaultModes, AKillAtAnyStepOfAChangeOrSwitchLeavesAVaultThatOpens) {
  for (Transition transition :
       {Transition::ToMachine, Transition::ToPassphrase, Transition::ChangePassphrase}) {
    SCOPED_TRACE(static_cast<int>(transition));
    crash_at_every_step(transition, syncsafe::testing::WriteFaults::Stop::Kill);
  }
}

// A change of the passphrase from kFirst to kSecond stopped at its n-th
// write or rename, the process going on; false when it has fewer and ran
// whole.
bool change_stopped_at(Machine& machine, VaultState& vault, std::size_t n) {
  syncsafe::testing::WriteFaults faults(machine.profile(), n);
  auto changed = change_vault_passphrase(machine.context(), vault, kFirst, kSecond);
  EXPECT_EQ(changed.has_value(), !faults.fired());
  return faults.fired();
}

// A change stopped at one of its writes or renames, the process going on:
// a key-set edit saved afterwards is still there after the next unlock's
// roll-forward, under the passphrase the change left in force.
TEST(VaultModes, AnEditSavedAfterAChangeStoppedHalfwayOutlivesTheRollForward) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Machine machine;
    auto vault = new_vault(machine);
    make_passphrase_vault(machine, *vault, kFirst);
    if (!change_stopped_at(machine, *vault, n)) break;
    const bool committed = file_set_pending(machine.profile());
    ASSERT_TRUE(vault->passphrase_equals(committed ? kSecond : kFirst));
    auto saved =
        update_vault_keys(machine.profile(), *vault,
                          [](records::DecryptedKeys& keys) -> std::expected<void, VaultError> {
                            keys.mcp_token = "token-after-the-change";
                            return {};
                          });
    ASSERT_TRUE(saved.has_value()) << saved.error().text;

    finish_interrupted_change(machine.profile());
    VaultState reopened(modes_vault_options(machine.sealing));
    auto lifecycle = reopened.lock_lifecycle();
    ASSERT_TRUE(unlock_vault(lifecycle, machine.profile(), reopened, committed ? kSecond : kFirst)
                    .has_value());
    auto token =
        reopened.read_keys([](const records::DecryptedKeys& keys) { return keys.mcp_token; });
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, std::optional<std::string>("token-after-the-change"));
  }
}

// A change stopped at one of its writes or renames, then a reset and a new
// vault: the next roll-forward leaves the new vault alone.
TEST(VaultModes, AVaultMadeAfterAResetOutlivesAChangeStoppedHalfway) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Machine machine;
    auto vault = new_vault(machine);
    make_passphrase_vault(machine, *vault, kFirst);
    if (!change_stopped_at(machine, *vault, n)) break;
    const bool committed = file_set_pending(machine.profile());
    {
      auto lifecycle = vault->lock_lifecycle();
      auto reset = reset_vault(lifecycle, machine.profile(), *vault, committed ? kSecond : kFirst);
      ASSERT_TRUE(reset.has_value()) << reset.error().text;
      ASSERT_TRUE(create_vault(lifecycle, machine.profile(), *vault, kFirst).has_value());
    }
    finish_interrupted_change(machine.profile());
    VaultState reopened(modes_vault_options(machine.sealing));
    auto lifecycle = reopened.lock_lifecycle();
    EXPECT_TRUE(unlock_vault(lifecycle, machine.profile(), reopened, kFirst).has_value());
  }
}

// A change whose renames keep failing once its set is marked is the
// vault's new state: the next unlock or start puts its files in place, and
// only the new secret opens the vault then. Its error says so, or the user,
// told that the change failed, would keep to a secret that no longer opens
// it; an error before the mark says nothing of the kind.
TEST(VaultModes, AChangeStoppedPastItsMarkSaysTheNewSecretIsInForce) {
  for (const Transition transition :
       {Transition::ChangePassphrase, Transition::ToMachine, Transition::ToPassphrase}) {
    std::size_t marked = 0;
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("transition {} step {}", static_cast<int>(transition), n));
      Machine machine;
      auto vault = new_vault(machine);
      if (transition == Transition::ToPassphrase) {
        ASSERT_TRUE(init_vault_machine_mode(machine.context(), *vault).has_value());
        auto opened = machine.keys.open_content_keys(
            machine.place(), [&] { return vault->passphrase_bytes(); }, true);
        ASSERT_TRUE(opened.has_value());
      } else {
        make_passphrase_vault(machine, *vault, kFirst);
      }
      const std::string old_secret = transition == Transition::ToPassphrase
                                         ? machine.machine_passphrase_text()
                                         : std::string(kFirst);
      const std::string new_secret = transition == Transition::ToMachine
                                         ? machine.machine_passphrase_text()
                                         : std::string(kSecond);
      std::optional<VaultError> error;
      bool fired = false;
      {
        // Every write and rename from the n-th on fails: a disk that
        // stays unwritable for the rest of the change.
        syncsafe::testing::WriteFaults faults(machine.profile(), n);
        switch (transition) {
          case Transition::ChangePassphrase: {
            auto changed = change_vault_passphrase(machine.context(), *vault, kFirst, kSecond);
            if (!changed) error = changed.error();
            break;
          }
          case Transition::ToMachine:
          case Transition::ToPassphrase: {
            auto kind = transition == Transition::ToMachine
                            ? switch_vault_mode(machine.context(), *vault, kFirst, std::nullopt)
                            : switch_vault_mode(machine.context(), *vault, std::nullopt, kSecond);
            if (!kind) error = kind.error();
            break;
          }
        }
        fired = faults.fired();
      }
      if (!fired) break;
      ASSERT_TRUE(error.has_value());
      const bool pending = file_set_pending(machine.profile());
      const std::string_view in_force =
          transition == Transition::ToMachine ? "Machine mode is set" : "The new passphrase is set";
      EXPECT_EQ(error->text.starts_with(in_force), pending) << error->text;
      if (pending) {
        ++marked;
        // The cause is logged, not told: the window puts its own sentence
        // in place of an error that names a known cause ("Permission
        // denied"), and this one would be lost.
        EXPECT_EQ(error->text.find("injected write fault"), std::string::npos) << error->text;
      }

      finish_interrupted_change(machine.profile());
      VaultState restarted(modes_vault_options(machine.sealing));
      auto lifecycle = restarted.lock_lifecycle();
      EXPECT_TRUE(
          unlock_vault(lifecycle, machine.profile(), restarted, pending ? new_secret : old_secret)
              .has_value());
    }
    EXPECT_GT(marked, 0u);
  }
}

// After a change that stopped before its first write: every sealed file as
// it was, no change pending, the vault still in passphrase mode, and a fresh
// start unlocks it with the first passphrase and opens its content key.
void expect_the_change_left_no_trace(Machine& machine,
                                     const std::map<fs::path, std::string>& before) {
  for (const auto& [file, bytes] : before) EXPECT_EQ(modes_read_file(file), bytes) << file;
  EXPECT_FALSE(file_set_pending(machine.profile()));
  EXPECT_EQ(read_vault_kind(machine.profile()), "passphrase");

  sealfile::SealingState restarted_sealing;
  ContentKeys restarted_keys(restarted_sealing);
  VaultState restarted(modes_vault_options(restarted_sealing));
  {
    auto lifecycle = restarted.lock_lifecycle();
    ASSERT_TRUE(unlock_vault(lifecycle, machine.profile(), restarted, kFirst).has_value());
  }
  auto opened = restarted_keys.open_content_keys(
      machine.place(), [&] { return restarted.passphrase_bytes(); }, true);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->outcome, OpenOutcome::Opened);
}

// A vault file that cannot be read at the time of a change is not a wrong
// passphrase, and is never left behind under the passphrase the change
// retires (no one could open it afterwards): the change stops before it
// writes anything, and the vault and its content key still open as before.
TEST(VaultModes, AFileThatCannotBeReadStopsTheChangeBeforeAnyWrite) {
  enum class Op { Change, ChangeLocked, ToMachine };
  struct Case {
    std::string_view file;  // "vault", or a content key's file suffix
    Op op;
  };
  const Case cases[] = {{"vault", Op::Change},
                        {"vault", Op::ChangeLocked},
                        {"vault.json", Op::Change},
                        {"vault.json", Op::ChangeLocked},
                        {"words.vault.json", Op::Change},
                        {"vault.json", Op::ToMachine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.file, static_cast<int>(c.op)));
    Machine machine;
    auto vault = new_vault(machine);
    make_passphrase_vault(machine, *vault, kFirst);
    if (c.op == Op::ChangeLocked) {
      auto lifecycle = vault->lock_lifecycle();
      close_vault(lifecycle, *vault);
    }
    std::map<fs::path, std::string> before;
    for (const fs::path& file : sealed_files(machine.profile())) {
      before[file] = modes_read_file(file);
    }
    const fs::path unreadable =
        c.file == "vault"
            ? machine.profile() / kVaultFileName
            : sealfile::content_key_file_path(
                  sealfile::list_content_public_keys(machine.profile())->at(0), c.file);
    std::optional<VaultError> error;
    {
      // A stale handle on a profile kept on a network share: no retry
      // helps.
      syncsafe::testing::ReadFaults faults(unreadable, ESTALE);
      if (c.op == Op::ToMachine) {
        auto kind = switch_vault_mode(machine.context(), *vault, kFirst, std::nullopt);
        if (!kind) error = kind.error();
      } else {
        auto changed = change_vault_passphrase(machine.context(), *vault, kFirst, kSecond);
        if (!changed) error = changed.error();
      }
      EXPECT_GE(faults.reads_failed(), 1u);
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, VaultErrorKind::Io) << error->text;
    EXPECT_NE(error->text.find(unreadable.filename().string()), std::string::npos) << error->text;
    expect_the_change_left_no_trace(machine, before);
  }
}

// A profile whose listing fails at a change is not a profile without
// content keys: the keys it holds would stay under the passphrase the change
// retires, and no session could be opened after it. The change stops before
// it writes anything.
TEST(VaultModes, AProfileThatCannotBeListedStopsTheChangeBeforeAnyWrite) {
  for (const bool to_machine : {false, true}) {
    SCOPED_TRACE(to_machine ? "to machine mode" : "passphrase change");
    Machine machine;
    auto vault = new_vault(machine);
    make_passphrase_vault(machine, *vault, kFirst);
    std::map<fs::path, std::string> before;
    for (const fs::path& file : sealed_files(machine.profile())) {
      before[file] = modes_read_file(file);
    }
    ASSERT_FALSE(sealfile::list_content_public_keys(machine.profile())->empty());
    std::optional<VaultError> error;
    {
      tamsu::testing::DirReadFault fault(machine.profile(), 0);
      if (to_machine) {
        auto kind = switch_vault_mode(machine.context(), *vault, kFirst, std::nullopt);
        if (!kind) error = kind.error();
      } else {
        auto changed = change_vault_passphrase(machine.context(), *vault, kFirst, kSecond);
        if (!changed) error = changed.error();
      }
      EXPECT_TRUE(fault.fired());
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, VaultErrorKind::Io) << error->text;
    expect_the_change_left_no_trace(machine, before);
  }
}

}  // namespace
}  // namespace tamsu::vault
