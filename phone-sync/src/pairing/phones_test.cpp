/*
 * Runs unpairing, renaming and status building against a profile in a temporary directory. The
 * fixture holds the identity in memory behind the desk's load and save callbacks, so a test reads
 * `identity` to see what was saved and sets a flag to make saving fail. Nonces, hello times, gate
 * entries and inbox files are real files, filled in before the call and read back after it. One
 * test replaces the callbacks with a vault-backed identity file, so that the save can be
 * interrupted part way.
 */
#include "tamsu/phone_sync/phones.hpp"

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../test_profile.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/hello_times.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/nonces.hpp"
#include "tamsu/phone_sync/staged.hpp"
#include "tamsu/phone_sync/status.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/version_gate.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

// The display name stays unset, and the pairing time is fixed so that the status test can compare
// its JSON as exact text.
records::PairedPhone phone_entry(std::string id, std::string name, std::string key = "k") {
  records::PairedPhone phone;
  phone.device_id = std::move(id);
  phone.name = std::move(name);
  phone.platform = "android";
  phone.ed25519_pub_b64 = std::move(key);
  phone.paired_at_unix = 1'700'000'000;
  return phone;
}

// Two phones' link state on disk, an identity in memory.
struct Phones : ::testing::Test {
  // Must stay above `state`, which is built from this path and has to be destroyed before the
  // directory object.
  tamsu::testing::TempDir dir{"tamsu-phones"};
  std::unique_ptr<profile::AppState> state = test::state_in(dir.path());
  PairingWindow window;
  std::shared_ptr<const records::SyncIdentity> identity;
  // Read by the save callback on each call, so a test can switch it at any point.
  bool save_fails = false;
  PairingDesk desk;
  // Ids of one repeated letter cannot occur inside each other, which lets a test search a file's
  // raw text for one phone. The desktop uses 'd', and 'c' stands for a phone that was never
  // paired.
  const std::string a = std::string(32, 'a');
  const std::string b = std::string(32, 'b');

  void SetUp() override {
    auto made = *create_sync_identity();
    made.device_id = std::string(32, 'd');
    made.paired = {phone_entry(a, "Pixel"), phone_entry(b, "iPhone")};
    identity = std::make_shared<const records::SyncIdentity>(std::move(made));
    desk.state = state.get();
    desk.load_identity =
        [this]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError> {
      return identity;
    };
    // Saving swaps in a new object instead of changing the old one. A caller that still holds the
    // loaded pointer, as unpairing does while it saves, keeps a valid identity.
    desk.save_identity =
        [this](const records::SyncIdentity& changed) -> std::expected<void, vault::VaultError> {
      if (save_fails) return std::unexpected(vault::VaultError::io("disk full"));
      identity = std::make_shared<const records::SyncIdentity>(changed);
      return {};
    };
  }

  PhoneInbox inbox() const { return PhoneInbox::of_profile(*state); }

  // Leaves one trace of each kind for a phone: those that unpairing must drop, and the import
  // marker and tombstone that it must keep. A failed ASSERT in here ends only this helper, not the
  // calling test.
  void seed(const std::string& id, const std::string& session) {
    // The nonce is built from the session's length, so "tamsu-1" and "tamsu-2" both give n and 30
    // digits ending in 7. Seeding both phones therefore relies on the same nonce being accepted
    // once for each phone.
    ASSERT_TRUE(accept_request_nonce(*state, id, fmt::format("n{:030d}", session.size())));
    record_hello(*state, id);
    record_gate(*state, id, records::SyncSide::Phone);
    ASSERT_TRUE(write_refusal(inbox(), session, {id, records::RefusalReason::Sealed, {}}));
    const auto staged = inbox().phone_sessions_dir(id) / session;
    fs::create_directories(staged);
    std::ofstream(staged / "manifest.json") << "{}";
    const auto imported = imported_marker_path(inbox(), id, "1700000000");
    fs::create_directories(imported.parent_path());
    std::ofstream(imported) << "{}";
    ASSERT_TRUE(records::serialize_claim(inbox().dir(), id, session, {}));
    const auto record = *inbox_record_path(inbox(), id, session, "meta.json");
    fs::create_directories(record.parent_path());
    std::ofstream(record) << "{}";
    // The tombstone names a session other than the staged one, so it is checked separately from
    // the staged files.
    ASSERT_TRUE(write_tombstone_file(inbox(), "tamsu-0", id, "tombstone"));
  }
};

TEST_F(Phones, UnpairingDropsEveryEntryAndWhatIsKeptForThePhone) {
  seed(a, "tamsu-1");
  seed(b, "tamsu-2");
  // Capturing starts after the seeding, so the counts below cover only what unpairing logs.
  log::Capture capture;
  // An unknown phone: nothing changes, nothing is logged.
  ASSERT_TRUE(unpair_phone(window, desk, std::string(32, 'c')));
  EXPECT_EQ(identity->paired.size(), 2u);
  EXPECT_EQ(capture.count_containing("sync:"), 0);

  // An edited file may list the phone twice: both entries go.
  auto twice = *identity;
  // The second entry has another name and key but the same id, which is all that unpairing
  // compares.
  twice.paired.push_back(phone_entry(a, "Pixel again", "k2"));
  identity = std::make_shared<const records::SyncIdentity>(twice);
  ASSERT_TRUE(unpair_phone(window, desk, a));
  ASSERT_EQ(identity->paired.size(), 1u);
  EXPECT_EQ(identity->paired[0].device_id, b);
  EXPECT_EQ(capture.count_containing(fmt::format("sync: unpaired {}", a)), 1);

  // Each check on the first phone is paired with one on the second, so a cleanup that wiped
  // everything would fail too.
  const auto nonces = test::read_file(nonce_set_path(*state));
  EXPECT_EQ(nonces.find(a), std::string::npos);
  EXPECT_NE(nonces.find(b), std::string::npos);
  EXPECT_FALSE(read_hello_times(hello_times_path(*state)).contains(a));
  EXPECT_TRUE(read_hello_times(hello_times_path(*state)).contains(b));
  EXPECT_FALSE(load_gate(gate_path(*state)).contains(a));
  EXPECT_TRUE(load_gate(gate_path(*state)).contains(b));
  EXPECT_FALSE(read_refusal(inbox(), a, "tamsu-1"));
  EXPECT_TRUE(read_refusal(inbox(), b, "tamsu-2"));
  EXPECT_FALSE(fs::exists(inbox().phone_sessions_dir(a)));
  EXPECT_TRUE(fs::exists(inbox().phone_sessions_dir(b) / "tamsu-2"));
  EXPECT_FALSE(read_claim_file(inbox(), a, "tamsu-1"));
  EXPECT_TRUE(read_claim_file(inbox(), b, "tamsu-2"));
  EXPECT_FALSE(fs::exists(*inbox_record_path(inbox(), a, "tamsu-1", "meta.json")));
  EXPECT_TRUE(fs::exists(*inbox_record_path(inbox(), b, "tamsu-2", "meta.json")));
  // Import records and tombstones stay, so a re-paired phone's sessions
  // are known again.
  EXPECT_TRUE(fs::exists(imported_marker_path(inbox(), a, "1700000000")));
  EXPECT_TRUE(is_session_tombstoned(inbox(), "tamsu-0", a));
}

// The import worker runs without the phone work lock, so a phone may be
// unpaired while the worker imports its session or merges its profile:
// what it writes at the end (the refusal, the merge's receipt) finds the
// phone's staging cleared and nothing comes back into the inbox. A phone
// still paired gets both as before.
TEST_F(Phones, TheImportWorkersLateWritesLeaveAnUnpairedPhonesInboxClear) {
  seed(a, "tamsu-1");
  seed(b, "tamsu-2");
  // Both phones get a staged profile record before the unpairing, so the lookups below differ only
  // through what the unpairing removed.
  for (const std::string& id : {a, b}) {
    const auto record = *inbox_record_path(inbox(), id, "profile", "tags.json");
    fs::create_directories(record.parent_path());
    std::ofstream(record) << R"({"tags":[]})";
  }
  ASSERT_TRUE(unpair_phone(window, desk, a));
  struct Case {
    std::string id;
    std::string session;
    bool paired;
  };
  for (const Case& c : {Case{a, "tamsu-1", false}, Case{b, "tamsu-2", true}}) {
    SCOPED_TRACE(c.id);
    // The call gives true for both phones, so its result does not tell whether a refusal was
    // written; reading the refusal back does.
    EXPECT_TRUE(
        refuse_staged_session(inbox(), c.id, c.session, records::RefusalReason::Undecodable));
    const auto refusal = read_refusal(inbox(), c.id, c.session);
    EXPECT_EQ(refusal.has_value(), c.paired);
    if (refusal) {
      // Seeding wrote Sealed for this phone, so Undecodable shows that the late write really
      // replaced it.
      EXPECT_EQ(refusal->reason, records::RefusalReason::Undecodable);
    }
    // The returned lock is a temporary that is released at the end of this statement, so nothing
    // is held when the next case runs.
    EXPECT_EQ(phone_work_while_staged(*inbox_record_path(inbox(), c.id, "profile", "tags.json"))
                  .has_value(),
              c.paired);
  }
  EXPECT_FALSE(fs::exists(inbox().dir() / "refused" / phone_folder_name(a)));
  EXPECT_FALSE(fs::exists(inbox().phone_sessions_dir(a)));
  EXPECT_FALSE(fs::exists(inbox().dir() / "records" / phone_folder_name(a)));
}

// Seeded state has to survive because the save is tried before any pruning. The same flag then
// makes a rename fail, which must leave the display name unset.
TEST_F(Phones, AFailedSaveUnpairsNothing) {
  seed(a, "tamsu-1");
  save_fails = true;
  EXPECT_EQ(unpair_phone(window, desk, a).error().kind, vault::VaultErrorKind::Io);
  EXPECT_EQ(identity->paired.size(), 2u);
  EXPECT_TRUE(read_refusal(inbox(), a, "tamsu-1"));
  EXPECT_NE(test::read_file(nonce_set_path(*state)).find(a), std::string::npos);
  EXPECT_EQ(rename_phone(window, desk, a, "Work").error().kind, vault::VaultErrorKind::Io);
  EXPECT_FALSE(identity->paired[0].display_name);
}

TEST_F(Phones, RenamingFollowsTheDisplayNameRule) {
  // Eighty emoji take 320 bytes in UTF-8. They are expected back whole, while 100 letters are cut
  // to 80, so the limit counts characters and not bytes.
  const std::string emoji = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\U0001F600";
    return text;
  }();
  // U+202E, which reverses text direction, and the line break are both dropped, so that input
  // becomes "Work". The last three inputs store no display name: two are blank and "Pixel" is the
  // phone's own name.
  const struct {
    std::string given;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Work phone  ", "Work phone"},
      {std::string(100, 'w'), std::string(80, 'w')},
      {emoji, emoji},
      {"Wo\u202Erk\n", "Work"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"Pixel", std::nullopt},
  };
  // The cases run in turn on the same phone, so the blank name that follows "Work" has a stored
  // name to clear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto renamed = rename_phone(window, desk, a, c.given);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(identity->paired[0].display_name, c.stored);
    // The identity handed back must match the one the save callback received.
    EXPECT_TRUE(**renamed == *identity);
  }
  const auto gone = rename_phone(window, desk, std::string(32, 'c'), "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), vault::VaultError::config(std::string(kPhoneNoLongerPaired)));
}

// Every file under `root` with its bytes.
std::map<fs::path, std::string> files_under(const fs::path& root) {
  // Two of these maps compare equal only if no file was added, removed or altered; directories
  // themselves are not recorded.
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path()] = test::read_file(entry.path());
  }
  return files;
}

// The identity sealed in the profile as the program keeps it, and a save
// stopped at each of its writes and renames: each gives Io and leaves every
// file of the profile as it was, and the name is not taken.
TEST_F(Phones, ARenameWhoseSaveFailsGivesIoAndChangesNoFile) {
  sealfile::testing::CheapKdf cheap;
  sealfile::SealingState sealing;
  common::FakeClock clock;
  common::FakeSleeper sleeper{clock};
  vault::VaultState::Options options;
  options.sealing = &sealing;
  options.sleeper = &sleeper;
  vault::VaultState vault(std::move(options));
  {
    // The lifecycle lock is held only while the vault is created and is released at the end of
    // this block, before the first save.
    auto lifecycle = vault.lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, dir.path(), vault, "Vq7-plinth-Marrow-9zebra"));
  }
  // The cache is cleared so that the next load has to go to the file instead of returning an
  // identity kept from earlier.
  forget_cached_sync_identity();
  desk.load_identity = [&] { return load_sync_identity(*state, vault); };
  desk.save_identity = [&](const records::SyncIdentity& changed) {
    return save_sync_identity(*state, vault, changed);
  };
  // Puts the fixture's two phones on disk, so the snapshot below already contains the identity
  // file that each failed rename must leave alone.
  ASSERT_TRUE(desk.save_identity(*identity));
  const auto before = files_under(dir.path());
  ASSERT_TRUE(before.contains(sync_identity_path(*state)));

  std::size_t n = 1;
  // Each pass places the fault one operation later. If a save took three operations, passes 1 to 3
  // would fail and pass 4 would go through and end the loop.
  for (;; ++n) {
    SCOPED_TRACE(n);
    syncsafe::testing::WriteFaults faults(dir.path(), n);
    const auto renamed = rename_phone(window, desk, a, "Work phone");
    // A fault that never fired means the save finished before reaching operation n, so this rename
    // must have succeeded.
    if (!faults.fired()) {
      ASSERT_TRUE(renamed) << renamed.error().text;
      break;
    }
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind, vault::VaultErrorKind::Io);
    EXPECT_EQ(files_under(dir.path()), before);
    // Without this the load could answer from memory and hide what the file really holds.
    forget_cached_sync_identity();
    EXPECT_FALSE((*desk.load_identity())->paired.at(0).display_name);
  }
  // Leaving the loop at n = 1 would mean that no failure had been exercised at all.
  EXPECT_GT(n, 1u) << "the save wrote nothing";
  forget_cached_sync_identity();
  EXPECT_EQ((*desk.load_identity())->paired.at(0).display_name, "Work phone");
  // The cache is not tied to this test's profile, so it is emptied before the vault and directory
  // go away.
  forget_cached_sync_identity();
}

TEST_F(Phones, StatusListsPhonesWindowAndRefusalsInOrder) {
  auto renamed = *identity;
  renamed.paired[0].display_name = "Work phone";
  identity = std::make_shared<const records::SyncIdentity>(renamed);
  // Only the second phone gets a gate entry, which is why it shows "out_of_date":"phone" and the
  // first shows null.
  record_gate(*state, b, records::SyncSide::Phone);
  const auto hellos = hello_times_path(*state);
  fs::create_directories(hellos.parent_path());
  // Written by hand because record_hello takes no time, and the expected JSON needs exactly
  // 1700000100.
  std::ofstream(hellos) << fmt::format(R"({{"{}":1700000100}})", a);
  // Refusals are written as 9, 1, 5 and expected as 1, 5, 9, so the order of writing cannot pass
  // for the sorted one.
  ASSERT_TRUE(write_refusal(inbox(), "tamsu-9", {b, records::RefusalReason::Undecodable, {}}));
  ASSERT_TRUE(write_refusal(inbox(), "tamsu-1", {a, records::RefusalReason::Sealed, {}}));
  ASSERT_TRUE(write_refusal(inbox(), "tamsu-5", {a, records::RefusalReason::Unsupported, {}}));

  testing::FakeNetwork network;
  // The two names differ so the JSON shows which is used where: this one becomes machine_name and
  // the responder's becomes host.
  network.host = "desk.example.org";
  network.responder = "desk.local";
  constexpr std::int64_t now = 1'800'000'000;
  // Opened at 1800000000, the window expires at 1800000600, so a status taken at now + 599 falls
  // in the last second that still shows it.
  auto opened = pairing_offer(window, desk, "desk.local", now).value();
  const auto status =
      build_sync_status(window, *state, network, *identity, {true, 7845, "unsupported", now + 599});
  EXPECT_EQ(
      records::serialize_sync_status(status),
      fmt::format(
          R"({{"device_id":"{}","machine_name":"desk.example.org","paired":[)"
          R"({{"device_id":"{}","name":"Work phone","phone_name":"Pixel","platform":"android",)"
          R"("paired_at_unix":1700000000,"last_hello_unix":1700000100,"out_of_date":null}},)"
          R"({{"device_id":"{}","name":"iPhone","phone_name":"iPhone","platform":"android",)"
          R"("paired_at_unix":1700000000,"last_hello_unix":null,"out_of_date":"phone"}}],)"
          R"("window":{{"qr_text":"{}","key_text":"{}","expires_unix":1800000600}},)"
          R"("host":"desk.local","port":7845,"listening":true,"bluetooth":"unsupported",)"
          R"("refused":[{{"session":"tamsu-1","device_id":"{}","reason":"sealed"}},)"
          R"({{"session":"tamsu-5","device_id":"{}","reason":"unsupported"}},)"
          R"({{"session":"tamsu-9","device_id":"{}","reason":"undecodable"}}],"platform":"linux"}})",
          identity->device_id, a, b, opened.offer.qr_text, opened.offer.key_text, a, a, b));
  // At the window's end second it is no longer shown; no host gives null.
  network.responder.reset();
  network.host.reset();
  network.addresses.reset();
  const auto later = build_sync_status(window, *state, network, *identity,
                                       {false, 7845, "unsupported", now + 600});
  EXPECT_FALSE(later.window);
  EXPECT_FALSE(later.host);
  EXPECT_EQ(later.machine_name, "unknown-machine");
}

}  // namespace
}  // namespace tamsu::phone_sync
