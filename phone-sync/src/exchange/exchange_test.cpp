#include "tamsu/phone_sync/exchange.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../inbox_test_files.hpp"
#include "../test_profile.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/artifacts.hpp"
#include "tamsu/phone_sync/exchange_helpers.hpp"
#include "tamsu/phone_sync/staged.hpp"
#include "tamsu/phone_sync/testing/artifact_digests.hpp"
#include "tamsu/phone_sync/testing/tombstone_draws.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/ed25519_oracle.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::string manifest_from(std::string_view device, std::string_view phone_session) {
  return fmt::format(R"({{"title":"t","origin_device":"{}","origin_session":"{}"}})", device,
                     phone_session);
}

// Made once: an identity costs a TLS key.
const records::SyncIdentity& identity_of(int which) {
  static const records::SyncIdentity desktop = *create_sync_identity();
  static const records::SyncIdentity phone = *create_sync_identity();
  return which == 0 ? desktop : phone;
}

// One desktop with its inbox and sessions folder, and one paired phone with
// keys of its own.
struct Desk {
  sealfile::testing::SealedProfile profile;
  fs::path sessions = profile.root() / "sessions";
  PhoneInbox inbox{profile.root() / "sync.desk.inbox"};
  const records::SyncIdentity& desktop = identity_of(0);
  const records::SyncIdentity& phone = identity_of(1);
  IdentitySigningKey desktop_key = *identity_signing_key(desktop);
  IdentitySigningKey phone_key = *identity_signing_key(phone);
  std::map<std::string, std::string> imported_as;  // phone session → local

  Desk() {
    fs::create_directories(sessions);
    testing::forget_tombstone_draws();
  }
  ~Desk() { testing::forget_tombstone_draws(); }

  std::string phone_key_b64() const {
    return common::base64_encode(std::span<const std::uint8_t>(phone_key.public_key));
  }
  ExchangeContext context() const {
    ExchangeContext context{inbox, sessions, phone.device_id, phone_key_b64(), desktop_key};
    context.origins.folder_origin = folder_origin_device;
    return context;
  }
  OriginIndex index() const {
    OriginIndex index;
    for (const auto& [session, local] : imported_as) index[phone.device_id][session] = local;
    return index;
  }
  void add_session(std::string_view local, std::string_view manifest) const {
    write_file(sessions / local / "manifest.json", manifest);
  }
  void add_import_record(std::string_view local) const {
    ASSERT_TRUE(write_imported_marker(inbox, phone.device_id, local, {{"manifest", "sha256:m"}}));
  }
  records::TombstoneRecord phone_tombstone(std::string_view session, std::uint64_t seq = 7) const {
    return sign_tombstone(session, seq, phone.device_id, phone_key);
  }
};

// The worker's log tells a deletion in this desktop's library from the
// phone's by whose key signed the tombstone the inbox holds.
TEST(Tombstones, OnlyTheDesktopsOwnSignatureMakesATombstoneIssuedHere) {
  Desk desk;
  const auto here = [&](std::string_view session) {
    return tombstone_issued_here(desk.inbox, session, desk.phone.device_id, desk.desktop_key);
  };
  EXPECT_FALSE(here("tamsu-5"));
  ASSERT_TRUE(store_local_tombstone(
      desk.inbox, sign_tombstone("tamsu-5", 1, desk.desktop.device_id, desk.desktop_key),
      desk.phone.device_id));
  EXPECT_TRUE(here("tamsu-5"));
  // The phone's own, even one naming this desktop as its origin.
  ASSERT_TRUE(
      store_local_tombstone(desk.inbox, desk.phone_tombstone("tamsu-6"), desk.phone.device_id));
  EXPECT_FALSE(here("tamsu-6"));
  ASSERT_TRUE(store_local_tombstone(
      desk.inbox, sign_tombstone("tamsu-7", 1, desk.desktop.device_id, desk.phone_key),
      desk.phone.device_id));
  EXPECT_FALSE(here("tamsu-7"));
}

TEST(Tombstones, OnlyAPhoneSessionsTombstoneSignedByItsPhoneVerifies) {
  Desk desk;
  const auto good = desk.phone_tombstone("tamsu-5");
  auto v2 = good;
  v2.v = 2;
  auto other_seq = good;
  other_seq.seq = 8;
  auto foreign = sign_tombstone("tamsu-5", 7, desk.phone.device_id, desk.desktop_key);
  auto bad_id = sign_tombstone("x", 7, desk.phone.device_id, desk.phone_key);
  auto renumbered = sign_tombstone("tamsu-900000000000", 7, desk.phone.device_id, desk.phone_key);
  auto other_origin = good;
  other_origin.origin = "someone else";
  EXPECT_TRUE(verify_tombstone(good, desk.phone_key_b64()));
  EXPECT_TRUE(verify_tombstone(other_origin, desk.phone_key_b64()));
  for (const auto& refused : {v2, other_seq, foreign, bad_id, renumbered})
    EXPECT_FALSE(verify_tombstone(refused, desk.phone_key_b64())) << refused.session;
  EXPECT_FALSE(verify_tombstone(good, "not base64"));
}

TEST(Tombstones, AVerifiedTombstoneRemovesOnlyWhatItsPhoneSent) {
  struct Case {
    std::string name;
    std::string manifest;  // none: no folder
    bool removed;
    TombstoneOutcome::Kind kind;
    std::string log;
  };
  Desk probe;
  const std::string me = probe.phone.device_id;
  const std::vector<Case> cases = {
      {"from this phone", manifest_from(me, "tamsu-5"), true, TombstoneOutcome::Kind::Applied, ""},
      {"never imported", "", true, TombstoneOutcome::Kind::Applied, ""},
      {"another phone's", manifest_from("another", "tamsu-5"), false,
       TombstoneOutcome::Kind::Applied, "stays: its manifest does not name"},
      {"a desktop recording", R"({"title":"t"})", false, TombstoneOutcome::Kind::Applied,
       "stays: its manifest does not name"},
      {"unreadable manifest", "{not json", false, TombstoneOutcome::Kind::NotSettled,
       "waits: \"tamsu-900000000000\" cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    std::string manifest = c.manifest;
    if (auto at = manifest.find(me); at != std::string::npos)
      manifest.replace(at, me.size(), desk.phone.device_id);
    // The phone's tamsu-5 became tamsu-900000000000 here; a folder under the
    // phone's own id is another session.
    desk.imported_as["tamsu-5"] = "tamsu-900000000000";
    desk.add_session("tamsu-5", R"({"title":"mine"})");
    if (!manifest.empty()) desk.add_session("tamsu-900000000000", manifest);
    desk.add_import_record("tamsu-900000000000");
    log::Capture capture;
    const auto record = desk.phone_tombstone("tamsu-5");
    const auto outcome = apply_tombstone(desk.context(), desk.index(), record);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.library_session, "tamsu-900000000000");
    EXPECT_TRUE(fs::exists(desk.sessions / "tamsu-5" / "manifest.json"));
    EXPECT_EQ(fs::exists(desk.sessions / "tamsu-900000000000"), !c.removed && !manifest.empty());
    const bool applied = c.kind == TombstoneOutcome::Kind::Applied;
    EXPECT_EQ(
        read_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-900000000000").has_value(),
        !(applied && c.removed));
    const auto stored = read_tombstone_file(desk.inbox, "tamsu-5", desk.phone.device_id);
    if (applied) {
      EXPECT_EQ(stored, records::serialize_tombstone_record(record));
    } else {
      EXPECT_FALSE(stored);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(capture.count_containing(c.log), 1);
    }
  }
}

TEST(Tombstones, WithoutTheManifestProbeATombstoneWaits) {
  Desk desk;
  desk.add_session("tamsu-5", manifest_from(desk.phone.device_id, "tamsu-5"));
  auto context = desk.context();
  context.origins.folder_origin = nullptr;
  const auto outcome = apply_tombstone(context, desk.index(), desk.phone_tombstone("tamsu-5"));
  EXPECT_EQ(outcome.kind, TombstoneOutcome::Kind::NotSettled);
  EXPECT_TRUE(fs::exists(desk.sessions / "tamsu-5" / "manifest.json"));
  EXPECT_FALSE(is_session_tombstoned(desk.inbox, "tamsu-5", desk.phone.device_id));
}

// The finishing of an imported session writes its status file without the
// lifecycle lock; one written while the tombstone empties the folder goes
// with it: the session leaves whole, never as a folder without its manifest
// that every later delivery of the tombstone would wait on.
TEST(Tombstones, AStatusWrittenWhileTheSessionGoesGoesWithIt) {
  Desk desk;
  const fs::path folder = desk.sessions / "tamsu-6";
  desk.add_session("tamsu-6", manifest_from(desk.phone.device_id, "tamsu-6"));
  write_file(folder / "transcript.json", "{}");
  desk.add_import_record("tamsu-6");
  const records::FinalizeStatusUpdate summarizing{"summarizing", std::nullopt, 0.8f};
  // The folder is emptied under the hidden name the removal gives it first,
  // where a job holding it still writes.
  const fs::path leaving = desk.sessions / ".tamsu-6.removing";
  syncsafe::testing::LateEntry finishing(leaving, [&] {
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(leaving / "manifest.json"));
    EXPECT_TRUE(records::write_finalize_status(leaving, summarizing, common::real_clock()));
  });
  const auto record = desk.phone_tombstone("tamsu-6");
  const auto outcome = apply_tombstone(desk.context(), desk.index(), record);
  ASSERT_TRUE(finishing.fired());
  EXPECT_EQ(outcome.kind, TombstoneOutcome::Kind::Applied);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(leaving));
  EXPECT_FALSE(read_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-6"));
  EXPECT_EQ(read_tombstone_file(desk.inbox, "tamsu-6", desk.phone.device_id),
            records::serialize_tombstone_record(record));
  // The finishing job's next write finds no folder and makes none.
  EXPECT_FALSE(records::write_finalize_status(folder, summarizing, common::real_clock()));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Tombstones, ARefusedTombstoneTouchesNothingAndLogsNothing) {
  Desk desk;
  desk.add_session("tamsu-5", manifest_from(desk.phone.device_id, "tamsu-5"));
  desk.add_import_record("tamsu-5");
  auto forged = desk.phone_tombstone("tamsu-5");
  forged.seq = 99;
  log::Capture capture;
  const auto outcome = apply_tombstone(desk.context(), desk.index(), forged);
  EXPECT_EQ(outcome.kind, TombstoneOutcome::Kind::Refused);
  EXPECT_TRUE(fs::exists(desk.sessions / "tamsu-5" / "manifest.json"));
  EXPECT_TRUE(read_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-5"));
  EXPECT_FALSE(fs::exists(desk.inbox.dir() / "tombstones"));
  EXPECT_TRUE(capture.records().empty());
}

TEST(Tombstones, TheDesktopsOwnAreNumberedSignedAndStored) {
  struct Case {
    std::optional<std::string> counter;
    std::uint64_t seq;
  };
  for (const Case& c : {Case{std::nullopt, 1}, Case{"41\n", 42}}) {
    Desk desk;
    if (c.counter) write_file(desk.inbox.dir() / "tombstone_seq", *c.counter);
    auto record =
        sign_local_tombstone(desk.inbox, "tamsu-3", desk.desktop.device_id, desk.desktop_key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->seq, c.seq);
    EXPECT_EQ(record->origin, desk.desktop.device_id);
    EXPECT_EQ(read_file(desk.inbox.dir() / "tombstone_seq"), std::to_string(c.seq));
    const auto desktop_pub =
        common::base64_encode(std::span<const std::uint8_t>(desk.desktop_key.public_key));
    EXPECT_TRUE(verify_tombstone(*record, desktop_pub));
    ASSERT_TRUE(store_local_tombstone(desk.inbox, *record, desk.phone.device_id));
    EXPECT_EQ(read_tombstone_file(desk.inbox, "tamsu-3", desk.phone.device_id),
              records::serialize_tombstone_record(*record));
  }
}

TEST(Tombstones, AFailedStoreIsReturned) {
  Desk desk;
  // A file where the tombstones folder goes makes the store fail.
  write_file(desk.inbox.dir() / "tombstones", "in the way");
  auto record =
      sign_local_tombstone(desk.inbox, "tamsu-3", desk.desktop.device_id, desk.desktop_key);
  ASSERT_TRUE(record);
  EXPECT_EQ(store_local_tombstone(desk.inbox, *record, desk.phone.device_id),
            std::unexpected(InboxError::Io));
}

// Decisions ---------------------------------------------------------------

std::string digest(std::string_view what) { return common::sha256_tagged_hex(what); }

// A phone session announcing a manifest, a transcript and live captions.
records::HelloSession announced(std::string id = "tamsu-5") {
  records::HelloSession session;
  session.id = std::move(id);
  for (std::string_view name : {"manifest", "transcript", "live_transcript"}) {
    session.inputs[std::string(name)] = digest(std::string(name) + " file");
    session.content[std::string(name)] = digest(std::string(name) + " content");
  }
  return session;
}

// The record of an import that took exactly what `session` announces.
ImportRecord record_of(const records::HelloSession& session) {
  ImportRecord record;
  for (const auto& [name, value] : session.inputs) record[name] = value;
  for (const auto& [name, value] : session.content) record["content." + name] = value;
  return record;
}

std::vector<std::string> files_of(const records::HelloReply& reply) {
  std::vector<std::string> files;
  for (const auto& want : reply.wants) files.push_back(want.file);
  return files;
}

struct Decided {
  records::HelloReply reply;
  std::optional<std::string> claim;
  std::optional<ImportRecord> record;
  std::vector<bool> missing_audio_asked;
};

struct DecisionDesk : Desk {
  std::vector<bool> asked;
  ExchangeContext context() {
    ExchangeContext context = Desk::context();
    context.origins.missing_audio = [this](std::string_view, std::string_view, bool holds) {
      asked.push_back(holds);
      return holds ? std::vector<std::string>{}
                   : std::vector<std::string>{"../x", "chunks/0001/mic.wav"};
    };
    return context;
  }
  fs::path claim_path(std::string_view session = "tamsu-5") const {
    return *records::claim_file_path(inbox.dir(), phone.device_id, session);
  }
  Decided decide(const records::HelloSession& session) {
    Decided decided;
    asked.clear();
    decide_announced_session(context(), index(), session, decided.reply);
    auto claim = records::claim_file_path(inbox.dir(), phone.device_id, session.id);
    if (claim && fs::exists(*claim)) decided.claim = read_file(*claim);
    decided.record = read_imported_marker(inbox, phone.device_id, "tamsu-5");
    decided.missing_audio_asked = asked;
    return decided;
  }
  void stage(std::string_view file, std::string_view bytes) const {
    ASSERT_TRUE(inbox.store_staged_file(phone.device_id, "tamsu-5", file, digest(bytes),
                                        syncsafe::as_bytes(bytes)));
  }
};

TEST(AnnouncedSessions, ANewSessionIsClaimedAndItsMissingFilesWanted) {
  DecisionDesk desk;
  const auto session = announced();
  log::Capture capture;
  auto decided = desk.decide(session);
  ASSERT_TRUE(decided.claim);
  EXPECT_EQ(
      *decided.claim,
      fmt::format(R"({{"inputs":{{"live_transcript":"{}","manifest":"{}","transcript":"{}"}},)"
                  R"("content":{{"live_transcript":"{}","manifest":"{}","transcript":"{}"}},)"
                  R"("kept":["live_transcript"],"held_audio":null,"live_only":false}})",
                  session.inputs.at("live_transcript"), session.inputs.at("manifest"),
                  session.inputs.at("transcript"), session.content.at("live_transcript"),
                  session.content.at("manifest"), session.content.at("transcript")));
  // The audio a staged manifest names passes the path rule first.
  EXPECT_EQ(files_of(decided.reply),
            (std::vector<std::string>{"manifest.json", "transcript.json", "chunks/0001/mic.wav"}));
  EXPECT_EQ(capture.count_containing("named a file this desktop does not take: \"../x\""), 1);
  EXPECT_TRUE(decided.reply.offers.empty());

  // The manifest staged at its announced digest is not asked again.
  auto staged = session;
  staged.inputs["manifest"] = digest("the manifest");
  desk.stage("manifest.json", "the manifest");
  EXPECT_EQ(files_of(desk.decide(staged).reply),
            (std::vector<std::string>{"transcript.json", "chunks/0001/mic.wav"}));

  // Nothing announced: the claim goes, the chunks are still asked for.
  records::HelloSession empty;
  empty.id = "tamsu-5";
  decided = desk.decide(empty);
  EXPECT_FALSE(decided.claim);
  EXPECT_EQ(files_of(decided.reply), (std::vector<std::string>{"chunks/0001/mic.wav"}));
}

TEST(AnnouncedSessions, HeldAudioIsNeverAskedForAgain) {
  DecisionDesk desk;
  auto session = announced();
  session.audio = digest("audio");
  auto record = record_of(session);
  record["transcript"] = digest("an older transcript");
  record["content.transcript"] = digest("an older content");
  record["audio"] = *session.audio;
  ASSERT_TRUE(write_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-5", record));
  desk.add_session("tamsu-5", manifest_from(desk.phone.device_id, "tamsu-5"));
  auto decided = desk.decide(session);
  EXPECT_EQ(decided.missing_audio_asked, std::vector<bool>{true});
  // The manifest is asked again whenever it is not staged.
  EXPECT_EQ(files_of(decided.reply),
            (std::vector<std::string>{"manifest.json", "transcript.json"}));
  auto claim = records::decode_claim(*decided.claim);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->held_audio, session.audio);

  // Its folder removed by hand, the library holds nothing of it: the
  // audio is asked for, and the content the record names is wanted again.
  fs::remove_all(desk.sessions / "tamsu-5");
  decided = desk.decide(session);
  EXPECT_EQ(decided.missing_audio_asked, std::vector<bool>{false});
  claim = records::decode_claim(*decided.claim);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->held_audio, std::nullopt);
  EXPECT_TRUE(claim->kept.empty() || claim->kept == std::vector<std::string>{"live_transcript"});
}

// A record speaks only for a folder that is still this phone's session: one
// whose name another origin took since (this phone's folder removed by
// hand, then another phone's session of the same id imported there, or a
// desktop recording) holds nothing of it, and the session comes again
// whole rather than being taken as settled.
TEST(AnnouncedSessions, ARecordOfAFolderAnotherOriginTookSpeaksForNothing) {
  struct Case {
    const char* what;
    std::function<std::string(std::string_view phone)> manifest;
    bool settled;
  };
  const std::vector<Case> cases{
      {"this phone's session",
       [](std::string_view phone) { return manifest_from(phone, "tamsu-5"); }, true},
      {"another phone's session of the same id",
       [](std::string_view) { return manifest_from("phone-B", "tamsu-5"); }, false},
      {"a desktop recording", [](std::string_view) { return std::string(R"({"title":"mine"})"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecisionDesk desk;
    auto session = announced();
    session.audio = digest("audio");
    auto record = record_of(session);
    record["audio"] = *session.audio;
    ASSERT_TRUE(write_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-5", record));
    desk.add_session("tamsu-5", c.manifest(desk.phone.device_id));
    const auto decided = desk.decide(session);
    EXPECT_EQ(!decided.claim.has_value(), c.settled);
    if (c.settled) {
      EXPECT_TRUE(decided.reply.wants.empty());
      continue;
    }
    EXPECT_EQ(files_of(decided.reply), (std::vector<std::string>{"manifest.json", "transcript.json",
                                                                 "chunks/0001/mic.wav"}));
    EXPECT_EQ(decided.missing_audio_asked, std::vector<bool>{false});
    auto claim = records::decode_claim(*decided.claim);
    EXPECT_TRUE(claim);
    if (claim) {
      EXPECT_EQ(claim->held_audio, std::nullopt);
    }
  }
}

// The import stops waiting for a claim's missing files once the claim is a
// week old, which it can only grow while hellos leave it as it is.
TEST(AnnouncedSessions, AClaimAnnouncedUnchangedKeepsItsAge) {
  DecisionDesk desk;
  auto session = announced();
  ASSERT_TRUE(desk.decide(session).claim);
  const auto week_ago =
      fs::last_write_time(desk.claim_path()) - kClaimPatience - std::chrono::hours(1);
  fs::last_write_time(desk.claim_path(), week_ago);
  const auto older = [&] {
    return claim_is_older_than(desk.inbox, desk.phone.device_id, session.id, kClaimPatience);
  };
  ASSERT_TRUE(older());

  EXPECT_TRUE(desk.decide(session).claim);
  EXPECT_EQ(fs::last_write_time(desk.claim_path()), week_ago);
  EXPECT_TRUE(older());

  session.inputs["transcript"] = digest("another transcript");
  auto changed = desk.decide(session);
  ASSERT_TRUE(changed.claim);
  EXPECT_EQ(records::decode_claim(*changed.claim)->inputs, session.inputs);
  EXPECT_FALSE(older());
}

TEST(AnnouncedSessions, SettledSessionsRefreshTheirRecordOnlyWhenItChanged) {
  struct Case {
    std::string name;
    std::function<void(records::HelloSession&, ImportRecord&)> change;
    bool settled;
    bool rewritten;
    std::function<void(const ImportRecord&, const records::HelloSession&)> check;
  };
  const std::vector<Case> cases = {
      {"the same inputs", [](auto&, auto&) {}, true, false, nullptr},
      {"another transcript digest, the same content",
       [](records::HelloSession&, ImportRecord& r) { r["transcript"] = digest("older"); }, true,
       true,
       [](const ImportRecord& r, const records::HelloSession& s) {
         EXPECT_EQ(r.at("transcript"), s.inputs.at("transcript"));
       }},
      {"refused speakers, other speakers held",
       [](records::HelloSession& s, ImportRecord& r) {
         s.inputs["speakers"] = digest("phone speakers");
         r["rejected.speakers"] = s.inputs["speakers"];
         r["speakers"] = digest("desktop speakers");
       },
       true, false,
       [](const ImportRecord& r, const records::HelloSession&) {
         EXPECT_EQ(r.at("speakers"), digest("desktop speakers"));
       }},
      {"refused notes, the desktop's own kept",
       [](records::HelloSession& s, ImportRecord& r) {
         s.inputs["notes"] = digest("phone notes");
         s.content["notes"] = digest("phone notes content");
         r.erase("notes");
         r["rejected.notes"] = s.inputs["notes"];
         r["rejected.content.notes"] = s.content["notes"];
         r["written.notes"] = digest("notes an earlier import wrote");
       },
       true, false,
       [](const ImportRecord& r, const records::HelloSession&) {
         EXPECT_FALSE(r.contains("notes"));
       }},
      {"a provisional transcript written",
       [](records::HelloSession&, ImportRecord& r) { r["written.transcript"] = "live/true"; },
       false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionDesk desk;
    auto session = announced();
    auto record = record_of(session);
    c.change(session, record);
    ASSERT_TRUE(write_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-5", record));
    const fs::path marker = imported_marker_path(desk.inbox, desk.phone.device_id, "tamsu-5");
    test::set_mtime(marker, std::chrono::system_clock::now() - std::chrono::hours(1));
    const auto before = fs::last_write_time(marker);
    desk.add_session("tamsu-5", manifest_from(desk.phone.device_id, "tamsu-5"));
    write_file(desk.sessions / "tamsu-5" / "notes.md", "notes");
    auto decided = desk.decide(session);
    EXPECT_EQ(!decided.claim.has_value(), c.settled);
    EXPECT_EQ(decided.reply.wants.empty(), c.settled);
    EXPECT_EQ(decided.reply.offers.size(), c.settled ? 1u : 0u);
    EXPECT_EQ(fs::last_write_time(marker) != before, c.rewritten);
    if (c.check) c.check(*decided.record, session);
  }
}

TEST(AnnouncedSessions, RefusalsTombstonesAndForeignIdsStopTheDecision) {
  DecisionDesk desk;
  const auto session = announced();
  struct Refused {
    std::string name;
    records::TextMap inputs;
    bool decided;
  };
  const std::vector<Refused> refusals = {
      {"the same inputs", session.inputs, false},
      {"the manifest only", {{"manifest", session.inputs.at("manifest")}}, false},
      {"another manifest", {{"manifest", digest("other")}}, true},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.name);
    fs::remove(desk.claim_path());
    ASSERT_TRUE(write_refusal(desk.inbox, "tamsu-5",
                              {desk.phone.device_id, records::RefusalReason::Sealed, r.inputs}));
    auto decided = desk.decide(session);
    EXPECT_EQ(decided.claim.has_value(), r.decided);
    EXPECT_EQ(decided.reply.wants.empty(), !r.decided);
  }

  log::Capture capture;
  const std::string long_id = "tamsu-" + std::string(34, '9');
  EXPECT_TRUE(desk.decide(announced(long_id)).reply.wants.empty());
  EXPECT_EQ(capture.count_containing(fmt::format("named a session this desktop cannot hold: \"{}\"",
                                                 long_id.substr(0, 32))),
            1);

  // A tombstone here goes back to the phone; a file that is no record
  // gives nothing, and the session is not decided further.
  const auto mine = sign_tombstone("tamsu-6", 3, desk.desktop.device_id, desk.desktop_key);
  ASSERT_TRUE(write_tombstone_file(desk.inbox, "tamsu-6", desk.phone.device_id,
                                   records::serialize_tombstone_record(mine)));
  ASSERT_TRUE(write_tombstone_file(desk.inbox, "tamsu-7", desk.phone.device_id, "not a record"));
  records::HelloReply reply;
  decide_announced_session(desk.context(), desk.index(), announced("tamsu-6"), reply);
  decide_announced_session(desk.context(), desk.index(), announced("tamsu-7"), reply);
  EXPECT_EQ(reply.tombstones, std::vector<records::TombstoneRecord>{mine});
  EXPECT_TRUE(reply.wants.empty());
  EXPECT_FALSE(fs::exists(desk.claim_path("tamsu-7")));
}

// Artifacts ---------------------------------------------------------------

// A summary as the desktop writes it, `v` 2.
std::string summary_text(std::string_view markdown) {
  records::SessionSummary summary;
  summary.session_id = "tamsu-900000000000";
  summary.markdown = std::string(markdown);
  return records::summary_to_json(summary);
}
const std::string kSummaryV2 = summary_text("Short.");

struct ArtifactDesk : Desk {
  ArtifactDesk() { phone_sync::testing::forget_artifact_digests(); }
  ~ArtifactDesk() { phone_sync::testing::forget_artifact_digests(); }
  // An imported session of this phone, its files sealed, written an hour ago.
  fs::path imported(std::string_view local, std::string_view device,
                    const std::vector<std::pair<std::string, std::string>>& files) const {
    const fs::path folder = profile.session(std::string(local));
    write_file(folder / "manifest.json", manifest_from(device, "tamsu-5"));
    for (const auto& [name, bytes] : files) {
      EXPECT_TRUE(sealfile::write_session_bytes(
          folder / name, std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
      test::set_mtime(folder / name, std::chrono::system_clock::now() - std::chrono::hours(1));
    }
    EXPECT_TRUE(write_imported_marker(inbox, device, local,
                                      {{"manifest", "sha256:m"}, {"transcript", "sha256:t"}}));
    return folder;
  }
  std::vector<records::ArtifactHeader> offers(std::vector<std::string> held = {}) const {
    return offer_session_artifacts(inbox, sessions, index(), phone.device_id, "tamsu-5", held,
                                   desktop_key);
  }
  std::optional<std::string> fetch(std::string_view id, std::string_view device) const {
    OriginPorts origins;
    origins.folder_origin = folder_origin_device;
    return fetch_artifact(inbox, sessions, device, std::string("voices bytes"), id, origins);
  }
};

std::string decoded(std::string_view b64) {
  auto bytes = common::base64_decode(b64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(SessionArtifacts, SummaryAndNotesAreOfferedSignedAndOnlyOnce) {
  ArtifactDesk desk;
  desk.imported("tamsu-5", desk.phone.device_id,
                {{"summary.json", std::string(kSummaryV2)}, {"notes.md", "# Notes"}});
  auto offers = desk.offers();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].name, "summary.json");
  EXPECT_EQ(offers[1].name, "notes.md");
  const std::string summary_id = digest(kSummaryV2);
  EXPECT_EQ(offers[0].artifact_id, summary_id);
  EXPECT_EQ(decoded(offers[0].header_b64),
            fmt::format(R"({{"artifact_id":"{}","built_from":{{"manifest":"sha256:m",)"
                        R"("transcript":"sha256:t"}},"name":"summary.json","session":"tamsu-5",)"
                        R"("size":{},"v":5}})",
                        summary_id, kSummaryV2.size()));
  EXPECT_EQ(decoded(offers[1].header_b64),
            fmt::format(R"({{"artifact_id":"{}","built_from":{{}},"name":"notes.md",)"
                        R"("session":"tamsu-5","size":7,"v":5}})",
                        digest("# Notes")));
  for (const auto& offer : offers) {
    const std::string body = decoded(offer.header_b64);
    auto signature = common::base64_decode(offer.header_sig_b64);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(sealfile::ed25519::verify(desk.desktop_key.public_key, *signature, body));
  }
  // What the phone holds is not offered again; the other still is.
  auto again = desk.offers({summary_id});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "notes.md");
  // Without an import record the summary is built from nothing known.
  ASSERT_TRUE(remove_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-5"));
  EXPECT_NE(decoded(desk.offers()[0].header_b64).find(R"("built_from":{},)"), std::string::npos);
}

// A header offered again is not signed again under the same key; under
// another key it is signed afresh and verifies with that key.
TEST(SessionArtifacts, AHeaderOfferedAgainKeepsItsSignatureUnderItsKey) {
  ArtifactDesk desk;
  desk.imported("tamsu-5", desk.phone.device_id, {{"summary.json", kSummaryV2}});
  const auto signings = [] { return phone_sync::testing::artifact_header_signings(); };
  const auto first = signings();
  const auto offer = desk.offers().at(0);
  EXPECT_EQ(desk.offers().at(0), offer);
  EXPECT_EQ(signings() - first, 1u);
  const auto other = offer_session_artifacts(desk.inbox, desk.sessions, desk.index(),
                                             desk.phone.device_id, "tamsu-5", {}, desk.phone_key);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(signings() - first, 2u);
  EXPECT_EQ(other[0].header_b64, offer.header_b64);
  auto signature = common::base64_decode(other[0].header_sig_b64);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(sealfile::ed25519::verify(desk.phone_key.public_key, *signature,
                                        decoded(other[0].header_b64)));
}

// The phone's libsodium signs and checks: its tombstone is taken, and the
// desktop's tombstone and artifact header verify there.
TEST(SessionArtifacts, SignaturesAgreeWithThePhonesLibsodium) {
  ArtifactDesk desk;
  desk.imported("tamsu-5", desk.phone.device_id, {{"summary.json", kSummaryV2}});
  const auto header = desk.offers().at(0);
  const auto desktop_tombstone =
      sign_tombstone("tamsu-5", 9, desk.desktop.device_id, desk.desktop_key);
  const auto hex_of_b64 = [](std::string_view b64) {
    return common::hex_encode(std::span<const std::uint8_t>(*common::base64_decode(b64)));
  };
  const std::string desktop_pub =
      common::hex_encode(std::span<const std::uint8_t>(desk.desktop_key.public_key));
  auto answers = sealfile::testing::ed25519_oracle(
      {fmt::format("sign {} {}", common::hex_encode(desk.phone_key.seed.bytes()),
                   common::hex_encode(records::tombstone_signed_text("tamsu-5", 7))),
       fmt::format("verify {} {} {}", desktop_pub, hex_of_b64(header.header_sig_b64),
                   common::hex_encode(decoded(header.header_b64))),
       fmt::format("verify {} {} {}", desktop_pub, hex_of_b64(desktop_tombstone.sig_b64),
                   common::hex_encode(records::tombstone_signed_text("tamsu-5", 9)))});
  ASSERT_TRUE(answers) << "the libsodium oracle (python3-nacl) did not answer";
  records::TombstoneRecord from_phone{1, "tamsu-5", 7, desk.phone.device_id, ""};
  auto signature = common::hex_decode((*answers)[0]);
  ASSERT_TRUE(signature);
  from_phone.sig_b64 = common::base64_encode(std::span<const std::uint8_t>(*signature));
  EXPECT_TRUE(verify_tombstone(from_phone, desk.phone_key_b64()));
  EXPECT_EQ((*answers)[1], "1");
  EXPECT_EQ((*answers)[2], "1");
}

TEST(SessionArtifacts, OnlyValidArtifactsAreOfferedYetAnyIsFetched) {
  struct Case {
    std::string name;
    std::string file;
    std::string bytes;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"notes of 256 KiB", "notes.md", std::string(262'144, 'a'), true},
      {"notes a byte longer", "notes.md", std::string(262'145, 'a'), false},
      {"notes not UTF-8", "notes.md", "ok \xC3\x28 no", false},
      {"a summary of v 1", "summary.json", R"({"title":"old","summary":"text"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactDesk desk;
    desk.imported("tamsu-5", desk.phone.device_id, {{c.file, c.bytes}});
    EXPECT_EQ(desk.offers().size(), c.offered ? 1u : 0u);
    EXPECT_EQ(desk.fetch(digest(c.bytes), desk.phone.device_id), c.bytes);
  }
}

TEST(SessionArtifacts, FetchesServeOnlyTheirPhoneAndForgetStaleDigests) {
  ArtifactDesk desk;
  const fs::path folder = desk.imported("tamsu-5", desk.phone.device_id,
                                        {{"summary.json", std::string(kSummaryV2)},
                                         {"notes.md", "# Notes"},
                                         {"meta.json", R"({"title":"meta"})"}});
  write_file(desk.profile.root() / "tags.json", R"({"tags":[]})");
  const auto other = *create_sync_identity();
  for (std::string_view bytes : {std::string_view(kSummaryV2), std::string_view("# Notes"),
                                 std::string_view(R"({"title":"meta"})")}) {
    EXPECT_EQ(desk.fetch(digest(bytes), desk.phone.device_id), std::string(bytes));
    EXPECT_FALSE(desk.fetch(digest(bytes), other.device_id)) << bytes;
  }
  for (std::string_view bytes :
       {std::string_view(R"({"tags":[]})"), std::string_view("voices bytes")})
    EXPECT_EQ(desk.fetch(digest(bytes), other.device_id), std::string(bytes));

  // A new summary: the old id is no longer served, and its entry goes.
  const std::string newer = summary_text("Newer.");
  ASSERT_TRUE(sealfile::write_session_bytes(folder / "summary.json",
                                            std::vector<std::uint8_t>(newer.begin(), newer.end())));
  EXPECT_FALSE(desk.fetch(digest(kSummaryV2), desk.phone.device_id));
  EXPECT_EQ(desk.fetch(digest(newer), desk.phone.device_id), newer);

  // Replaced at the same size under the same modification time, the cached
  // id still stands until a fetch reads the bytes: then it is not served
  // and its entry goes, so the next look reads the file again.
  const auto then = std::chrono::system_clock::now() - std::chrono::hours(2);
  test::set_mtime(folder / "summary.json", then);
  ASSERT_EQ(artifact_digest_info(folder / "summary.json")->artifact_id, digest(newer));
  const std::string same_size = summary_text("Newer!");
  ASSERT_EQ(same_size.size(), newer.size());
  ASSERT_TRUE(sealfile::write_session_bytes(
      folder / "summary.json", std::vector<std::uint8_t>(same_size.begin(), same_size.end())));
  test::set_mtime(folder / "summary.json", then);
  ASSERT_EQ(artifact_digest_info(folder / "summary.json")->artifact_id, digest(newer));
  EXPECT_FALSE(desk.fetch(digest(newer), desk.phone.device_id));
  const auto reads = phone_sync::testing::artifact_reads();
  EXPECT_EQ(artifact_digest_info(folder / "summary.json")->artifact_id, digest(same_size));
  EXPECT_EQ(phone_sync::testing::artifact_reads() - reads, 1u);
}

TEST(SessionArtifacts, TheDigestCacheReadsAFileOncePerTrustedChange) {
  ArtifactDesk desk;
  const fs::path folder = desk.imported(
      "tamsu-5", desk.phone.device_id,
      {{"summary.json", std::string(kSummaryV2)}, {"meta.json", R"({"title":"meta"})"}});
  const auto reads = [] { return phone_sync::testing::artifact_reads(); };
  for (std::string_view name : {"summary.json", "meta.json"}) {
    const auto first = reads();
    ASSERT_TRUE(artifact_digest_info(folder / name));
    ASSERT_TRUE(artifact_digest_info(folder / name));
    EXPECT_EQ(reads() - first, 1u) << name;
  }
  // Written just now: hashed again at every call until it is 2 s old.
  write_file(folder / "notes.md", "fresh");
  const auto first = reads();
  EXPECT_EQ(artifact_digest_info(folder / "notes.md")->artifact_id, digest("fresh"));
  EXPECT_EQ(artifact_digest_info(folder / "notes.md")->artifact_id, digest("fresh"));
  EXPECT_EQ(reads() - first, 2u);

  // A full cache is emptied before the next entry goes in.
  const fs::path many = desk.profile.outside();
  for (std::size_t i = 0; phone_sync::testing::artifact_cache_size() < kArtifactCacheLimit; ++i) {
    const fs::path file = many / fmt::format("f{}", i);
    write_file(file, "x");
    ASSERT_TRUE(artifact_digest_info(file));
  }
  write_file(many / "last", "x");
  ASSERT_TRUE(artifact_digest_info(many / "last"));
  EXPECT_EQ(phone_sync::testing::artifact_cache_size(), 1u);
}

// The record tests and the record offers ---------------------------------

TEST(ExchangeHelpers, TheTranscriptIsWantedOnlyWhenNewOrProvisional) {
  struct Case {
    std::string name;
    std::optional<std::string> input;    // announced transcript digest
    std::optional<std::string> content;  // announced content digest
    std::optional<ImportRecord> record;
    bool holds;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {"nothing announced", std::nullopt, std::nullopt, ImportRecord{}, true, false},
      {"nothing announced, no record", std::nullopt, std::nullopt, std::nullopt, true, false},
      {"refused by digest, new content", "sha256:t", "sha256:new",
       ImportRecord{{"rejected.transcript", "sha256:t"}}, false, false},
      {"refused by content", "sha256:u", "sha256:c",
       ImportRecord{{"rejected.content.transcript", "sha256:c"}}, false, false},
      {"held", "sha256:t", std::nullopt, ImportRecord{{"transcript", "sha256:t"}}, true, false},
      {"held, provisional", "sha256:t", std::nullopt,
       ImportRecord{{"transcript", "sha256:t"}, {"written.transcript", "live/true"}}, true, true},
      {"held, too short to be provisional", "sha256:t", std::nullopt,
       ImportRecord{{"transcript", "sha256:t"}, {"written.transcript", "true"}}, true, false},
      {"held by content", "sha256:u", "sha256:c", ImportRecord{{"content.transcript", "sha256:c"}},
       true, false},
      {"new", "sha256:u", "sha256:c", ImportRecord{{"transcript", "sha256:t"}}, false, true},
      {"new, no record", "sha256:u", std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::HelloSession session;
    if (c.input) session.inputs["transcript"] = *c.input;
    if (c.content) session.content["transcript"] = *c.content;
    const ImportRecord* record = c.record ? &*c.record : nullptr;
    EXPECT_EQ(record_holds_announced_input(session, record, "transcript"), c.holds);
    EXPECT_EQ(wants_phone_transcript(session, record), c.wanted);
  }
}

TEST(ExchangeHelpers, RecordOffersCarryTheirProvenance) {
  Desk desk;
  RecordOffer tags{digest("tags"), "profile", "tags.json", 4, std::nullopt, IdMap{{"a", "b"}}};
  RecordOffer meta{digest("meta"), "tamsu-5", "meta.json", 4, "sha256:phone", std::nullopt};
  EXPECT_EQ(json::write_json_compact(offer_provenance(tags)),
            R"({"built_from":{},"ids":{"a":"b"},"merged_from":null})");
  EXPECT_EQ(json::write_json_compact(offer_provenance(meta)),
            R"({"built_from":{},"merged_from":"sha256:phone"})");
  const auto header = build_record_offer(desk.desktop_key, tags);
  EXPECT_EQ(header.session, "profile");
  EXPECT_EQ(decoded(header.header_b64),
            fmt::format(R"({{"artifact_id":"{}","built_from":{{}},"ids":{{"a":"b"}},)"
                        R"("merged_from":null,"name":"tags.json","session":"profile",)"
                        R"("size":4,"v":5}})",
                        digest("tags")));
}

// The hello ---------------------------------------------------------------

// The import's origin index of the sessions folder, counted.
struct CountedIndex {
  fs::path sessions;
  int reads = 0;
  OriginIndex operator()() {
    ++reads;
    return index_sessions_by_origin(sessions);
  }
};

struct HelloDesk : Desk {
  std::shared_ptr<CountedIndex> counted = std::make_shared<CountedIndex>(CountedIndex{sessions});
  int profile_steps = 0;
  int adoptions = 0;
  bool adopt_answer = false;
  ExchangeContext context() {
    ExchangeContext context = Desk::context();
    context.origins.index = [counted = counted] { return (*counted)(); };
    context.origins.adopt = [this](const OriginIndex&, std::string_view, std::string_view,
                                   std::string_view) {
      ++adoptions;
      return adopt_answer;
    };
    context.records.profile = [this](const records::HelloRequest&, records::HelloReply&) {
      ++profile_steps;
    };
    return context;
  }
  std::string body(std::string_view rest = "", int v = 5) const {
    return fmt::format(R"({{"v":{},"device_id":"{}"{}}})", v, phone.device_id, rest);
  }
  static std::string tombstone_json(const records::TombstoneRecord& record) {
    return records::serialize_tombstone_record(record);
  }
};

TEST(HelloExchange, TheHeadAndTheBodyAreCheckedBeforeAnythingIsRead) {
  HelloDesk desk;
  auto outcome = apply_hello_exchange(desk.context(), desk.body());
  ASSERT_EQ(outcome.kind, HelloOutcome::Kind::Reply);
  EXPECT_EQ(records::serialize_sync_exchange(outcome.reply),
            R"({"v":5,"wants":[],"offers":[],"tombstones":[],"profile_wants":[],)"
            R"("profile_offers":[],"meta_wants":[],"meta_offers":[]})");
  EXPECT_EQ(desk.profile_steps, 0);
  EXPECT_EQ(apply_hello_exchange(desk.context(), desk.body(R"(,"profile":{})")).kind,
            HelloOutcome::Kind::Reply);
  EXPECT_EQ(desk.profile_steps, 1);

  const int reads = desk.counted->reads;
  struct Case {
    std::string body;
    HelloOutcome::Kind kind;
  };
  for (const Case& c : {Case{desk.body("", 4), HelloOutcome::Kind::OutOfDate},
                        Case{desk.body("", 6), HelloOutcome::Kind::OutOfDate},
                        Case{desk.body() + " {}", HelloOutcome::Kind::Malformed}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(apply_hello_exchange(desk.context(), c.body).kind, c.kind);
  }
  EXPECT_EQ(desk.counted->reads, reads);
  EXPECT_FALSE(fs::exists(desk.inbox.dir()));
}

TEST(HelloExchange, TombstonesGoFirstAndTheSessionsAreDecidedAfterThem) {
  HelloDesk desk;
  desk.add_session("tamsu-900000000000", manifest_from(desk.phone.device_id, "tamsu-5"));
  desk.add_session("tamsu-5", R"({"title":"a desktop recording"})");
  desk.add_import_record("tamsu-900000000000");
  // A claim the phone's tamsu-5 had is held: the deletion withdraws it.
  ASSERT_TRUE(records::serialize_claim(desk.inbox.dir(), desk.phone.device_id, "tamsu-5", {}));
  auto forged = desk.phone_tombstone("tamsu-8");
  forged.seq = 1;
  auto v2 = desk.phone_tombstone("tamsu-9");
  v2.v = 2;
  const auto record = desk.phone_tombstone("tamsu-5");
  const std::string tombstones =
      fmt::format(R"(,"tombstones":[{},{},{}])", HelloDesk::tombstone_json(record),
                  HelloDesk::tombstone_json(forged), HelloDesk::tombstone_json(v2));
  const std::string sessions = fmt::format(
      R"(,"sessions":[{{"id":"tamsu-6","inputs":{{"manifest":"{0}"}},"artifacts":[],"content":{{}}}},)"
      R"({{"id":"tamsu-7","inputs":{{"manifest":"{0}"}},"artifacts":[],"content":{{}}}}])",
      digest("m"));
  log::Capture capture;
  auto outcome = apply_hello_exchange(desk.context(), desk.body(tombstones + sessions));
  ASSERT_EQ(outcome.kind, HelloOutcome::Kind::Reply);
  ASSERT_EQ(outcome.deleted.size(), 1u);
  EXPECT_EQ(outcome.deleted[0].library_session, "tamsu-900000000000");
  EXPECT_EQ(outcome.deleted[0].phone_session, "tamsu-5");
  EXPECT_TRUE(outcome.deleted[0].held);
  EXPECT_FALSE(fs::exists(desk.sessions / "tamsu-900000000000"));
  EXPECT_TRUE(fs::exists(desk.sessions / "tamsu-5"));
  EXPECT_FALSE(read_imported_marker(desk.inbox, desk.phone.device_id, "tamsu-900000000000"));
  EXPECT_EQ(files_of(outcome.reply), (std::vector<std::string>{"manifest.json", "manifest.json"}));
  EXPECT_EQ(desk.counted->reads, 2);
  // The refused tombstones left nothing and said nothing.
  EXPECT_FALSE(is_session_tombstoned(desk.inbox, "tamsu-8", desk.phone.device_id));
  EXPECT_FALSE(is_session_tombstoned(desk.inbox, "tamsu-9", desk.phone.device_id));
  EXPECT_EQ(capture.count_containing("tamsu-8"), 0);
  EXPECT_EQ(capture.count_containing("tamsu-9"), 0);
}

TEST(HelloExchange, AnUnsettledTombstoneIsToldOnceAndReHomingReadsTheIndexOnceMore) {
  HelloDesk desk;
  desk.add_session("tamsu-5", "{not json");
  desk.adopt_answer = true;
  const std::string body = desk.body(fmt::format(
      R"(,"tombstones":[{0}],"sessions":[{{"id":"tamsu-6","audio":"{1}"}},{{"id":"tamsu-7","audio":"{1}"}}])",
      HelloDesk::tombstone_json(desk.phone_tombstone("tamsu-5")), digest("audio")));
  log::Capture capture;
  auto outcome = apply_hello_exchange(desk.context(), body);
  ASSERT_EQ(outcome.kind, HelloOutcome::Kind::Reply);
  EXPECT_TRUE(outcome.deleted.empty());
  EXPECT_EQ(capture.count_containing("sync: tombstone \"tamsu-5\" from"), 1);
  EXPECT_EQ(capture.count_containing("is not settled yet"), 1);
  EXPECT_FALSE(is_session_tombstoned(desk.inbox, "tamsu-5", desk.phone.device_id));
  EXPECT_EQ(desk.adoptions, 2);
  EXPECT_EQ(desk.counted->reads, 3);
}

records::Voice voice_of(std::string id, std::string name, std::int64_t created) {
  records::Voice voice;
  voice.id = std::move(id);
  voice.display_name = std::move(name);
  voice.created_at_unix_seconds = created;
  return voice;
}

records::SampleKey from_session(std::optional<std::string> session) {
  records::SampleKey key;
  key.session = std::move(session);
  return key;
}

records::Removed removed_of(std::string voice, records::SampleKey key, std::int64_t at) {
  records::Removed removed;
  removed.voice = std::move(voice);
  removed.key = std::move(key);
  removed.at = at;
  return removed;
}

records::Tombstone deleted_of(std::string id, std::int64_t at) {
  records::Tombstone deleted;
  deleted.id = std::move(id);
  deleted.at = at;
  return deleted;
}

TEST(ExchangeHelpers, TheVoicesMergesOrderAndLookups) {
  // Two voices files holding the same records in other orders agree once
  // put in the canonical order.
  records::Voice ada = voice_of("v-ada", "Ada", 10);
  records::Sample sample;
  sample.key = from_session("tamsu-2");
  sample.at = 40;
  ada.samples.push_back(sample);
  const records::Voice bo = voice_of("v-bo", "Bo", 20);
  const records::Removed gone_a = removed_of("v-ada", from_session("tamsu-1"), 5);
  const records::Removed gone_b = removed_of("v-ada", {}, 6);
  records::VoicesFile one;
  one.voices = {ada, bo};
  one.removed = {gone_a, gone_b};
  one.deleted = {deleted_of("v-x", 1), deleted_of("v-a", 2)};
  records::VoicesFile two;
  two.voices = {bo, ada};
  two.removed = {gone_b, gone_a};
  two.deleted = {deleted_of("v-a", 2), deleted_of("v-x", 1)};
  records::normalize_and_sort_records(one);
  records::normalize_and_sort_records(two);
  EXPECT_EQ(one, two);

  const std::map<std::string, std::int64_t, std::less<>> times = {{"v-ada", 30}, {"v-bo", 90}};
  std::vector<std::pair<std::string, std::int64_t>> entries;
  for (const auto& voice : {ada, bo, voice_of("v-cy", "Cy", 0), voice_of("", "Nobody", 0)})
    EXPECT_TRUE(voice_merge_time_entry(times, voice, entries));
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::int64_t>>{{"Ada", 40}, {"Bo", 90}}));

  const std::map<RemovedSampleKey, std::int64_t> stored = {{{"v-ada", from_session("tamsu-1")}, 5},
                                                           {{"v-ada", {}}, 9}};
  EXPECT_FALSE(stored_record_is_older(stored, gone_a));  // the same time
  EXPECT_FALSE(stored_record_is_older(stored, gone_b));  // stored later
  EXPECT_TRUE(stored_record_is_older(stored, removed_of("v-ada", {}, 10)));
  EXPECT_TRUE(stored_record_is_older(stored, removed_of("v-bo", {}, 0)));
}

}  // namespace
}  // namespace tamsu::phone_sync
