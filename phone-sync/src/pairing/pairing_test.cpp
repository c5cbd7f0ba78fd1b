/*
 * Checks pairing from the phone's side over real TLS connections, and the pairing window and text
 * rules directly. In the listener tests a window is offered first and the listener restarted after
 * it; the phone then posts /pair/start, checks the reply, and posts /pair with a MAC. The fixture
 * plays the desktop: its ports hand the listener an identity kept in memory, record the events and
 * can make a save fail. Time in the window is the fake clock's, moved by hand, while body
 * deadlines and waits run on real time.
 */
#include "tamsu/phone_sync/pairing.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../test_profile.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/phones.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/fake_responder.hpp"
#include "tamsu/phone_sync/testing/pairing_phone.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

using phone_sim::tls_exchange;
using testing::PairingPhone;
using testing::TlsReply;

// Throws because it runs in a member initializer, where an ASSERT cannot be used; gtest reports
// the exception as a failed test.
runtime::Runtime pairing_runtime() {
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  if (!made) throw std::runtime_error("runtime");
  return std::move(*made);
}

// A desktop whose identity lives in memory (made on its first load, as the
// vault's loader does), behind a real listener on 127.0.0.1, port 0.
struct Pairing : ::testing::Test {
  tamsu::testing::TempDir dir{"tamsu-pairing"};
  common::FakeClock clock;
  std::unique_ptr<profile::AppState> state = test::state_in(dir.path(), clock);
  runtime::Runtime runtime = pairing_runtime();
  std::shared_ptr<testing::FakeNetwork> network = std::make_shared<testing::FakeNetwork>();
  // The port callbacks run for the listener while the test body looks on, so they hold this around
  // the identity and the list of events.
  std::mutex mutex;
  std::shared_ptr<const records::SyncIdentity> identity;
  int identities_made = 0;
  bool save_fails = false;
  std::vector<std::string> events;
  // Run as an event goes out, before it is recorded.
  std::function<void()> on_emit;
  // Declared after the state, runtime, network, mutex and identity that its ports refer to, so it
  // is destroyed before them.
  std::unique_ptr<SyncServerHandle> handle;
  std::uint16_t port = 0;

  void SetUp() override {
    network->host = "desk.example.org";
    handle = std::make_unique<SyncServerHandle>(make_ports(), limits());
  }

  virtual SyncServerLimits limits() {
    SyncServerLimits limits;
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the number
    // is learned from restart().
    limits.port = 0;
    // Short enough for the slow-body test to pass it quickly, and longer than the 400 ms silences
    // other tests watch for.
    limits.pairing_deadline = std::chrono::milliseconds(1500);
    return limits;
  }

  SyncServerPorts make_ports() {
    SyncServerPorts ports;
    ports.state = state.get();
    ports.runtime = &runtime;
    ports.vault_ready = [] { return true; };
    ports.load_identity =
        [this]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, std::string> {
      std::lock_guard lock(mutex);
      // Makes the identity on the first load and counts it, so a test can tell which step caused
      // it to exist.
      if (!identity) {
        identity = std::make_shared<const records::SyncIdentity>(*create_sync_identity());
        ++identities_made;
      }
      return identity;
    };
    // Answers without making an identity, unlike load_identity; this is how the listener can be
    // asked to start while none exists yet.
    ports.identity_present = [this] {
      std::lock_guard lock(mutex);
      return identity != nullptr;
    };
    ports.save_identity =
        [this](const records::SyncIdentity& changed) -> std::expected<void, vault::VaultError> {
      std::lock_guard lock(mutex);
      // Fails before the identity is touched, so a refused save leaves the earlier pairing list in
      // place.
      if (save_fails) return std::unexpected(vault::VaultError::io("disk full"));
      // Replaces the object instead of changing it: a pointer taken from current() earlier remains
      // a snapshot of its moment.
      identity = std::make_shared<const records::SyncIdentity>(changed);
      return {};
    };
    ports.network = network;
    ports.events.emit = [this](std::string_view name, std::string_view) {
      // Runs before the mutex is taken. A hook that blocks would otherwise also block current()
      // and the identity callbacks.
      if (on_emit) on_emit();
      std::lock_guard lock(mutex);
      events.emplace_back(name);
      return std::optional<std::string>{};
    };
    // Accepts a hello with an empty outcome, so the status of a hello request tells just whether
    // the phone was admitted.
    ports.exchange.apply_hello = [](std::string_view, const records::PairedPhone&,
                                    std::string_view) { return HelloOutcome{}; };
    return ports;
  }

  // The fake clock in whole seconds, the unit in which the window's expiry is counted.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
        .count();
  }

  // The offer comes before the restart: with no window and no paired phone the listener is not
  // wanted and would not start. The port is stored anew each time, since a restart may bind
  // another one.
  records::PairingOffer open_window() {
    auto opened = pairing_offer(handle->pairing(), handle->pairing_desk(), "desk.local", now());
    // gtest evaluates the streamed text only when the check fails, so error() is not read on a
    // successful offer.
    EXPECT_TRUE(opened) << opened.error().text;
    const auto listener = handle->restart();
    EXPECT_TRUE(listener.listening()) << listener.text;
    port = listener.port;
    return opened->offer;
  }

  std::shared_ptr<const records::SyncIdentity> current() {
    std::lock_guard lock(mutex);
    return identity;
  }

  TlsReply start(PairingPhone& phone, const std::string& body) {
    return tls_exchange(port, &phone.keys, PairingPhone::post("/pair/start", body));
  }

  // A start that the desktop accepts and the phone checks.
  void started(PairingPhone& phone, const PairingKey& key) {
    const auto reply = start(phone, phone.start_body(key));
    // A failed ASSERT leaves just this helper; the calling test goes on with its next line.
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(phone.accept_start_reply(key, reply.body, reply.server_spki_sha256_b64));
  }
};

// value() throws on a code that does not parse, which ends the test instead of letting it go on
// with a bad key.
PairingKey key_of(const records::PairingOffer& offer) {
  return testing::key_from_code(offer.key_text).value();
}

TEST_F(Pairing, APhonePairsWithTheCodeShownAndIsAdmittedAtOnce) {
  const auto offer = open_window();
  // The typed key and the QR text carry the same code.
  const auto typed = testing::key_from_code(offer.key_text).value();
  const auto scanned = testing::key_from_code(offer.qr_text).value();
  ASSERT_TRUE(std::ranges::equal(typed.bytes(), scanned.bytes()));
  // The code names port 7845 although the listener is bound to a free port, so the requests below
  // use the port from restart().
  EXPECT_TRUE(offer.qr_text.ends_with("@desk.local:7845")) << offer.qr_text;
  EXPECT_EQ(offer.expires_unix, now() + 600);

  PairingPhone phone;
  // A second phone starts in the same window.
  PairingPhone second;
  // Both exchanges are pending at once, so the first phone's confirmation must also end the
  // second's.
  started(second, typed);
  const auto reply = start(phone, phone.start_body(typed));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The fingerprint is the certificate key the handshake showed; cD checks
  // with the phone's own schedule over its rebuild of D and T, and not with
  // another key or under another fingerprint.
  EXPECT_EQ(testing::json_text_member(reply.body, "tls_spki_sha256_b64"),
            reply.server_spki_sha256_b64);
  const PairingKey wrong(std::array<std::uint8_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_FALSE(phone.accept_start_reply(wrong, reply.body, reply.server_spki_sha256_b64));
  EXPECT_FALSE(
      phone.accept_start_reply(typed, reply.body, common::base64_encode(std::string(32, 'f'))));
  // The two failing checks come first, so this also shows that a failed check leaves the phone
  // able to accept the right reply.
  ASSERT_TRUE(phone.accept_start_reply(typed, reply.body, reply.server_spki_sha256_b64));

  const auto body = phone.confirm_body();
  const auto confirmed = tls_exchange(port, &phone.keys, phone.confirm_request(body));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // The signature holds over the reply's bytes, and over nothing else.
  const auto link = phone.accept_confirm_reply(confirmed);
  ASSERT_TRUE(link);
  auto altered = confirmed;
  // The closing brace becomes a space: the length stays the same and one signed byte differs.
  altered.body.back() = ' ';
  EXPECT_FALSE(phone.accept_confirm_reply(altered));
  // Compared as a whole string, so the order of the members and the lack of spaces are fixed too.
  // In the format string a doubled brace stands for one brace.
  EXPECT_EQ(
      confirmed.body,
      fmt::format(R"({{"v":1,"device_id":"{}","name":"desk.example.org","x25519_pub_b64":"{}",)"
                  R"("phone_ed25519_pub_b64":"{}","port":7845}})",
                  current()->device_id, *identity_x25519_public_b64(*current()),
                  phone.ed25519_b64()));

  // One snapshot for all the checks below; holding it also keeps the reference to its first phone
  // valid.
  const auto stored = current();
  ASSERT_EQ(stored->paired.size(), 1u);
  const auto& paired = stored->paired[0];
  EXPECT_EQ(paired.device_id, phone.keys.device_id);
  EXPECT_EQ(paired.name, "Pixel 8");
  EXPECT_EQ(paired.platform, "android");
  EXPECT_EQ(paired.paired_at_unix, now());
  EXPECT_FALSE(paired.display_name);
  // What the phone derived on its side is what the desktop stored.
  EXPECT_EQ(paired.pairing_key_b64,
            common::base64_encode(std::span<const std::uint8_t>(link->payload_key)));
  EXPECT_EQ(paired.service_uuid, link->service_uuid);
  EXPECT_EQ(paired.wake_uuid, link->wake_uuid);
  EXPECT_EQ(paired.address_uuid, link->address_uuid);
  EXPECT_EQ(handle->pairing().phase(), PairingWindow::Phase::Closed);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, std::vector<std::string>{"sync:changed"});
  }
  // The listener keeps running for the paired phone, which is admitted.
  EXPECT_TRUE(handle->restart().listening());
  // A hello answered 200 shows that the phone is admitted right after the pairing, with no further
  // step on the desktop.
  EXPECT_EQ(tls_exchange(port, &phone.keys, phone.hello_request(fmt::format("n{:030d}", 1))).status,
            200);
  // The second phone's confirmation: the window is gone.
  const auto late = tls_exchange(port, &second.keys, second.confirm_request(second.confirm_body()));
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, R"({"error":"closed"})");
  EXPECT_EQ(current()->paired.size(), 1u);
  // Unpaired, while the listener still runs: its next request is refused.
  ASSERT_TRUE(unpair_phone(handle->pairing(), handle->pairing_desk(), phone.keys.device_id));
  // No restart lies between the unpairing and this request, so the running listener has to notice
  // the change by itself. The text differs from the first hello's, which rules out a repeated
  // request as the reason for the 401.
  EXPECT_EQ(tls_exchange(port, &phone.keys, phone.hello_request(fmt::format("n{:030d}", 2))).status,
            401);
}

// Walks one open window through its refusals. What each one leaves behind matters as much as its
// answer: some end the exchange and some keep it, and the last confirmation succeeds only because
// the window survived them all.
TEST_F(Pairing, RefusalsAnswerTheirExactBodies) {
  const auto offer = open_window();
  const auto key = key_of(offer);
  const PairingKey wrong(std::array<std::uint8_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const std::string zero_point =
      common::base64_encode(std::span<const std::uint8_t>(std::array<std::uint8_t, 32>{}));
  PairingPhone phone;
  PairingPhone other;
  auto upper = phone.keys.device_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string request;
    // Null means that the phone shows no certificate in the handshake.
    const phone_sim::Identity* certificate;
    int status;
    std::string body;
  };
  // Several rows fix the order of the checks. The two rows with a bad certificate in the body also
  // carry the wrong key, yet answer cert_mismatch, so the certificate is compared before the key.
  // The unknown session answers malformed although its MAC is not valid either, so the session is
  // looked up first. 65,537 bytes is one more than 64 KiB.
  const Case starts[] = {
      {"wrong key", PairingPhone::post("/pair/start", phone.start_body(wrong)), &phone.keys, 403,
       R"({"error":"bad_key"})"},
      {"no client certificate", PairingPhone::post("/pair/start", phone.start_body(key)), nullptr,
       403, R"({"error":"cert_mismatch"})"},
      {"another certificate in the body",
       PairingPhone::post("/pair/start",
                          phone.start_body(wrong, 2, {}, {}, testing::certificate_b64(other.keys))),
       &phone.keys, 403, R"({"error":"cert_mismatch"})"},
      {"empty certificate",
       PairingPhone::post("/pair/start", phone.start_body(wrong, 2, {}, {}, "")), &phone.keys, 403,
       R"({"error":"cert_mismatch"})"},
      {"version 1", PairingPhone::post("/pair/start", phone.start_body(key, 1)), &phone.keys, 400,
       R"({"error":"malformed"})"},
      {"upper-case device id", PairingPhone::post("/pair/start", phone.start_body(key, 2, upper)),
       &phone.keys, 400, R"({"error":"malformed"})"},
      {"u = 0", PairingPhone::post("/pair/start", phone.start_body(key, 2, {}, zero_point)),
       &phone.keys, 400, R"({"error":"bad_point"})"},
      {"not JSON", PairingPhone::post("/pair/start", "{\"v\":2} x"), &phone.keys, 400,
       R"({"error":"malformed"})"},
      {"65,537 bytes", PairingPhone::post("/pair/start", std::string(65'537, ' ')), &phone.keys,
       413, ""},
      {"/pair without its headers", PairingPhone::post("/pair", phone.confirm_body()), &phone.keys,
       400, R"({"error":"malformed"})"},
      {"unknown session",
       PairingPhone::post(
           "/pair", phone.confirm_body(),
           "X-Tamsu-Pair-Session: AAAAAAAAAAAAAAAAAAAAAA==\r\nX-Tamsu-Pair-Mac: x\r\n"),
       &phone.keys, 400, R"({"error":"malformed"})"},
      {"GET /pair/start", "GET /pair/start HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n",
       &phone.keys, 401, ""},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    const auto reply = tls_exchange(port, c.certificate, c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // at() throws when the header is absent, which fails the test; the answers with an empty body
    // must carry it as well.
    EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  }
  // A wrong key, or any refusal, leaves the window open with nothing pending.
  EXPECT_TRUE(handle->pairing().open(now()));
  EXPECT_EQ(handle->pairing().pending_exchanges(), 0u);

  // Five starts: the first exchange is dropped.
  PairingPhone first;
  started(first, key);
  // One start before the loop and four in it make five, against a bound of four pending exchanges.
  // The phones made here go out of scope, but their exchanges stay pending on the desktop.
  for (int i = 0; i < 4; ++i) {
    PairingPhone more;
    started(more, key);
  }
  EXPECT_EQ(handle->pairing().pending_exchanges(), 4u);
  EXPECT_EQ(tls_exchange(port, &first.keys, first.confirm_request(first.confirm_body())).body,
            R"({"error":"malformed"})");

  // Bad MACs end the exchange: the right MAC afterwards finds no session.
  for (const std::string& mac :
       {std::string("not base64!"), common::base64_encode(std::string(31, 'm')),
        common::base64_encode(std::string(32, 'm'))}) {
    // The three MACs are text that does not decode, 31 bytes, and 32 bytes of the wrong value; all
    // must get the same answer.
    SCOPED_TRACE(mac);
    PairingPhone tried;
    started(tried, key);
    const auto body = tried.confirm_body();
    EXPECT_EQ(tls_exchange(port, &tried.keys, tried.confirm_request(body, mac)).body,
              R"({"error":"bad_mac"})");
    // The exchanges stood at four. A new start pushes out the oldest and keeps four, and the bad
    // MAC then removes its own, leaving three; later passes go from three to four and back.
    EXPECT_EQ(handle->pairing().pending_exchanges(), 3u);
    EXPECT_EQ(tls_exchange(port, &tried.keys, tried.confirm_request(body)).body,
              R"({"error":"malformed"})");
  }

  // Another certificate, or a body naming another key or device, keeps the
  // exchange; a correct MAC over v 2 too; a correct v 1 then pairs.
  PairingPhone kept;
  // Brings the count from three to four, within the bound, so no later step can push this exchange
  // out.
  started(kept, key);
  EXPECT_EQ(tls_exchange(port, &other.keys, kept.confirm_request(kept.confirm_body())).body,
            R"({"error":"cert_mismatch"})");
  auto wrong_device = kept.confirm_body();
  // Both ids are 32 characters, so the body keeps its length. confirm_request is given the altered
  // body and makes a MAC that fits it, so the refusal comes from the device id and not from the
  // MAC.
  wrong_device.replace(wrong_device.find(kept.keys.device_id), 32, other.keys.device_id);
  EXPECT_EQ(tls_exchange(port, &kept.keys, kept.confirm_request(wrong_device)).body,
            R"({"error":"cert_mismatch"})");
  auto wrong_key = kept.confirm_body();
  wrong_key.replace(wrong_key.find(kept.ed25519_b64()), kept.ed25519_b64().size(),
                    other.ed25519_b64());
  EXPECT_EQ(tls_exchange(port, &kept.keys, kept.confirm_request(wrong_key)).body,
            R"({"error":"cert_mismatch"})");
  // The MAC fits this body, so what is refused is the version; unlike a bad MAC, that leaves the
  // exchange usable.
  EXPECT_EQ(tls_exchange(port, &kept.keys, kept.confirm_request(kept.confirm_body(2))).body,
            R"({"error":"malformed"})");
  // Succeeds with the exchange begun before the four refusals above, which proves that they kept
  // it.
  EXPECT_EQ(tls_exchange(port, &kept.keys, kept.confirm_request(kept.confirm_body())).status, 200);
  EXPECT_EQ(current()->paired.size(), 1u);
}

TEST_F(Pairing, TheSameDeviceIdPairsAgainOnlyWithItsKey) {
  auto key = key_of(open_window());
  PairingPhone phone;
  started(phone, key);
  ASSERT_EQ(tls_exchange(port, &phone.keys, phone.confirm_request(phone.confirm_body())).status,
            200);
  // The user names it; a re-pairing keeps that name.
  auto named = *current();
  named.paired[0].display_name = "Work phone";
  ASSERT_TRUE(handle->ports().save_identity(named));

  log::Capture capture;
  // The first pairing closed its window, so a new one is needed, with a new key.
  key = key_of(open_window());
  PairingPhone impostor;
  // Takes the paired phone's id but keeps its own keys. Its start is accepted all the same; the
  // clash is found at the confirmation.
  impostor.keys.device_id = phone.keys.device_id;
  started(impostor, key);
  const auto taken =
      tls_exchange(port, &impostor.keys, impostor.confirm_request(impostor.confirm_body()));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body,
            R"({"error":"device_id_taken","message":"A phone is already paired with this computer )"
            R"(under that device id. Unpair it on the computer, then show a new key."})");
  EXPECT_EQ(1, capture.count_containing(
                   "is paired here under another key; it stays until it is unpaired"));
  // The refused confirmation leaves the window open, so the real phone can pair below with the
  // same key.
  EXPECT_TRUE(handle->pairing().open(now()));

  phone.name = "  Renamed  ";
  started(phone, key);
  ASSERT_EQ(tls_exchange(port, &phone.keys, phone.confirm_request(phone.confirm_body())).status,
            200);
  EXPECT_EQ(1,
            capture.count_containing(fmt::format("sync: paired {} again", phone.keys.device_id)));
  // Pairing again replaced the entry: the phone's new name is in, trimmed, while the name given by
  // the user stays.
  ASSERT_EQ(current()->paired.size(), 1u);
  EXPECT_EQ(current()->paired[0].display_name, "Work phone");
  EXPECT_EQ(current()->paired[0].name, "Renamed");
}

TEST_F(Pairing, PhoneTextsAreCleanedAndTheDesktopNameCutAtACharacter) {
  // 299 bytes of "é" (2 bytes each) and one more: byte 255 falls inside one.
  std::string host = "d";
  while (host.size() < 299) host += "\xC3\xA9";
  network->host = host;
  const auto key = key_of(open_window());
  PairingPhone phone;
  phone.name = "  " + std::string(100, 'n') + "  ";
  phone.platform = "andr\u202Eoid\n" + std::string(40, 'p');
  // Sent with both texts uncleaned, so an overlong name or a control character is not a reason to
  // refuse a start.
  const auto reply = start(phone, phone.start_body(key));
  ASSERT_EQ(reply.status, 200);
  const auto name = testing::json_text_member(reply.body, "name");
  EXPECT_EQ(name.size(), 255u);
  EXPECT_TRUE(host.starts_with(name));
  // The phone's cD check runs over the same cut name.
  ASSERT_TRUE(phone.accept_start_reply(key, reply.body, reply.server_spki_sha256_b64));
  ASSERT_EQ(tls_exchange(port, &phone.keys, phone.confirm_request(phone.confirm_body())).status,
            200);
  // Refers into the identity the fixture still holds; a save between this line and the checks
  // would replace that object.
  const auto& paired = current()->paired.at(0);
  // The spaces around the name are trimmed first, then 80 of its 100 letters are kept.
  EXPECT_EQ(paired.name, std::string(80, 'n'));
  // The direction mark and the line end are gone before the counting: "android" is 7 characters
  // and 25 of the 40 that follow fill the limit of 32.
  EXPECT_EQ(paired.platform, "android" + std::string(25, 'p'));
}

TEST_F(Pairing, TheWindowEndsAtItsSecondAndAfterItsExpiry) {
  auto offer = open_window();
  const auto key = key_of(offer);
  PairingPhone phone;
  // The window lasts 600 seconds. At 599 a start is still taken; one second later, at exactly 600,
  // the window counts as over.
  clock.advance(std::chrono::seconds(599));
  started(phone, key);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(handle->pairing().offer_at(now()));
  // expire() has not been called yet, so the handlers must compare the time themselves.
  EXPECT_EQ(start(phone, phone.start_body(key)).body, R"({"error":"expired"})");
  EXPECT_EQ(tls_exchange(port, &phone.keys, phone.confirm_request(phone.confirm_body())).body,
            R"({"error":"expired"})");
  // Asked a second too early, expire() changes nothing and returns false; at the exact second it
  // moves the phase to Expired.
  EXPECT_FALSE(handle->pairing().expire(now() - 1));
  EXPECT_TRUE(handle->pairing().expire(now()));
  EXPECT_EQ(handle->pairing().phase(), PairingWindow::Phase::Expired);
  // An expired window is still present and answers 410, whereas a closed one is gone and answers
  // closed.
  EXPECT_TRUE(handle->pairing().present());
  EXPECT_EQ(start(phone, phone.start_body(key)).status, 410);
  // Nothing paired, no window: the listener stops, and a new one answers.
  EXPECT_FALSE(handle->restart().listening());
  offer = open_window();
  // The body was made with the old window's key, which the new window does not accept.
  EXPECT_EQ(start(phone, phone.start_body(key)).body, R"({"error":"bad_key"})");
  handle->pairing().close();
  EXPECT_FALSE(handle->pairing().present());
  // close() does not stop the listener, so it still answers here; it stops at the restart below,
  // since no phone is paired.
  EXPECT_EQ(start(phone, phone.start_body(key)).body, R"({"error":"closed"})");
  EXPECT_FALSE(handle->restart().listening());
}

// With a phone paired the listener runs without a window: a pairing request
// is answered from its head, before its body (which never comes) is read.
TEST_F(Pairing, WithNoWindowTheAnswerComesBeforeTheBody) {
  // The identity is put in place before restart(), as its paired phone is the reason the listener
  // starts without a window.
  auto made = *create_sync_identity();
  records::PairedPhone paired;
  paired.device_id = std::string(32, 'a');
  paired.name = "Pixel";
  paired.ed25519_pub_b64 = PairingPhone().ed25519_b64();
  made.paired.push_back(paired);
  identity = std::make_shared<const records::SyncIdentity>(std::move(made));
  const auto listener = handle->restart();
  ASSERT_TRUE(listener.listening()) << listener.text;
  port = listener.port;
  PairingPhone phone;
  const std::string head =
      "POST /pair/start HTTP/1.1\r\nHost: d\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n";
  for (const char* when : {"never opened", "cancelled"}) {
    SCOPED_TRACE(when);
    // Six of the 1,000 promised bytes are sent. A server waiting for the rest would run into its
    // 1.5 second deadline and answer 408 instead of 409.
    const auto reply = tls_exchange(port, &phone.keys, head + R"({"v":2)");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error":"closed"})");
    (void)open_window();
    // Prepares the second pass: the window has been opened and closed, and the listener still runs
    // for the paired phone.
    handle->pairing().close();
  }
}

// With a window open, a confirmation without its headers is refused only
// once its body is in: nothing comes back while the body is still owed.
TEST_F(Pairing, AConfirmationWithoutItsHeadersIsRefusedAfterItsBody) {
  (void)open_window();
  PairingPhone phone;
  const std::string request = PairingPhone::post("/pair", phone.confirm_body());
  // The 4 takes in the blank line, so the first part sent is the complete head and nothing of the
  // body.
  const auto head_end = request.find("\r\n\r\n") + 4;
  phone_sim::WatchedExchange exchange(port, &phone.keys);
  ASSERT_TRUE(exchange.connected());
  exchange.send(request.substr(0, head_end));
  // 400 ms is well below the 1.5 second body deadline, so a timeout answer cannot be mistaken for
  // an early refusal.
  EXPECT_FALSE(exchange.answered_within(std::chrono::milliseconds(400)));
  exchange.send(request.substr(head_end));
  const auto reply = exchange.finish();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"malformed"})");
}

// "sync:changed" goes out before the confirmation's 200: while the event
// is held up, the phone has no answer.
TEST_F(Pairing, TheChangeIsToldBeforeTheConfirmationIsAnswered) {
  const auto key = key_of(open_window());
  PairingPhone phone;
  started(phone, key);
  std::mutex gate;
  std::condition_variable moved;
  bool emitting = false;
  bool released = false;
  // Blocks the thread that emits until the test releases it. It waits on a mutex of its own, and
  // the fixture's stays free meanwhile.
  on_emit = [&] {
    std::unique_lock lock(gate);
    emitting = true;
    moved.notify_all();
    moved.wait(lock, [&] { return released; });
  };
  phone_sim::WatchedExchange exchange(port, &phone.keys);
  ASSERT_TRUE(exchange.connected());
  exchange.send(phone.confirm_request(phone.confirm_body()));
  bool emitted = false;
  {
    std::unique_lock lock(gate);
    // Bounded, so a confirmation that emits no event fails the test instead of hanging it.
    emitted = moved.wait_for(lock, std::chrono::seconds(30), [&] { return emitting; });
  }
  EXPECT_TRUE(emitted);
  // Measured while the event is held but checked after the release: an ASSERT that left the test
  // here would strand the emitter waiting on locals that are gone.
  const bool answered_early = exchange.answered_within(std::chrono::milliseconds(400));
  {
    std::lock_guard lock(gate);
    released = true;
    moved.notify_all();
  }
  EXPECT_FALSE(answered_early);
  const auto reply = exchange.finish();
  // The hook refers to locals of this test, so it is cleared once the exchange is over and before
  // they go.
  on_emit = nullptr;
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(phone.accept_confirm_reply(reply));
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, std::vector<std::string>{"sync:changed"});
}

TEST_F(Pairing, ABodyInSlowFramesIsCutAtTheWholeBodyDeadline) {
  const auto key = key_of(open_window());
  PairingPhone phone;
  const auto body = phone.start_body(key);
  // Each frame within its own 10 s, the whole past its 1.5 s.
  const std::string head = PairingPhone::post("/pair/start", body).substr(0, 0) +
                           fmt::format(
                               "POST /pair/start HTTP/1.1\r\nHost: d\r\nConnection: close"
                               "\r\nContent-Length: {}\r\n\r\n",
                               body.size());
  // Ten bytes go with the head and three more frames follow 700 ms apart. The last would arrive
  // after about 2,100 ms, past the 1,500 ms allowed for the whole body, though no single gap comes
  // near 10 seconds.
  const auto reply = tls_exchange(port, &phone.keys, head + body.substr(0, 10),
                                  {body.substr(10, 10), body.substr(20, 10), body.substr(30)},
                                  std::chrono::milliseconds(700));
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.body, "");
}

// Unlike a bad MAC, a save that fails is not the phone's doing: the same body, sent again once
// saving works, must pair without a new start.
TEST_F(Pairing, AFailedSaveKeepsTheWindowAndItsExchange) {
  const auto key = key_of(open_window());
  PairingPhone phone;
  started(phone, key);
  save_fails = true;
  const auto body = phone.confirm_body();
  EXPECT_EQ(tls_exchange(port, &phone.keys, phone.confirm_request(body)).body,
            R"({"error":"internal"})");
  // The phone must not be in the list while the save has failed, or it would be admitted without
  // being stored.
  EXPECT_TRUE(current()->paired.empty());
  save_fails = false;
  EXPECT_EQ(tls_exchange(port, &phone.keys, phone.confirm_request(body)).status, 200);
}

// Before any pairing no identity file exists: the listener, asked at the
// vault's opening, neither starts nor makes one; the window's opening does.
TEST_F(Pairing, OnlyTheWindowsOpeningMakesTheIdentity) {
  // Without a window or an identity there is nobody to listen for, which is a state of its own and
  // not an error.
  EXPECT_EQ(handle->restart().kind, ListenerState::Kind::NotWanted);
  EXPECT_EQ(identities_made, 0);
  open_window();
  // Still one after the offer and the restart that follows it, so the second finds the identity
  // the first made.
  EXPECT_EQ(identities_made, 1);
}

// Withdrawals run on a thread of their own, which is joined later.
bool withdrawn_reaches(const testing::FakeResponder& responder, int count) {
  // Polls for up to about 10 seconds (1,000 waits of 10 ms) and returns as soon as the count is
  // reached. The final comparison is for equality, so one withdrawal too many fails as well.
  for (int i = 0; i < 1000 && responder.withdrawn() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return responder.withdrawn() == count;
}

// Uses the window without a listener or a clock: each call is given its time, so the limits can be
// tested to the second.
TEST(PairingWindow, StatesAndAdvertisementsFollowTheWindow) {
  PairingWindow window;
  testing::FakeResponder responder;
  PairingDesk desk;
  auto identity = std::make_shared<const records::SyncIdentity>(*create_sync_identity());
  desk.load_identity =
      [&]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError> {
    return identity;
  };
  std::vector<std::string> tags;
  // Publishes to the fake responder and hands the registration over inside the advert. The window
  // then owns it, and letting go of the advert is what withdraws the record.
  PairingAdvertiser advertise =
      [&](std::string_view device, std::string_view tag, std::string_view host,
          std::uint16_t port) -> std::expected<PairingAdvert, std::string> {
    tags.emplace_back(tag);
    auto registration = responder.publish(pairing_advert_record(device, tag, host, port), {});
    if (!registration) return std::unexpected(registration.error());
    return PairingAdvert(std::move(*registration), "x");
  };
  constexpr std::int64_t t = 1'800'000'000;
  EXPECT_FALSE(window.open(t));
  EXPECT_FALSE(window.present());
  EXPECT_TRUE(begin_pairing(window, desk, advertise));  // nothing to advertise
  EXPECT_TRUE(responder.published().empty());

  auto first = pairing_offer(window, desk, "desk.local", t).value();
  ASSERT_TRUE(begin_pairing(window, desk, advertise));
  // A new offer replaces the open window and starts its own 600 seconds, so this one ends at t +
  // 610 and not at t + 600.
  auto second = pairing_offer(window, desk, "desk.local", t + 10).value();
  EXPECT_NE(first.offer.key_text, second.offer.key_text);
  EXPECT_TRUE(withdrawn_reaches(responder, 1));  // the first window's went with it
  ASSERT_TRUE(begin_pairing(window, desk, advertise));
  // The responder's list keeps withdrawn records, so it counts two although the first is gone.
  EXPECT_EQ(responder.published().size(), 2u);
  EXPECT_TRUE(window.open(t + 609));
  EXPECT_FALSE(window.open(t + 610));
  EXPECT_FALSE(window.expire(t + 609));
  int cancelled = 0;
  // The callback is kept for the window whose generation it names. One that comes for a replaced
  // window is run at once, so its timer does not linger. The steps of 1 and 10 tell the two apart:
  // 10 after both calls, 11 once the window expires.
  window.set_expiry(second.generation, [&] { ++cancelled; });
  window.set_expiry(first.generation, [&] { cancelled += 10; });  // already gone
  EXPECT_EQ(cancelled, 10);
  EXPECT_TRUE(window.expire(t + 610));
  EXPECT_EQ(cancelled, 11);
  EXPECT_TRUE(withdrawn_reaches(responder, 2));
  EXPECT_TRUE(window.present());

  // A cancel while an advertisement starts: the new one goes at once.
  auto third = pairing_offer(window, desk, "desk.local", t).value();
  (void)third;
  // Closes the window after the record is published but before begin_pairing gets the advert.
  // begin_pairing must notice that the window is gone and drop the advert; it still reports
  // success, as a cancel is no failure.
  PairingAdvertiser slow = [&](std::string_view d, std::string_view g, std::string_view h,
                               std::uint16_t p) {
    auto made = advertise(d, g, h, p);
    window.close();
    return made;
  };
  ASSERT_TRUE(begin_pairing(window, desk, slow));
  EXPECT_TRUE(withdrawn_reaches(responder, 3));
  EXPECT_EQ(window.phase(), PairingWindow::Phase::Closed);
  // A failing advertiser is the caller's warning; the window stays.
  responder.refusal = "mDNS: no responder";
  (void)pairing_offer(window, desk, "desk.local", t);
  EXPECT_EQ(begin_pairing(window, desk, advertise).error(), "mDNS: no responder");
  // The code on screen can still be typed or scanned, so a missing advertisement does not end the
  // window.
  EXPECT_TRUE(window.open(t));
}

TEST(PairingTexts, ControlsAndMarksGoAndScalarsAreCounted) {
  // Control characters and direction marks are removed, not turned into spaces, so a tab inside a
  // word joins its halves. Spaces are trimmed at the ends, the wide and the no-break one included,
  // and kept inside. The limit counts characters, not bytes: two of the three emoji are kept, 8
  // bytes in all. One literal is split in two because a hex escape would otherwise swallow the
  // "C1" after it.
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"  Pixel\u202E 8 \n", 80, "Pixel 8"},
      {"\u2003Tab\tbed\u00A0", 80, "Tabbed"},
      {"\xC2\x85"
       "C1\xC2\x9F",
       80, "C1"},
      {std::string(100, 'x'), 80, std::string(80, 'x')},
      {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_phone_text(c.in, c.max), c.out) << c.in;
  }
  EXPECT_EQ(pair_error_body(PairError::Internal), R"({"error":"internal"})");
  EXPECT_EQ(pair_error_status(PairError::Expired), 410);
  // An id is exactly 32 lower-case hex digits: 31 are too few, and upper case is refused rather
  // than converted, so one device cannot appear under two spellings.
  EXPECT_FALSE(parse_device_id_hex(std::string(31, 'a')));
  EXPECT_FALSE(parse_device_id_hex(std::string(32, 'A')));
  EXPECT_TRUE(parse_device_id_hex(std::string(32, 'f')));
}

}  // namespace
}  // namespace tamsu::phone_sync
