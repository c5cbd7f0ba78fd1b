#include "tamsu/app/sync/sync_commands.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/sync/sync_server_ports.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

TEST(SyncCommands, FirewallHintAnswersTheRecordOrNull) {
  tamsu::testing::TempDir dir("tamsu-sync-commands");
  std::filesystem::create_directory(dir.path() / "bin");
  const auto systemctl = dir.path() / "bin" / "systemctl";
  tamsu::testing::ScopedEnv path("PATH", (dir.path() / "bin").c_str());
  auto write_stub = [&](int code) {
    std::ofstream(systemctl) << "#!/bin/sh\nexit " << code << "\n";
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  };
  auto network = std::make_shared<phone_sync::testing::FakeNetwork>();
  network->addresses = std::vector<phone_sync::InterfaceAddress>{
      phone_sync::testing::iface("eth0", "10.77.0.1", 24)};
  auto ports = std::make_shared<SyncCommandPorts>();
  ports->network = network;
  ports->firewall.ufw_config = dir.path() / "absent.conf";
  InMemoryShell shell;
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, sync_command_rows_with(ports)}};

  write_stub(0);
  const CommandAnswer hint = call_command(dispatcher, "linux_firewall_hint");
  EXPECT_TRUE(hint.resolved);
  EXPECT_EQ(
      hint.text,
      R"({"firewall":"firewalld","command":"sudo firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" source address=\"10.77.0.0/24\" port port=\"7845\" protocol=\"tcp\" accept' && sudo firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" source address=\"10.77.0.0/24\" port port=\"5353\" protocol=\"udp\" accept' && sudo firewall-cmd --reload"})");
  write_stub(3);
  const CommandAnswer none = call_command(dispatcher, "linux_firewall_hint");
  EXPECT_TRUE(none.resolved);
  EXPECT_EQ(none.text, "null");
}

}  // namespace
}  // namespace tamsu::app

namespace tamsu::app {
namespace {

// The vault's hooks hand the listener's restart to one task: a restart that
// blocks (a stop, an identity's key derivation) never holds up the hook, and
// requests made meanwhile run once more after it, not once each.
TEST(SyncRestarter, RequestsReturnAtOnceAndCoalesce) {
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(made);
  runtime::Runtime& rt = *made;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int restarts = 0;
  phone_sync::SyncServerPorts ports;
  ports.vault_ready = [&] {
    std::unique_lock lock(mutex);
    ++restarts;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return false;
  };
  SyncRestarter restarter(rt, std::make_shared<phone_sync::SyncServerHandle>(std::move(ports)));
  restarter.request();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return restarts == 1; }));
  }
  // The first restart is blocked: these return at once and make one more.
  for (int i = 0; i < 5; ++i) restarter.request();
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return restarts == 2; }));
  }
  (void)rt.shutdown(std::chrono::seconds(5));
  EXPECT_EQ(restarts, 2);
}

}  // namespace
}  // namespace tamsu::app

#include "tamsu/common/writer_gate.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/peripheral.hpp"
#include "tamsu/phone_sync/testing/fake_responder.hpp"
#include "tamsu/phone_sync/testing/pairing_phone.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

// The six rows over a real vault and listener (port 0 unless a test holds
// one), an advertiser that records and a timer fired by hand.
struct SyncRows {
  sealfile::testing::SealedProfile sealed;
  common::FakeClock clock;
  runtime::Runtime runtime = std::move(*runtime::Runtime::create(runtime::RuntimeOptions{}));
  std::shared_ptr<profile::AppState> state = [this] {
    profile::AppState::Options options;
    options.profile_dir = sealed.root();
    options.host_name = "desk.example.org";
    options.clock = &clock;
    return std::make_shared<profile::AppState>(std::move(options));
  }();
  std::shared_ptr<vault::VaultState> vault = std::make_shared<vault::VaultState>();
  std::shared_ptr<phone_sync::testing::FakeNetwork> network =
      std::make_shared<phone_sync::testing::FakeNetwork>();
  phone_sync::testing::FakeResponder responder;
  std::vector<std::function<void()>> expiries;
  int cancelled_expiries = 0;
  InMemoryShell shell;
  std::unique_ptr<Dispatcher> dispatcher;

  explicit SyncRows(std::uint16_t sync_port = 0) {
    network->host = "desk.example.org";
    network->responder = "desk.local";
    auto lifecycle = vault->lock_lifecycle();
    EXPECT_TRUE(
        vault::create_vault(lifecycle, sealed.root(), *vault, "Vq7-plinth-Marrow-9zebra-quill"));
    shell.states().manage(state);
    shell.states().manage(vault);
    shell.states().manage(std::make_shared<phone_sync::PeripheralHandle>(
        phone_sync::linux_peripheral_backend(), [] { return std::chrono::steady_clock::now(); }));
    listen_on(sync_port);
    auto ports = std::make_shared<SyncCommandPorts>();
    ports->network = network;
    ports->advertise =
        [this](std::string_view device, std::string_view tag, std::string_view host,
               std::uint16_t port) -> std::expected<phone_sync::PairingAdvert, std::string> {
      auto registration =
          responder.publish(phone_sync::pairing_advert_record(device, tag, host, port), {});
      if (!registration) return std::unexpected(registration.error());
      return phone_sync::PairingAdvert(std::move(*registration), "advert");
    };
    ports->expiry.schedule = [this](std::chrono::seconds delay, std::function<void()> fire) {
      EXPECT_EQ(delay, std::chrono::seconds(601));
      expiries.push_back(std::move(fire));
      return std::function<void()>([this] { ++cancelled_expiries; });
    };
    dispatcher =
        std::make_unique<Dispatcher>(DispatcherConfig{&shell, {}, sync_command_rows_with(ports)});
  }
  ~SyncRows() {
    if (auto handle = shell.states().get<phone_sync::SyncServerHandle>()) handle->stop();
    (void)runtime.shutdown(std::chrono::seconds(5));
  }

  void listen_on(std::uint16_t port) {
    phone_sync::SyncServerLimits limits;
    limits.port = port;
    auto ports = sync_server_ports(shell, &runtime, *state, *vault);
    ports.network = network;
    shell.states().manage(std::make_shared<phone_sync::SyncServerHandle>(std::move(ports), limits));
  }
  phone_sync::SyncServerHandle& handle() {
    return *shell.states().get<phone_sync::SyncServerHandle>();
  }
  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    return call_command(*dispatcher, name, args);
  }
  // The window's key as the phone reads it from the offer's typed key.
  static phone_sync::PairingKey key_of(const CommandAnswer& begun) {
    const auto offer = json::parse_json(begun.text).value();
    return phone_sync::testing::key_from_code(*offer.find("key_text")->as_string()).value();
  }
  bool withdrawn_reaches(int count) const {
    for (int i = 0; i < 1000 && responder.withdrawn() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return responder.withdrawn() == count;
  }
};

using phone_sim::tls_exchange;
using phone_sync::testing::PairingPhone;
using PhoneLink = phone_sync::testing::phone_keys::Link;

// The simulator's start and confirmation with `key`, each answer checked on
// its side; the link values it derived, none when a step failed.
std::optional<PhoneLink> pair_phone(std::uint16_t port, PairingPhone& phone,
                                    const phone_sync::PairingKey& key) {
  const auto started =
      tls_exchange(port, &phone.keys, PairingPhone::post("/pair/start", phone.start_body(key)));
  EXPECT_EQ(started.status, 200) << started.body;
  if (!phone.accept_start_reply(key, started.body, started.server_spki_sha256_b64)) {
    ADD_FAILURE() << "the start reply does not check: " << started.body;
    return std::nullopt;
  }
  const auto confirmed =
      tls_exchange(port, &phone.keys, phone.confirm_request(phone.confirm_body()));
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  auto link = phone.accept_confirm_reply(confirmed);
  if (!link) ADD_FAILURE() << "the confirmation does not check: " << confirmed.body;
  return link;
}

TEST(SyncPairingCommands, BeginCancelAndExpiryBringTheListenerInLine) {
  SyncRows f;
  const auto begun = f.call("sync_pairing_begin");
  ASSERT_TRUE(begun.resolved) << begun.text;
  const auto offer = json::parse_json(begun.text).value();
  const auto expires = *offer.find("expires_unix")->as_i64();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(f.clock.wall_now().time_since_epoch())
          .count();
  EXPECT_EQ(expires, now + 600);
  EXPECT_EQ(f.responder.published().size(), 1u);
  const auto status = f.call("sync_status");
  ASSERT_TRUE(status.resolved) << status.text;
  EXPECT_NE(status.text.find(R"("listening":true)"), std::string::npos);
  EXPECT_NE(status.text.find(fmt::format(R"("expires_unix":{})", expires)), std::string::npos);

  // A second begin replaces the first: its key no longer starts, and one
  // advertisement stays up.
  const auto first_key = SyncRows::key_of(begun);
  ASSERT_TRUE(f.call("sync_pairing_begin").resolved);
  EXPECT_EQ(f.cancelled_expiries, 1);
  EXPECT_TRUE(f.withdrawn_reaches(1));
  EXPECT_EQ(f.responder.published().size(), 2u);
  PairingPhone late;
  const auto refused = tls_exchange(f.handle().restart().port, &late.keys,
                                    PairingPhone::post("/pair/start", late.start_body(first_key)));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"bad_key"})");
  // Its expiry: at 601 s the window is Expired and the listener stops.
  f.clock.advance(std::chrono::seconds(601));
  ASSERT_EQ(f.expiries.size(), 2u);
  f.expiries.back()();
  EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Expired);
  EXPECT_NE(f.call("sync_status").text.find(R"("window":null,)"), std::string::npos);
  EXPECT_FALSE(f.handle().restart().listening());

  // Cancelled after 10 s: closed, and with no phone paired the listener stops.
  ASSERT_TRUE(f.call("sync_pairing_begin").resolved);
  EXPECT_TRUE(f.handle().pairing().open(now + 601));
  f.clock.advance(std::chrono::seconds(10));
  const auto cancelled = f.call("sync_pairing_cancel");
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Closed);
  const auto after = f.call("sync_status").text;
  EXPECT_NE(after.find(R"("window":null,)"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("listening":false)"), std::string::npos) << after;
  EXPECT_EQ(f.call("sync_pairing_cancel").text, "null");
}

// Locking the vault ends an open window: its advertisement of a listener
// that stops goes with it, its timer is cancelled, and unlocking again
// within the ten minutes neither brings its key back nor starts the
// listener for it.
TEST(SyncPairingCommands, LockingTheVaultEndsTheWindowAndItsAdvertisement) {
  SyncRows f;
  const auto begun = f.call("sync_pairing_begin");
  ASSERT_TRUE(begun.resolved) << begun.text;
  ASSERT_EQ(f.responder.published().size(), 1u);
  {
    auto lifecycle = f.vault->lock_lifecycle();
    vault::close_vault(lifecycle, *f.vault);
  }
  EXPECT_FALSE(f.handle().restart().listening());
  EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Closed);
  EXPECT_TRUE(f.withdrawn_reaches(1));
  EXPECT_EQ(f.cancelled_expiries, 1);
  {
    auto lifecycle = f.vault->lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, f.sealed.root(), *f.vault,
                                    "Vq7-plinth-Marrow-9zebra-quill"));
  }
  EXPECT_FALSE(f.handle().restart().listening());
  EXPECT_NE(f.call("sync_status").text.find(R"("window":null,)"), std::string::npos);
}

// The window lasts its ten minutes of elapsed time: a system clock set
// back (or on) meanwhile neither keeps it, its key's advertisement and the
// listener going past its timer, nor lets the timer close a later window.
TEST(SyncPairingCommands, TheExpiryTimerEndsTheWindowWhereverTheWallClockStands) {
  for (const auto jump : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    SCOPED_TRACE(jump.count());
    SyncRows f;
    ASSERT_TRUE(f.call("sync_pairing_begin").resolved);
    f.clock.set_wall(f.clock.wall_now() + jump);
    f.clock.advance(std::chrono::seconds(601));
    ASSERT_EQ(f.expiries.size(), 1u);
    f.expiries.back()();
    EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Expired);
    EXPECT_TRUE(f.withdrawn_reaches(1));
    EXPECT_FALSE(f.handle().restart().listening());

    // A timer of a window already replaced leaves the new one open.
    ASSERT_TRUE(f.call("sync_pairing_begin").resolved);
    ASSERT_TRUE(f.call("sync_pairing_begin").resolved);
    ASSERT_EQ(f.expiries.size(), 3u);
    f.clock.set_wall(f.clock.wall_now() - jump);
    f.expiries[1]();
    EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Open);
  }
}

// A failing advertisement is a warning; the window works from its QR text.
TEST(SyncPairingCommands, AFailingAdvertisementWarnsAndAPhoneStillPairs) {
  SyncRows f;
  f.responder.refusal = "mDNS: no responder";
  log::Capture capture;
  const auto begun = f.call("sync_pairing_begin");
  ASSERT_TRUE(begun.resolved) << begun.text;
  EXPECT_EQ(capture.count_containing("sync: pairing key not advertised: mDNS: no responder"), 1);
  EXPECT_TRUE(f.responder.published().empty());
  const auto offer = json::parse_json(begun.text).value();
  const auto scanned = phone_sync::testing::key_from_code(*offer.find("qr_text")->as_string());
  ASSERT_TRUE(scanned);
  PairingPhone phone;
  ASSERT_TRUE(pair_phone(f.handle().restart().port, phone, *scanned));
  EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Closed);
  const auto status = f.call("sync_status");
  EXPECT_NE(status.text.find(fmt::format(R"({{"device_id":"{}",)", phone.keys.device_id)),
            std::string::npos)
      << status.text;
}

// A phone pairs with the offer the row gives, its code read from the typed
// key and from the QR text apart; the rows then show, rename and unpair it.
TEST(SyncPairingCommands, APhonePairsWithTheOfferAndTheRowsRenameAndUnpairIt) {
  SyncRows f;
  const auto begun = f.call("sync_pairing_begin");
  ASSERT_TRUE(begun.resolved) << begun.text;
  const auto offer = json::parse_json(begun.text).value();
  const auto typed = phone_sync::testing::key_from_code(*offer.find("key_text")->as_string());
  const auto scanned = phone_sync::testing::key_from_code(*offer.find("qr_text")->as_string());
  ASSERT_TRUE(typed && scanned);
  ASSERT_TRUE(std::ranges::equal(typed->bytes(), scanned->bytes()));
  const std::uint16_t port = f.handle().restart().port;

  PairingPhone phone;
  const auto link = pair_phone(port, phone, *typed);
  ASSERT_TRUE(link);
  EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Closed);
  // The vault's identity holds what the phone derived on its side.
  const auto stored = f.handle().ports().load_identity();
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ((*stored)->paired.size(), 1u);
  const auto& paired = (*stored)->paired[0];
  EXPECT_EQ(paired.pairing_key_b64,
            common::base64_encode(std::span<const std::uint8_t>(link->payload_key)));
  EXPECT_EQ(paired.service_uuid, link->service_uuid);
  EXPECT_EQ(paired.wake_uuid, link->wake_uuid);
  EXPECT_EQ(paired.address_uuid, link->address_uuid);
  // The window's advertisement goes with it (on a thread of its own).
  EXPECT_TRUE(f.withdrawn_reaches(1));
  const auto events = f.shell.events();
  EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) { return e.name == "sync:changed"; }));
  const std::string id = phone.keys.device_id;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(f.clock.wall_now().time_since_epoch())
          .count();
  const auto status = f.call("sync_status");
  EXPECT_NE(status.text.find(fmt::format(R"({{"device_id":"{}","name":"Pixel 8","phone_name":)"
                                         R"("Pixel 8","platform":"android","paired_at_unix":{},)",
                                         id, now)),
            std::string::npos)
      << status.text;
  EXPECT_NE(status.text.find(R"("window":null,)"), std::string::npos) << status.text;
  EXPECT_NE(status.text.find(R"("listening":true)"), std::string::npos) << status.text;

  // An unknown phone: the status as it was, nothing logged.
  log::Capture capture;
  const auto unknown =
      f.call("sync_unpair", fmt::format(R"({{"deviceId":"{}"}})", std::string(32, 'c')));
  EXPECT_TRUE(unknown.resolved);
  EXPECT_EQ(unknown.text, status.text);
  EXPECT_EQ(capture.count_containing("sync:"), 0);

  const auto renamed = f.call("sync_rename_device",
                              fmt::format(R"({{"deviceId":"{}","name":"  Work phone "}})", id));
  ASSERT_TRUE(renamed.resolved) << renamed.text;
  EXPECT_NE(renamed.text.find(R"("name":"Work phone","phone_name":"Pixel 8")"), std::string::npos)
      << renamed.text;
  const auto gone = f.call("sync_rename_device",
                           fmt::format(R"({{"deviceId":"{}","name":"x"}})", std::string(32, 'c')));
  EXPECT_FALSE(gone.resolved);
  EXPECT_NE(gone.text.find("That phone is no longer paired with this computer."), std::string::npos)
      << gone.text;

  // The only phone unpaired: nothing to listen for, and the phone is turned
  // away.
  const auto unpaired = f.call("sync_unpair", fmt::format(R"({{"deviceId":"{}"}})", id));
  ASSERT_TRUE(unpaired.resolved) << unpaired.text;
  EXPECT_NE(unpaired.text.find(R"("paired":[],)"), std::string::npos) << unpaired.text;
  EXPECT_NE(unpaired.text.find(R"("listening":false)"), std::string::npos) << unpaired.text;
  EXPECT_FALSE(f.handle().restart().listening());
  EXPECT_EQ(capture.count_containing(fmt::format("sync: unpaired {}", id)), 1);
  EXPECT_NE(tls_exchange(port, &phone.keys, phone.hello_request(fmt::format("n{:030d}", 1))).status,
            200);
}

// While the profile moves, the paired phones are not changed in the folder
// it leaves behind: a phone unpaired there would be paired again in the
// moved profile, and one paired there would not be. Unpairing and renaming
// are refused with the move's sentence, and a phone's pairing is refused as
// the desktop's failure; once the move is over each goes through.
TEST(SyncPairingCommands, ThePairedPhonesStayAsTheyAreWhileTheProfileMoves) {
  SyncRows f;
  const auto begun = f.call("sync_pairing_begin");
  ASSERT_TRUE(begun.resolved) << begun.text;
  const std::uint16_t port = f.handle().restart().port;
  PairingPhone first;
  ASSERT_TRUE(pair_phone(port, first, SyncRows::key_of(begun)));
  const std::string id = first.keys.device_id;
  const auto again = f.call("sync_pairing_begin");
  ASSERT_TRUE(again.resolved) << again.text;
  const auto key = SyncRows::key_of(again);
  const auto paired_ids = [&f] {
    std::vector<std::string> ids;
    if (auto identity = f.handle().ports().load_identity())
      for (const auto& phone : (*identity)->paired) ids.push_back(phone.device_id);
    return ids;
  };
  PairingPhone second;
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    const std::string refused = fmt::format("config: {}", common::WriterGate::kClosedText);
    const auto unpaired = f.call("sync_unpair", fmt::format(R"({{"deviceId":"{}"}})", id));
    EXPECT_FALSE(unpaired.resolved);
    EXPECT_EQ(message_of(unpaired), refused);
    const auto renamed =
        f.call("sync_rename_device", fmt::format(R"({{"deviceId":"{}","name":"Work"}})", id));
    EXPECT_FALSE(renamed.resolved);
    EXPECT_EQ(message_of(renamed), refused);

    const auto started =
        tls_exchange(port, &second.keys, PairingPhone::post("/pair/start", second.start_body(key)));
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(second.accept_start_reply(key, started.body, started.server_spki_sha256_b64));
    const auto confirmed =
        tls_exchange(port, &second.keys, second.confirm_request(second.confirm_body()));
    EXPECT_EQ(confirmed.status, 500) << confirmed.body;
    EXPECT_EQ(paired_ids(), std::vector<std::string>{id});
  }
  // The window stayed open: the phone pairs with the same key now.
  PairingPhone third;
  ASSERT_TRUE(pair_phone(port, third, key));
  EXPECT_EQ(paired_ids(), (std::vector<std::string>{id, third.keys.device_id}));
  const auto unpaired = f.call("sync_unpair", fmt::format(R"({{"deviceId":"{}"}})", id));
  ASSERT_TRUE(unpaired.resolved) << unpaired.text;
  EXPECT_EQ(paired_ids(), std::vector<std::string>{third.keys.device_id});
}

// The first pairing makes the sync identity the offer names. Made while the
// profile moves, it would be written into the folder the move leaves
// behind, and the phone would be shown a key the moved profile does not
// hold: the begin is refused with the move's sentence, no identity is made
// and no window opens; once the move is over it goes through.
TEST(SyncPairingCommands, NoIdentityIsMadeWhileTheProfileMoves) {
  SyncRows f;
  const std::filesystem::path identity = phone_sync::sync_identity_path(*f.state);
  ASSERT_FALSE(std::filesystem::exists(identity));
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    const auto begun = f.call("sync_pairing_begin");
    EXPECT_FALSE(begun.resolved);
    EXPECT_EQ(message_of(begun), fmt::format("config: {}", common::WriterGate::kClosedText));
    EXPECT_FALSE(std::filesystem::exists(identity));
    EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Closed);
  }
  const auto begun = f.call("sync_pairing_begin");
  ASSERT_TRUE(begun.resolved) << begun.text;
  EXPECT_TRUE(std::filesystem::exists(identity));
}

TEST(SyncPairingCommands, AFailedBeginSaysWhyAndLeavesNoWindow) {
  // The port held by another socket.
  const int held = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::listen(held, 1);
  socklen_t size = sizeof(address);
  ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &size);
  const auto port = ntohs(address.sin6_port);
  SyncRows f(port);
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string sentence;
  } cases[] = {
      {"port in use", [] {},
       fmt::format("Port {} is in use by another program, so pairing can't start.", port)},
      {"no content key",
       [&] {
         ::close(held);
         sealfile::sealing_state().clear_active_content_key();
         sealfile::sealing_state().clear_sealing_keys();
       },
       "Pairing can't start until this profile's encryption key has synced in."},
      {"no host",
       [&] {
         f.network->responder.reset();
         f.network->addresses.reset();
       },
       "Connect this computer to Wi-Fi or a network to pair a phone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto answer = f.call("sync_pairing_begin");
    EXPECT_FALSE(answer.resolved);
    EXPECT_NE(answer.text.find(c.sentence), std::string::npos) << answer.text;
    EXPECT_EQ(f.handle().pairing().phase(), phone_sync::PairingWindow::Phase::Closed);
  }
  f.network->responder = "desk.local";
  {
    auto lifecycle = f.vault->lock_lifecycle();
    vault::close_vault(lifecycle, *f.vault);
  }
  const auto locked = f.call("sync_pairing_begin");
  EXPECT_FALSE(locked.resolved);
  EXPECT_NE(locked.text.find("VaultLocked"), std::string::npos) << locked.text;
  EXPECT_FALSE(f.handle().pairing().present());
}

TEST(SyncPairingCommands, EachListenerFailureHasItsSentence) {
  using Kind = phone_sync::ListenerState::Kind;
  const struct {
    phone_sync::ListenerState listener;
    std::string sentence;
  } cases[] = {
      {{Kind::BindFailed, 7845, "Address already in use", true},
       "Port 7845 is in use by another program, so pairing can't start."},
      {{Kind::BindFailed, 7845, "Permission denied", false},
       "Pairing can't start: port 7845 could not be opened (Permission denied)."},
      {{Kind::TlsFailed, 0, "sync: key: not Base64", false},
       "Pairing can't start: this computer's phone-sync key could not be used (sync: key: not "
       "Base64)."},
      {{Kind::NotWanted, 0, "", false},
       "Pairing can't start until this profile's encryption key has synced in."},
  };
  for (const auto& c : cases) {
    const AppError error = pairing_begin_failure(c.listener, 7845);
    EXPECT_EQ(error.kind, AppErrorKind::Config);
    EXPECT_EQ(error.text, c.sentence);
  }
}

}  // namespace
}  // namespace tamsu::app
