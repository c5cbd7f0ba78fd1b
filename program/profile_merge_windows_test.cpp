// A phone's tags, contacts and voices merged into a passphrase profile, then
// the real program started on it, under Xvfb and driven by WebKitWebDriver.
// Before the program starts, phone-A's sessions "tamsu-5" (S1, tagged with
// the phone's tag "a") and "tamsu-6" (S2) are imported, and the phone's
// records, sealed as the phone seals them, are staged in the inbox and
// merged as the import worker's pass merges them: the phone's "Work" joins
// the desktop's "work", its "ann lee" the desktop's "Ann Lee", and its voice
// of Ann the desktop's voiceprint, whose address it carries. After the
// unlock the screens and the bridge show one of each.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/profile_merge.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/recording/session_meta_store.hpp"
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
using testing::click_button;
using testing::click_css;
using testing::css_present;
using testing::js_string;
using testing::kStep;
using testing::page_invoke;
using testing::WebDriver;

// The same text creates the vault, opens its content keys and later unlocks the running program,
// so the three uses have to agree.
constexpr const char* kMergePassphrase = "Heron Quartz Meadow 7xk!";
constexpr const char* kMergingPhone = "phone-A";
// Envelopes are addressed to this id, and the import and the merge are given the same one together
// with the matching secret key.
constexpr const char* kDesktopId = "desk-1";
const std::vector<std::string> kMergedPhoneChunks{"chunks/0001/mic_0001.wav",
                                                  "chunks/0002/mic_0002.m4a"};

// The update time decides which side of a join survives: 20 here against 10 on the phone's tag, so
// id "b" and the lower-case name stay.
constexpr const char* kDesktopTags =
    R"({"tags":[{"id":"b","name":"work","color_hex":"#1E81C8","use_count":0,)"
    R"("created_at_unix_seconds":1,"updated_at_unix_seconds":20}]})";
// Updated at 12 against the phone's 10, so "c1" and its spelling survive. The voices on both sides
// already point at "c1".
constexpr const char* kDesktopContacts =
    R"({"contacts":[{"id":"c1","display_name":"Ann Lee","emails":["ann@example.org"],)"
    R"("created_at_unix_seconds":1,"updated_at_unix_seconds":12}]})";
// Differs from the desktop's tag in id, colour and the case of its name, so the two can only be
// joined by comparing names without case.
constexpr const char* kPhoneTags =
    R"({"tags":[{"id":"a","name":"Work","color_hex":"#000000","use_count":0,)"
    R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})";
constexpr const char* kPhoneContacts =
    R"({"contacts":[{"id":"c2","display_name":"ann lee","emails":[],)"
    R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})";
// Changed on the phone after the desktop's voiceprint, so it survives the
// join and takes the voiceprint's address and sessions.
constexpr const char* kPhoneVoices =
    R"({"schema_version":1,"voices":[{"id":"vp-phone","display_name":"Ann Lee",)"
    R"("contact_id":"c1","created_at_unix_seconds":2,"updated_at_unix_seconds":9,)"
    R"("samples":[]}],"removed":[]})";

// One phone's profile records in the inbox as the program's merge port
// reads, removes and acknowledges them.
phone_sync::StagedProfileFiles staged_profile(const phone_sync::PhoneInbox& inbox) {
  // The three callbacks fix the phone and the "profile" group, leaving the merge to pass only a
  // record's name.
  phone_sync::StagedProfileFiles files;
  files.read = [&inbox](std::string_view name) -> std::optional<std::string> {
    auto bytes = phone_sync::read_inbox_record(inbox, kMergingPhone, "profile", name);
    if (!bytes) return std::nullopt;
    return std::string(syncsafe::as_text(bytes->span()));
  };
  files.remove = [&inbox](std::string_view name) {
    phone_sync::remove_inbox_record(inbox, kMergingPhone, "profile", name);
  };
  files.write_receipt = [&inbox](std::string_view name, const std::string& digest,
                                 const phone_sync::IdMap& ids) -> std::expected<void, std::string> {
    // The id map is copied entry by entry into the records' own map type, which is what the
    // receipt takes.
    auto written = phone_sync::write_merge_receipt(inbox, kMergingPhone, "profile", name, digest,
                                                   records::TextMap(ids.begin(), ids.end()));
    if (!written)
      return std::unexpected(std::string(phone_sync::inbox_error_name(written.error())));
    return {};
  };
  return files;
}

// Fixture that prepares a merged profile on disk, then lets the program open it. The test process
// seals, imports and merges with its own vault state; the program shares nothing with it but the
// profile folder, so what the windows show was read back from there.
class ProfileMergeWindows : public testing::OwnDesktopTest {
 protected:
  void SetUp() override {
    start_program_with_sound(TAMSU_AUTOMATION_PROGRAM, {}, [this] { merge_the_phones_records(); });
  }
  // The desktop is taken down first. The sealing keys sit in state reached through
  // sealing_state(), not in the fixture, so without the clearing they would still be set when the
  // next test in this process runs.
  void TearDown() override {
    OwnDesktopTest::TearDown();
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().clear_active_content_key();
  }

  const fs::path& profile() const { return profile_.path(); }

  // The passphrase vault with the desktop's voiceprint of Ann, its tags and
  // contacts, phone-A's two sessions imported, then the phone's three
  // records staged and merged with the vault open.
  void merge_the_phones_records() {
    // Lives until the method returns, so creating the vault and opening its keys both happen while
    // it is in place.
    sealfile::testing::CheapKdf kdf;
    vault::VaultState state;
    {
      // The lifecycle lock is held only for the creation; the inner block ends it before the vault
      // is used again below.
      auto lifecycle = state.lock_lifecycle();
      auto created = vault::create_vault(lifecycle, profile(), state, kMergePassphrase);
      ASSERT_TRUE(created) << created.error().text;
    }
    ASSERT_TRUE(
        vault::write_vault_kind(profile(), "passphrase", profile::host_name().value_or("")));
    // Names this machine both when the content keys are opened and in the inbox folder's name, so
    // it is worked out once.
    const std::string slug = profile::machine_name_slug(profile::host_name());
    auto opened = vault::content_keys().open_content_keys(
        {profile(), slug},
        []() -> std::expected<sealfile::SecretBytes, vault::VaultError> {
          return sealfile::SecretBytes::copy_of(
              syncsafe::as_bytes(std::string_view(kMergePassphrase)));
        },
        true);
    ASSERT_TRUE(opened) << opened.error().text;
    // Changes the decrypted keys in place; the empty result returned at the end reports success.
    // The update time 5 is older than the phone voice's 9, so this voiceprint is the one to give
    // way, while its email and session exist on this side only and must be carried over.
    ASSERT_TRUE(vault::update_vault_keys(profile(), state, [](records::DecryptedKeys& keys) {
      records::Voiceprint ann;
      ann.id = "vp-desk";
      ann.display_name = "Ann Lee";
      ann.email = "ann@example.org";
      ann.contact_id = "c1";
      ann.session_ids = {"tamsu-5"};
      ann.created_at_unix_seconds = 1;
      ann.updated_at_unix_seconds = 5;
      keys.voiceprints.push_back(std::move(ann));
      return std::expected<void, vault::VaultError>{};
    }));
    // Each stream is a temporary, closed at the end of its statement, so the file is complete on
    // disk before the merge reads it.
    std::ofstream(profile() / "tags.json", std::ios::binary) << kDesktopTags;
    std::ofstream(profile() / "contacts.json", std::ios::binary) << kDesktopContacts;
    fs::create_directories(profile() / "sessions");

    // One key pair serves the whole setup: the public half seals what the phone sends, the secret
    // half opens it in the import and in the merge.
    const sealfile::ContentKeyPair me = sealfile::new_content_key_pair();
    // A slug of "desk", for instance, gives the folder "sync.desk.inbox" inside the profile.
    const phone_sync::PhoneInbox inbox(profile() / fmt::format("sync.{}.inbox", slug));
    auto sealed = [&](std::string_view body) {
      return phone_sync::testing::phone_envelope(body, {kDesktopId, me.public_key.bytes});
    };
    const auto& audio = phone_sync::testing::phone_audio();
    for (const auto& [session, title] :
         {std::pair{"tamsu-5", "Standup"}, std::pair{"tamsu-6", "Retro"}}) {
      // The digest is taken over the bytes as stored, so for a sealed file it covers the envelope
      // and not the text inside.
      auto stage = [&](std::string_view name, std::string_view body) {
        ASSERT_TRUE(inbox.store_staged_file(kMergingPhone, session, name,
                                            common::sha256_tagged_hex(body),
                                            syncsafe::as_bytes(body)))
            << name;
      };
      // The manifest lists both chunk paths, and the two calls after it stage files under those
      // same names.
      stage("manifest.json",
            sealed(phone_sync::testing::phone_manifest(session, kMergedPhoneChunks, 2, title)));
      stage(kMergedPhoneChunks[0], sealed(audio.wav));
      stage(kMergedPhoneChunks[1], audio.m4a);
      // Built afresh for each session. It keeps pointers to the inbox and the secret key, both
      // declared outside the loop and so alive through the import.
      phone_sync::ImportContext context;
      context.inbox = &inbox;
      context.sessions_dir = profile() / "sessions";
      context.device_id = kMergingPhone;
      context.session = session;
      context.keys = {&me.secret, kDesktopId};
      context.paired = {kMergingPhone};
      auto imported = phone_sync::import_phone_session(context);
      ASSERT_TRUE(imported) << session << ": " << phone_sync::import_failure_name(imported.error());
    }
    const fs::path s1 = profile() / "sessions" / "tamsu-5";
    // Done after the import, which creates the session's folder, and before the merge, which has
    // to replace the phone's "a" with the surviving "b".
    ASSERT_TRUE(recording::edit_session_meta(s1, [](records::SessionMeta& meta) {
      meta.tag_ids["a"] = records::Membership{true, 9, {}};
    }));

    for (const auto& [name, body] :
         {std::pair{"tags.json", kPhoneTags}, std::pair{"contacts.json", kPhoneContacts},
          std::pair{"voices.json", kPhoneVoices}}) {
      // Sealed once and kept, so the digest and the stored bytes come from the same envelope.
      const std::string envelope = sealed(body);
      ASSERT_TRUE(phone_sync::store_inbox_record(inbox, kMergingPhone, "profile", name,
                                                 common::sha256_tagged_hex(envelope),
                                                 syncsafe::as_bytes(envelope)))
          << name;
    }
    // Gathers the profile folder, the open vault, the inbox callbacks and the key. The vault, the
    // inbox and the secret are locals of this method, so the merge has to run before it returns.
    phone_sync::PhoneProfileMerge merge;
    merge.library.profile_dir = profile();
    merge.vault = &state;
    merge.staged = staged_profile(inbox);
    merge.agreement_secret = &me.secret;
    merge.desktop_device_id = kDesktopId;
    ASSERT_TRUE(phone_sync::merge_phone_profile(merge));
    // Each of the three merged and acknowledged, none left staged.
    EXPECT_TRUE(phone_sync::list_inbox_records(inbox, kMergingPhone).empty());
    for (const char* name : {"tags.json", "contacts.json", "voices.json"})
      EXPECT_TRUE(phone_sync::read_merge_receipt(inbox, kMergingPhone, "profile", name)) << name;
    // The tag was set on S1 as "a" only, so finding "b" shows that the merge rewrote the session's
    // own metadata and not just tags.json.
    EXPECT_EQ(recording::read_session_meta(s1).tag_ids.count("b"), 1u);
  }

  // Polls the script in the page until it is true or the limit passes, keeping a picture under the
  // given name. The name also labels the failure.
  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds limit = kStep) {
    const bool reached = testing::keep_screen_when(
        *driver_, testing::shots_folder("profile-merge-windows"), script, name, limit);
    ASSERT_TRUE(reached) << name;
  }
};

// Goes from the unlock through the tag settings, S1's detail and the voiceprint settings, then
// asks the bridge for the records themselves, since a screen shows names but not ids or emails.
TEST_F(ProfileMergeWindows, MergedTagsContactsAndVoicesShowOnce) {
  WebDriver& driver = *driver_;
  testing::pass_first_run(driver, profile(), kStep, {}, "return !window.beforeReload");
  reach(css_present("[data-gate=\"unlock\"]"), "unlock");
  // The bridge answers in JSON, where a command with nothing to return gives "null"; a refusal
  // would read differently and stop the test here.
  ASSERT_EQ(
      page_invoke(driver, "unlock_vault", R"({"passphrase":)" + js_string(kMergePassphrase) + "}"),
      "null");
  // The mark is set on the current page's window and a reload discards it, so its absence tells
  // the new page from the old one.
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  // This wait spans a whole page load, hence three times the usual limit.
  reach(css_present(".rail [data-nav=\"library\"]"), "unlocked", kStep * 3);

  // Settings → Tags: the phone's "Work" is gone into the desktop's "work",
  // which S1 now carries.
  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(testing::button_present("Tags"), kStep));
  click_button(driver, "Tags");
  const std::string tag_rows =
      "[...document.querySelectorAll('[data-section=\"tags\"] "
      ".option-row:not(.option-row--new)')].map((r) => r.textContent)";
  // The expression is stored without "return" so that it can first be polled for its length and
  // then read for its value.
  reach("return " + tag_rows + ".length > 0", "settings-tags");
  auto rows = driver.execute("return " + tag_rows);
  // The answer must be a list with exactly one entry before front() is used; an unjoined tag would
  // give two.
  ASSERT_TRUE(rows && rows->as_list()) << testing::answer_text(rows);
  ASSERT_EQ(rows->as_list()->size(), 1u) << testing::answer_text(rows);
  const std::string* text = rows->as_list()->front().as_string();
  // A row that is not text becomes an empty string, so the checks below fail with a message
  // instead of following a null pointer.
  const std::string row = text ? *text : std::string();
  // The search is case-sensitive, so these two checks together tell which of the two spellings
  // survived.
  EXPECT_NE(row.find("work"), std::string::npos) << row;
  EXPECT_EQ(row.find("Work"), std::string::npos) << row;
  // Both tag records carry a use_count of 0, so the one session shown here is S1, moved over from
  // the phone's tag.
  EXPECT_NE(row.find("1 session · no prompt"), std::string::npos) << row;

  // S1's tag row.
  click_css(driver, ".rail [data-nav=\"library\"]");
  const std::string s1 = "[data-testid=\"library-list\"] .session-row[data-session=\"tamsu-5\"]";
  reach(css_present(s1), "library");
  // Selecting the row opens the detail pane that the chip query below is limited to.
  click_css(driver, s1);
  // A chip's name is its own element; its edit and remove buttons are
  // beside it.
  const std::string chips =
      "[...document.querySelectorAll('.detail[data-session=\"tamsu-5\"] .detail__tags "
      ".tag-chip')].map((c) => c.querySelector('.tag-chip__name')?.textContent.trim() ?? '')";
  reach("return " + chips + ".length > 0", "s1-tags");
  auto shown = driver.execute("return " + chips);
  // Comparing the whole list also catches a leftover chip for "a" or a second "work".
  EXPECT_EQ(testing::answer_text(shown), R"(["work"])");

  // Settings → Voiceprints (shown in Nerd Mode): the phone's voice and the
  // desktop's voiceprint of Ann are one.
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  testing::open_settings_section(driver, "Voiceprints", kStep);
  const std::string voice_rows =
      "[...document.querySelectorAll('[data-section=\"Voiceprints\"] tr[data-voiceprint]')]"
      ".map((r) => r.querySelector('td')?.textContent)";
  reach("return " + voice_rows + ".length > 0", "settings-voiceprints");
  auto voices = driver.execute("return " + voice_rows);
  // Only each row's first cell is read, so two unjoined voices would show as two names here.
  EXPECT_EQ(testing::answer_text(voices), R"(["Ann Lee"])");

  const std::string voiceprints = page_invoke(driver, "list_voiceprints");
  // Counts the key rather than the name, so a second voiceprint is noticed whatever it is called.
  EXPECT_EQ(testing::count_of(voiceprints, "\"display_name\":"), 1u) << voiceprints;
  // The phone's id won with update time 9 over 5, while the email can only have come from the
  // desktop's voiceprint, as the phone's voice has none.
  EXPECT_NE(voiceprints.find(R"("id":"vp-phone")"), std::string::npos) << voiceprints;
  EXPECT_NE(voiceprints.find(R"("display_name":"Ann Lee")"), std::string::npos) << voiceprints;
  EXPECT_NE(voiceprints.find(R"("email":"ann@example.org")"), std::string::npos) << voiceprints;
  const std::string contacts = page_invoke(driver, "list_contacts");
  EXPECT_EQ(testing::count_of(contacts, "\"display_name\":"), 1u) << contacts;
  EXPECT_NE(contacts.find(R"("id":"c1")"), std::string::npos) << contacts;
  // Searches the whole answer, so "c2" may not remain even as a reference inside the surviving
  // contact.
  EXPECT_EQ(contacts.find("c2"), std::string::npos) << contacts;
}

}  // namespace
}  // namespace tamsu::shell
