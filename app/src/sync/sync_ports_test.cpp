#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/app/sync/sync_import_ports.hpp"
#include "tamsu/app/sync/sync_server_ports.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// A sealed profile whose vault is open, so the sync identity's envelope key
// can be had, as the program's ports find it.
struct SyncDesk {
  sealfile::testing::CheapKdf cheap;
  sealfile::testing::SealedProfile sealed;
  std::unique_ptr<profile::AppState> state = [this] {
    profile::AppState::Options options;
    options.profile_dir = sealed.root();
    options.host_name = "Desk One";
    return std::make_unique<profile::AppState>(std::move(options));
  }();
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
  ~SyncDesk() { phone_sync::forget_cached_sync_identity(); }
  void write_manifest(const std::string& local, const std::string& text) const {
    fs::create_directories(sealed.root() / "sessions" / local);
    std::ofstream(sealed.root() / "sessions" / local / "manifest.json") << text;
  }
};

const std::vector<std::string> kChunks{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a"};

// Uploads in the order a phone sends them: the staged session's audio
// progress follows each, records are no session file, and the inbox's
// refusals answer as the route promises.
TEST(SyncUploads, AreStoredWhereTheirNamesSayAndRefusalsGiveTheirStatus) {
  SyncDesk desk;
  const auto store = sync_upload_port(*desk.state, *desk.vault);
  using Progress = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Row {
    std::string session;
    std::string file;
    std::string body;
    bool digest_right;
    int status;
    bool session_file;
    Progress progress;
  };
  const std::vector<Row> rows{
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session + "/" + row.file);
    const std::string digest = common::sha256_tagged_hex(row.digest_right ? row.body : "other");
    const auto outcome = store({"phone-1", row.session, row.file, digest, row.body});
    EXPECT_EQ(outcome.status, row.status);
    if (row.status != 200) continue;
    EXPECT_EQ(outcome.session_file, row.session_file);
    EXPECT_EQ(outcome.progress, row.progress);
    if (!row.session_file) {
      EXPECT_TRUE(
          phone_sync::inbox_record_matches(desk.inbox, "phone-1", row.session, row.file, digest));
    }
  }
}

// The exchange's origin ports are the import's own functions.
TEST(SyncOrigins, AreTheImportsIndexProbeRehomingAndMissingAudio) {
  SyncDesk desk;
  const phone_sync::OriginPorts origins = sync_origin_ports(*desk.state, *desk.vault);
  const fs::path sessions = desk.sealed.root() / "sessions";
  desk.write_manifest("tamsu-900000000001",
                      R"({"origin_device":"phone-1","origin_session":"tamsu-3"})");
  desk.write_manifest("tamsu-7", "{not json");

  const phone_sync::OriginIndex index = origins.index();
  EXPECT_EQ(phone_sync::local_id_for(index, "phone-1", "tamsu-3"), "tamsu-900000000001");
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
  ASSERT_TRUE(desk.inbox.store_staged_file("phone-1", "tamsu-5", "manifest.json",
                                           common::sha256_tagged_hex(manifest),
                                           syncsafe::as_bytes(manifest)));
  EXPECT_EQ(origins.missing_audio("phone-1", "tamsu-5", false), kChunks);
  ASSERT_TRUE(desk.inbox.store_staged_file("phone-1", "tamsu-5", kChunks[0],
                                           common::sha256_tagged_hex("wav"),
                                           syncsafe::as_bytes(std::string_view("wav"))));
  EXPECT_EQ(origins.missing_audio("phone-1", "tamsu-5", false),
            std::vector<std::string>{kChunks[1]});
  EXPECT_TRUE(origins.missing_audio("phone-1", "tamsu-5", true).empty());
}

// A hello's profile step offers the open vault's voiceprints as the voices
// record, and the offer's id fetches them.
TEST(SyncVoices, AreOfferedAndServedFromTheOpenVault) {
  SyncDesk desk;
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
  const auto outcome =
      ports.exchange.apply_hello("phone-1", phone, R"({"v":5,"device_id":"phone-1","profile":{}})");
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

}  // namespace
}  // namespace tamsu::app
