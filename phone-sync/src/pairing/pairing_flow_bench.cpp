// The status the Mobile Sync section reloads at every "sync:changed", and
// the desktop's side of a pairing's two requests (the identity saved in
// memory: its seal is BM_IdentityReseal's, beside it).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../test_profile.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/status.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/pairing_phone.hpp"
#include "tamsu/records/sync_status.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

// Ten phones with 20 refusals each are put in place before the loop, so the timing covers only the
// building of the status and its serializing, over 200 refusals.
void BM_SyncStatusTenPhones200Refusals(benchmark::State& state) {
  tamsu::testing::TempDir dir("tamsu-status-bench");
  auto profile = test::state_in(dir.path());
  auto identity = *create_sync_identity();
  const auto inbox = PhoneInbox::of_profile(*profile);
  for (int p = 0; p < 10; ++p) {
    records::PairedPhone phone;
    // Pads to 32 lower-case hex digits, the form a device id must have; p + 1 makes the first id
    // end in 1.
    phone.device_id = fmt::format("{:032x}", p + 1);
    phone.name = fmt::format("Phone {}", p);
    phone.platform = "android";
    identity.paired.push_back(phone);
    for (int r = 0; r < 20; ++r) {
      // The number stays unique because r is below 100: phone 3's refusal 7 becomes tamsu-1307,
      // and phone 4 starts at tamsu-1400.
      auto wrote = write_refusal(inbox, fmt::format("tamsu-{}", 1000 + p * 100 + r),
                                 {phone.device_id, records::RefusalReason::Sealed, {}});
      if (!wrote) state.SkipWithError(std::string(inbox_error_name(wrote.error())).c_str());
    }
  }
  testing::FakeNetwork network;
  network.host = "desk.example.org";
  network.responder = "desk.local";
  PairingWindow window;
  std::size_t refused = 0;
  for (auto _ : state) {
    const auto status = build_sync_status(window, *profile, network, identity, {true});
    refused = status.refused.size();
    benchmark::DoNotOptimize(records::serialize_sync_status(status));
  }
  // Shown beside the time, so a run that measured fewer than 200 refusals is noticed.
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_SyncStatusTenPhones200Refusals)->Unit(benchmark::kMillisecond);

// Must stay where it was built: both callbacks capture this, and desk.state is a plain pointer
// into profile. The profile is made from dir's path, so dir has to be declared first.
struct Desk {
  tamsu::testing::TempDir dir{"tamsu-pairing-bench"};
  std::unique_ptr<profile::AppState> profile = test::state_in(dir.path());
  std::shared_ptr<const records::SyncIdentity> identity =
      std::make_shared<const records::SyncIdentity>(*create_sync_identity());
  PairingWindow window;
  PairingDesk desk;
  Desk() {
    desk.state = profile.get();
    desk.load_identity =
        [this]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError> {
      return identity;
    };
    desk.save_identity =
        [this](const records::SyncIdentity& changed) -> std::expected<void, vault::VaultError> {
      // A save swaps in a new object, so whoever loaded the identity earlier still holds the old
      // one unchanged.
      identity = std::make_shared<const records::SyncIdentity>(changed);
      return {};
    };
    desk.host_name = [] { return std::optional<std::string>("desk.example.org"); };
  }
  std::int64_t now = 1'800'000'000;
};

// One window and one start body serve the whole run, each iteration being a fresh start to the
// desktop. The fixed time in Desk keeps the window from expiring, however long the run takes.
void BM_PairStart(benchmark::State& state) {
  Desk d;
  testing::PairingPhone phone;
  const auto opened = pairing_offer(d.window, d.desk, "desk.local", d.now).value();
  const auto key = testing::key_from_code(opened.offer.key_text).value();
  const auto body = phone.start_body(key);
  const auto der = phone.certificate();
  const std::optional<std::string> shown(std::string(der.begin(), der.end()));
  for (auto _ : state) {
    auto reply = handle_pair_start(d.window, d.desk, d.now, body, shown);
    if (!reply) state.SkipWithError("start refused");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PairStart)->Unit(benchmark::kMicrosecond);

// A start outside the timing, then the confirmation with its save.
void BM_PairConfirm(benchmark::State& state) {
  Desk d;
  testing::PairingPhone phone;
  const auto der = phone.certificate();
  const std::optional<std::string> shown(std::string(der.begin(), der.end()));
  for (auto _ : state) {
    state.PauseTiming();
    // A confirmation that succeeds closes the window, so each iteration needs a new one, with its
    // own key. The phone stays the same: after the first iteration it pairs again under its own id
    // and key, and the list of paired phones does not grow.
    const auto opened = pairing_offer(d.window, d.desk, "desk.local", d.now).value();
    const auto key = testing::key_from_code(opened.offer.key_text).value();
    auto reply = handle_pair_start(d.window, d.desk, d.now, phone.start_body(key), shown);
    // No handshake happens here, so the fingerprint the phone would have seen is computed from the
    // desktop's identity.
    if (!reply ||
        !phone.accept_start_reply(key, *reply, *identity_tls_spki_sha256_b64(*d.identity))) {
      state.SkipWithError("start refused");
      // Without an accepted start there is no exchange to confirm, so the loop ends here.
      break;
    }
    const auto body = phone.confirm_body();
    const auto mac = phone.mac_of(body);
    state.ResumeTiming();
    auto confirmed =
        handle_pair_confirm(d.window, d.desk, d.now, body, mac, phone.session_id, shown);
    if (!confirmed) state.SkipWithError("confirm refused");
    benchmark::DoNotOptimize(confirmed);
  }
}
BENCHMARK(BM_PairConfirm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamsu::phone_sync
