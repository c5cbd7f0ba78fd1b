// The whole road of a phone's recording in the real program, under Xvfb
// and driven by WebKitWebDriver: a fresh profile with a keyless provider at
// the fake provider server set up in Settings → Providers; a phone paired
// from Mobile Sync by the QR code on screen; its recorded session said in a
// hello and uploaded until nothing is wanted; the toasts, the session opened
// on its summary, its transcript and player, its Library row; the next
// hello's signed summary offer and its fetch; a second session taken out
// by the phone's tombstone; the first deleted by the user, the desktop's
// tombstone in the next hello and a late upload refused; and a restart
// whose scan of unfinished sessions leaves the finished one alone.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sim/tls.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/testing/pairing_phone.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using phone_sim::Reply;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::Environment;
using testing::js_string;
using testing::kLoad;
using testing::kReady;
using testing::kStep;
using testing::page_invoke;
using testing::Rendering;
using testing::text_present;
using testing::WebDriver;

constexpr const char* kRoadTitle = "Standup with Dana";
constexpr const char* kRoadSummary = "Dana moves the beta to Friday.";
constexpr const char* kRoadWords = "dana moves the beta to friday";
const std::vector<std::string> kRoadChunks{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a"};

// Keeps the title of every toast the page shows, in order, in
// window.roadToasts: the import's first toast may last well under a second.
constexpr const char* kFollowToasts =
    "window.roadToasts = [];"
    "const note = () => {"
    "  for (const t of document.querySelectorAll('.bgfin-toast .bgfin-text')) {"
    "    const title = t.firstChild?.textContent ?? '';"
    "    const seen = window.roadToasts;"
    "    if (title && seen[seen.length - 1] !== title) seen.push(title);"
    "  }"
    "};"
    "new MutationObserver(note).observe(document.body,"
    "    {subtree: true, childList: true, characterData: true});"
    "return true;";

// A phone's session as it recorded it: the manifest (sealed to the
// desktop), its chunks, its transcript, notes and live lines.
struct RoadSession {
  std::string id;
  std::string manifest;
  std::vector<std::pair<std::string, std::string>> chunks;
  std::string transcript;
  std::string notes;
  std::string live;
};

// The phone's transcript of `session`: one line of `words`.
std::string road_transcript(const std::string& session, std::string_view words) {
  auto transcript = records::deserialize_session_transcript(
      phone_sync::testing::transcript_json(std::time(nullptr) - 60, std::nullopt, false, words));
  EXPECT_TRUE(transcript);
  transcript->session_id = session;
  transcript->chunks.at(0).tracks.at(0).source_wav_relative = kRoadChunks[0];
  return *records::serialize_session_transcript(*transcript);
}

// The manifest of a session recorded two minutes ago (an unfinished one
// that old is what the orphan scan takes up).
std::string road_manifest(const std::string& session, const std::vector<std::string>& chunks,
                          std::string_view title) {
  auto manifest = json::parse_json(phone_sync::testing::phone_manifest(session, chunks, 2, title));
  EXPECT_TRUE(manifest);
  const std::int64_t created = std::time(nullptr) - 120;
  auto& object = *manifest->as_object();
  object["created_at_unix_seconds"] = created;
  for (json::JsonValue& chunk : *object["chunks"].as_list()) {
    auto& fields = *chunk.as_object();
    fields["started_at_unix_seconds"] =
        created + 2 * static_cast<std::int64_t>(*fields["index"].as_u64());
  }
  return json::write_json_pretty(*manifest);
}

class SyncRoadWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    // A port the system picked, freed for the program: its phones are told
    // the port it was given, which the shipped program fixes at 7845.
    std::uint16_t port = 0;
    {
      testing::HeldPort held;
      port = held.port;
    }
    ASSERT_NE(port, 0);
    env_ = {{"TAMSU_PROFILE_DIR", profile().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"TAMSU_TEST_SYNC_PORT", std::to_string(port)}};
    server_ = testing::start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(server_);
    start_program();
  }
  void TearDown() override {
    driver_.reset();
    server_.reset();
    phone_sync::forget_cached_sync_identity();
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().clear_active_content_key();
  }

  void start_program() {
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_until(kReady, kLoad)) << "the main page did not load";
  }

  const fs::path& profile() const { return profile_.path(); }

  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds limit = kStep) {
    const bool reached = testing::keep_screen_when(*driver_, shots_, script, name, limit);
    ASSERT_TRUE(reached) << name;
  }

  // Settings → Providers: the fake server as the keyless local provider,
  // its model listed, saved and enabled.
  void set_up_the_provider() {
    WebDriver& driver = *driver_;
    // Other providers than the built-in model are Nerd Mode's.
    ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
    testing::open_settings_section(driver, "Providers", kStep);
    const std::string card = "[data-provider=\"ollama\"]";
    reach(
        "return !!document.evaluate(\"//*[@data-provider='ollama']//button[normalize-space()="
        "'Configure']\", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)"
        ".singleNodeValue",
        "1-providers");
    click_element(driver, "xpath",
                  "//*[@data-provider='ollama']//button[normalize-space()='Configure']");
    ASSERT_TRUE(driver.wait_until(css_present(card + "[data-step=\"1\"]"), kStep));
    testing::append_text(driver, card + " input.input", provider_.base_url());
    click_button(driver, "Test connection & list models →");
    reach(css_present(card + "[data-step=\"2\"]"), "1-provider-models");
    click_button(driver, "Save");
    ASSERT_TRUE(driver.wait_until(css_present(card + ":not([data-step])"), kStep));
    const std::string enable = "//*[@data-provider='ollama']//button[normalize-space()='Enable']";
    if (!testing::element_of(driver, "xpath", enable).empty())
      click_element(driver, "xpath", enable);
    reach(
        "return document.querySelector('[data-provider=\"ollama\"]')?.textContent"
        ".includes('● Enabled')",
        "1-provider-enabled");
  }

  // Mobile Sync → "Pair a device": the QR code read off the screenshot by
  // zbarimg, and the phone pairing with what it read. Keeps the desktop's
  // keys from the start reply.
  void pair_the_phone() {
    WebDriver& driver = *driver_;
    testing::open_settings_section(driver, "Mobile Sync", kStep);
    ASSERT_TRUE(driver.wait_until(testing::button_present("Pair a device"), kStep));
    click_button(driver, "Pair a device");
    reach(css_present("svg[aria-label=\"Pairing code\"]"), "2-pairing-code");
    common::ChildCommand zbar{
        .program = "zbarimg",
        .args = {"--quiet", "--raw", (shots_ / "2-pairing-code.png").string()}};
    auto read = common::run_child(zbar, std::chrono::seconds(30));
    ASSERT_TRUE(read && read->status.success())
        << (read ? read->stderr_bytes : "zbarimg did not run");
    std::smatch parts;
    const std::string qr = read->stdout_bytes;
    ASSERT_TRUE(std::regex_search(qr, parts, std::regex(R"(^tamsu-pair:2:[^@]+@[^:]+:(\d+))")))
        << qr;
    port_ = static_cast<std::uint16_t>(std::stoi(parts[1].str()));
    ASSERT_NE(port_, 0) << qr;

    pairing_.name = "Pixel 8";
    auto key = phone_sync::testing::key_from_code(parts[0].str());
    ASSERT_TRUE(key) << qr;
    const auto start = phone_sim::tls_exchange(
        port_, &pairing_.keys,
        phone_sync::testing::PairingPhone::post("/pair/start", pairing_.start_body(*key)));
    ASSERT_EQ(start.status, 200) << qr << " " << page_invoke(driver, "sync_status");
    ASSERT_TRUE(pairing_.accept_start_reply(*key, start.body, start.server_spki_sha256_b64));
    desktop_id_ = phone_sync::testing::json_text_member(start.body, "device_id");
    desktop_ed25519_b64_ = phone_sync::testing::json_text_member(start.body, "ed25519_pub_b64");
    const auto x25519 =
        common::base64_decode(phone_sync::testing::json_text_member(start.body, "x25519_pub_b64"));
    ASSERT_TRUE(x25519 && x25519->size() == desktop_x25519_.size());
    std::copy(x25519->begin(), x25519->end(), desktop_x25519_.begin());
    const auto confirmed = phone_sim::tls_exchange(
        port_, &pairing_.keys, pairing_.confirm_request(pairing_.confirm_body()));
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    phone_.keys = pairing_.keys;
    reach(css_present("button[aria-label=\"Actions for Pixel 8\"]"), "2-paired");
  }

  RoadSession recorded(const std::string& id, std::string_view title, std::string_view words,
                       const std::vector<std::pair<std::string, const std::string*>>& chunks) {
    RoadSession s;
    s.id = id;
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : chunks) paths.push_back(path);
    s.manifest = phone_sync::testing::phone_envelope(road_manifest(id, paths, title),
                                                     {desktop_id_, desktop_x25519_});
    for (const auto& [path, bytes] : chunks) {
      // The phone seals its WAV chunks and sends its AAC as recorded.
      s.chunks.emplace_back(
          path, path.ends_with(".wav")
                    ? phone_sync::testing::phone_envelope(*bytes, {desktop_id_, desktop_x25519_})
                    : *bytes);
    }
    s.transcript = road_transcript(id, words);
    s.notes = R"({"runs":[{"text":"Ask Dana about the beta","stamp_ms":500}],"annotations":[]})";
    records::LiveTranscriptLine line;
    line.start_ms = 0;
    line.end_ms = 900;
    line.text = std::string(words);
    line.final = true;
    s.live = *records::encode_live_transcript_line(line) + "\n";
    return s;
  }

  Reply send(std::string_view method, std::string_view target, std::string_view body,
             const std::string& extra = {}) {
    return phone_sim::phone_exchange(
        port_, &phone_.keys,
        phone_.signed_request(method, target, body, phone_.next_nonce(), extra));
  }

  // The phone's hello announcing `sessions` (none: a bare hello); its reply.
  json::JsonValue hello(const std::vector<const RoadSession*>& sessions) {
    std::string announced;
    for (const RoadSession* s : sessions) {
      if (!announced.empty()) announced += ",";
      announced += fmt::format(
          R"({{"id":"{}","inputs":{{"manifest":"{}","transcript":"{}","notes":"{}",)"
          R"("live_transcript":"{}"}},"artifacts":[]}})",
          s->id, common::sha256_tagged_hex(s->manifest), common::sha256_tagged_hex(s->transcript),
          common::sha256_tagged_hex(s->notes), common::sha256_tagged_hex(s->live));
    }
    const Reply reply = send("POST", "/hello",
                             fmt::format(R"({{"v":5,"device_id":"{}","sessions":[{}]}})",
                                         phone_.keys.device_id, announced));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto value = json::parse_json(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : json::JsonValue(json::JsonValue::Object{});
  }

  static std::vector<std::string> wanted_files(const json::JsonValue& reply) {
    std::vector<std::string> files;
    if (const json::JsonValue* wants = reply.find("wants"); wants && wants->as_list())
      for (const json::JsonValue& want : *wants->as_list())
        if (const json::JsonValue* file = want.find("file"); file && file->as_string())
          files.push_back(*file->as_string());
    return files;
  }

  int upload(const RoadSession& s, std::string_view file, std::string_view body) {
    return send("PUT", "/file/" + common::sha256_tagged_hex(body), body,
                fmt::format("X-Tamsu-Session: {}\r\nX-Tamsu-File: {}\r\n", s.id, file))
        .status;
  }

  std::string bytes_of(const RoadSession& s, const std::string& file) {
    if (file == "manifest.json") return s.manifest;
    if (file == "transcript.json") return s.transcript;
    if (file == "notes.json") return s.notes;
    if (file == "live_transcript.jsonl") return s.live;
    for (const auto& [path, bytes] : s.chunks)
      if (path == file) return bytes;
    ADD_FAILURE() << "the desktop wants a file the phone does not have: " << file;
    return {};
  }

  // Hellos and uploads until a hello wants nothing; what was uploaded.
  std::vector<std::string> upload_until_nothing_is_wanted(const RoadSession& s) {
    std::vector<std::string> sent;
    for (int round = 0; round < 6; ++round) {
      const std::vector<std::string> files = wanted_files(hello({&s}));
      if (files.empty()) return sent;
      for (const std::string& file : files) {
        EXPECT_EQ(upload(s, file, bytes_of(s, file)), 200) << file;
        sent.push_back(file);
      }
    }
    ADD_FAILURE() << "the desktop still wants files after six hellos";
    return sent;
  }

  // The hello's answer once the import has settled (its record is written
  // just after the session's files): the first that wants nothing.
  json::JsonValue settled_hello(const RoadSession& s) {
    const auto until = std::chrono::steady_clock::now() + kStep * 3;
    json::JsonValue reply = hello({&s});
    while (!wanted_files(reply).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reply = hello({&s});
    }
    return reply;
  }

  std::string library_row(const std::string& id) const {
    return "[data-testid=\"library-list\"] .session-row[data-session=\"" + id + "\"]";
  }

  tamsu::testing::TempDir home_{"tamsu-road-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-road-profile"};
  const fs::path shots_ = testing::shots_folder("sync-road-windows");
  providers_http::testing::FakeProviderServer provider_;
  phone_sync::testing::PairingPhone pairing_;
  phone_sim::Phone phone_;
  std::string desktop_id_;
  std::string desktop_ed25519_b64_;
  phone_sync::testing::Key32 desktop_x25519_{};
  std::uint16_t port_ = 0;
  std::unique_ptr<DesktopSession> desktop_;
  Environment env_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(SyncRoadWindows, APhonesRecordingTravelsTheWholeRoad) {
  WebDriver& driver = *driver_;
  provider_.set_chat_content(
      fmt::format(R"({{"tldr":"{}","decisions":["Ship the beta"]}})", kRoadSummary));
  provider_.set_chat_content_when("chapterer",
                                  R"({"chapters":[{"title":"Opening","start_hms":"00:00:00"}]})");
  testing::enter_fresh_profile(driver, profile(), kStep);
  set_up_the_provider();
  if (HasFatalFailure()) return;
  pair_the_phone();
  if (HasFatalFailure()) return;

  // The recorded session, said and uploaded until nothing is wanted; the
  // window follows with its toasts.
  click_css(driver, ".rail [data-nav=\"library\"]");
  ASSERT_TRUE(driver.execute(kFollowToasts));
  ASSERT_TRUE(driver.execute(testing::kFollowPlayers));
  const auto& audio = phone_sync::testing::phone_audio();
  const RoadSession first = recorded("tamsu-5", kRoadTitle, kRoadWords,
                                     {{kRoadChunks[0], &audio.wav}, {kRoadChunks[1], &audio.m4a}});
  const std::vector<std::string> sent = upload_until_nothing_is_wanted(first);
  for (const std::string& file : {std::string("manifest.json"), std::string("transcript.json"),
                                  std::string("notes.json"), kRoadChunks[0], kRoadChunks[1]})
    EXPECT_NE(std::find(sent.begin(), sent.end(), file), sent.end()) << file << " never wanted";
  const std::string arrived = fmt::format("\"{}\" arrived from Pixel 8", kRoadTitle);
  reach(text_present(arrived), "4-arrived", kStep * 6);
  const auto toasts = driver.execute("return window.roadToasts");
  ASSERT_TRUE(toasts && toasts->as_list());
  std::vector<std::string> titles;
  for (const json::JsonValue& title : *toasts->as_list()) titles.push_back(*title.as_string());
  const auto importing =
      std::find(titles.begin(), titles.end(), "Importing a recording from Pixel 8");
  EXPECT_NE(importing, titles.end()) << testing::answer_text(*toasts);
  EXPECT_LT(importing, std::find(titles.begin(), titles.end(), arrived))
      << testing::answer_text(*toasts);

  // A click opens the session on its summary; the transcript tab shows the
  // phone's words; the player plays.
  click_css(driver, "[data-toast-id^=\"sync-import-\"].bgfin-toast--clickable");
  reach(css_present(
            ".detail[data-session=\"tamsu-5\"] [data-tab=\"summary\"][aria-selected=\"true\"]") +
            " && " + text_present(kRoadSummary).substr(7),
        "4-summary", kStep * 3);
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  reach(
      "return !!document.querySelector('.transcript-pane')?.textContent.toLowerCase()"
      ".includes(" +
          js_string(kRoadWords) + ")",
      "4-transcript");
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelector('.playback__audio')?.readyState >= 1", kStep))
      << testing::answer_text(driver.execute(
             "const a = document.querySelector('.playback__audio');"
             "return a ? JSON.stringify({ready: a.readyState, error: a.error && a.error.code}) : "
             "'no player'"))
      << testing::program_log_text({profile(), home_.path()});
  // The user starts it with a click on the transcript's line. A script's
  // own play() is no click of the user's: the engine's autoplay policy
  // (sound only at the user's gesture) may refuse it, even a moment after
  // the last click.
  click_css(driver, ".transcript-pane .turn[title^=\"Jump to\"]");
  ASSERT_TRUE(testing::keep_screen_when(driver, shots_,
                                        "const a = document.querySelector('.playback__audio');"
                                        "return !a.paused && a.currentTime > 0.2",
                                        "4-playing", kStep))
      << testing::player_report(driver, server_.get(), {profile(), home_.path()});
  ASSERT_TRUE(driver.execute("document.querySelector('.playback__audio').pause(); return true"));

  // The Library row: the badge, the title, the date and a length.
  click_css(driver, ".rail [data-nav=\"library\"]");
  const std::string row = library_row("tamsu-5");
  reach(css_present(row), "5-library");
  const auto row_text = [&](const std::string& part) {
    auto text = driver.execute("return document.querySelector(" + js_string(row + " " + part) +
                               ")?.textContent ?? ''");
    return text && text->as_string() ? *text->as_string() : std::string();
  };
  EXPECT_EQ(row_text(".session-row__badge"), "SYNC");
  EXPECT_EQ(row_text(".session-row__name"), kRoadTitle);
  EXPECT_FALSE(row_text(".session-row__when").empty());
  const std::string length = row_text(".session-row__dur");
  EXPECT_TRUE(std::regex_match(length, std::regex(R"(\d+:\d\d)"))) << length;
  EXPECT_NE(length, "0:00");

  // The next hello: nothing wanted, the summary offered under the
  // desktop's signature, and its fetch the file's bytes.
  const json::JsonValue settled = settled_hello(first);
  EXPECT_TRUE(wanted_files(settled).empty()) << json::write_json_compact(settled);
  const json::JsonValue* offers = settled.find("offers");
  ASSERT_TRUE(offers && offers->as_list()) << json::write_json_compact(settled);
  const json::JsonValue* summary = nullptr;
  for (const json::JsonValue& offer : *offers->as_list())
    if (const json::JsonValue* name = offer.find("name");
        name && name->as_string() && *name->as_string() == "summary.json")
      summary = &offer;
  ASSERT_TRUE(summary) << json::write_json_compact(settled);
  const auto header = common::base64_decode(*summary->find("header_b64")->as_string());
  const auto signature = common::base64_decode(*summary->find("header_sig_b64")->as_string());
  const auto desktop_key = common::base64_decode(desktop_ed25519_b64_);
  ASSERT_TRUE(header && signature && desktop_key);
  EXPECT_TRUE(sealfile::ed25519::verify(
      *desktop_key, *signature,
      std::string_view(reinterpret_cast<const char*>(header->data()), header->size())));
  const std::string artifact = *summary->find("artifact_id")->as_string();
  const Reply fetched = send("GET", "/artifact/" + artifact, "");
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  // The library's files are sealed under the program's machine-mode vault,
  // which this process does not open: the fetch is held to the offer's
  // digest and to the summary the program showed.
  EXPECT_NE(fetched.body.find(kRoadSummary), std::string::npos) << fetched.body;
  EXPECT_EQ(common::sha256_tagged_hex(fetched.body), artifact);

  // A second session arrives; the phone's signed tombstone takes its row
  // out of the library without a click.
  const RoadSession second =
      recorded("tamsu-6", "Retro", "ship it on friday", {{kRoadChunks[0], &audio.other_wav}});
  (void)upload_until_nothing_is_wanted(second);
  reach(css_present(library_row("tamsu-6")), "7-second-arrived", kStep * 6);
  const Reply removed = send("POST", "/tombstone",
                             records::serialize_tombstone_record(
                                 phone_sync::testing::phone_tombstone(phone_.keys, "tamsu-6", 1)));
  EXPECT_EQ(removed.status, 200) << removed.body;
  reach("return !document.querySelector(" + js_string(library_row("tamsu-6")) + ") && " +
            css_present(row).substr(7),
        "7-tombstoned");
  EXPECT_FALSE(fs::exists(profile() / "sessions" / "tamsu-6"));

  // The user deletes the first session; the next hello carries the
  // desktop's tombstone for it, and a late upload is refused.
  click_css(driver, row);
  ASSERT_TRUE(driver.wait_until(css_present(".detail[data-session=\"tamsu-5\"]"), kStep));
  click_button(driver, "Action▾");
  ASSERT_TRUE(driver.wait_until(testing::button_present("✕ Delete recording…"), kStep));
  click_button(driver, "✕ Delete recording…");
  ASSERT_TRUE(driver.wait_until(css_present(".modal__typed input"), kStep));
  testing::append_text(driver, ".modal__typed input", "DELETE");
  testing::settle(driver);
  testing::save_screenshot(driver, shots_, "8-delete-confirm");
  click_css(driver, ".modal button.btn--danger-solid");
  reach("return !document.querySelector(" + js_string(row) + ")", "8-deleted");
  EXPECT_FALSE(fs::exists(profile() / "sessions" / "tamsu-5"));
  const json::JsonValue after = hello({&first});
  const json::JsonValue* tombstones = after.find("tombstones");
  ASSERT_TRUE(tombstones && tombstones->as_list() && tombstones->as_list()->size() == 1)
      << json::write_json_compact(after);
  const json::JsonValue& tombstone = tombstones->as_list()->front();
  EXPECT_EQ(*tombstone.find("session")->as_string(), "tamsu-5");
  EXPECT_EQ(*tombstone.find("origin")->as_string(), desktop_id_);
  const auto seq = tombstone.find("seq")->as_u64();
  const auto tombstone_sig = common::base64_decode(*tombstone.find("sig_b64")->as_string());
  ASSERT_TRUE(seq && tombstone_sig);
  EXPECT_TRUE(sealfile::ed25519::verify(*desktop_key, *tombstone_sig,
                                        records::tombstone_signed_text("tamsu-5", *seq)));
  EXPECT_TRUE(wanted_files(after).empty()) << json::write_json_compact(after);
  EXPECT_EQ(upload(first, "transcript.json", first.transcript), 409);

  // Quit, start again: the scan of unfinished sessions leaves the finished
  // session alone.
  const RoadSession third =
      recorded("tamsu-7", "Planning", "plan the next sprint", {{kRoadChunks[0], &audio.wav}});
  (void)upload_until_nothing_is_wanted(third);
  click_css(driver, ".rail [data-nav=\"library\"]");
  reach(css_present(library_row("tamsu-7")) + " && " +
            ("document.querySelector(" + js_string(library_row("tamsu-7") + " .session-row__dur") +
             ")?.textContent !== '…'"),
        "9-third-finished", kStep * 6);
  const std::string before_quit = testing::program_log_text({profile(), home_.path()});
  const auto shown = testing::xdotool_lines(*desktop_, home_.path() / "x11.out",
                                            {"search", "--onlyvisible", "--name", "^Tamsu$"});
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(testing::close_window_until(
      *desktop_, driver, shown[0], text_present("Minimize Tamsu when you close the window?")));
  testing::click_button_that_ends_the_program(driver, "Quit");
  (void)driver.wait_until_gone(std::chrono::seconds(10));
  driver_.reset();
  ASSERT_TRUE(testing::until_the_profile_is_free(profile(), std::chrono::seconds(60)))
      << "the program before still holds the profile";
  start_program();
  if (HasFatalFailure()) return;
  WebDriver& again = *driver_;
  reach(css_present(".rail [data-nav=\"library\"]"), "9-restarted", kLoad);
  click_css(again, ".rail [data-nav=\"library\"]");
  reach(css_present(library_row("tamsu-7")), "9-library-after-restart");
  // The set-up's scan of unfinished sessions has had its moment.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string logs = testing::program_log_text({profile(), home_.path()});
  // The restart's own lines: no orphan found, no cascade run.
  const auto count = testing::count_of;
  EXPECT_EQ(count(logs, "[startup] first paint"), count(before_quit, "[startup] first paint") + 1)
      << "the second start did not paint";
  EXPECT_EQ(count(logs, "orphan recovery"), count(before_quit, "orphan recovery")) << logs;
  EXPECT_EQ(count(logs, "finalize stage"), count(before_quit, "finalize stage")) << logs;
  const std::string status =
      page_invoke(again, "read_finalize_status", R"({"sessionId":"tamsu-7"})");
  // An imported session is finished without the cascade's status file; a
  // status there would be a run that took it up again.
  EXPECT_TRUE(status == "null" || status.find(R"("stage":"done")") != std::string::npos) << status;
}

}  // namespace
}  // namespace tamsu::shell
