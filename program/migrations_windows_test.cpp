// The library migrations in the real program, under Xvfb and driven by
// WebKitWebDriver: a profile an older build left (tags and a retired
// provider inside the key set, a voiceprint with a bare embedding, the
// numeric microphone id and a retired speech model in this machine's
// settings, a parakeet models folder, a phone inbox in the flat layout with
// a file staged in plain, imports cut short) is brought up to date by the
// first unlock, and a second unlock changes nothing. A library recorded
// before sealing is sealed by the unlock while Settings shows its progress.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using testing::append_text;
using testing::button_present;
using testing::click_button;
using testing::click_css;
using testing::css_present;
using testing::page_invoke;
using testing::text_present;
using testing::WebDriver;

using testing::kStep;
constexpr const char* kPassphrase = "Heron Quartz Meadow 7xk!";
// WebDriver's Enter key, U+E007.
constexpr const char* kEnterKey = "\xEE\x80\x87";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MigrationsWindows : public testing::OwnDesktopTest {
 protected:
  void SetUp() override {
    start_program_with_sound(TAMSU_AUTOMATION_PROGRAM, {}, [this] {
      mic_id_ = tamsu::testing::source_id("t_mic");
      ASSERT_NE(mic_id_, 0u);
      prepare();
    });
  }

  // The profile the program opens.
  virtual void prepare() { prepare_older_profile(); }

  const fs::path& profile() const { return profile_.path(); }
  fs::path machine_file() const {
    return profile() /
           fmt::format("settings.{}.json", profile::machine_name_slug(profile::host_name()));
  }

  // What an older build left behind.
  void prepare_older_profile() {
    sealfile::testing::CheapKdf kdf;
    vault::VaultState state;
    {
      auto lifecycle = state.lock_lifecycle();
      auto created = vault::create_vault(lifecycle, profile(), state, kPassphrase);
      ASSERT_TRUE(created) << created.error().text;
    }
    auto edited = vault::update_vault_keys(
        profile(), state,
        [](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
          keys.schema_version = 2;
          keys.other_members["tags"] = *json::parse_json(
              R"([{"id":"t-budget","name":"Budget","color_hex":"#3366ff","prompt_md":null,)"
              R"("vocab_md":null,"created_at_unix_seconds":1700000000,"use_count":3}])");
          keys.other_providers["oldai"] = *json::parse_json(R"({"api_key":"sk-retired"})");
          records::Voiceprint dana;
          dana.id = "vp-dana";
          dana.display_name = "Dana";
          dana.vector = {1.0f, -2.0f, 0.5f};
          dana.created_at_unix_seconds = 1700000000;
          keys.voiceprints.push_back(std::move(dana));
          return {};
        });
    ASSERT_TRUE(edited) << edited.error().text;
    ASSERT_TRUE(
        vault::write_vault_kind(profile(), "passphrase", profile::host_name().value_or("")));
    std::ofstream(machine_file()) << fmt::format(
        R"({{"default_mic_source_id": {}, "asr": {{"active": "parakeet-tdt-0.6b-v2-int8"}}}})",
        mic_id_);
    fs::create_directories(profile() / "models" / "parakeet");
    std::ofstream(profile() / "models" / "parakeet" / "encoder.onnx") << "old";
    prepare_older_inbox();
  }

  fs::path inbox() const {
    return profile() /
           fmt::format("sync.{}.inbox", profile::machine_name_slug(profile::host_name()));
  }
  fs::path staged_plain() const {
    return inbox() / "sessions" / common::sha256_hex("phone-A") / "tamsu-1" / "chunks/1/mic.wav";
  }

  // The flat inbox of an older build, one file staged in plain in the
  // per-phone layout, and two imports cut short: one left two hours ago,
  // one written to ten minutes ago.
  void prepare_older_inbox() {
    auto put = [](const fs::path& path, std::string_view text) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
    };
    put(inbox() / "sessions/tamsu-3/a.wav", "an old staged chunk");
    put(inbox() / "sessions/tamsu-4", "an old staged file");
    put(inbox() / "imported/tamsu-6.json", R"({"manifest":"sha256:m"})");
    put(inbox() / "refused/tamsu-8.json",
        R"({"device_id":"phone-A","reason":"sealed","inputs":{}})");
    put(inbox() / "refused/tamsu-9.json", "not json");
    put(inbox() / "profile/tags.json", "[]");
    put(inbox() / "meta/tamsu-1/meta.json", "{}");
    put(staged_plain(), "plain audio from a phone");
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, age] : {std::pair{".tamsu-17.importing", std::chrono::minutes(120)},
                                    std::pair{".tamsu-18.importing", std::chrono::minutes(10)}}) {
      const fs::path staging = profile() / "sessions" / name;
      put(staging / "chunks/1/mic.wav", "cut short");
      for (const fs::path& path :
           {staging / "chunks/1/mic.wav", staging / "chunks/1", staging / "chunks", staging})
        fs::last_write_time(path, now - age);
    }
  }

  std::map<fs::path, std::int64_t> inbox_times() const {
    std::map<fs::path, std::int64_t> times;
    for (const auto& entry : fs::recursive_directory_iterator(inbox()))
      times[entry.path()] = tamsu::testing::mtime_ns(entry.path());
    return times;
  }

  std::string logs() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(profile() / "logs"))
      text += read_text(entry.path());
    return text;
  }

  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds limit = kStep) {
    const bool reached = testing::keep_screen_when(
        *driver_, testing::shots_folder("migrations-windows"), script, name, limit);
    ASSERT_TRUE(reached) << name;
  }

  // Opens the settings section `name` from the rail.
  void open_section(const std::string& name) {
    testing::open_settings_section(*driver_, name, kStep);
  }

  // Whether migrations.json records every id (each a prefix) within the
  // bound: the passes record themselves as they end.
  bool recorded(const std::vector<std::string>& ids) const {
    const fs::path marker = profile() / "migrations.json";
    return tamsu::testing::wait_until(
        [&] {
          const std::string now = read_text(marker);
          return std::ranges::all_of(
              ids, [&](const std::string& id) { return now.find(id) != std::string::npos; });
        },
        kStep * 3);
  }

  // Locks the vault from Settings → Profile (offered in Nerd Mode) and
  // unlocks it again.
  void lock_and_unlock() {
    open_section("Profile");
    reach(button_present("Lock vault now"), "settings-profile");
    click_button(*driver_, "Lock vault now");
    unlock();
  }

  // Nerd Mode on (the passphrase's controls are offered there), then the
  // vault locked and unlocked: the first opening after the passes were
  // recorded runs the timeline pass.
  void reopen_for_the_timeline() {
    ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(*driver_));
    lock_and_unlock();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(recorded({"2026-10-sample-true-timeline-"}))
        << read_text(profile() / "migrations.json");
  }

  // Past the first-run screens, the bootstrap pointing at the profile.
  void enter_profile() {
    WebDriver& driver = *driver_;
    for (const char* step : {"accept_eula", "accept_consent", "onboarding_finish"})
      ASSERT_EQ(page_invoke(driver, step), "null") << step;
    ASSERT_EQ(page_invoke(driver, "bootstrap_set",
                          R"({"profileDir":)" + testing::js_string(profile().string()) + "}"),
              "null");
    ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
    ASSERT_TRUE(driver.wait_until("return !window.beforeReload", kStep));
  }

  void unlock() {
    reach(css_present("[data-gate=\"unlock\"]"), "unlock");
    append_text(*driver_, "#unlock-passphrase", kPassphrase);
    append_text(*driver_, "#unlock-passphrase", kEnterKey);
    reach(css_present(".rail [data-nav=\"record\"]"), "unlocked", kStep * 3);
  }

  std::uint32_t mic_id_ = 0;
};

TEST_F(MigrationsWindows, TheFirstUnlockMigratesTheProfileAndTheNextChangesNothing) {
  WebDriver& driver = *driver_;
  enter_profile();
  if (HasFatalFailure()) return;
  unlock();
  if (HasFatalFailure()) return;
  // The first content key's recovery words, shown once over the frame.
  reach(text_present("Your recovery key"), "recovery-key-asked");
  append_text(driver, "[role=\"dialog\"] input[type=\"password\"]", kPassphrase);
  click_button(driver, "Show recovery key");
  reach(css_present("[data-testid=\"recovery-words\"] li"), "recovery-words");
  testing::click_element(driver, "xpath", "//label[contains(., 'I saved my recovery key')]");
  ASSERT_TRUE(driver.wait_until(button_present("Done"), kStep));
  click_button(driver, "Done");
  ASSERT_TRUE(driver.wait_until(
      "return !document.querySelector('[data-testid=\"recovery-words\"]')", kStep));

  // The tags and the contact are the library's now.
  EXPECT_NE(page_invoke(driver, "list_contacts").find("\"Dana\""), std::string::npos);
  open_section("Tags");
  reach(text_present("Budget"), "settings-tags");

  // This machine's settings: the pipe source's key and the current model.
  const std::string machine = read_text(machine_file());
  EXPECT_NE(machine.find("\"default_mic_key\": \"t_mic\""), std::string::npos) << machine;
  EXPECT_NE(machine.find("\"default_mic_source_id\": null"), std::string::npos) << machine;
  EXPECT_NE(machine.find("nemotron-speech-streaming-en-0.6b-560ms-int8"), std::string::npos)
      << machine;
  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(text_present("t_mic"), "record-microphone");
  EXPECT_FALSE(fs::exists(profile() / "models" / "parakeet"));

  const fs::path marker = profile() / "migrations.json";
  const std::string applied = read_text(marker);
  for (const char* id : {"2026-05-vault-v3-tags-out", "2026-07-contacts-from-voiceprints",
                         "2026-07-purge-removed-providers", "2026-09-voice-samples",
                         "2026-10-parakeet-models-out", "2026-10-diarizer-by-machine-out"})
    EXPECT_NE(applied.find(id), std::string::npos) << id << "\n" << applied;
  EXPECT_NE(applied.find("2026-08-mic-id-to-key-"), std::string::npos) << applied;

  // The inbox: per phone, what was staged in plain sealed, the old staged
  // sessions kept aside, the import left two hours ago gone.
  const std::string machine_name = profile::host_name().value_or("");
  for (const char* id : {"2026-09-inbox-by-device-", "2026-09-inbox-records-"})
    EXPECT_NE(applied.find(id + machine_name), std::string::npos) << id << "\n" << applied;
  EXPECT_EQ(read_text(staged_plain()).substr(0, 4), "TSE1");
  EXPECT_EQ(read_text(inbox() / "legacy/sessions/tamsu-3/a.wav").substr(0, 4), "TSE1");
  EXPECT_EQ(read_text(inbox() / "legacy/sessions/tamsu-4"), "an old staged file");
  EXPECT_FALSE(fs::exists(inbox() / "sessions/tamsu-3"));
  EXPECT_FALSE(fs::exists(inbox() / "imported/tamsu-6.json"));
  EXPECT_TRUE(fs::exists(inbox() / "refused" / common::sha256_hex("phone-A") / "tamsu-8.json"));
  EXPECT_FALSE(fs::exists(inbox() / "refused/tamsu-9.json"));
  EXPECT_FALSE(fs::exists(inbox() / "profile"));
  EXPECT_FALSE(fs::exists(inbox() / "meta"));
  EXPECT_FALSE(fs::exists(profile() / "sessions" / ".tamsu-17.importing"));
  EXPECT_TRUE(fs::exists(profile() / "sessions" / ".tamsu-18.importing"));
  EXPECT_NE(logs().find("seal: 2 staged upload(s) sealed"), std::string::npos);
  const auto inbox_written = inbox_times();

  {
    sealfile::testing::CheapKdf kdf;
    vault::VaultState opened;
    auto lifecycle = opened.lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, profile(), opened, kPassphrase));
    (void)opened.read_keys([](const records::DecryptedKeys& keys) {
      EXPECT_FALSE(keys.other_members.contains("tags"));
      EXPECT_FALSE(keys.other_providers.contains("oldai"));
      EXPECT_GE(keys.schema_version, 3u);
      EXPECT_EQ(keys.voiceprints.size(), 1u);
      if (!keys.voiceprints.empty()) {
        const records::Voiceprint& dana = keys.voiceprints.front();
        EXPECT_TRUE(dana.vector.empty());
        EXPECT_EQ(dana.samples.size(), 1u);
        if (!dana.samples.empty()) {
          EXPECT_EQ(dana.samples.front().v, "AACAPwAAAMAAAAA/");
        }
        EXPECT_TRUE(dana.contact_id);
      }
      return 0;
    });
  }

  // The passes record themselves as they end; the timeline's starts at the
  // first opening that finds the chunks' recorded.
  ASSERT_TRUE(recorded({"2026-07-speech-levels-backfill", "2026-09-phone-chunks-to-wav",
                        "2026-10-transcripts-regroup-by-sentence", "2026-11-seal-sessions"}))
      << read_text(marker);
  reopen_for_the_timeline();
  if (HasFatalFailure()) return;

  // Locked and opened again: nothing left to migrate, nothing written.
  const auto marker_written = tamsu::testing::mtime_ns(marker);
  const auto keys_written = tamsu::testing::mtime_ns(profile() / "keys.vault.json");
  lock_and_unlock();
  if (HasFatalFailure()) return;
  EXPECT_EQ(tamsu::testing::mtime_ns(marker), marker_written);
  EXPECT_EQ(tamsu::testing::mtime_ns(profile() / "keys.vault.json"), keys_written);
  EXPECT_EQ(inbox_times(), inbox_written);
  EXPECT_TRUE(fs::exists(profile() / "sessions" / ".tamsu-18.importing"));

  // The program's log tells of every migration applied and of none failed.
  const std::string logged = testing::program_log_text({profile(), home_.path()});
  EXPECT_NE(logged.find("migration 2026-05-vault-v3-tags-out: applied"), std::string::npos);
  EXPECT_EQ(logged.find("failed (will retry next unlock)"), std::string::npos) << logged;
}

// A 16 kHz mono WAV of a tone, as the recorder writes it.
std::string tone_wav(std::size_t samples, double hz) {
  std::string data;
  data.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(
        std::lround(8000.0 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000)));
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  const auto size = static_cast<std::uint32_t>(data.size());
  const auto header = sealfile::wav_header_bytes({16000, 1, 16}, size + 36, size);
  return std::string(header.begin(), header.end()) + data;
}

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A library recorded before sealing, in a passphrase vault whose content
// key exists and whose words were saved: 40 finished sessions of two short
// tracks with their live lines and transcript, a phone-room session whose
// chunk is compressed audio, and a session whose meta.json keeps an older
// build's speaker map for the transcript's speaker 0.
class SealingWindows : public MigrationsWindows {
 protected:
  static constexpr int kRecorded = 40;
  static constexpr int kSessions = kRecorded + 2;
  static constexpr std::uint32_t kChunks = 12;
  static constexpr std::size_t kSamples = 1600;
  static constexpr const char* kPhone = "tamsu-phone-room";
  static constexpr const char* kLegacy = "tamsu-legacy-names";

  void prepare() override {
    sealfile::testing::CheapKdf kdf;
    vault::VaultState state;
    {
      auto lifecycle = state.lock_lifecycle();
      auto created = vault::create_vault(lifecycle, profile(), state, kPassphrase);
      ASSERT_TRUE(created) << created.error().text;
    }
    ASSERT_TRUE(
        vault::write_vault_kind(profile(), "passphrase", profile::host_name().value_or("")));
    const vault::ContentKeyPlace place{profile(), profile::machine_name_slug(profile::host_name())};
    auto opened = vault::content_keys().open_content_keys(
        place,
        []() -> std::expected<sealfile::SecretBytes, vault::VaultError> {
          return sealfile::SecretBytes::copy_of(syncsafe::as_bytes(kPassphrase));
        },
        true);
    ASSERT_TRUE(opened && opened->outcome == vault::OpenOutcome::Created);
    ASSERT_TRUE(vault::content_keys().recovery_words_acknowledge(place));
    // The sessions are written plain, as a build before sealing left them,
    // each with what its finalization made (so the opening's repair finds
    // nothing to make).
    const fs::path opus = home_.path() / "meeting.opus";
    ASSERT_TRUE(tamsu::testing::run_program(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=16000:duration=1", "-c:a", "libopus", opus.string()}));
    meeting_opus_ = read_text(opus);
    for (int n = 1; n <= kRecorded; ++n)
      recorded_session(fmt::format("tamsu-{}", 1700000000 + n * 100), 1700000000 + n * 100, {});
    const fs::path legacy = recorded_session(kLegacy, 1700010000, 0);
    put_file(legacy / "meta.json",
             R"({"schema_version":1,"speaker_map":{"0":{"display_name":"Ann",)"
             R"("updated_at_unix_seconds":10}},"diarization_id":"r1"})");

    const fs::path phone = profile() / "sessions" / kPhone;
    records::SessionManifest manifest = finished_manifest(kPhone, 1700020000);
    manifest.recording_kind = "phone_room";
    manifest.chunks.resize(1);
    records::ChunkManifest& chunk = manifest.chunks.at(0);
    chunk.mic_wav_relative = "chunks/0001/mic.m4a";
    chunk.system_wav_relative.clear();
    chunk.mic_samples.reset();
    chunk.system_samples.reset();
    chunk.audio_samples.reset();
    chunk.ended_at_unix_seconds = 1700020003;
    chunk.duration_seconds = 3;
    put_file(phone / "manifest.json", *records::encode_session_manifest_pretty(manifest));
    fs::create_directories(phone / "chunks/0001");
    ASSERT_TRUE(tamsu::testing::run_program(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100:duration=3", "-c:a", "aac",
         (phone / "chunks/0001/mic.m4a").string()}));
  }

  static records::SessionManifest finished_manifest(const std::string& id, std::int64_t created) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.meeting_id = id;
    manifest.title = "Meeting " + id.substr(6);
    manifest.created_at_unix_seconds = created;
    manifest.finalized_at_unix_seconds = created + 60;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    // Twelve chunks, as an hour's meeting has them, of a moment each.
    for (std::uint32_t index = 1; index <= kChunks; ++index) {
      records::ChunkManifest chunk;
      chunk.index = index;
      chunk.started_at_unix_seconds = created + index - 1;
      chunk.ended_at_unix_seconds = created + index;
      chunk.duration_seconds = 0;
      chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
      chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", index);
      chunk.mic_samples = kSamples;
      chunk.system_samples = kSamples;
      chunk.audio_samples = kSamples;
      manifest.chunks.push_back(chunk);
    }
    return manifest;
  }

  // A finished session of one chunk: its two tracks, its live lines and
  // a transcript whose line is said by `speaker`.
  fs::path recorded_session(const std::string& id, std::int64_t created,
                            std::optional<std::uint32_t> speaker) {
    const fs::path folder = profile() / "sessions" / id;
    put_file(folder / "manifest.json",
             *records::encode_session_manifest_pretty(finished_manifest(id, created)));
    for (std::uint32_t index = 1; index <= kChunks; ++index) {
      put_file(folder / fmt::format("chunks/{:04}/mic.wav", index), tone_wav(kSamples, 440));
      put_file(folder / fmt::format("chunks/{:04}/system.wav", index), tone_wav(kSamples, 660));
    }
    put_file(folder / "events.jsonl", R"({"t":0,"text":"Hello."})"
                                      "\n"
                                      R"({"t":1,"text":"Bye."})"
                                      "\n");
    records::SessionTranscript transcript;
    transcript.session_id = id;
    records::ChunkTranscript part;
    part.chunk_index = 1;
    records::TrackTranscript track;
    track.source_wav_relative = "chunks/0001/mic.wav";
    track.segments.push_back(
        {0, 900, "Words of " + id + ".", std::nullopt, speaker, {}, std::nullopt});
    part.tracks.push_back(track);
    transcript.chunks.push_back(part);
    const std::string text = *records::serialize_session_transcript(transcript);
    put_file(folder / "transcript.json", text);
    put_file(folder / "transcript.dedup.json", text);
    put_file(folder / "transcript.md", "# " + id + "\n\nWords of " + id + ".\n");
    put_file(folder / "meeting.opus", meeting_opus_);
    return folder;
  }

  std::map<fs::path, std::int64_t> session_times() const {
    std::map<fs::path, std::int64_t> times;
    for (const auto& entry : fs::recursive_directory_iterator(profile() / "sessions"))
      times[entry.path()] = tamsu::testing::mtime_ns(entry.path());
    return times;
  }

  // The session files left plain but for those plain by design: the key
  // files, the finalize sidecars (read while the vault is locked) and
  // empty files.
  std::vector<std::string> plain_files() const {
    std::vector<std::string> plain;
    for (const auto& entry : fs::recursive_directory_iterator(profile() / "sessions")) {
      std::error_code ec;
      if (!entry.is_regular_file(ec) || ec) continue;
      const std::string name = entry.path().filename().string();
      if (name == "key.json" || name.starts_with("finalize.") || entry.file_size(ec) == 0) continue;
      const std::string head = read_text(entry.path()).substr(0, 4);
      if (head != "TSS1" && head != "TSR1") plain.push_back(entry.path().string());
    }
    return plain;
  }

  std::string meeting_opus_;

  // The progress the page heard: [done, total] pairs.
  std::vector<std::pair<std::int64_t, std::int64_t>> heard() {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    auto seen = driver_->execute("return window.sealSeen.map((p) => [p.done, p.total])");
    if (!seen || !seen->as_list()) return out;
    for (const json::JsonValue& pair : *seen->as_list()) {
      const auto* items = pair.as_list();
      if (items == nullptr || items->size() != 2) continue;
      out.emplace_back(items->at(0).as_i64().value_or(-1), items->at(1).as_i64().value_or(-1));
    }
    return out;
  }
};

TEST_F(SealingWindows, TheUnlockSealsTheLibraryWithItsProgressShownAndEverySessionReadsAfter) {
  WebDriver& driver = *driver_;
  enter_profile();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.execute(
      "window.sealSeen = [];"
      "window.__TAMSU__.listen('encryption:progress', (m) => window.sealSeen.push(m.payload ?? m));"
      "return true"));
  unlock();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until("return window.sealSeen.length > 0", kStep * 3));
  open_section("Recordings");

  // The phone pass runs beside the seal: when its conversion, sealed under
  // the session's new key, comes before the seal looks, the phone session
  // has nothing left to seal.
  const std::int64_t total = heard().front().second;
  EXPECT_TRUE(total == kSessions || total == kSessions - 1) << total;

  // While the last progress heard leaves recordings to seal, the card
  // shows how far the seal has come.
  const std::string look =
      "const last = window.sealSeen[window.sealSeen.length - 1];"
      "const card = [...document.querySelectorAll('p.meta')].map((p) => p.textContent.trim())"
      "  .find((t) => t.endsWith('recordings encrypted'));"
      "return [last.done, last.total, card ?? ''];";
  std::set<std::string> cards;
  const auto until = std::chrono::steady_clock::now() + kStep * 6;
  for (;;) {
    auto now = driver.execute(look);
    ASSERT_TRUE(now && now->as_list() && now->as_list()->size() == 3) << testing::answer_text(now);
    const auto& items = *now->as_list();
    const std::int64_t done = items[0].as_i64().value_or(-1);
    const std::string card = items[2].as_string() ? *items[2].as_string() : std::string();
    if (!card.empty()) {
      if (cards.empty())
        testing::save_screenshot(driver, testing::shots_folder("migrations-windows"),
                                 "sealing-card");
      cards.insert(card);
    }
    if (done == total) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "the seal did not end: " << done << "/" << total;
  }
  const auto progress = heard();
  ASSERT_GE(progress.size(), static_cast<std::size_t>(total + 1));
  for (std::int64_t i = 0; i <= total; ++i)
    EXPECT_EQ(progress[static_cast<std::size_t>(i)],
              (std::pair<std::int64_t, std::int64_t>{i, total}))
        << i;
  std::set<std::string> possible;
  for (std::int64_t i = 0; i < total; ++i)
    possible.insert(fmt::format("{} of {} recordings encrypted", i, total));
  for (const std::string& card : cards) EXPECT_TRUE(possible.contains(card)) << card;
  reach(
      "return ![...document.querySelectorAll('p.meta')].some((p) => "
      "p.textContent.includes('recordings encrypted'))",
      "sealing-card-gone");
  EXPECT_NE(page_invoke(driver, "encryption_status")
                .find(fmt::format(R"("migration":{{"done":{0},"total":{0}}})", total)),
            std::string::npos)
      << page_invoke(driver, "encryption_status");
  std::cerr << "the card showed " << cards.size() << " step(s) of the seal\n";

  // Every session file is sealed but those plain by design, once the
  // passes that write into sessions have ended.
  const fs::path marker = profile() / "migrations.json";
  ASSERT_TRUE(recorded({"2026-07-speech-levels-backfill", "2026-09-phone-chunks-to-wav",
                        "2026-10-transcripts-regroup-by-sentence", "2026-11-seal-sessions"}))
      << read_text(marker);
  EXPECT_EQ(plain_files(), std::vector<std::string>{});
  const fs::path phone = profile() / "sessions" / kPhone;
  EXPECT_FALSE(fs::exists(phone / "chunks/0001/mic.m4a"));
  EXPECT_TRUE(fs::exists(phone / "chunks/0001/mic.wav"));

  // The phone chunk, now a sealed WAV, plays in its session's player.
  auto open_session = [&](const std::string& id) {
    click_css(driver, ".rail [data-nav=\"library\"]");
    const std::string row =
        "[data-testid=\"library-list\"] .session-row[data-session=" + testing::js_string(id) + "]";
    ASSERT_TRUE(driver.wait_until(css_present(row), std::chrono::seconds(20))) << id;
    click_css(driver, row);
    ASSERT_TRUE(driver.wait_until(
        css_present(".detail[data-session=" + testing::js_string(id) + "]"), kStep));
  };
  ASSERT_TRUE(driver.execute(testing::kFollowPlayers));
  open_session(kPhone);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      driver.wait_until("const a = document.querySelector('.playback__audio');"
                        "return !!a && a.readyState >= 1 && Math.abs(a.duration - 3) < 0.2",
                        kStep))
      << testing::answer_text(driver.execute(
             "const a = document.querySelector('.playback__audio'); return a ? JSON.stringify({"
             "ready: a.readyState, duration: a.duration, error: a.error && a.error.message, "
             "src: a.src.slice(0, 60)}) : 'no player'"))
      <<
      [&] {
        std::string files;
        for (const auto& entry : fs::recursive_directory_iterator(profile() / "sessions" / kPhone))
          files += entry.path().string() + "\n";
        return files;
      }();
  // Started as a user starts it, by the player's own play button.
  testing::click_play_control(driver, ".playback__audio");
  ASSERT_TRUE(testing::keep_screen_when(driver, testing::shots_folder("migrations-windows"),
                                        testing::playing_past(".playback__audio", 0.3),
                                        "sealing-phone-playing", kStep))
      << testing::player_report(driver, sound_.get(), {profile(), home_.path()});
  // The older build's speaker name, under the session's run now.
  open_session(kLegacy);
  if (HasFatalFailure()) return;
  // The tab is clicked once the meeting's audio and transcript are shown:
  // the player comes in above the tabs after them and moves them down, so
  // an earlier click can land on the player's seek bar instead.
  reach(
      "return !!document.querySelector('.detail .playback__audio') && "
      "[...document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn')]"
      ".some((t) => t.textContent.includes('Ann'))",
      "sealing-legacy-transcript");
  click_css(driver, ".detail-tabs__tab[data-tab=\"participants\"]");
  reach(
      "return [...document.querySelectorAll('[data-panel=\"speakers\"] .speaker-row__name')]"
      ".some((n) => n.textContent.trim() === 'Ann')",
      "sealing-legacy-participants");

  // Locked and opened again, the sealed library is not written. The first
  // opening after this one runs the timeline pass, which fills the phone
  // chunk's sample count.
  reopen_for_the_timeline();
  if (HasFatalFailure()) return;
  const auto written = session_times();
  ASSERT_TRUE(driver.execute("window.sealSeen = []; return true"));
  lock_and_unlock();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      driver.wait_until("return window.sealSeen.some((p) => p.done === p.total)", kStep * 3));
  EXPECT_EQ(heard().back(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(session_times(), written);
}

}  // namespace
}  // namespace tamsu::shell
