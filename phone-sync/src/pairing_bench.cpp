// A whole pairing's derivations on the desktop's side, and the link-network
// cache as the accept loop asks it for every IPv6 connection.
#include <array>
#include <atomic>

#include <benchmark/benchmark.h>

#include "tamsu/phone_sync/network.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/phone_sync/peripheral.hpp"

namespace tamsu::phone_sync {
namespace {

void BM_PairingDerivations(benchmark::State& state) {
  const PairingKey key = PairingKey::random();
  std::array<std::uint8_t, 16> phone_id{}, desktop_id{};
  std::array<std::uint8_t, 32> phone_ed{}, desktop_ed{}, desktop_x{}, fingerprint{}, nonce{};
  std::array<std::uint8_t, 32> phone_secret{}, desktop_secret{};
  phone_secret.fill(3);
  desktop_secret.fill(5);
  const auto phone_eph = sealfile::x25519_public_key(phone_secret);
  const auto desktop_eph = sealfile::x25519_public_key(desktop_secret);
  const std::vector<std::uint8_t> certificate(600, 0x30);
  const std::string body = R"({"device_id":"0123456789abcdef0123456789abcdef","ok":true})";
  // Z is the exchange's, not the schedule's.
  std::array<std::uint8_t, 32> z{};
  if (!sealfile::x25519_shared_secret(desktop_secret, phone_eph, z)) state.SkipWithError("X25519");
  for (auto _ : state) {
    const auto p = phone_blob(phone_id, phone_ed, certificate);
    benchmark::DoNotOptimize(start_commitment(key, p, phone_eph, nonce));
    const auto d = desktop_blob({.device_id = desktop_id,
                                 .ed25519_public = desktop_ed,
                                 .x25519_public = desktop_x,
                                 .tls_key_fingerprint = fingerprint,
                                 .name = "desk",
                                 .host = "desk.local",
                                 .port = 7845});
    const auto t = pairing_transcript({.phone_blob = p,
                                       .desktop_blob = *d,
                                       .phone_ephemeral = phone_eph,
                                       .desktop_ephemeral = desktop_eph,
                                       .phone_nonce = nonce,
                                       .desktop_nonce = nonce});
    const auto confirmed = confirm_and_secret(key, z, *t);
    benchmark::DoNotOptimize(pair_mac(
        confirmed.secret, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
    const auto link = phone_link_values(confirmed.secret, desktop_ed, phone_ed);
    benchmark::DoNotOptimize(challenge_char_uuid(link.payload_key));
  }
}
BENCHMARK(BM_PairingDerivations);

class CountingNetwork final : public NetworkInfo {
 public:
  std::atomic<int> listings = 0;
  std::optional<std::string> host_name() override { return "desk"; }
  std::optional<std::vector<InterfaceAddress>> interface_addresses() override {
    ++listings;
    InterfaceAddress a;
    a.interface = "eth0";
    a.address = *IpAddress::parse("2001:db8:1:2::10");
    a.prefix_length = 64;
    return std::vector<InterfaceAddress>{a};
  }
  std::optional<IpAddress> routed_address() override { return std::nullopt; }
  std::optional<std::string> responder_host_name() override { return std::nullopt; }
};

void BM_CachedLinkNetworks(benchmark::State& state) {
  auto network = std::make_shared<CountingNetwork>();
  const auto now = std::chrono::steady_clock::now();
  LinkNetworkCache cache(network, [now] { return now; });
  const IpAddress peer = *IpAddress::parse("2001:db8:1:2::99");
  for (auto _ : state) benchmark::DoNotOptimize(peer_on_link(peer, cache.networks()));
  state.counters["listings"] = static_cast<double>(network->listings.load());
}
BENCHMARK(BM_CachedLinkNetworks);

}  // namespace
}  // namespace tamsu::phone_sync
