/*
 * Tests the sync ports against a real sealed profile in a temporary desk: uploads whole and in
 * pieces, the origin ports, the voices offer, and a full merge of a phone's tags. One table of
 * uploads drives both upload tests, so the two ways of storing are held to the same answers. The
 * tests make the ports from the desk's state and vault, then check the results through the inbox,
 * the library files or the next hello.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/app/sync/sync_import_ports.hpp"
#include "tamsu/app/sync/sync_server_ports.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "tamsu/workflows/store.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// A sealed profile whose vault is open, so the sync identity's envelope key
// can be had, as the program's ports find it.
struct SyncDesk {
  // Order matters in this struct: members are built from top to bottom, and the state needs the
  // sealed root, the vault its sealing state, and the inbox the app state.
  sealfile::testing::CheapKdf cheap;
  sealfile::testing::SealedProfile sealed;
  std::unique_ptr<profile::AppState> state = [this] {
    profile::AppState::Options options;
    options.profile_dir = sealed.root();
    options.host_name = "Desk One";
    return std::make_unique<profile::AppState>(std::move(options));
  }();
  // The vault keeps a pointer to this, so it is declared first and destroyed after it.
  sealfile::SealingState vault_sealing;
  std::unique_ptr<vault::VaultState> vault = [this] {
    vault::VaultState::Options options;
    options.sealing = &vault_sealing;
    return std::make_unique<vault::VaultState>(options);
  }();
  phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(*state);

  SyncDesk() {
    auto lifecycle = vault->lock_lifecycle();
    EXPECT_TRUE(
        vault::create_vault(lifecycle, sealed.root(), *vault, "Vq7-plinth-Marrow-9zebra-q"));
  }
  // The cached identity belongs to the process, not to this desk. Left in place, it could hand the
  // next test the keys of a profile that is gone.
  ~SyncDesk() { phone_sync::forget_cached_sync_identity(); }
  // Writes the text as it is, not through the session file writer, so a test can also plant a
  // manifest that does not parse.
  void write_manifest(const std::string& local, const std::string& text) const {
    fs::create_directories(sealed.root() / "sessions" / local);
    std::ofstream(sealed.root() / "sessions" / local / "manifest.json") << text;
  }
};

// Two chunks, hence the total of 2 in the expected progress; the differing extensions cover both
// audio file types.
const std::vector<std::string> kChunks{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a"};

using Progress = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
// One upload and the answer expected of it. With a status other than 200 the tests do not look at
// progress, and session_file still tells the streaming test whether to expect a stream.
struct UploadRow {
  std::string session;
  std::string file;
  std::string body;
  // False makes the tests announce the hash of the word "other" in place of the body's.
  bool digest_right;
  int status;
  bool session_file;
  Progress progress;
};

// Uploads in the order a phone sends them.
std::vector<UploadRow> upload_rows() {
  // The rows depend on their order: the manifest sets the total, giving {0, 2}, and the first
  // chunk makes it {1, 2}. The second chunk is refused for its digest, and tamsu-6 never gets a
  // manifest, so its transcript has no progress.
  return {
      {"tamsu-5", "manifest.json", phone_sync::testing::phone_manifest("tamsu-5", kChunks), true,
       200, true, std::pair<std::uint64_t, std::uint64_t>{0, 2}},
      {"tamsu-5", kChunks[0], "wav", true, 200, true,
       std::pair<std::uint64_t, std::uint64_t>{1, 2}},
      {"tamsu-5", kChunks[1], "m4a", false, 400, true, std::nullopt},
      {"tamsu-5", "../manifest.json", "x", true, 400, true, std::nullopt},
      {"tamsu-6", "transcript.json", "{}", true, 200, true, std::nullopt},
      {"profile", "tags.json", "{\"tags\":[]}", true, 200, false, std::nullopt},
      {"tamsu-5", "meta.json", "{}", true, 200, false, std::nullopt},
  };
}

// The staged session's audio progress follows each upload, records are no
// session file, and the inbox's refusals answer as the route promises.
TEST(SyncUploads, AreStoredWhereTheirNamesSayAndRefusalsGiveTheirStatus) {
  SyncDesk desk;
  const auto store = sync_upload_port(*desk.state, *desk.vault);
  for (const UploadRow& row : upload_rows()) {
    SCOPED_TRACE(row.session + "/" + row.file);
    const std::string digest = common::sha256_tagged_hex(row.digest_right ? row.body : "other");
    const auto outcome = store({"phone-1", row.session, row.file, digest, row.body});
    EXPECT_EQ(outcome.status, row.status);
    // A refusal has only its status to compare.
    if (row.status != 200) continue;
    EXPECT_EQ(outcome.session_file, row.session_file);
    EXPECT_EQ(outcome.progress, row.progress);
    if (!row.session_file) {
      EXPECT_TRUE(
          phone_sync::inbox_record_matches(desk.inbox, "phone-1", row.session, row.file, digest));
    }
  }
}

// The same uploads taken as they arrive answer as the whole-body store
// does; records are left to it, and a name refused from the head still
// hashes its body for the signature check.
TEST(SyncUploads, TakenAsTheyArriveAnswerAsWholeOnesDo) {
  SyncDesk desk;
  const auto open = sync_open_upload_port(*desk.state, *desk.vault);
  for (const UploadRow& row : upload_rows()) {
    SCOPED_TRACE(row.session + "/" + row.file);
    // The last value is the declared length, known from the head before any of the body is sent.
    auto stream = open({"phone-1", row.session, row.file, row.body.size()});
    if (!row.session_file) {
      EXPECT_EQ(stream, nullptr);
      continue;
    }
    ASSERT_NE(stream, nullptr);
    const std::string_view body(row.body);
    stream->write(syncsafe::as_bytes(body.substr(0, 1)));
    // A one-byte body such as "x" makes this piece empty, so an empty write is covered as well.
    stream->write(syncsafe::as_bytes(body.substr(1)));
    // Checked ahead of the status, so it also holds for the stream that was refused for its name.
    EXPECT_EQ(stream->digest(), common::sha256_tagged_hex(row.body));
    const auto outcome =
        stream->keep(common::sha256_tagged_hex(row.digest_right ? row.body : "other"));
    EXPECT_EQ(outcome.status, row.status);
    if (row.status != 200) continue;
    EXPECT_EQ(outcome.progress, row.progress);
    // Read back through the inbox rather than from disk, so the comparison is with the body as
    // sent, whatever form it is stored in.
    auto kept = desk.inbox.open_inbox_file("phone-1", row.session, row.file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->span().begin(), kept->span().end()), row.body);
  }
}

// The exchange's origin ports are the import's own functions.
TEST(SyncOrigins, AreTheImportsIndexProbeRehomingAndMissingAudio) {
  SyncDesk desk;
  const phone_sync::OriginPorts origins = sync_origin_ports(*desk.state, *desk.vault);
  const fs::path sessions = desk.sealed.root() / "sessions";
  // The folder's name differs from the phone's session id, so only the origin fields inside can
  // link the two.
  desk.write_manifest("tamsu-900000000001",
                      R"({"origin_device":"phone-1","origin_session":"tamsu-3"})");
  // Must not stop the index from being built, and must be told apart from a folder that does not
  // exist.
  desk.write_manifest("tamsu-7", "{not json");

  const phone_sync::OriginIndex index = origins.index();
  EXPECT_EQ(phone_sync::local_id_for(index, "phone-1", "tamsu-3"), "tamsu-900000000001");
  // The same session id from another phone is no match: the lookup goes by device and session
  // together, and falls back to the phone's own id.
  EXPECT_EQ(phone_sync::local_id_for(index, "phone-2", "tamsu-3"), "tamsu-3");
  using Kind = phone_sync::FolderOrigin::Kind;
  EXPECT_EQ(origins.folder_origin(sessions / "tamsu-900000000001"),
            (phone_sync::FolderOrigin{Kind::Origin, "phone-1"}));
  EXPECT_EQ(origins.folder_origin(sessions / "tamsu-7").kind, Kind::Unreadable);
  EXPECT_EQ(origins.folder_origin(sessions / "tamsu-8").kind, Kind::Absent);
  EXPECT_FALSE(origins.adopt(index, "phone-2", "tamsu-3", "sha256:a")) << "a digest moves nothing";

  // Nothing is missing before the manifest is staged; then the chunks not
  // staged yet, none when the claim holds the audio.
  EXPECT_TRUE(origins.missing_audio("phone-1", "tamsu-5", false).empty());
  const std::string manifest = phone_sync::testing::phone_manifest("tamsu-5", kChunks);
  // Stored straight into the inbox the desk opened, which shows that the ports' own inbox object
  // sees the same files.
  ASSERT_TRUE(desk.inbox.store_staged_file("phone-1", "tamsu-5", "manifest.json",
                                           common::sha256_tagged_hex(manifest),
                                           syncsafe::as_bytes(manifest)));
  EXPECT_EQ(origins.missing_audio("phone-1", "tamsu-5", false), kChunks);
  ASSERT_TRUE(desk.inbox.store_staged_file("phone-1", "tamsu-5", kChunks[0],
                                           common::sha256_tagged_hex("wav"),
                                           syncsafe::as_bytes(std::string_view("wav"))));
  EXPECT_EQ(origins.missing_audio("phone-1", "tamsu-5", false),
            std::vector<std::string>{kChunks[1]});
  // The second chunk is still missing here, so the empty list can only come from the claim.
  EXPECT_TRUE(origins.missing_audio("phone-1", "tamsu-5", true).empty());
}

// A hello's profile step offers the open vault's voiceprints as the voices
// record, and the offer's id fetches them.
TEST(SyncVoices, AreOfferedAndServedFromTheOpenVault) {
  SyncDesk desk;
  // The voiceprint goes into the vault's keys, so the offer below can come only from an open
  // vault.
  ASSERT_TRUE(vault::change_vault_keys(
      desk.sealed.root(), *desk.vault,
      [](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        records::Voiceprint voice;
        voice.id = "v1";
        voice.display_name = "Dana";
        keys.voiceprints.push_back(voice);
        return true;
      }));
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(made);
  InMemoryShell shell;
  const phone_sync::SyncServerPorts ports =
      sync_server_ports(shell, &*made, *desk.state, *desk.vault);
  records::PairedPhone phone;
  phone.device_id = "phone-1";
  // The phone announces no digests for its profile, so the desktop has no reason to think it
  // already holds the voices.
  const auto outcome =
      ports.exchange.apply_hello("phone-1", phone, R"({"v":5,"device_id":"phone-1","profile":{}})");
  // Points into the outcome's reply, so outcome has to stay in scope until the id has been used.
  const records::ArtifactHeader* voices = nullptr;
  for (const auto& offer : outcome.reply.profile_offers)
    if (offer.name == "voices.json") voices = &offer;
  ASSERT_NE(voices, nullptr) << "no voices offer";
  const auto bytes = ports.exchange.read_artifact("phone-1", voices->artifact_id);
  ASSERT_TRUE(bytes);
  const auto file = records::deserialize_voices_file(*bytes);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->voices.size(), 1u);
  EXPECT_EQ(file->voices[0].id, "v1");
  (void)made->shutdown(std::chrono::seconds(5));
}

// A phone's tags.json, enveloped to this desktop and uploaded as the phone
// sends it, is merged by the worker's port: its "Work" joins the desktop's
// "work", the phone's session and the workflows follow the retired id, and
// the receipt holds the digest of the upload, which the phone's next hello
// announces. Then nothing is left to merge.
TEST(SyncProfileMerge, MergesThePhonesStagedTagsAndRecordsTheUploadsDigest) {
  SyncDesk desk;
  const fs::path root = desk.sealed.root();
  // The desktop's tag is "work" with id b; the phone's, further down, is "Work" with id a. The
  // names differ only in case, which is what makes them one tag.
  std::ofstream(root / "tags.json")
      << R"({"tags":[{"id":"b","name":"work","color_hex":"#fff",)"
         R"("use_count":0,"created_at_unix_seconds":1,"updated_at_unix_seconds":20}]})";
  const fs::path session = root / "sessions" / "tamsu-900000000001";
  {
    records::SessionManifest manifest;
    manifest.session_id = "tamsu-900000000001";
    manifest.created_at_unix_seconds = 5;
    manifest.origin_device = "phone-1";
    // The phone's tag id stands in both the manifest and the session's meta, so the merge has to
    // rewrite two files.
    manifest.tag_ids = {"a"};
    auto bytes = records::encode_session_manifest_pretty(manifest);
    ASSERT_TRUE(bytes);
    fs::create_directories(session);
    ASSERT_TRUE(sealfile::write_session_bytes(
        session / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
    records::SessionMeta meta;
    // The 9 is there to be found again: after the merge the entry must sit under b with its values
    // unchanged.
    meta.tag_ids["a"] = records::Membership{true, 9, {}};
    ASSERT_TRUE(recording::write_session_meta(session, meta));
  }
  using records::ConditionNode;
  records::Workflow workflow;
  workflow.name = "Plan";
  workflow.condition = ConditionNode::all({ConditionNode::has_tag("a")});
  workflow.actions = {records::PushIntegrationStep{"i1"}};
  workflows::StoreContext store;
  store.profile_dir = root;
  ASSERT_TRUE(workflows::upsert_workflow(store, workflow));

  auto identity = phone_sync::load_sync_identity(*desk.state, *desk.vault);
  ASSERT_TRUE(identity);
  auto public_b64 = phone_sync::identity_x25519_public_b64(**identity);
  ASSERT_TRUE(public_b64);
  auto public_key = common::base64_decode(*public_b64);
  ASSERT_TRUE(public_key);
  // Stops the test before the copy below, which has no bounds check of its own.
  ASSERT_EQ(public_key->size(), 32u);
  phone_sync::testing::EnvelopeRecipient desktop{(*identity)->device_id, {}};
  std::copy(public_key->begin(), public_key->end(), desktop.public_key.begin());
  const std::string envelope = phone_sync::testing::phone_envelope(
      R"({"tags":[{"id":"a","name":"Work","color_hex":"#000","use_count":0,)"
      R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})",
      desktop);
  // Taken over the sealed envelope, not the JSON within, because the phone announces the digest of
  // the bytes it uploaded.
  const std::string digest = common::sha256_tagged_hex(envelope);
  ASSERT_EQ(sync_upload_port(*desk.state,
                             *desk.vault)({"phone-1", "profile", "tags.json", digest, envelope})
                .status,
            200);

  const phone_sync::ImportPorts ports = sync_import_ports(*desk.state, *desk.vault);
  EXPECT_TRUE(ports.has_profile_records("phone-1"));
  EXPECT_FALSE(ports.has_profile_records("phone-2"));
  {
    // While the profile is being moved the records wait, staged, and a
    // record the phone sends is answered 503.
    auto moving = common::profile_writer_gate().close();
    // Stays closed until the block ends, so the merge and the upload inside it both meet a closed
    // gate.
    ASSERT_TRUE(moving);
    EXPECT_FALSE(ports.merge_profile("phone-1"));
    EXPECT_EQ(sync_upload_port(*desk.state,
                               *desk.vault)({"phone-1", "profile", "tags.json", digest, envelope})
                  .status,
              503);
  }
  EXPECT_TRUE(ports.has_profile_records("phone-1"));
  // Succeeds with the same ports that were refused a moment ago: the refusal left the staged
  // record as it was.
  EXPECT_TRUE(ports.merge_profile("phone-1"));

  auto tags = library::read_tags_file(root / "tags.json");
  ASSERT_TRUE(tags);
  // One tag, not two: the phone's joined the desktop's, and b is the id that stayed.
  ASSERT_EQ(tags->tags.size(), 1u);
  EXPECT_EQ(tags->tags[0].id, "b");
  const records::SessionMeta followed = recording::read_session_meta(session);
  EXPECT_EQ(followed.tag_ids, (records::MembershipMap{{"b", records::Membership{true, 9, {}}}}));
  auto manifest = recording::load_session_manifest(session);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->manifest.tag_ids, std::vector<std::string>{"b"});
  auto flows = workflows::load_workflows(root);
  ASSERT_TRUE(flows);
  ASSERT_EQ(flows->workflows.size(), 1u);
  EXPECT_EQ(flows->workflows[0].condition, ConditionNode::all({ConditionNode::has_tag("b")}));

  // Holds both the digest of the upload and the id change from a to b, so a later hello can be
  // answered without the record itself.
  EXPECT_EQ(phone_sync::read_merge_receipt(desk.inbox, "phone-1", "profile", "tags.json"),
            (phone_sync::MergeReceipt{digest, records::TextMap{{"a", "b"}}}));

  EXPECT_FALSE(ports.has_profile_records("phone-1"));
  // With the record consumed, a second merge reports false: it does not run the old one again.
  EXPECT_FALSE(ports.merge_profile("phone-1"));

  // The phone's next hello: the merged upload's digest is settled, another
  // one is wanted.
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(made);
  InMemoryShell shell;
  const phone_sync::SyncServerPorts server =
      sync_server_ports(shell, &*made, *desk.state, *desk.vault);
  records::PairedPhone phone;
  phone.device_id = "phone-1";
  // First the digest in the receipt, which must ask for nothing, then an unknown one, which must
  // ask for tags.json again. Together they show that the answer follows the digest and not the
  // mere presence of a receipt.
  for (const auto& [announced, wants] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {digest, {}}, {common::sha256_tagged_hex("other"), {"tags.json"}}}) {
    SCOPED_TRACE(announced);
    const auto outcome = server.exchange.apply_hello(
        "phone-1", phone,
        R"({"v":5,"device_id":"phone-1","profile":{"tags":")" + announced + R"("}})");
    EXPECT_EQ(outcome.reply.profile_wants, wants);
  }
  (void)made->shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tamsu::app
