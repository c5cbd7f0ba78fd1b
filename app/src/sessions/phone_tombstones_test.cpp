#include "tamsu/app/sessions/phone_tombstones.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/testing/tombstone_draws.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// A profile with an open vault, one imported session of phone "phone-1"
// (its phone id tamsu-3) and that session's import record.
struct DeletionDesk {
  tamsu::testing::TempDir dir{"tamsu-sync-deletion"};
  std::unique_ptr<profile::AppState> state = [this] {
    profile::AppState::Options options;
    options.profile_dir = dir.path();
    options.host_name = "Desk One";
    return std::make_unique<profile::AppState>(std::move(options));
  }();
  sealfile::SealingState sealing;
  std::shared_ptr<vault::VaultState> vault;
  InMemoryShell shell;
  SessionDeletionPorts ports;
  phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(*state);
  const fs::path folder = dir.path() / "sessions" / "tamsu-900000000001";

  explicit DeletionDesk(bool unlocked = true) {
    phone_sync::testing::forget_tombstone_draws();
    vault::VaultState::Options options;
    options.sealing = &sealing;
    vault = std::make_shared<vault::VaultState>(options);
    if (unlocked) {
      sealfile::testing::CheapKdf cheap;
      auto lifecycle = vault->lock_lifecycle();
      EXPECT_TRUE(vault::create_vault(lifecycle, dir.path(), *vault, "Vq7-plinth-Marrow-9zebra-q"));
    }
    shell.states().manage(vault);
    put_tombstone_ports(ports, shell, *state);
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json")
        << R"({"session_id":"tamsu-900000000001","origin_device":"phone-1","origin_session":"tamsu-3"})";
    EXPECT_TRUE(phone_sync::write_imported_marker(inbox, "phone-1", "tamsu-900000000001",
                                                  {{"manifest", "sha256:m"}}));
  }
  ~DeletionDesk() { phone_sync::testing::forget_tombstone_draws(); }
  std::expected<void, AppError> remove() {
    return delete_session_body(*state, "tamsu-900000000001", ports);
  }
  bool import_record_kept() const {
    return phone_sync::read_imported_marker(inbox, "phone-1", "tamsu-900000000001").has_value();
  }
};

TEST(DeletedImports, TellTheirPhoneBySignedTombstones) {
  for (auto [counter, seq] : {std::pair<std::string, std::uint64_t>{"", 1}, {"41\n", 42}}) {
    SCOPED_TRACE(seq);
    DeletionDesk desk;
    if (!counter.empty()) {
      fs::create_directories(desk.inbox.dir());
      std::ofstream(desk.inbox.dir() / "tombstone_seq") << counter;
    }
    ASSERT_TRUE(desk.remove());
    EXPECT_FALSE(fs::exists(desk.folder));
    EXPECT_FALSE(desk.import_record_kept());
    auto bytes = phone_sync::read_tombstone_file(desk.inbox, "tamsu-3", "phone-1");
    ASSERT_TRUE(bytes);
    auto record = records::decode_tombstone_body(*bytes);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->seq, seq);
    auto identity = phone_sync::load_sync_identity(*desk.state, *desk.vault);
    ASSERT_TRUE(identity);
    EXPECT_EQ(record->origin, (*identity)->device_id);
    const auto key = phone_sync::identity_signing_key(**identity).value();
    EXPECT_TRUE(phone_sync::verify_tombstone(
        *record, common::base64_encode(std::span<const std::uint8_t>(key.public_key))));
  }
}

TEST(DeletedImports, AreKeptWhileTheVaultIsLockedAndTheirRecordWhenTheStoreFails) {
  {
    DeletionDesk locked(false);
    auto refused = locked.remove();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "This recording came from a paired phone. Unlock Tamsu to delete it, so the phone "
              "does not send it again.");
    EXPECT_TRUE(fs::exists(locked.folder / "manifest.json"));
  }
  DeletionDesk desk;
  // A file where the tombstones go makes the store fail.
  std::ofstream(desk.inbox.dir() / "tombstones") << "in the way";
  log::Capture capture;
  ASSERT_TRUE(desk.remove());
  EXPECT_FALSE(fs::exists(desk.folder));
  EXPECT_EQ(capture.count_containing("sync: tombstone tamsu-3 not recorded: "), 1);
  EXPECT_TRUE(desk.import_record_kept());
}

}  // namespace
}  // namespace tamsu::app
