/*
 * Runs the machine-bound passphrase against real files in a temporary folder made by each test.
 * The tests follow one path: a machine ID is read from a candidate file, a secret is loaded from
 * or created in the configuration folder, and both are turned into a prefixed digest. The failure
 * cases check the error and also what is left on disk, because a failed call must not create or
 * replace a secret. The last test drops to the load-or-create step and calls it from several
 * threads at once.
 */
#include "tamsu/vault/machine_secret.hpp"

#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>
#include <vector>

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

  // With creation off, an absent secret is an error, so a caller that only opens a vault cannot
  // make a new secret by accident.
  auto missing = machine_passphrase(identity, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(describe(missing.error()), "the machine secret is missing");

  auto made = machine_passphrase(identity, true);
  ASSERT_TRUE(made.has_value());
  const std::string passphrase = text_of(*made);
  // The prefix has 17 characters and a 32-byte digest takes 64 hex digits, so the whole passphrase
  // has 81.
  EXPECT_EQ(passphrase.size(), 17u + 64u);
  EXPECT_TRUE(passphrase.starts_with("tamsu-machine-v1:"));

  struct stat info {};
  ASSERT_EQ(::stat((identity.config_dir / kMachineSecretName).c_str(), &info), 0);
  // The mask keeps just the permission bits; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto again = machine_passphrase(identity, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text_of(*again), passphrase) << "the stored secret is reused";

  // The known value for a fixed secret pins the derivation.
  std::array<std::uint8_t, 32> raw{};
  // The bytes run 0, 1, 2 up to 31, so the expected digest does not depend on a random secret.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  const sealfile::SecretKey32 fixed(raw);
  EXPECT_EQ(text_of(machine_passphrase_from("abc", fixed)),
            "tamsu-machine-v1:"
            "f0133729c4163dede81e21cd47839256da58171238c8a0d874397c73b14e1e47");
}

TEST(MachinePassphrase, NeedsAMachineIdAndAReadableSecret) {
  tamsu::testing::TempDir dir;
  // The configuration folder exists here, so the first failure can come only from the two absent
  // ID files.
  const MachineIdentity identity{dir.path(), {dir / "none-1", dir / "none-2"}};
  auto no_id = machine_passphrase(identity, true);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(describe(no_id.error()), "machine ID unavailable");
  EXPECT_FALSE(fs::exists(dir.path() / kMachineSecretName)) << "no secret made without an id";

  std::ofstream(dir / "none-1") << "id\n";
  std::ofstream(dir.path() / kMachineSecretName) << "not hex\n";
  // Creation is allowed, yet the file is already there: unreadable content must end in an error,
  // not in a fresh secret.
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
  // A relative path resolves against the current folder, so a stray write would land in the
  // temporary folder, where the last two checks look for it.
  fs::current_path(dir.path());
  // Both an empty path and a relative one count as having no configuration folder, whether or not
  // creation is allowed.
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

// The first machine-mode vault of an account makes the secret; a second
// profile of the same account (another Tamsu running on TAMSU_PROFILE_DIR)
// may make it at the same moment. Whoever comes second must take the stored
// secret, not replace it: a vault sealed with a replaced secret never opens
// again.
TEST(MachinePassphrase, CallersRacingForTheFirstSecretAllGetTheStoredOne) {
  constexpr int kRounds = 10;
  constexpr std::size_t kCallers = 4;
  for (int round = 0; round < kRounds; ++round) {
    tamsu::testing::TempDir dir;
    // The latch holds the threads back until the fourth has arrived, so that their calls overlap
    // as much as possible.
    std::latch ready(static_cast<std::ptrdiff_t>(kCallers));
    // Each thread writes only its own slot and the vector is not resized, so no lock is needed;
    // the slots are read after the joins.
    std::vector<std::optional<std::array<std::uint8_t, 32>>> got(kCallers);
    std::vector<std::thread> callers;
    for (std::size_t n = 0; n < kCallers; ++n) {
      callers.emplace_back([&, n] {
        ready.arrive_and_wait();
        auto made = load_or_create_machine_secret(dir.path());
        if (!made) return;
        std::array<std::uint8_t, 32> bytes{};
        std::ranges::copy(made->bytes(), bytes.begin());
        got[n] = bytes;
      });
    }
    for (std::thread& caller : callers) caller.join();

    auto stored = read_machine_secret(dir.path());
    // The outer value says the read worked, the inner one that a secret was found.
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << "round " << round;
    for (std::size_t n = 0; n < kCallers; ++n) {
      ASSERT_TRUE(got[n].has_value()) << "round " << round << ", caller " << n;
      EXPECT_TRUE(std::ranges::equal(*got[n], (*stored)->bytes()))
          << "round " << round << ": caller " << n << " holds a secret the file no longer has";
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{std::string(kMachineSecretName)})
        << "no temporary file stays behind";
  }
}

}  // namespace
}  // namespace tamsu::vault
