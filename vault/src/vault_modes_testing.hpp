// What the tests of the mode switch and the passphrase change share: a
// profile with this computer's identity, and vaults made in it.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::vault::modes_testing {

namespace fs = std::filesystem;
using sealfile::SecretBytes;

// The two must differ, since tests pass one where the other is current to provoke a refusal. Both
// have to be acceptable as new passphrases.
constexpr std::string_view kFirst = "orbit lantern quietly folds seven maps";
constexpr std::string_view kSecond = "violet harbour engines hum beneath snow";

// A file that cannot be opened reads as an empty string and raises no failure, so compare with
// text that is not empty.
inline std::string modes_read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Only the address is kept, so the sealing state must outlive the vaults built from these options.
inline VaultState::Options modes_vault_options(sealfile::SealingState& sealing) {
  VaultState::Options options;
  options.sealing = &sealing;
  return options;
}

inline std::string text(const SecretBytes& bytes) {
  return std::string(syncsafe::as_text(bytes.span()));
}

// A profile folder, this computer's identity (a machine id and a secret
// folder of the test's own) and the sealing state of one process.
struct Machine {
  // Declaration order matters: keys is constructed from sealing and so has to follow it.
  tamsu::testing::TempDir dir;
  sealfile::SealingState sealing;
  ContentKeys keys{sealing};

  // The config folder starts empty, so there is no machine secret until an operation makes one.
  Machine() {
    fs::create_directories(dir.path() / "profile");
    fs::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  }
  fs::path profile() const { return dir.path() / "profile"; }
  // Returns a new value each time, which a test may alter freely, but its pointer to keys ties it
  // to this Machine's lifetime.
  ModeContext context() {
    return ModeContext{
        profile(),      "host",
        "host.example", MachineIdentity{dir.path() / "config", {dir.path() / "machine-id"}},
        &keys,          {}};
  }
  // EXPECT is used because ASSERT needs a void function; on failure the test is marked failed and
  // gets an empty string.
  std::string machine_passphrase_text() {
    auto passphrase = machine_passphrase(context().identity, true);
    EXPECT_TRUE(passphrase.has_value());
    return passphrase ? text(*passphrase) : std::string();
  }
  ContentKeyPlace place() const { return {profile(), "host"}; }
};

// Call it again on the same Machine to play a restart over the same files.
inline std::unique_ptr<VaultState> new_vault(Machine& machine) {
  return std::make_unique<VaultState>(modes_vault_options(machine.sealing));
}

// A vault in passphrase mode with its first content key.
inline void make_passphrase_vault(Machine& machine, VaultState& vault,
                                  std::string_view passphrase) {
  // A failed ASSERT leaves only this helper; the calling test carries on.
  auto lifecycle = vault.lock_lifecycle();
  ASSERT_TRUE(create_vault(lifecycle, machine.profile(), vault, passphrase).has_value());
  // create_vault writes the key set alone, so the kind is recorded separately.
  ASSERT_TRUE(write_vault_kind(machine.profile(), "passphrase", "host.example").has_value());
  // Released before the key opening, whose callback goes back into the vault for the passphrase.
  lifecycle.unlock();
  auto opened = machine.keys.open_content_keys(
      machine.place(), [&] { return vault.passphrase_bytes(); }, true);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->outcome, OpenOutcome::Created);
}

// Gives the key set first and then two files for each content key, so one key makes three paths.
// Whether they exist is not checked.
inline std::vector<fs::path> sealed_files(const fs::path& profile) {
  std::vector<fs::path> files = {profile / kVaultFileName};
  auto keys = sealfile::list_content_public_keys(profile);
  for (const auto& key : *keys) {
    files.push_back(sealfile::content_key_file_path(key, "vault.json"));
    files.push_back(sealfile::content_key_file_path(key, "words.vault.json"));
  }
  return files;
}

enum class Transition { ToMachine, ToPassphrase, ChangePassphrase };

}  // namespace tamsu::vault::modes_testing
