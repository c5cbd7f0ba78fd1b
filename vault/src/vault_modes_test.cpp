#include "tamsu/vault/vault_modes.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::vault {
namespace {

namespace fs = std::filesystem;
using sealfile::SecretBytes;

constexpr std::string_view kFirst = "orbit lantern quietly folds seven maps";
constexpr std::string_view kSecond = "violet harbour engines hum beneath snow";

std::string modes_read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

VaultState::Options modes_vault_options(sealfile::SealingState& sealing) {
  VaultState::Options options;
  options.sealing = &sealing;
  return options;
}

std::string text(const SecretBytes& bytes) { return std::string(syncsafe::as_text(bytes.span())); }

// A profile folder, this computer's identity (a machine id and a secret
// folder of the test's own) and the sealing state of one process.
struct Machine {
  tamsu::testing::TempDir dir;
  sealfile::SealingState sealing;
  ContentKeys keys{sealing};

  Machine() {
    fs::create_directories(dir.path() / "profile");
    fs::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  }
  fs::path profile() const { return dir.path() / "profile"; }
  ModeContext context() {
    return ModeContext{
        profile(),      "host",
        "host.example", MachineIdentity{dir.path() / "config", {dir.path() / "machine-id"}},
        &keys,          {}};
  }
  std::string machine_passphrase_text() {
    auto passphrase = machine_passphrase(context().identity, true);
    EXPECT_TRUE(passphrase.has_value());
    return passphrase ? text(*passphrase) : std::string();
  }
  ContentKeyPlace place() const { return {profile(), "host"}; }
};

std::unique_ptr<VaultState> new_vault(Machine& machine) {
  return std::make_unique<VaultState>(modes_vault_options(machine.sealing));
}

// A vault in passphrase mode with its first content key.
void make_passphrase_vault(Machine& machine, VaultState& vault, std::string_view passphrase) {
  auto lifecycle = vault.lock_lifecycle();
  ASSERT_TRUE(create_vault(lifecycle, machine.profile(), vault, passphrase).has_value());
  ASSERT_TRUE(write_vault_kind(machine.profile(), "passphrase", "host.example").has_value());
  lifecycle.unlock();
  auto opened = machine.keys.open_content_keys(
      machine.place(), [&] { return vault.passphrase_bytes(); }, true);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->outcome, OpenOutcome::Created);
}

std::vector<fs::path> sealed_files(const fs::path& profile) {
  std::vector<fs::path> files = {profile / kVaultFileName};
  auto keys = sealfile::list_content_public_keys(profile);
  for (const auto& key : *keys) {
    files.push_back(sealfile::content_key_file_path(key, "vault.json"));
    files.push_back(sealfile::content_key_file_path(key, "words.vault.json"));
  }
  return files;
}

enum class Transition { ToMachine, ToPassphrase, ChangePassphrase };

// At each write or rename the change makes, a crash: a restart finds every
// sealed file under one passphrase, the old or the new one, as the commit
// marker says, and the kind files agree with it.
void crash_at_every_step(Transition transition) {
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
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(machine.profile(), n);
      std::expected<void, VaultError> done;
      switch (transition) {
        case Transition::ToMachine:
        case Transition::ToPassphrase: {
          auto kind = transition == Transition::ToMachine
                          ? switch_vault_mode(machine.context(), *vault, kFirst, std::nullopt)
                          : switch_vault_mode(machine.context(), *vault, std::nullopt, kSecond);
          if (!kind) done = std::unexpected(kind.error());
          break;
        }
        case Transition::ChangePassphrase:
          done = change_vault_passphrase(machine.context(), *vault, kFirst, kSecond);
          break;
      }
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
    if (n % 4 == 1 || !fired) {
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
    }
    if (!fired) {
      EXPECT_FALSE(old_state);
      EXPECT_EQ(text(*vault->passphrase_bytes()), new_passphrase);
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

TEST(VaultModes, SevenKeySetEditsAndAPassphraseChangeAllLand) {
  Machine machine;
  auto vault = new_vault(machine);
  make_passphrase_vault(machine, *vault, kFirst);
  const std::vector<records::ProviderKind> kinds = {
      records::ProviderKind::Groq,      records::ProviderKind::Openai,
      records::ProviderKind::Anthropic, records::ProviderKind::LmStudio,
      records::ProviderKind::Ollama,    records::ProviderKind::TamsuGateway,
      records::ProviderKind::Local};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    threads.emplace_back([&, i] {
      auto edited =
          update_vault_keys(machine.profile(), *vault,
                            [&](records::DecryptedKeys& keys) -> std::expected<void, VaultError> {
                              keys.providers[kinds[i]].model = "model-" + std::to_string(i);
                              return {};
                            });
      if (!edited) ++failures;
    });
    if (i == 3) {
      threads.emplace_back([&] {
        if (!change_vault_passphrase(machine.context(), *vault, kFirst, kSecond)) ++failures;
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  VaultState reopened(modes_vault_options(machine.sealing));
  auto lifecycle = reopened.lock_lifecycle();
  ASSERT_TRUE(unlock_vault(lifecycle, machine.profile(), reopened, kSecond).has_value());
  auto providers =
      reopened.read_keys([](const records::DecryptedKeys& keys) { return keys.providers; });
  ASSERT_TRUE(providers.has_value());
  ASSERT_EQ(providers->size(), 7u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(providers->at(kinds[i]).model, "model-" + std::to_string(i));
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
      if (pending) ++marked;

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
}

TEST(VaultModes, MachineModeOpensByItselfAndNotWithoutItsSecret) {
  Machine machine;
  auto vault = new_vault(machine);
  ASSERT_TRUE(init_vault_machine_mode(machine.context(), *vault).has_value());
  EXPECT_TRUE(vault->is_machine_mode());
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultKindFileName), "machine\n");
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultOwnerFileName), "host.example\n");

  auto restarted = new_vault(machine);
  auto opened = open_vault_at_start(machine.context(), *restarted);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened);
  EXPECT_TRUE(restarted->is_unlocked());

  fs::rename(machine.dir.path() / "config" / kMachineSecretName, machine.dir.path() / "lost");
  auto without_secret = new_vault(machine);
  auto refused = open_vault_at_start(machine.context(), *without_secret);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "the machine secret is missing");
  EXPECT_FALSE(without_secret->is_unlocked());
  log::Capture capture;
  EXPECT_FALSE(unlock_machine_vault_at_start(machine.context(), *without_secret));
  EXPECT_EQ(capture.count("vault: machine-mode auto-unlock failed: the machine secret is missing"),
            1);
  EXPECT_FALSE(without_secret->is_unlocked());

  // A passphrase vault never tried with a machine secret stays quiet.
  Machine other;
  auto typed = new_vault(other);
  make_passphrase_vault(other, *typed, kFirst);
  auto untouched = open_vault_at_start(other.context(), *new_vault(other));
  ASSERT_TRUE(untouched.has_value());
  EXPECT_FALSE(*untouched);
}

TEST(VaultModes, SwitchAndChangeRefusals) {
  Machine machine;
  auto vault = new_vault(machine);
  make_passphrase_vault(machine, *vault, kFirst);

  const std::string longer = std::string(kFirst) + "x";
  const std::string shorter(kFirst.substr(0, kFirst.size() - 1));
  for (const std::string& wrong : {longer, shorter, std::string()}) {
    auto refused = switch_vault_mode(machine.context(), *vault, wrong, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "wrong current passphrase") << wrong;
  }
  auto missing = switch_vault_mode(machine.context(), *vault, std::nullopt, kSecond);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "wrong current passphrase");

  const std::string prefixed = "tamsu-machine-v1:" + std::string(kSecond);
  auto switch_prefixed = switch_vault_mode(machine.context(), *vault, kFirst, prefixed);
  ASSERT_FALSE(switch_prefixed.has_value());
  EXPECT_NE(switch_prefixed.error().text.find("tamsu-machine-v1:"), std::string::npos);
  auto change_prefixed = change_vault_passphrase(machine.context(), *vault, kFirst, prefixed);
  ASSERT_FALSE(change_prefixed.has_value());
  EXPECT_EQ(change_prefixed.error().text, switch_prefixed.error().text);

  auto blank = switch_vault_mode(machine.context(), *vault, kFirst, "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text, "new passphrase must not be empty");
  auto wrong_old = change_vault_passphrase(machine.context(), *vault, kSecond, kSecond);
  ASSERT_FALSE(wrong_old.has_value());
  EXPECT_EQ(wrong_old.error().text, "wrong current passphrase");

  // Into machine mode, then back out without a current passphrase: the
  // owner file goes.
  auto to_machine = switch_vault_mode(machine.context(), *vault, kFirst, std::nullopt);
  ASSERT_TRUE(to_machine.has_value());
  EXPECT_EQ(*to_machine, "machine");
  EXPECT_TRUE(fs::exists(machine.profile() / kVaultOwnerFileName));
  auto to_passphrase = switch_vault_mode(machine.context(), *vault, std::nullopt, kSecond);
  ASSERT_TRUE(to_passphrase.has_value()) << to_passphrase.error().text;
  EXPECT_EQ(*to_passphrase, "passphrase");
  EXPECT_FALSE(fs::exists(machine.profile() / kVaultOwnerFileName));
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultKindFileName), "passphrase\n");

  // Locked: the switch is refused, the change works from the file.
  {
    auto lifecycle = vault->lock_lifecycle();
    close_vault(lifecycle, *vault);
  }
  auto locked = switch_vault_mode(machine.context(), *vault, kSecond, std::nullopt);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind, VaultErrorKind::Locked);
  ASSERT_TRUE(change_vault_passphrase(machine.context(), *vault, kSecond, kFirst).has_value());
  EXPECT_FALSE(vault->is_unlocked());
  EXPECT_FALSE(vault->passphrase_equals(kFirst)) << "nothing of a passphrase is held while locked";
  auto lifecycle = vault->lock_lifecycle();
  EXPECT_TRUE(unlock_vault(lifecycle, machine.profile(), *vault, kFirst).has_value());
}

// Entering machine mode without a configuration folder is refused with a
// sentence for the user, before anything is written.
TEST(VaultModes, MachineModeWithoutAConfigurationFolderIsRefused) {
  Machine machine;
  ModeContext context = machine.context();
  context.identity.config_dir.clear();
  auto vault = new_vault(machine);
  auto made = init_vault_machine_mode(context, *vault);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, VaultErrorKind::Config);
  EXPECT_TRUE(made.error().text.starts_with("Machine mode keeps its key in your configuration "));
  EXPECT_FALSE(vault->is_unlocked());
  EXPECT_TRUE(fs::is_empty(machine.profile()));

  make_passphrase_vault(machine, *vault, kFirst);
  auto switched = switch_vault_mode(context, *vault, kFirst, std::nullopt);
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().text, made.error().text);
  EXPECT_EQ(read_vault_kind(machine.profile()), "passphrase");
}

// The key set a newer program wrote is never written back by a switch or
// a change (locked or not): that program's members would be lost. An older
// set carries what this build does not know (a provider kind, a member of a
// configuration) through every one of them unchanged.
TEST(VaultModes, ANewerKeySetIsRefusedAndUnknownProvidersRideAlong) {
  enum class Writer { Switch, Change, ChangeLocked };
  for (const std::uint32_t version : {5u, 4u}) {
    for (const Writer writer : {Writer::Switch, Writer::Change, Writer::ChangeLocked}) {
      SCOPED_TRACE(fmt::format("v{} writer {}", version, static_cast<int>(writer)));
      Machine machine;
      auto vault = new_vault(machine);
      make_passphrase_vault(machine, *vault, kFirst);
      const std::string payload = fmt::format(
          R"({{"schema_version":{},"providers":{{"openai":{{"api_key":"sk-o","model":null,)"
          R"("base_url":null,"context_tokens":null,"organization":"org-1"}},)"
          R"("mistral":{{"api_key":"mk-1","tier":"pro"}}}},"integrations":[],"voiceprints":[],)"
          R"("calendar_subscriptions":[],"mcp_token":null}})",
          version);
      auto sealed = seal_to_passphrase_json(syncsafe::as_bytes(payload), kFirst);
      ASSERT_TRUE(sealed.has_value());
      std::ofstream(machine.profile() / kVaultFileName, std::ios::trunc) << *sealed;
      {
        auto lifecycle = vault->lock_lifecycle();
        ASSERT_TRUE(unlock_vault(lifecycle, machine.profile(), *vault, kFirst).has_value());
      }
      const std::string before = modes_read_file(machine.profile() / kVaultFileName);

      std::expected<void, VaultError> written;
      std::string now_sealed_with = std::string(kSecond);
      switch (writer) {
        case Writer::Switch: {
          auto kind = switch_vault_mode(machine.context(), *vault, kFirst, std::nullopt);
          if (!kind) written = std::unexpected(kind.error());
          now_sealed_with = machine.machine_passphrase_text();
          break;
        }
        case Writer::ChangeLocked: {
          auto lifecycle = vault->lock_lifecycle();
          close_vault(lifecycle, *vault);
        }
          [[fallthrough]];
        case Writer::Change:
          written = change_vault_passphrase(machine.context(), *vault, kFirst, kSecond);
          break;
      }
      if (version > records::kKeySetSchemaVersion) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().text, "vault: key set v5 is newer than this build");
        EXPECT_EQ(modes_read_file(machine.profile() / kVaultFileName), before);
        EXPECT_TRUE(open_passphrase_sealed_file(machine.profile() / kVaultFileName, kFirst));
        continue;
      }
      ASSERT_TRUE(written.has_value()) << written.error().text;
      auto opened =
          open_passphrase_sealed_file(machine.profile() / kVaultFileName, now_sealed_with);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(text(*opened), payload);
    }
  }
}

// Every vault file and marker reaches the disk before the step that wrote
// it returns: a power loss takes none of them back.
TEST(VaultModes, EveryVaultFileAndMarkerIsWrittenSynced) {
  Machine machine;
  syncsafe::testing::WriteFaults watch(machine.dir.path(), SIZE_MAX);
  auto vault = new_vault(machine);
  ASSERT_TRUE(init_vault_machine_mode(machine.context(), *vault).has_value());
  auto created = machine.keys.open_content_keys(
      machine.place(), [&] { return vault->passphrase_bytes(); }, true);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->outcome, OpenOutcome::Created);

  // A restart that finds an older kind file and another owner rewrites
  // both; an opening that finds another key active notes its words again.
  std::ofstream(machine.profile() / kVaultKindFileName, std::ios::trunc) << "machine\nold-host\n";
  std::ofstream(machine.profile() / kVaultOwnerFileName, std::ios::trunc) << "old-host\n";
  std::ofstream(machine.profile() / "content.host.active", std::ios::trunc) << "0000000000000000";
  auto restarted = new_vault(machine);
  auto at_start = open_vault_at_start(machine.context(), *restarted);
  ASSERT_TRUE(at_start.has_value() && *at_start);
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultKindFileName), "machine\n");
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultOwnerFileName), "host.example\n");
  fs::remove(machine.profile() / "content.host.words.pending");
  auto opened = machine.keys.open_content_keys(
      machine.place(), [&] { return restarted->passphrase_bytes(); }, true);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(fs::exists(machine.profile() / "content.host.words.pending"));

  ASSERT_TRUE(switch_vault_mode(machine.context(), *restarted, std::nullopt, kFirst).has_value());
  ASSERT_TRUE(change_vault_passphrase(machine.context(), *restarted, kFirst, kSecond).has_value());
  EXPECT_EQ(watch.unsynced_writes(), std::vector<fs::path>{});
}

// A content key sealed under some other passphrase (synced in from a
// computer whose vault has another) keeps its sealing through a change.
TEST(VaultModes, ACopyThatDoesNotOpenKeepsItsSealingAndOtherFilesJoinTheSet) {
  Machine machine;
  auto vault = new_vault(machine);
  make_passphrase_vault(machine, *vault, kFirst);
  const fs::path copy = sealfile::content_key_file_path(
      sealfile::list_content_public_keys(machine.profile())->at(0), "vault.json");
  std::optional<SecretBytes> secret = open_passphrase_sealed_file(copy, kFirst);
  ASSERT_TRUE(secret.has_value());
  auto foreign = seal_to_passphrase_json(secret->span(), "a quite different phrase of words");
  ASSERT_TRUE(foreign.has_value());
  std::ofstream(copy, std::ios::trunc) << *foreign;

  // Another file sealed under the passphrase joins the set through its
  // owner's hook.
  const fs::path identity = machine.profile() / "sync-identity.json";
  std::ofstream(identity) << "old identity";
  ModeContext context = machine.context();
  context.reseal_other_files =
      [&](std::string_view from,
          std::string_view to) -> std::expected<std::vector<SetFile>, VaultError> {
    EXPECT_EQ(from, kFirst);
    EXPECT_EQ(to, kSecond);
    return std::vector<SetFile>{{identity, std::vector<std::uint8_t>{'n', 'e', 'w'}}};
  };

  log::Capture capture;
  ASSERT_TRUE(change_vault_passphrase(context, *vault, kFirst, kSecond).has_value());
  EXPECT_EQ(modes_read_file(identity), "new");
  EXPECT_EQ(modes_read_file(copy), *foreign);
  EXPECT_EQ(capture.count_containing("does not open with the current key; left as it is"), 1);
  auto lifecycle = vault->lock_lifecycle();
  EXPECT_TRUE(unlock_vault(lifecycle, machine.profile(), *vault, kSecond).has_value());
}

}  // namespace
}  // namespace tamsu::vault
