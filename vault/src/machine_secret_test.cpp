#include "tamsu/vault/machine_secret.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::vault {
namespace {

namespace fs = std::filesystem;

std::string text_of(const sealfile::SecretBytes& bytes) {
  return std::string(syncsafe::as_text(bytes.span()));
}

TEST(MachinePassphrase, PrefixThenTheKeyedDigestOfTheMachineId) {
  tamsu::testing::TempDir dir;
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  const MachineIdentity identity{dir / "config", {dir / "machine-id"}};
  fs::create_directory(identity.config_dir);

  auto missing = machine_passphrase(identity, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(describe(missing.error()), "the machine secret is missing");

  auto made = machine_passphrase(identity, true);
  ASSERT_TRUE(made.has_value());
  const std::string passphrase = text_of(*made);
  EXPECT_EQ(passphrase.size(), 17u + 64u);
  EXPECT_TRUE(passphrase.starts_with("tamsu-machine-v1:"));

  struct stat info {};
  ASSERT_EQ(::stat((identity.config_dir / kMachineSecretName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto again = machine_passphrase(identity, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text_of(*again), passphrase) << "the stored secret is reused";

  // The known value for a fixed secret pins the derivation.
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  const sealfile::SecretKey32 fixed(raw);
  EXPECT_EQ(text_of(machine_passphrase_from("abc", fixed)),
            "tamsu-machine-v1:"
            "f0133729c4163dede81e21cd47839256da58171238c8a0d874397c73b14e1e47");
}

TEST(MachinePassphrase, NeedsAMachineIdAndAReadableSecret) {
  tamsu::testing::TempDir dir;
  const MachineIdentity identity{dir.path(), {dir / "none-1", dir / "none-2"}};
  auto no_id = machine_passphrase(identity, true);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(describe(no_id.error()), "machine ID unavailable");
  EXPECT_FALSE(fs::exists(dir.path() / kMachineSecretName)) << "no secret made without an id";

  std::ofstream(dir / "none-1") << "id\n";
  std::ofstream(dir.path() / kMachineSecretName) << "not hex\n";
  auto damaged = machine_passphrase(identity, true);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().fault, MachinePassphraseFault::SecretUnreadable);
  std::ifstream in(dir.path() / kMachineSecretName);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not hex") << "a damaged secret is never replaced";
}

// Without a configuration folder there is nowhere to keep the secret: an
// error the user can act on, and no secret written in the folder the
// program happens to run in.
TEST(MachinePassphrase, NoConfigurationFolderIsAnErrorAndWritesNothing) {
  tamsu::testing::TempDir dir;
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  for (const fs::path& config : {fs::path(), fs::path("tamsu")}) {
    for (const bool create : {true, false}) {
      auto made = machine_passphrase(MachineIdentity{config, {dir / "machine-id"}}, create);
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().fault, MachinePassphraseFault::NoConfigFolder) << config;
      EXPECT_TRUE(describe(made.error()).starts_with("Machine mode keeps its key in your "));
    }
  }
  fs::current_path(was);
  EXPECT_FALSE(fs::exists(dir.path() / kMachineSecretName));
  EXPECT_FALSE(fs::exists(dir / "tamsu"));
}

}  // namespace
}  // namespace tamsu::vault
