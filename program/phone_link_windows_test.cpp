// The phone link in the real program, under Xvfb and driven by
// WebKitWebDriver: a phone simulated here, paired by seeding the sync
// identity before the program starts, talks to the program's listener over
// TLS on 127.0.0.1. Its hellos decide what it uploads, the import worker
// imports the staged session, the page's bridge lists it with its title,
// and the phone's tombstone takes it out of the library again.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sim/tls.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/phone_sync/testing/sim_records.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using phone_sim::Phone;
using phone_sim::phone_exchange;
using phone_sim::Reply;
using testing::append_text;
using testing::css_present;
using testing::kStep;
using testing::page_invoke;
using testing::WebDriver;

// Plays the phone's side of one session's round trip from the test process while the real program
// runs beside it. The fixture writes a vault and a pairing record into the profile first, keeping
// the desktop's id and public key for sealing the manifest. The test then unlocks the page, reads
// the port from the program's log, and only after that can `send` reach the listener. Requests go
// through `send`, signed with the keys that were seeded as paired, and their effect is watched
// through the page's bridge.
constexpr const char* kLinkPassphrase = "Heron Quartz Meadow 7xk!";
constexpr const char* kLinkEnterKey = "\xEE\x80\x87";
const std::vector<std::string> kLinkChunks{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a"};

class PhoneLinkWindows : public testing::OwnDesktopTest {
 protected:
  void SetUp() override {
    // The setting names no usable port number, so the test learns the real one from the log, in
    // `listening_port`.
    start_program_with_sound(TAMSU_AUTOMATION_PROGRAM, {{"TAMSU_TEST_SYNC_PORT", "0"}},
                             [this] { pair_the_phone(); });
  }
  // Seeding ran in this process, so the cached identity and the sealing keys are left in its own
  // shared state. They are dropped after the base teardown, so that a later test in the same
  // binary doesn't start with them.
  void TearDown() override {
    OwnDesktopTest::TearDown();
    phone_sync::forget_cached_sync_identity();
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().clear_active_content_key();
  }

  const fs::path& profile() const { return profile_.path(); }

  // A passphrase vault, and the sync identity with the simulated phone among
  // its paired phones, as pairing leaves them.
  void pair_the_phone() {
    sealfile::testing::CheapKdf kdf;
    profile::AppState::Options options;
    options.profile_dir = profile();
    options.host_name = profile::host_name();
    profile::AppState state(std::move(options));
    vault::VaultState vault;
    {
      // `create_vault` takes the held lock as an argument. The block releases it before the
      // identity is loaded and saved with the same vault.
      auto lifecycle = vault.lock_lifecycle();
      auto created = vault::create_vault(lifecycle, profile(), vault, kLinkPassphrase);
      ASSERT_TRUE(created) << created.error().text;
    }
    ASSERT_TRUE(
        vault::write_vault_kind(profile(), "passphrase", profile::host_name().value_or("")));
    auto loaded = phone_sync::load_sync_identity(state, vault);
    ASSERT_TRUE(loaded) << loaded.error().text;
    // One star unwraps the result, the other reaches the identity. The phone is added to a copy,
    // and the program sees it only because `save_sync_identity` then stores that copy.
    records::SyncIdentity identity = **loaded;
    identity.paired.push_back(phone_sync::testing::paired_record(phone_.keys));
    ASSERT_TRUE(phone_sync::save_sync_identity(state, vault, identity));
    desktop_id_ = identity.device_id;
    const auto x25519 = common::base64_decode(*phone_sync::identity_x25519_public_b64(identity));
    // `std::copy` checks no bounds, so the decoded key must have exactly the array's size before
    // it is copied in.
    ASSERT_TRUE(x25519 && x25519->size() == desktop_x25519_.size());
    std::copy(x25519->begin(), x25519->end(), desktop_x25519_.begin());
  }

  // The listener's port, from the log line of its start.
  std::uint16_t listening_port() {
    // Stays 0 when the line doesn't turn up in time, which the caller treats as failure.
    std::uint16_t port = 0;
    const auto found = [&] {
      std::error_code ec;
      // With an error code, a log folder that doesn't exist yet gives an empty loop instead of an
      // exception, and the search is tried again 100 ms later.
      for (const auto& entry : fs::directory_iterator(profile() / "logs", ec)) {
        std::ifstream in(entry.path());
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        const auto at = text.find("sync: listening on ");
        if (at == std::string::npos) continue;
        const auto line_end = text.find('\n', at);
        const auto colon = text.rfind(':', line_end);
        port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, line_end - colon - 1)));
        return true;
      }
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + kStep * 3;
    while (!found() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return port;
  }

  // Each call takes the next nonce, so repeating a hello with the same body still makes a new
  // signed request. `extra` holds whole header lines, each with its own CRLF.
  Reply send(std::string_view method, std::string_view target, std::string_view body,
             const std::string& extra = {}) {
    return phone_exchange(port_, &phone_.keys,
                          phone_.signed_request(method, target, body, phone_.next_nonce(), extra));
  }

  // The phone's hello announcing its session's manifest and transcript;
  // the files it wants back.
  std::vector<std::string> hello(std::string_view manifest, std::string_view transcript) {
    // Only hashes are announced, so the strings passed here must be the very bytes uploaded later.
    // The doubled braces are fmt's escape for single ones.
    const std::string body =
        fmt::format(R"({{"v":5,"device_id":"{}","sessions":[{{"id":"tamsu-5","inputs":)"
                    R"({{"manifest":"{}","transcript":"{}"}},"artifacts":[]}}]}})",
                    phone_.keys.device_id, common::sha256_tagged_hex(manifest),
                    common::sha256_tagged_hex(transcript));
    const Reply reply = send("POST", "/hello", body);
    // An ASSERT can't be used in a function that returns a value. A bad status is recorded as a
    // failure and parsing goes on; a reply without a "wants" list gives an empty result.
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> wants;
    auto value = json::parse_json(reply.body);
    const json::JsonValue* list = value ? value->find("wants") : nullptr;
    if (list && list->as_list())
      for (const json::JsonValue& want : *list->as_list())
        if (const json::JsonValue* file = want.find("file"); file && file->as_string())
          wants.push_back(*file->as_string());
    return wants;
  }

  // The target names the content by its hash, while the headers say which session and file it
  // belongs to.
  int upload(std::string_view file, std::string_view body) {
    return send("PUT", "/file/" + common::sha256_tagged_hex(body), body,
                fmt::format("X-Tamsu-Session: tamsu-5\r\nX-Tamsu-File: {}\r\n", file))
        .status;
  }

  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds limit = kStep) {
    const bool reached = testing::keep_screen_when(
        *driver_, testing::shots_folder("phone-link-windows"), script, name, limit);
    ASSERT_TRUE(reached) << name;
  }

  // Whether `list_sessions` through the bridge names tamsu-5, within the
  // wait.
  bool listed(bool wanted, std::chrono::milliseconds limit) {
    // The page is asked before the clock is checked, so even a zero limit gets one look. With
    // `wanted` false this waits for the session to disappear. The quotes in the search keep an id
    // such as "tamsu-50" from matching.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      last_listing_ = page_invoke(*driver_, "list_sessions");
      if ((last_listing_.find("\"tamsu-5\"") != std::string::npos) == wanted) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The same keys go into the seeded pairing record and sign the requests.
  Phone phone_;
  std::string desktop_id_;
  phone_sync::testing::Key32 desktop_x25519_{};
  std::uint16_t port_ = 0;
  std::string last_listing_;
};

TEST_F(PhoneLinkWindows, APhonesSessionArrivesAndItsTombstoneRemovesIt) {
  WebDriver& driver = *driver_;
  testing::pass_first_run(driver, profile(), kStep, {}, "return !window.beforeReload");
  reach(css_present("[data-gate=\"unlock\"]"), "unlock");
  append_text(driver, "#unlock-passphrase", kLinkPassphrase);
  append_text(driver, "#unlock-passphrase", kLinkEnterKey);
  reach(css_present(".rail [data-nav=\"library\"]"), "unlocked", kStep * 3);
  port_ = listening_port();
  ASSERT_NE(port_, 0) << "no \"sync: listening on\" line";

  // The manifest sealed to this desktop, the chunks as the phone recorded
  // them; each hello wants what is still missing.
  const auto& audio = phone_sync::testing::phone_audio();
  // Sealed once and reused: the hellos and the upload must all carry the same hash for this file.
  const std::string manifest = phone_sync::testing::phone_envelope(
      phone_sync::testing::phone_manifest("tamsu-5", kLinkChunks), {desktop_id_, desktop_x25519_});
  const std::string transcript =
      phone_sync::testing::transcript_json(1'700'000'100, std::nullopt, false);
  // The chunks aren't wanted yet, because the hello doesn't mention them; their names are inside
  // the manifest. The comparison also fixes the order of the list.
  EXPECT_EQ(hello(manifest, transcript),
            (std::vector<std::string>{"manifest.json", "transcript.json"}));
  EXPECT_EQ(upload("manifest.json", manifest), 200);
  EXPECT_EQ(upload("transcript.json", transcript), 200);
  EXPECT_EQ(hello(manifest, transcript), kLinkChunks) << "the manifest's chunks are wanted";
  EXPECT_EQ(upload(kLinkChunks[0], audio.wav), 200);
  EXPECT_EQ(upload(kLinkChunks[1], audio.m4a), 200);

  // The last upload hands the ready session to the import worker.
  ASSERT_TRUE(listed(true, kStep * 6)) << last_listing_;
  EXPECT_NE(last_listing_.find("Standup"), std::string::npos) << last_listing_;
  // The import record is written just after the session's files.
  const auto settled_by = std::chrono::steady_clock::now() + kStep;
  // The session can be listed while a hello still wants files, so the hello is repeated every 200
  // ms, for up to one `kStep`, until the list is empty. The check after the loop judges the last
  // answer.
  std::vector<std::string> wanted = hello(manifest, transcript);
  while (!wanted.empty() && std::chrono::steady_clock::now() < settled_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wanted = hello(manifest, transcript);
  }
  EXPECT_TRUE(wanted.empty()) << "nothing is wanted once it is imported";

  const records::TombstoneRecord tombstone =
      phone_sync::testing::phone_tombstone(phone_.keys, "tamsu-5", 1);
  EXPECT_EQ(send("POST", "/tombstone", records::serialize_tombstone_record(tombstone)).status, 200);
  EXPECT_TRUE(listed(false, kStep)) << last_listing_;
  // The listing shows only what the page is told, so the session's folder is checked on disk as
  // well, once the listing has dropped it.
  EXPECT_FALSE(fs::exists(profile() / "sessions" / "tamsu-5"));
}

}  // namespace
}  // namespace tamsu::shell
