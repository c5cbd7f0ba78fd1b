#include "tamsu/app/sessions/phone_tombstones.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/testing/tombstone_draws.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_edit.hpp"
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

// Without a stored tombstone the phone would send the deleted recording
// again: each way of not storing one keeps the session and its record.
TEST(DeletedImports, AreKeptWhenThePhoneCannotBeTold) {
  struct Case {
    const char* name;
    bool unlocked;
    std::function<void(DeletionDesk&)> spoil;
    std::string refusal;
  };
  const std::string untold =
      "This recording came from a paired phone, and Tamsu could not save the note that tells the "
      "phone it was deleted (";
  const Case cases[] = {
      {"locked vault", false, [](DeletionDesk&) {},
       "This recording came from a paired phone. Unlock Tamsu to delete it, so the phone does not "
       "send it again."},
      {"identity unreadable", true,
       [](DeletionDesk& desk) {
         fs::create_directories(phone_sync::sync_identity_path(*desk.state).parent_path());
         std::ofstream(phone_sync::sync_identity_path(*desk.state)) << "not an identity";
       },
       untold},
      // A file where the tombstones go makes the store fail.
      {"store fails", true,
       [](DeletionDesk& desk) {
         fs::create_directories(desk.inbox.dir());
         std::ofstream(desk.inbox.dir() / "tombstones") << "in the way";
       },
       untold + "i/o). Nothing was deleted; try again."},
      // A folder where the counter goes: no number can be drawn.
      {"counter unreadable", true,
       [](DeletionDesk& desk) { fs::create_directories(desk.inbox.dir() / "tombstone_seq"); },
       untold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone_sync::forget_cached_sync_identity();
    DeletionDesk desk(c.unlocked);
    c.spoil(desk);
    auto refused = desk.remove();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text.substr(0, c.refusal.size()), c.refusal);
    }
    EXPECT_TRUE(fs::exists(desk.folder / "manifest.json"));
    EXPECT_TRUE(desk.import_record_kept());
    EXPECT_FALSE(phone_sync::read_tombstone_file(desk.inbox, "tamsu-3", "phone-1"));
  }
  phone_sync::forget_cached_sync_identity();
}

// Phone ids are "tamsu-" and the recording's start, as is a split part's id
// (the time of the cut, or the next free number): the part deleted must not
// tombstone that id nor the phone's recording, of which it is only a piece.
TEST(DeletedImports, ASplitPartOfOneTellsThePhoneNothing) {
  struct Case {
    const char* local_id;
    const char* origin_session;  // none when the folder bears the phone's id
  };
  for (const Case& c :
       {Case{"tamsu-1700000000", nullptr}, Case{"tamsu-900000000002", "tamsu-1700000000"}}) {
    SCOPED_TRACE(c.local_id);
    // Sealed sessions in the process's sealing state; the vault in a
    // profile and sealing state of its own.
    sealfile::testing::SealedProfile sessions_profile;
    DeletionDesk desk;
    profile::AppState::Options options;
    options.profile_dir = sessions_profile.root();
    options.host_name = "Desk One";
    profile::AppState state(std::move(options));
    SessionDeletionPorts ports;
    put_tombstone_ports(ports, desk.shell, state);
    const phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(state);

    const fs::path folder = sessions_profile.session(c.local_id);
    records::SessionManifest manifest =
        sessions::testing::write_recorded_session(folder, c.local_id, {.chunks = 2, .seconds = 2});
    manifest.origin_device = "phone-1";
    if (c.origin_session) manifest.extra["origin_session"] = c.origin_session;
    sessions::testing::write_bytes(folder / "manifest.json",
                                   records::encode_session_manifest_pretty(manifest).value());
    auto split = sessions::split_session({folder, c.local_id, {}}, 3000);
    ASSERT_TRUE(split) << split.error().text;
    ASSERT_EQ(split->new_session_id, "tamsu-1700000003");

    ASSERT_TRUE(delete_session_body(state, split->new_session_id, ports));
    for (const char* named : {"tamsu-1700000003", "tamsu-1700000000"})
      EXPECT_FALSE(phone_sync::read_tombstone_file(inbox, named, "phone-1")) << named;
    // The part that keeps the phone's recording tells it, as before.
    ASSERT_TRUE(delete_session_body(state, c.local_id, ports));
    EXPECT_TRUE(phone_sync::read_tombstone_file(inbox, "tamsu-1700000000", "phone-1"));
  }
}

}  // namespace
}  // namespace tamsu::app
