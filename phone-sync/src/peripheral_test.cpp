/*
 * Tests the challenge and address exchange on ChallengeState directly, then the service
 * bookkeeping of PeripheralHandle with a fake back end and with the Linux one. The state tests
 * pass explicit instants, so budget refills and slot ages are exact and nothing sleeps. Payloads
 * are opened with the key and challenge a phone would hold, and log lines are counted through a
 * capture made at the start of a test.
 */
#include "tamsu/phone_sync/peripheral.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/protocol_labels.hpp"
#include "tamsu/phone_sync/testing/fake_peripheral.hpp"
#include "tamsu/sealfile/cipher.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace std::chrono_literals;
using Instant = MonotonicInstant;

// An hour past the clock's zero point, so a default-made instant cannot pass for it.
const Instant kT0 = Instant{} + 1h;

sealfile::SecretKey32 test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return sealfile::SecretKey32(bytes);
}

// All 16 bytes are alike, so the first byte is enough to tell which challenge a slot holds.
Bytes challenge(std::uint8_t n) { return Bytes(16, n); }
// The ids share their first byte, which lets a test try that byte alone as a prefix.
Bytes writer(std::uint8_t n) { return Bytes{0xC0, n}; }

// The hand-off payload opened as the phone opens it.
std::optional<std::string> open_payload(const sealfile::SecretKey32& key, const Bytes& payload,
                                        const Bytes& challenge_bytes) {
  // Anything shorter cannot hold a nonce and a tag, and the copy and subspan below rely on that
  // length.
  if (payload.size() < sealfile::kNonceSize + sealfile::kTagSize) return std::nullopt;
  sealfile::Nonce nonce{};
  std::copy_n(payload.begin(), nonce.size(), nonce.begin());
  Bytes aad(labels::bytes(labels::kAddressLabel).begin(),
            labels::bytes(labels::kAddressLabel).end());
  // Label first, then challenge, as in seal_bluetooth_address; any other order fails to
  // authenticate.
  aad.insert(aad.end(), challenge_bytes.begin(), challenge_bytes.end());
  auto plain =
      sealfile::aes_gcm_open(key, nonce, aad, ByteView(payload).subspan(sealfile::kNonceSize));
  if (!plain) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
}

TEST(BluetoothHandoff, ChallengesTheBudgetAndTheSlots) {
  log::Capture logs;
  // The fixed clock plays no part here, as handle_challenge and read_sealed_address are given
  // their instants.
  ChallengeState state("h.local", 7845, test_key(7), [] { return kT0; });
  for (std::size_t size : {15u, 17u})
    EXPECT_EQ(state.handle_challenge(writer(1), Bytes(size, 1), kT0),
              ChallengeOutcome::WrongLength);
  // The two wrong lengths cost nothing: the budget is still full.
  EXPECT_EQ(state.budget(), 6.0);
  EXPECT_EQ(logs.count("sync: bluetooth challenge of 15 bytes refused"), 1);

  // Six writes at one instant use up all 6 tokens, with no time passing to earn more, so the
  // seventh is refused.
  for (std::uint8_t i = 0; i < 6; ++i)
    EXPECT_EQ(state.handle_challenge(writer(1), challenge(i), kT0), ChallengeOutcome::Accepted);
  EXPECT_EQ(state.handle_challenge(writer(1), challenge(6), kT0), ChallengeOutcome::Refused);
  EXPECT_EQ(logs.count("sync: bluetooth challenge refused, writes too frequent"), 1);
  EXPECT_EQ(state.handle_challenge(writer(1), challenge(9), kT0 + 500ms),
            ChallengeOutcome::Accepted);
  EXPECT_EQ(state.budget(), 0.0);       // 1.0 exactly after the half second, then spent
  ASSERT_EQ(state.slots().size(), 1u);  // one writer, one slot: its latest challenge
  EXPECT_EQ(state.slots()[0].challenge[0], 9);

  const auto payload = state.read_sealed_address(writer(1), kT0 + 1s);
  ASSERT_TRUE(payload);
  // A second read gives the same bytes, and only read_at moves.
  EXPECT_EQ(state.read_sealed_address(writer(1), kT0 + 2s), payload);
  EXPECT_EQ(state.slots()[0].read_at, kT0 + 2s);
  EXPECT_FALSE(state.read_sealed_address(writer(2), kT0 + 2s));
  EXPECT_FALSE(state.read_sealed_address(Bytes{0xC0}, kT0 + 2s));  // a prefix is not a match
  const auto plain = open_payload(test_key(7), *payload, challenge(9));
  EXPECT_EQ(plain, R"({"t":"addr","host":"h.local","port":7845})");
  EXPECT_EQ(plain->size(), 41u);
  // The key is right but the challenge is not, so authentication fails.
  EXPECT_FALSE(open_payload(test_key(7), *payload, challenge(8)));
}

TEST(BluetoothHandoff, EightSlotsEvictOnlyTheStaleOldest) {
  log::Capture logs;
  ChallengeState state("h.local", 7845, test_key(7), [] { return kT0; });
  Instant now = kT0;
  auto write = [&](std::uint8_t w) { return state.handle_challenge(writer(w), challenge(w), now); };
  for (std::uint8_t w = 1; w <= 8; ++w) {
    // Each second earns 2 tokens up to the cap of 6 and each write spends 1, so the budget is back
    // at 5 after every write.
    now += 1s;  // keeps the budget up
    ASSERT_EQ(write(w), ChallengeOutcome::Accepted);
  }
  // Writer 5 was challenged 3.5 s ago, which counts as 3 and may go; writer 6 was challenged 2.5 s
  // ago, which counts as 2 and may not.
  now = kT0 + 8s + 500ms;  // writers 6-8 under 3 s old, 1-5 older
  // Writer 1 was read just now: not evictable; writer 2 never read: it goes.
  state.read_sealed_address(writer(1), now);
  EXPECT_EQ(write(9), ChallengeOutcome::Accepted);
  auto slots = state.slots();
  ASSERT_EQ(slots.size(), 8u);
  // Writer 2 has left from the middle, the others keep their order, and the new slot is at the
  // end.
  EXPECT_EQ(slots[0].writer, writer(1));
  EXPECT_EQ(slots[1].writer, writer(3));
  EXPECT_EQ(slots.back().writer, writer(9));

  // The same writer again replaces its own slot, even with 8 in use.
  now += 1s;
  EXPECT_EQ(write(9), ChallengeOutcome::Accepted);
  EXPECT_EQ(state.slots().size(), 8u);

  // A fresh state whose 8 slots are all under 3 s old refuses a ninth and
  // spends its token.
  ChallengeState full("h.local", 7845, test_key(7), [] { return kT0; });
  // These six writes empty the budget; the second that follows earns the 2 tokens that writers 7
  // and 8 spend.
  for (std::uint8_t w = 1; w <= 6; ++w)
    ASSERT_EQ(full.handle_challenge(writer(w), challenge(w), kT0), ChallengeOutcome::Accepted);
  for (std::uint8_t w = 7; w <= 8; ++w)
    ASSERT_EQ(full.handle_challenge(writer(w), challenge(w), kT0 + 1s), ChallengeOutcome::Accepted);
  // Writers 1 to 6 are exactly 2 s old here, still inside the protected time. The budget holds 2
  // tokens, so the refusal comes from the slots and not from the write rate.
  EXPECT_EQ(full.handle_challenge(writer(9), challenge(9), kT0 + 2s), ChallengeOutcome::Refused);
  EXPECT_EQ(logs.count("sync: bluetooth challenge refused, every slot is in use"), 1);
  EXPECT_EQ(full.budget(), 1.0);  // 0 + 2 - 1 - 1 + 2 - 1: the refused write's token spent

  // Read 10 s ago: kept; read 31 s ago: evictable (both challenged 60 s ago).
  for (auto [read_age, evicted] : {std::pair{10s, false}, std::pair{31s, true}}) {
    ChallengeState aged("h.local", 7845, test_key(7), [] { return kT0; });
    Instant at = kT0;
    for (std::uint8_t w = 1; w <= 8; ++w) {
      at += 1s;
      ASSERT_EQ(aged.handle_challenge(writer(w), challenge(w), at), ChallengeOutcome::Accepted);
    }
    const Instant late = kT0 + 60s;
    // Every slot gets a recent read first, so no writer but the first can become evictable.
    for (std::uint8_t w = 1; w <= 8; ++w) aged.read_sealed_address(writer(w), late - 10s);
    // A read stores whatever instant it is given, so this sets writer 1 back to 31 s in the second
    // case.
    aged.read_sealed_address(writer(1), late - read_age);
    EXPECT_EQ(aged.handle_challenge(writer(9), challenge(9), late),
              evicted ? ChallengeOutcome::Accepted : ChallengeOutcome::Refused);
    // After a refusal writer 1 is still in front; after the eviction writer 2 has moved up.
    EXPECT_EQ(aged.slots()[0].writer == writer(1), !evicted);
  }
}

TEST(BluetoothHandoff, ANewAddressReSealsEverySlot) {
  ChallengeState state("h.local", 7845, test_key(7), [] { return kT0; });
  for (std::uint8_t w = 1; w <= 3; ++w)
    ASSERT_EQ(state.handle_challenge(writer(w), challenge(w), kT0), ChallengeOutcome::Accepted);
  const auto before = state.slots();
  // The same host and port return early. A reseal would show up as different payloads, because
  // each one draws a new nonce.
  state.update_handoff_address("h.local", 7845, kT0 + 1s);
  const auto same = state.slots();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(same[i].payload, before[i].payload);
  state.update_handoff_address("h.local", 7846, kT0 + 1s);
  const auto after = state.slots();
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].writer, before[i].writer);
    // A new address does not make a slot younger, so its place in the eviction order stays as it
    // was.
    EXPECT_EQ(after[i].challenged_at, before[i].challenged_at);
    EXPECT_NE(after[i].payload, before[i].payload);
    // Each payload still opens with the challenge its writer sent, 1 to 3, so the phones need not
    // write again.
    EXPECT_EQ(
        open_payload(test_key(7), after[i].payload, challenge(static_cast<std::uint8_t>(i + 1))),
        R"({"t":"addr","host":"h.local","port":7846})");
  }
}

// The key is the one test_key gives for the same fill, so tests can open payloads and work out the
// challenge UUID. The other UUIDs are built from the service name to be easy to predict.
records::PairedPhone phone(std::string id, std::uint8_t key_fill, std::string service) {
  records::PairedPhone p;
  p.device_id = std::move(id);
  std::array<std::uint8_t, 32> key{};
  key.fill(key_fill);
  p.pairing_key_b64 = common::base64_encode(key);
  p.service_uuid = std::move(service);
  p.wake_uuid = "w-" + p.service_uuid;
  p.address_uuid = "a-" + p.service_uuid;
  return p;
}

TEST(BluetoothPeripheral, ServicesFollowThePairedPhones) {
  log::Capture logs;
  auto backend = std::make_shared<testing::FakePeripheralBackend>();
  PeripheralHandle handle(backend, [] { return kT0; });
  const auto host = [] { return std::optional<std::string>("h.local"); };
  std::vector<records::PairedPhone> phones{phone("p1", 1, "s1"), phone("p2", 2, "s2")};
  handle.start(phones, host);
  auto services = backend->services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].service_uuid, "s1");
  EXPECT_EQ(services[0].wake_uuid, "w-s1");
  EXPECT_EQ(services[0].address_uuid, "a-s1");
  EXPECT_EQ(services[0].challenge_uuid, challenge_char_uuid(test_key(1)));
  EXPECT_EQ(services[1].service_uuid, "s2");
  EXPECT_EQ(handle.status(), "running");

  // The back end's write and read reach the phone's own state.
  ASSERT_EQ(services[0].handler->challenge_written(writer(1), challenge(1)),
            ChallengeOutcome::Accepted);
  const auto payload = services[0].handler->address_read(writer(1));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(open_payload(test_key(1), *payload, challenge(1)));
  // Writer 1 wrote to the first phone's service only; the second phone's state has no slot for it.
  EXPECT_FALSE(services[1].handler->address_read(writer(1)));

  // Removing p2 leaves a running service without a phone, so the next start closes the peripheral
  // and opens another.
  phones.pop_back();
  handle.start(phones, host);
  EXPECT_EQ(logs.count("sync: bluetooth restarted for a changed pairing"), 1);
  EXPECT_EQ(backend->opened(), 2);
  EXPECT_EQ(backend->closed(), 1);
  services = backend->services();
  // The fake keeps the registrations of earlier openings: s1 and s2 from the first, then s1 again
  // from the second.
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[2].service_uuid, "s1");
  const auto fresh = handle.service_state("p1");
  ASSERT_TRUE(fresh);
  // The state is new: the token spent through the earlier one is back, and its slot is gone.
  EXPECT_EQ(fresh->budget(), 6.0);
  EXPECT_TRUE(fresh->slots().empty());

  phones.push_back(phone("p3", 3, "s3"));
  // One byte short here and one byte over for p4: both are valid base64, so it is the key length
  // that is refused.
  phones.back().pairing_key_b64 = common::base64_encode(Bytes(31, 1));
  phones.push_back(phone("p4", 4, "s4"));
  phones.back().pairing_key_b64 = common::base64_encode(Bytes(33, 1));
  handle.start(phones, host);
  EXPECT_EQ(logs.count("sync: p3 has no pairing key; no bluetooth for it"), 1);
  EXPECT_EQ(logs.count("sync: p4 has no pairing key; no bluetooth for it"), 1);
  // Adding phones does not restart the peripheral, p1 is already registered, and neither bad key
  // gets as far as a registration.
  EXPECT_EQ(backend->services().size(), 3u);

  handle.stop();
  EXPECT_EQ(logs.count("sync: bluetooth stopped"), 1);
  handle.start(phones, [] { return std::optional<std::string>(); });
  EXPECT_EQ(logs.count("sync: no network address to hand a phone over bluetooth"), 1);
  // Without a host, start returns before it asks the back end to open anything.
  EXPECT_EQ(backend->opened(), 2);
}

TEST(BluetoothPeripheral, LinuxHasNoPeripheral) {
  log::Capture logs;
  PeripheralHandle handle(linux_peripheral_backend(), [] { return kT0; });
  const auto host = [] { return std::optional<std::string>("h.local"); };
  const std::vector<records::PairedPhone> phones{phone("p1", 1, "s1")};
  // With no phones and nothing running there is nothing to stop, so nothing is logged.
  handle.start({}, host);
  EXPECT_TRUE(logs.records().empty());
  // The back end refuses all three starts, but the list of phones is the same, so the line appears
  // once.
  for (int i = 0; i < 3; ++i) handle.start(phones, host);
  EXPECT_EQ(
      logs.count("sync: no bluetooth peripheral here; phones reach this machine over the LAN"), 1);
  EXPECT_EQ(handle.status(), "unsupported");
  // Silent, as no service is running for p1.
  handle.wake_phone("p1");
  // Also silent, but it clears the remembered refusal, which the next start depends on.
  handle.stop();
  handle.start(phones, host);  // the first start after a stop says it again
  EXPECT_EQ(logs.count_containing("no bluetooth peripheral here"), 2);
  // The two refusal lines are all that was logged, which confirms that the wake and the stop added
  // none.
  EXPECT_EQ(logs.records().size(), 2u);
  // A default-made error is of the Unsupported kind, whose text does not use the detail.
  EXPECT_EQ(PeripheralError{}.text(), "bluetooth peripheral not supported on this platform");
  EXPECT_EQ((PeripheralError{PeripheralError::Kind::Platform, "off"}.text()), "bluetooth: off");
}

}  // namespace
}  // namespace tamsu::phone_sync
