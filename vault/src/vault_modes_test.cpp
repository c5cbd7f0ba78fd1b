/*
 * Runs the vault's mode switch, passphrase change, machine-mode start and key-set edits against
 * real files in a temporary profile, and judges them by their results, the bytes on disk and what
 * a VaultState can open afterwards. A test builds a Machine for folders and identity, takes a
 * VaultState from new_vault, fills it, runs the operation and then looks at the outcome. States
 * made from one Machine share its SealingState, so a restart here means an empty VaultState, not
 * an empty process. Lifecycle locks sit in short scopes that end before a later mode operation is
 * called.
 */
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
#include "vault_modes_testing.hpp"

namespace tamsu::vault {
namespace {

using namespace modes_testing;

// Each edit touches a provider of its own, so a lost update shows up as a missing entry.
// update_vault_keys holds the writer mutex from the edit until the file is written, which makes
// concurrent edits stack up instead of overwriting one another.
TEST(VaultModes, SevenKeySetEditsAndAPassphraseChangeAllLand) {
  Machine machine;
  auto vault = new_vault(machine);
  make_passphrase_vault(machine, *vault, kFirst);
  // The kinds must all differ: a repeated one would leave six map entries where seven are
  // expected.
  const std::vector<records::ProviderKind> kinds = {
      records::ProviderKind::Groq,      records::ProviderKind::Openai,
      records::ProviderKind::Anthropic, records::ProviderKind::LmStudio,
      records::ProviderKind::Ollama,    records::ProviderKind::TamsuGateway,
      records::ProviderKind::Local};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread runs; the rest may
    // be references, since the threads are joined before those locals go.
    threads.emplace_back([&, i] {
      auto edited =
          update_vault_keys(machine.profile(), *vault,
                            [&](records::DecryptedKeys& keys) -> std::expected<void, VaultError> {
                              keys.providers[kinds[i]].model = "model-" + std::to_string(i);
                              return {};
                            });
      if (!edited) ++failures;
    });
    // Starting the change after the fourth edit lets edits fall on either side of it. An edit
    // seals with the passphrase the vault holds at that moment, so one sealed with a stale
    // passphrase would leave a file that kSecond does not open.
    if (i == 3) {
      threads.emplace_back([&] {
        if (!change_vault_passphrase(machine.context(), *vault, kFirst, kSecond)) ++failures;
      });
    }
  }
  // All threads are joined before the first check, because destroying a std::thread that is still
  // joinable ends the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // A new state holds no keys, so what it shows below comes from the file and not from the memory
  // of the edited vault.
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

TEST(VaultModes, MachineModeOpensByItselfAndNotWithoutItsSecret) {
  Machine machine;
  auto vault = new_vault(machine);
  ASSERT_TRUE(init_vault_machine_mode(machine.context(), *vault).has_value());
  EXPECT_TRUE(vault->is_machine_mode());
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultKindFileName), "machine\n");
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultOwnerFileName), "host.example\n");

  auto restarted = new_vault(machine);
  // The result has three outcomes: true when the vault was opened, false when it is not one that
  // opens by itself, as with the passphrase vault at the end, and an error when a machine vault
  // could not be opened.
  auto opened = open_vault_at_start(machine.context(), *restarted);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened);
  EXPECT_TRUE(restarted->is_unlocked());

  // Only the secret moves away; the machine id and the profile stay, so the refusal can have no
  // other cause.
  fs::rename(machine.dir.path() / "config" / kMachineSecretName, machine.dir.path() / "lost");
  auto without_secret = new_vault(machine);
  auto refused = open_vault_at_start(machine.context(), *without_secret);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "the machine secret is missing");
  EXPECT_FALSE(without_secret->is_unlocked());
  // The capture starts after the direct call above, so the single line counted belongs to
  // unlock_machine_vault_at_start, which turns the error into a log line and a plain false.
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

// TAMSU_PROFILE_DIR=~/Tamsu/ names the profile with a trailing separator,
// and the program keeps the folder as named: its first content key, a
// passphrase change and a mode switch must all land there.
TEST(VaultModes, AProfileNamedWithATrailingSeparatorTakesEveryChange) {
  Machine machine;
  ModeContext context = machine.context();
  // Joining an empty path adds the separator: "x/profile" becomes "x/profile/". Such a path has an
  // empty filename and its parent is the folder itself, so code that builds names beside or above
  // the profile can go astray.
  context.profile_dir = machine.profile() / "";
  ASSERT_TRUE(context.profile_dir.string().ends_with("/"));
  // Built by hand because machine.place() would give the folder without the separator.
  const ContentKeyPlace place{context.profile_dir, "host"};
  auto vault = new_vault(machine);
  {
    // make_passphrase_vault is not used here, since it too would name the profile without the
    // separator.
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(create_vault(lifecycle, context.profile_dir, *vault, kFirst).has_value());
  }
  auto opened = machine.keys.open_content_keys(
      place, [&] { return vault->passphrase_bytes(); }, true);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(opened->outcome, OpenOutcome::Created);

  auto changed = change_vault_passphrase(context, *vault, kFirst, kSecond);
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  // No new passphrase means the switch goes to machine mode, and the returned word names the mode
  // reached.
  auto switched = switch_vault_mode(context, *vault, kSecond, std::nullopt);
  ASSERT_TRUE(switched.has_value()) << switched.error().text;
  EXPECT_EQ(*switched, "machine");

  auto restarted = new_vault(machine);
  auto reopened = open_vault_at_start(context, *restarted);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text;
  EXPECT_TRUE(*reopened);
  // The files are looked up through the plain folder name, so one that landed elsewhere, or kept
  // an earlier passphrase, fails to open here.
  for (const fs::path& file : sealed_files(machine.profile())) {
    EXPECT_TRUE(open_passphrase_sealed_file(file, machine.machine_passphrase_text()).has_value())
        << file;
  }
}

// The steps share one vault, so each refusal must also leave it unchanged: the switch that finally
// succeeds still gives kFirst as the current passphrase.
TEST(VaultModes, SwitchAndChangeRefusals) {
  Machine machine;
  auto vault = new_vault(machine);
  make_passphrase_vault(machine, *vault, kFirst);

  // One character more, one less and nothing at all catch a comparison that stops at the shorter
  // length.
  const std::string longer = std::string(kFirst) + "x";
  const std::string shorter(kFirst.substr(0, kFirst.size() - 1));
  for (const std::string& wrong : {longer, shorter, std::string()}) {
    auto refused = switch_vault_mode(machine.context(), *vault, wrong, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "wrong current passphrase") << wrong;
  }
  // In passphrase mode a missing current passphrase counts as a wrong one; the same call is
  // accepted further down, once the vault is in machine mode.
  auto missing = switch_vault_mode(machine.context(), *vault, std::nullopt, kSecond);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "wrong current passphrase");

  // The rest of the text is a passphrase accepted elsewhere in this test, so the prefix alone
  // causes the refusal, and both operations must word it alike.
  const std::string prefixed = "tamsu-machine-v1:" + std::string(kSecond);
  auto switch_prefixed = switch_vault_mode(machine.context(), *vault, kFirst, prefixed);
  ASSERT_FALSE(switch_prefixed.has_value());
  EXPECT_NE(switch_prefixed.error().text.find("tamsu-machine-v1:"), std::string::npos);
  auto change_prefixed = change_vault_passphrase(machine.context(), *vault, kFirst, prefixed);
  ASSERT_FALSE(change_prefixed.has_value());
  EXPECT_EQ(change_prefixed.error().text, switch_prefixed.error().text);

  // Spaces alone count as empty. The current passphrase is right here, so the error concerns the
  // new one.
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
    // The inner scope releases the lifecycle lock before the next call. close_vault drops both the
    // keys and the held passphrase.
    auto lifecycle = vault->lock_lifecycle();
    close_vault(lifecycle, *vault);
  }
  // kSecond is the right passphrase at this point, so the refusal comes from the lock and not from
  // a mismatch.
  auto locked = switch_vault_mode(machine.context(), *vault, kSecond, std::nullopt);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind, VaultErrorKind::Locked);
  ASSERT_TRUE(change_vault_passphrase(machine.context(), *vault, kSecond, kFirst).has_value());
  EXPECT_FALSE(vault->is_unlocked());
  EXPECT_FALSE(vault->passphrase_equals(kFirst)) << "nothing of a passphrase is held while locked";
  auto lifecycle = vault->lock_lifecycle();
  // Opening with kFirst proves that the change made while locked reached the file.
  EXPECT_TRUE(unlock_vault(lifecycle, machine.profile(), *vault, kFirst).has_value());
}

// Entering machine mode without a configuration folder is refused with a
// sentence for the user, before anything is written.
TEST(VaultModes, MachineModeWithoutAConfigurationFolderIsRefused) {
  Machine machine;
  ModeContext context = machine.context();
  // context() builds a new value on each call, so clearing the folder affects this copy alone.
  context.identity.config_dir.clear();
  auto vault = new_vault(machine);
  auto made = init_vault_machine_mode(context, *vault);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, VaultErrorKind::Config);
  EXPECT_TRUE(made.error().text.starts_with("Machine mode keeps its key in your configuration "));
  EXPECT_FALSE(vault->is_unlocked());
  // Not even a kind file or a temporary file may remain.
  EXPECT_TRUE(fs::is_empty(machine.profile()));

  // This also shows that the refused attempt left nothing in the way: create_vault fails when a
  // vault file is already there.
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
  // Version 5 takes the refusal branch below and version 4 the round trip. With three writers that
  // makes six runs, each on a Machine of its own.
  for (const std::uint32_t version : {5u, 4u}) {
    for (const Writer writer : {Writer::Switch, Writer::Change, Writer::ChangeLocked}) {
      SCOPED_TRACE(fmt::format("v{} writer {}", version, static_cast<int>(writer)));
      Machine machine;
      auto vault = new_vault(machine);
      make_passphrase_vault(machine, *vault, kFirst);
      // The text is compared byte for byte at the end, so its member order, nulls and empty lists
      // must match what the serializer writes. Doubled braces are literal ones for fmt; the single
      // pair takes the version.
      const std::string payload = fmt::format(
          R"({{"schema_version":{},"providers":{{"openai":{{"api_key":"sk-o","model":null,)"
          R"("base_url":null,"context_tokens":null,"organization":"org-1"}},)"
          R"("mistral":{{"api_key":"mk-1","tier":"pro"}}}},"integrations":[],"voiceprints":[],)"
          R"("calendar_subscriptions":[],"mcp_token":null}})",
          version);
      // Sealed directly and not through seal_key_set, which would serialize a DecryptedKeys
      // instead of keeping this exact text.
      auto sealed = seal_to_passphrase_json(syncsafe::as_bytes(payload), kFirst);
      ASSERT_TRUE(sealed.has_value());
      std::ofstream(machine.profile() / kVaultFileName, std::ios::trunc) << *sealed;
      {
        auto lifecycle = vault->lock_lifecycle();
        // The vault still holds the empty set it was created with. Unlocking again replaces that
        // with the set from the file, and it succeeds for version 5 too: a newer set can be read,
        // just not written.
        ASSERT_TRUE(unlock_vault(lifecycle, machine.profile(), *vault, kFirst).has_value());
      }
      const std::string before = modes_read_file(machine.profile() / kVaultFileName);

      // A default std::expected<void, ...> is a success, so the switch case needs to fill in only
      // an error.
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
          // The lock must be gone before control falls through to the change, hence the braces
          // around these two calls.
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
        // Equal sealed bytes show that the file was not rewritten at all, not merely that it still
        // holds the same keys.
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
  // Set up before the first vault operation, so that the files of the initial creation are watched
  // as well.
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
  // The value is read only after has_value(), since dereferencing an expected that holds an error
  // is undefined.
  ASSERT_TRUE(at_start.has_value() && *at_start);
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultKindFileName), "machine\n");
  EXPECT_EQ(modes_read_file(machine.profile() / kVaultOwnerFileName), "host.example\n");
  // Removed first, so that its presence afterwards can come only from the opening below.
  fs::remove(machine.profile() / "content.host.words.pending");
  auto opened = machine.keys.open_content_keys(
      machine.place(), [&] { return restarted->passphrase_bytes(); }, true);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(fs::exists(machine.profile() / "content.host.words.pending"));

  // The order matters: the switch leaves machine mode with kFirst, which the change then needs as
  // its current passphrase.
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
  // make_passphrase_vault has just created the first content key, so the list has an entry at 0.
  const fs::path copy = sealfile::content_key_file_path(
      sealfile::list_content_public_keys(machine.profile())->at(0), "vault.json");
  std::optional<SecretBytes> secret = open_passphrase_sealed_file(copy, kFirst);
  ASSERT_TRUE(secret.has_value());
  // The same secret is sealed again, so the copy differs from the original in its passphrase and
  // not in the key it carries.
  auto foreign = seal_to_passphrase_json(secret->span(), "a quite different phrase of words");
  ASSERT_TRUE(foreign.has_value());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the change reads it.
  std::ofstream(copy, std::ios::trunc) << *foreign;

  // Another file sealed under the passphrase joins the set through its
  // owner's hook.
  const fs::path identity = machine.profile() / "sync-identity.json";
  std::ofstream(identity) << "old identity";
  ModeContext context = machine.context();
  // The hook only returns a path with its new content. It leaves the file alone, so "new"
  // appearing there later proves that the change wrote it.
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
  // One line, because only one file was overwritten with the foreign sealing. The change as a
  // whole still succeeds.
  EXPECT_EQ(capture.count_containing("does not open with the current key; left as it is"), 1);
  auto lifecycle = vault->lock_lifecycle();
  EXPECT_TRUE(unlock_vault(lifecycle, machine.profile(), *vault, kSecond).has_value());
}

}  // namespace
}  // namespace tamsu::vault
