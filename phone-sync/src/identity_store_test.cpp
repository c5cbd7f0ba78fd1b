#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra";
constexpr std::string_view kOtherPassphrase = "violet harbour engines hum";

std::string plain_text(const sealfile::SecretBytes& bytes) {
  return std::string(syncsafe::as_text(bytes.span()));
}

// A profile with a real vault under a typed passphrase, the identity wired
// into it as the program wires it.
struct IdentityStore : ::testing::Test {
  sealfile::testing::CheapKdf cheap;
  tamsu::testing::TempDir dir;
  sealfile::SealingState sealing;
  vault::ContentKeys keys{sealing};
  // The retries of a read that fails wait on this, not on the wall.
  common::FakeClock clock;
  common::FakeSleeper sleeper{clock};
  std::unique_ptr<profile::AppState> owned = make_state();
  profile::AppState& state = *owned;
  std::unique_ptr<vault::VaultState> vault = make_vault();
  fs::path path = sync_identity_path(state);

  std::unique_ptr<profile::AppState> make_state() {
    fs::create_directories(dir.path() / "profile");
    fs::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    return test::state_in(dir.path() / "profile");
  }
  std::unique_ptr<vault::VaultState> make_vault() {
    forget_cached_sync_identity();
    vault::VaultState::Options options;
    options.sealing = &sealing;
    options.sleeper = &sleeper;
    auto made = std::make_unique<vault::VaultState>(std::move(options));
    wire_sync_identity(state, *made);
    auto lifecycle = made->lock_lifecycle();
    EXPECT_TRUE(vault::create_vault(lifecycle, state.profile_dir(), *made, kPassphrase));
    return made;
  }
  // Another computer sharing the profile folder.
  std::unique_ptr<profile::AppState> other_computer() {
    profile::AppState::Options options;
    options.profile_dir = state.profile_dir();
    options.host_name = "Desk Two";
    return std::make_unique<profile::AppState>(std::move(options));
  }
  // The stamp of the reset's backups; empty before any reset.
  std::string reset_stamp() {
    for (const auto& entry : fs::directory_iterator(state.profile_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("keys.vault.json.reset-")) return name.substr(name.rfind('-') + 1);
    }
    return {};
  }
  vault::ModeContext context() {
    return {state.profile_dir(),
            "host",
            "host.example",
            vault::MachineIdentity{dir.path() / "config", {dir.path() / "machine-id"}},
            &keys,
            sync_identity_reseal(state)};
  }
  void lock() {
    auto lifecycle = vault->lock_lifecycle();
    vault::close_vault(lifecycle, *vault);
    vault->hooks().run_closed({state.profile_dir(), *vault});
  }
  void unlock(std::string_view passphrase) {
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, state.profile_dir(), *vault, passphrase));
  }
  std::string device_id() {
    auto loaded = load_sync_identity(state, *vault);
    EXPECT_TRUE(loaded) << loaded.error().text;
    return loaded ? (*loaded)->device_id : std::string();
  }
  // The identity file's plaintext under a passphrase; empty when it does
  // not open.
  std::string opened_with(std::string_view passphrase) {
    auto plain = vault::open_passphrase_sealed_file(path, passphrase);
    return plain ? plain_text(*plain) : std::string();
  }
  void seal_file(std::string_view plain, std::string_view passphrase = kPassphrase) {
    auto sealed = vault::seal_to_passphrase_json(syncsafe::as_bytes(plain), passphrase);
    ASSERT_TRUE(sealed);
    std::ofstream(path, std::ios::trunc) << *sealed;
  }
  // The profile as `seed` holds it, opened, and a change of its passphrase
  // stopped at the change's n-th write or rename, the process going on;
  // false when the change has fewer and ran whole.
  bool change_stopped_at(const fs::path& seed, std::size_t n) {
    fs::remove_all(state.profile_dir());
    fs::copy(seed, state.profile_dir(), fs::copy_options::recursive);
    lock();
    unlock(kPassphrase);
    syncsafe::testing::WriteFaults faults(state.profile_dir(), n);
    auto changed = vault::change_vault_passphrase(context(), *vault, kPassphrase, kOtherPassphrase);
    EXPECT_EQ(changed.has_value(), !faults.fired());
    return faults.fired();
  }
};

TEST_F(IdentityStore, FirstLoadMakesASealedIdentityThatTheCacheServesUntilTheVaultLocks) {
  EXPECT_EQ(path.filename(), "sync." + state.machine_slug() + ".vault.json");
  auto first = load_sync_identity(state, *vault);
  ASSERT_TRUE(first) << first.error().text;
  const std::string sealed = test::read_file(path);
  EXPECT_TRUE(sealed.starts_with("{\n  \"schema_version\": 1,\n  \"kdf\": \"argon2id\","))
      << sealed;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string plain = opened_with(kPassphrase);
  EXPECT_TRUE(plain.starts_with(fmt::format(
      R"({{"schema_version":2,"device_id":"{}","ed25519_seed_b64":")", (*first)->device_id)))
      << plain.substr(0, 60);
  EXPECT_TRUE(plain.ends_with(R"(,"paired":[]})"));
  EXPECT_EQ((*first)->device_id.size(), 32u);

  // The cache hands out the same record, without reading the file.
  std::ofstream(path, std::ios::trunc) << "not an envelope";
  auto again = load_sync_identity(state, *vault);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());

  // A change is saved from a copy; the cache then holds the saved record.
  records::SyncIdentity changed = **first;
  records::PairedPhone phone;
  phone.device_id = std::string(32, 'a');
  phone.name = "Pixel";
  phone.paired_at_unix = -5;
  changed.paired.push_back(phone);
  ASSERT_TRUE(save_sync_identity(state, *vault, changed));
  EXPECT_EQ(**load_sync_identity(state, *vault), changed);
  forget_cached_sync_identity();
  EXPECT_EQ(**load_sync_identity(state, *vault), changed) << "read back from the file";
  {
    // A write that fails leaves the file and the cache on the last save.
    records::SyncIdentity unsaved = changed;
    unsaved.paired.clear();
    const std::string before = test::read_file(path);
    syncsafe::testing::WriteFaults faults(state.profile_dir(), 1);
    auto saved = save_sync_identity(state, *vault, unsaved);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, vault::VaultErrorKind::Io);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(**load_sync_identity(state, *vault), changed);
  }

  // Locked, nothing is handed out; unlocked again, the file is read anew.
  lock();
  EXPECT_EQ(load_sync_identity(state, *vault).error(), vault::VaultError::locked());
  EXPECT_EQ(save_sync_identity(state, *vault, changed).error(), vault::VaultError::locked());
  unlock(kPassphrase);
  std::ofstream(path, std::ios::trunc) << "not an envelope";
  auto garbage = load_sync_identity(state, *vault);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, vault::VaultErrorKind::Config);
  EXPECT_NE(garbage.error().text.find("line 1 column"), std::string::npos) << garbage.error().text;
  EXPECT_EQ(test::read_file(path), "not an envelope");
}

TEST_F(IdentityStore, AFileThatDoesNotOpenOrReadIsNeverReplaced) {
  auto made = create_sync_identity();
  ASSERT_TRUE(made);
  const std::string current = *records::encode_sync_identity(*made);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = current;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string id_member = fmt::format(R"("device_id":"{}",)", made->device_id);
  struct Case {
    std::string plain;
    std::string_view passphrase;
    std::string error;
  };
  const Case cases[] = {
      {current, kOtherPassphrase,
       "sync identity: authentication failed \u2014 wrong passphrase or corrupted vault"},
      {with(R"("schema_version":2)", R"("schema_version":3)"), kPassphrase,
       "sync identity schema 3 is from a newer Tamsu"},
      {with(id_member, ""), kPassphrase, "sync identity payload: missing field `device_id`"},
      {with(R"("paired":[])", R"("paired":null)"), kPassphrase,
       "sync identity payload: invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    seal_file(c.plain, c.passphrase);
    const std::string before = test::read_file(path);
    forget_cached_sync_identity();
    auto loaded = load_sync_identity(state, *vault);
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_EQ(loaded.error().kind, vault::VaultErrorKind::Config);
    EXPECT_TRUE(loaded.error().text.starts_with(c.error)) << loaded.error().text;
    EXPECT_EQ(test::read_file(path), before);
  }

  // A path that cannot be examined or read is not an absent one.
  seal_file(current);
  const std::string before = test::read_file(path);
  forget_cached_sync_identity();
  {
    syncsafe::testing::ReadFaults faults(path, EIO);
    auto loaded = load_sync_identity(state, *vault);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, vault::VaultErrorKind::Io);
    EXPECT_EQ(faults.reads_failed(), 8u) << "tried once and retried seven times";
  }
  EXPECT_EQ(test::read_file(path), before);
  fs::remove(path);
  fs::create_symlink(path.filename(), path);
  auto looped = load_sync_identity(state, *vault);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, vault::VaultErrorKind::Io);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(open_sync_identity(state, kPassphrase, kOtherPassphrase));
  fs::remove(path);

  // An old schema gives way to a new identity; every phone pairs again.
  seal_file(with(R"("schema_version":2)", R"("schema_version":1)"));
  log::Capture capture;
  const std::string replaced = device_id();
  EXPECT_NE(replaced, made->device_id);
  EXPECT_EQ(capture.count_containing("sync identity schema 1 replaced; every phone re-pairs"), 1);
  EXPECT_TRUE(opened_with(kPassphrase).starts_with(R"({"schema_version":2,)"));
}

TEST_F(IdentityStore, PassphraseChangesModeSwitchesAndResetsCarryTheIdentity) {
  const std::string id = device_id();
  ASSERT_TRUE(vault::change_vault_passphrase(context(), *vault, kPassphrase, kOtherPassphrase));
  EXPECT_EQ(opened_with(kPassphrase), "");
  EXPECT_NE(opened_with(kOtherPassphrase), "");
  EXPECT_EQ(device_id(), id);
  lock();
  unlock(kOtherPassphrase);
  EXPECT_EQ(device_id(), id) << "read under the new passphrase";

  auto machine = vault::machine_passphrase(context().identity, true);
  ASSERT_TRUE(machine);
  auto mode = vault::switch_vault_mode(context(), *vault, kOtherPassphrase, std::nullopt);
  ASSERT_TRUE(mode) << mode.error().text;
  EXPECT_NE(opened_with(plain_text(*machine)), "");
  EXPECT_EQ(device_id(), id);

  // Without an identity file a change writes none.
  fs::remove(path);
  ASSERT_TRUE(vault::switch_vault_mode(context(), *vault, std::nullopt, kPassphrase));
  EXPECT_FALSE(fs::exists(path));

  // A reset moves the identity aside with the vault's files; the next
  // vault gets a new identity.
  const std::string replaced = device_id();
  const std::string sealed = test::read_file(path);
  {
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(vault::reset_vault(lifecycle, state.profile_dir(), *vault, kPassphrase));
  }
  vault->hooks().run_closed({state.profile_dir(), *vault});
  EXPECT_FALSE(fs::exists(path));
  const std::string stamp = reset_stamp();
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(test::read_file(path.string() + ".reset-" + stamp), sealed);
  {
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, state.profile_dir(), *vault, kPassphrase));
  }
  EXPECT_NE(device_id(), replaced);
}

// Computers sharing the profile folder each keep an identity file sealed
// under the one vault passphrase. A change or switch made on one computer
// carries every such file that opens with the passphrase it replaces: left
// behind, the other computer's identity would not open at its next unlock,
// and every change of the passphrase made there would stop on it.
TEST_F(IdentityStore, AChangeOnOneComputerCarriesTheIdentitiesOfTheOthers) {
  const std::string own = device_id();
  const std::unique_ptr<profile::AppState> second = other_computer();
  const profile::AppState& other = *second;
  const fs::path other_path = sync_identity_path(other);
  ASSERT_NE(other_path, path);
  auto other_loaded = load_sync_identity(other, *vault);
  ASSERT_TRUE(other_loaded) << other_loaded.error().text;
  const std::string other_id = (*other_loaded)->device_id;
  // Files that are not an identity of this vault's passphrase stay as
  // they are: one sealed under another passphrase, a reset's backup, a
  // sync tool's conflict copy, a name with a dot in its computer's part.
  auto sealed_elsewhere = vault::seal_to_passphrase_json(syncsafe::as_bytes("{}"),
                                                         "amber kettles drift over quiet dunes");
  ASSERT_TRUE(sealed_elsewhere);
  const fs::path foreign = state.profile_dir() / "sync.Desk_Three.vault.json";
  std::ofstream(foreign) << *sealed_elsewhere;
  const std::string other_sealed = test::read_file(other_path);
  const std::vector<fs::path> kept = {
      other_path.string() + ".reset-5",
      state.profile_dir() / "sync.Desk_Two.vault.sync-conflict-20260101-000000.json",
      state.profile_dir() / "sync.Desk.Two.vault.json"};
  for (const fs::path& file : kept) std::ofstream(file) << other_sealed;

  ASSERT_TRUE(vault::change_vault_passphrase(context(), *vault, kPassphrase, kOtherPassphrase));
  EXPECT_TRUE(vault::open_passphrase_sealed_file(other_path, kOtherPassphrase))
      << "the other computer's identity is sealed under the new passphrase";
  EXPECT_EQ(test::read_file(foreign), *sealed_elsewhere);
  for (const fs::path& file : kept) EXPECT_EQ(test::read_file(file), other_sealed) << file;

  // The other computer, unlocked with the new passphrase: its identity
  // opens, and so does a change of the passphrase made there.
  lock();
  unlock(kOtherPassphrase);
  auto reopened = load_sync_identity(other, *vault);
  ASSERT_TRUE(reopened) << reopened.error().text;
  EXPECT_EQ((*reopened)->device_id, other_id);
  vault::ModeContext there = context();
  there.machine_slug = other.machine_slug();
  there.machine_name = other.machine_name();
  there.reseal_other_files = sync_identity_reseal(other);
  constexpr std::string_view kThird = "copper lanterns sway over the river";
  auto changed = vault::change_vault_passphrase(there, *vault, kOtherPassphrase, kThird);
  ASSERT_TRUE(changed) << changed.error().text;

  // And this computer's, carried by that change, after a switch to
  // machine mode and back.
  auto machine = vault::machine_passphrase(context().identity, true);
  ASSERT_TRUE(machine);
  ASSERT_TRUE(vault::switch_vault_mode(there, *vault, kThird, std::nullopt));
  EXPECT_TRUE(vault::open_passphrase_sealed_file(path, plain_text(*machine)));
  ASSERT_TRUE(vault::switch_vault_mode(context(), *vault, std::nullopt, kPassphrase));
  forget_cached_sync_identity();
  EXPECT_EQ(device_id(), own);
  forget_cached_sync_identity();
  auto other_again = load_sync_identity(other, *vault);
  ASSERT_TRUE(other_again) << other_again.error().text;
  EXPECT_EQ((*other_again)->device_id, other_id);
}

// A reset forgets the passphrase every computer's identity is sealed
// under: each one goes aside with the vault's files, under their stamp, and
// each computer makes a new one at its next load.
TEST_F(IdentityStore, AResetMovesAsideTheIdentityOfEveryComputerSharingTheProfile) {
  const std::string own = device_id();
  const std::unique_ptr<profile::AppState> second = other_computer();
  const profile::AppState& other = *second;
  const fs::path other_path = sync_identity_path(other);
  auto first = load_sync_identity(other, *vault);
  ASSERT_TRUE(first) << first.error().text;
  const std::string other_id = (*first)->device_id;
  const std::string other_sealed = test::read_file(other_path);
  lock();
  {
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(vault::reset_vault(lifecycle, state.profile_dir(), *vault, std::nullopt));
  }
  const std::string stamp = reset_stamp();
  ASSERT_FALSE(stamp.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(other_path));
  EXPECT_EQ(test::read_file(other_path.string() + ".reset-" + stamp), other_sealed);

  {
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, state.profile_dir(), *vault, kOtherPassphrase));
  }
  EXPECT_NE(device_id(), own);
  auto made = load_sync_identity(other, *vault);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_NE((*made)->device_id, other_id);
}

// A crash at each write of a passphrase change, then the restart's
// roll-forward: the vault and the identity always open with one passphrase.
TEST_F(IdentityStore, AnInterruptedPassphraseChangeNeverSplitsTheVaultFromTheIdentity) {
  const std::string id = device_id();
  const fs::path seed = dir.path() / "seed";
  fs::copy(state.profile_dir(), seed, fs::copy_options::recursive);
  for (std::size_t n = 1;; ++n) {
    const bool fired = change_stopped_at(seed, n);
    vault::finish_interrupted_change(state.profile_dir());
    const bool moved = opened_with(kOtherPassphrase) != "";
    EXPECT_NE(opened_with(moved ? kOtherPassphrase : kPassphrase), "") << n;
    EXPECT_TRUE(vault::open_passphrase_sealed_file(vault::vault_file_path(state.profile_dir()),
                                                   moved ? kOtherPassphrase : kPassphrase))
        << "step " << n << (moved ? ": the identity moved on alone" : ": the vault moved on alone");
    if (!fired) {
      EXPECT_TRUE(moved);
      lock();
      unlock(kOtherPassphrase);
      EXPECT_EQ(device_id(), id);
      break;
    }
  }
}

// A change stopped at one of its writes or renames, the process going on: a
// phone paired afterwards is still paired after the next roll-forward.
TEST_F(IdentityStore, APairingSavedAfterAChangeStoppedHalfwayOutlivesTheRollForward) {
  const std::string id = device_id();
  const fs::path seed = dir.path() / "seed";
  fs::copy(state.profile_dir(), seed, fs::copy_options::recursive);
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    const bool fired = change_stopped_at(seed, n);
    if (!fired) break;
    const bool committed = vault::file_set_pending(state.profile_dir());
    auto loaded = load_sync_identity(state, *vault);
    ASSERT_TRUE(loaded) << loaded.error().text;
    records::SyncIdentity paired = **loaded;
    records::PairedPhone phone;
    phone.device_id = std::string(32, 'b');
    phone.name = "Pixel";
    paired.paired.push_back(phone);
    auto saved = save_sync_identity(state, *vault, paired);
    ASSERT_TRUE(saved) << saved.error().text;

    vault::finish_interrupted_change(state.profile_dir());
    lock();
    unlock(committed ? kOtherPassphrase : kPassphrase);
    auto reopened = load_sync_identity(state, *vault);
    ASSERT_TRUE(reopened) << reopened.error().text;
    EXPECT_EQ((*reopened)->device_id, id);
    EXPECT_EQ((*reopened)->paired.size(), 1u);
  }
}

}  // namespace
}  // namespace tamsu::phone_sync
