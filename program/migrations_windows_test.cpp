// The library migrations in the real program, under Xvfb and driven by
// WebKitWebDriver: a profile an older build left (tags and a retired
// provider inside the key set, a voiceprint with a bare embedding, the
// numeric microphone id and a retired speech model in this machine's
// settings, a parakeet models folder, a phone inbox in the flat layout with
// a file staged in plain, imports cut short) is brought up to date by the
// first unlock, and a second unlock changes nothing.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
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
using testing::DesktopSession;
using testing::Environment;
using testing::page_invoke;
using testing::Rendering;
using testing::text_present;
using testing::WebDriver;

using testing::kLoad;
using testing::kReady;
using testing::kStep;
constexpr const char* kPassphrase = "Heron Quartz Meadow 7xk!";
// WebDriver's Enter key, U+E007.
constexpr const char* kEnterKey = "\xEE\x80\x87";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MigrationsWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    env_ = {{"TAMSU_PROFILE_DIR", profile().string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    server_ = testing::start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(server_);
    mic_id_ = tamsu::testing::source_id("t_mic");
    ASSERT_NE(mic_id_, 0u);
    prepare_older_profile();
    if (HasFatalFailure()) return;
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_until(kReady, kLoad)) << "the main page did not load";
  }

  void TearDown() override {
    driver_.reset();
    server_.reset();
  }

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
    const bool reached = driver_->wait_until(script, limit);
    testing::settle(*driver_);
    testing::save_screenshot(*driver_, testing::shots_folder("migrations-windows"),
                             reached ? name : name + "-not-reached");
    ASSERT_TRUE(reached) << name;
  }

  // Opens the settings section `name` from the rail.
  void open_section(const std::string& name) {
    WebDriver& driver = *driver_;
    click_css(driver, ".rail button.nav-item:last-of-type");
    ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), kStep));
    testing::click_element(driver, "xpath",
                           "//button[contains(@class, 'settings-tab') and normalize-space()=" +
                               testing::js_string(name) + "]");
    ASSERT_TRUE(
        driver.wait_until("return document.querySelector('.settings-tab.is-on')?.textContent === " +
                              testing::js_string(name),
                          kStep));
  }

  void unlock() {
    reach(css_present("[data-gate=\"unlock\"]"), "unlock");
    append_text(*driver_, "#unlock-passphrase", kPassphrase);
    append_text(*driver_, "#unlock-passphrase", kEnterKey);
    reach(css_present(".rail [data-nav=\"record\"]"), "unlocked", kStep * 3);
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  std::unique_ptr<DesktopSession> desktop_;
  Environment env_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
  std::unique_ptr<WebDriver> driver_;
  std::uint32_t mic_id_ = 0;
};

TEST_F(MigrationsWindows, TheFirstUnlockMigratesTheProfileAndTheNextChangesNothing) {
  WebDriver& driver = *driver_;
  for (const char* step : {"accept_eula", "accept_consent", "onboarding_finish"})
    ASSERT_EQ(page_invoke(driver, step), "null") << step;
  ASSERT_EQ(page_invoke(driver, "bootstrap_set",
                        R"({"profileDir":)" + testing::js_string(profile().string()) + "}"),
            "null");
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until("return !window.beforeReload", kStep));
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
  auto recorded = [&](const std::vector<std::string>& ids) {
    return tamsu::testing::wait_until(
        [&] {
          const std::string now = read_text(marker);
          return std::ranges::all_of(
              ids, [&](const std::string& id) { return now.find(id) != std::string::npos; });
        },
        kStep * 3);
  };
  ASSERT_TRUE(recorded({"2026-07-speech-levels-backfill", "2026-09-phone-chunks-to-wav",
                        "2026-10-transcripts-regroup-by-sentence", "2026-11-seal-sessions"}))
      << read_text(marker);
  // The passphrase's controls are offered in Nerd Mode.
  const std::string nerd =
      page_invoke(driver, "update_machine_settings", R"({"patch":{"nerd_mode":true}})");
  ASSERT_EQ(nerd.find("rejected"), std::string::npos) << nerd;
  auto lock_and_unlock = [&] {
    open_section("Profile");
    reach(button_present("Lock vault now"), "settings-profile");
    click_button(driver, "Lock vault now");
    unlock();
  };
  lock_and_unlock();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(recorded({"2026-10-sample-true-timeline-"})) << read_text(marker);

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
  std::string logged;
  for (const fs::path& root : {profile(), home_.path()}) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
      if (entry.is_regular_file() && entry.path().extension() == ".log")
        logged += read_text(entry.path());
    }
  }
  EXPECT_NE(logged.find("migration 2026-05-vault-v3-tags-out: applied"), std::string::npos);
  EXPECT_EQ(logged.find("failed (will retry next unlock)"), std::string::npos) << logged;
}

}  // namespace
}  // namespace tamsu::shell
