// Imported phone sessions in the real program, under Xvfb and driven by
// WebKitWebDriver: phone A's and phone B's "tamsu-5" are imported into a
// sealed profile before the program starts (B's lands renumbered); after the
// unlock the page's bridge lists both with their titles, and the library
// shows A's with the phone's transcript and plays its audio: the two chunks
// one after the other, once the finishing's compression stage (run through
// its automation row, as the import worker's finishing would run it) has
// made the session's meeting.opus.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/recording/import_audio.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using testing::append_text;
using testing::click_css;
using testing::css_present;
using testing::kStep;
using testing::page_invoke;
using testing::WebDriver;

constexpr const char* kPhonePassphrase = "Heron Quartz Meadow 7xk!";
constexpr const char* kPhoneEnterKey = "\xEE\x80\x87";
const std::vector<std::string> kPhoneChunks{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a"};

class PhoneImportWindows : public testing::OwnDesktopTest {
 protected:
  void SetUp() override {
    start_program_with_sound(TAMSU_AUTOMATION_PROGRAM, {}, [this] { import_two_phones(); });
  }
  void TearDown() override {
    OwnDesktopTest::TearDown();
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().clear_active_content_key();
  }

  const fs::path& profile() const { return profile_.path(); }

  // A passphrase vault with its content key, taken into this process, and
  // the two phones' sessions imported as the import worker would.
  void import_two_phones() {
    sealfile::testing::CheapKdf kdf;
    vault::VaultState state;
    {
      auto lifecycle = state.lock_lifecycle();
      auto created = vault::create_vault(lifecycle, profile(), state, kPhonePassphrase);
      ASSERT_TRUE(created) << created.error().text;
    }
    ASSERT_TRUE(
        vault::write_vault_kind(profile(), "passphrase", profile::host_name().value_or("")));
    const std::string slug = profile::machine_name_slug(profile::host_name());
    auto opened = vault::content_keys().open_content_keys(
        {profile(), slug},
        []() -> std::expected<sealfile::SecretBytes, vault::VaultError> {
          return sealfile::SecretBytes::copy_of(
              syncsafe::as_bytes(std::string_view(kPhonePassphrase)));
        },
        true);
    ASSERT_TRUE(opened) << opened.error().text;
    fs::create_directories(profile() / "sessions");

    const sealfile::ContentKeyPair me = sealfile::new_content_key_pair();
    const phone_sync::PhoneInbox inbox(profile() / fmt::format("sync.{}.inbox", slug));
    const auto& audio = phone_sync::testing::phone_audio();
    auto stage = [&](std::string_view phone, std::string_view name, std::string_view body) {
      ASSERT_TRUE(inbox.store_staged_file(phone, "tamsu-5", name, common::sha256_tagged_hex(body),
                                          syncsafe::as_bytes(body)))
          << name;
    };
    auto sealed = [&](std::string_view body) {
      return phone_sync::testing::phone_envelope(body, {"desk-1", me.public_key.bytes});
    };
    for (const auto& [phone, wav, title, line] :
         {std::tuple{"phone-A", &audio.wav, "Standup", "good morning team"},
          std::tuple{"phone-B", &audio.other_wav, "Retro", "ship it on friday"}}) {
      stage(phone, "manifest.json",
            sealed(phone_sync::testing::phone_manifest("tamsu-5", kPhoneChunks, 2, title)));
      stage(phone, kPhoneChunks[0], sealed(*wav));
      stage(phone, kPhoneChunks[1], audio.m4a);
      stage(phone, "transcript.json",
            phone_sync::testing::transcript_json(1'700'000'100, std::nullopt, false, line));
      phone_sync::ImportContext context;
      context.inbox = &inbox;
      context.sessions_dir = profile() / "sessions";
      context.device_id = phone;
      context.session = "tamsu-5";
      context.keys = {&me.secret, "desk-1"};
      context.paired = {"phone-A", "phone-B"};
      auto imported = phone_sync::import_phone_session(context);
      ASSERT_TRUE(imported) << phone << ": " << phone_sync::import_failure_name(imported.error());
    }
    ASSERT_TRUE(fs::exists(profile() / "sessions" / "tamsu-900000000000" / "manifest.json"));
    // A's two chunks as the import decodes them to 16 kHz, end to end.
    std::size_t samples = 0;
    for (const auto& [bytes, hint] : {std::pair{&audio.wav, "wav"}, std::pair{&audio.m4a, "m4a"}}) {
      auto decoded = recording::decode_audio_bytes(syncsafe::as_bytes(*bytes), std::string(hint));
      ASSERT_TRUE(decoded) << hint;
      samples += decoded->samples.size();
    }
    chunks_seconds_ = static_cast<double>(samples) / 16000.0;
  }

  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds limit = kStep) {
    const bool reached = testing::keep_screen_when(
        *driver_, testing::shots_folder("phone-import-windows"), script, name, limit);
    ASSERT_TRUE(reached) << name;
  }

  // The length of phone A's two chunks together.
  double chunks_seconds_ = 0;
};

TEST_F(PhoneImportWindows, ImportedSessionsAreListedAndRead) {
  WebDriver& driver = *driver_;
  testing::pass_first_run(driver, profile(), kStep, {}, "return !window.beforeReload");
  reach(css_present("[data-gate=\"unlock\"]"), "unlock");
  append_text(driver, "#unlock-passphrase", kPhonePassphrase);
  append_text(driver, "#unlock-passphrase", kPhoneEnterKey);
  reach(css_present(".rail [data-nav=\"library\"]"), "unlocked", kStep * 3);

  const std::string listed = page_invoke(driver, "list_sessions");
  for (const char* expected : {"\"tamsu-5\"", "\"tamsu-900000000000\"", "Standup", "Retro"})
    EXPECT_NE(listed.find(expected), std::string::npos) << expected << " in " << listed;
  const std::string read = page_invoke(driver, "read_session", R"({"sessionId":"tamsu-5"})");
  EXPECT_NE(read.find("phone_room"), std::string::npos) << read;

  // The finishing's compression stage: meeting.opus from the imported
  // chunks, which the player plays.
  const std::string compressed =
      page_invoke(driver, "automation_compress_session", R"({"sessionId":"tamsu-5"})");
  ASSERT_EQ(compressed.find("rejected"), std::string::npos) << compressed;

  ASSERT_TRUE(driver.execute(testing::kFollowPlayers));
  click_css(driver, ".rail [data-nav=\"library\"]");
  const std::string row = "[data-testid=\"library-list\"] .session-row[data-session=\"tamsu-5\"]";
  reach(css_present(row), "library");
  EXPECT_TRUE(driver.wait_until("return document.querySelector(" + testing::js_string(row) +
                                    ")?.textContent.includes('Standup')",
                                kStep));
  click_css(driver, row);
  reach(css_present(".detail[data-session=\"tamsu-5\"]"), "detail");
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  // The phone's line, as the transcript pane writes it.
  reach(
      "return !!document.querySelector('.transcript-pane')?.textContent"
      ".includes('Good morning team')",
      "transcript");

  // The player holds the two chunks end to end (the encoder pads the last
  // 20 ms packet, which the file's end position takes off again) and plays.
  const std::string player = "document.querySelector('.detail .playback__audio')";
  reach("const a = " + player + "; return !!a && a.readyState >= 3 && isFinite(a.duration)",
        "player");
  auto duration = driver.execute("return " + player + ".duration");
  ASSERT_TRUE(duration && duration->as_f64()) << testing::answer_text(duration);
  EXPECT_NEAR(*duration->as_f64(), chunks_seconds_, 0.05);
  // The user starts it with a click on the transcript's line; its position
  // moves through the audio (the sound server's sink takes it at its own
  // pace; the first moments go to the pipeline's start).
  click_css(driver, ".transcript-pane .turn[title^=\"Jump to\"]");
  ASSERT_TRUE(testing::keep_screen_when(driver, testing::shots_folder("phone-import-windows"),
                                        testing::playing_past(".detail .playback__audio", 0.5),
                                        "played", kStep))
      << testing::player_report(driver, sound_.get(), {profile(), home_.path()});
}

}  // namespace
}  // namespace tamsu::shell
