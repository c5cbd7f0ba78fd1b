// How soon a phone sees the pairing advertisement, against Avahi's own
// avahi-publish with the same record, and how soon it sees the withdrawal
// (docs/benchmarks-phone-sync.md). Runs itself again in a private LAN
// (testing/private_network.hpp): Avahi's daemon on the desktop's two
// links, a python-zeroconf querier at the far end of the first.
//
//   tamsu_phone_sync_advert_bench [--runs=10]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/phone_sync/advert.hpp"
#include "tamsu/phone_sync/network.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/phone_sync/testing/private_avahi.hpp"
#include "tamsu/phone_sync/testing/private_network.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tamsu::phone_sync;
using Clock = std::chrono::steady_clock;
using testing::MdnsQuerier;
using Event = MdnsQuerier::Event;

constexpr const char* kInsideFlag = "TAMSU_ADVERT_BENCH_INSIDE";
constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";
constexpr const char* kHost = "10.77.0.1";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tamsu_phone_sync_advert_bench: %s\n", why.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Run {
  double visible_ms = 0;  // from the start to the phone holding the record whole
  double removed_ms = 0;  // from the withdrawal to the phone's removal
};

struct Bench {
  testing::PrivateAvahi avahi;
  std::optional<MdnsQuerier> phone;
  std::shared_ptr<NetworkInfo> network = system_network_info();
  std::shared_ptr<MdnsResponder> responder = avahi_responder();
  AdvertRecord record_for(const std::string& tag) {
    return pairing_advert_record(kDevice, tag, kHost, 7845);
  }

  // When the phone held the record with this tag whole (SRV, TXT, an
  // address): what it needs to reach the desktop.
  Clock::time_point seen(const AdvertRecord& record) {
    std::vector<std::string> txt;
    for (const auto& [key, value] : record.txt) txt.push_back(key + "=" + value);
    const auto event = phone->until(
        [&](const Event& e) {
          return e.kind == Event::Kind::Seen && e.name == record.full_name() && e.txt == txt &&
                 !e.addresses.empty();
        },
        20s);
    if (!event) fail("the phone never saw " + record.full_name() + "\n" + avahi.log());
    return event->at;
  }
  Clock::time_point gone(const AdvertRecord& record) {
    const auto event = phone->until(
        [&](const Event& e) { return e.kind == Event::Kind::Gone && e.name == record.full_name(); },
        20s);
    if (!event) fail("the phone never saw the withdrawal of " + record.full_name());
    return event->at;
  }

  Run ours() {
    const PairingKey key = PairingKey::random();
    const AdvertRecord record = record_for(pairing_key_tag(key));
    const AdvertPorts ports{.network = network.get(), .responder = responder.get()};
    Run run;
    const auto start = Clock::now();
    auto advert = advertise_pairing_service(kDevice, pairing_key_tag(key), kHost, 7845, ports);
    if (!advert) fail(advert.error());
    run.visible_ms = ms(seen(record) - start);
    std::optional<PairingAdvert> held(std::move(*advert));
    const auto withdrawn = Clock::now();
    held.reset();
    run.removed_ms = ms(gone(record) - withdrawn);
    return run;
  }

  // The same service and host records through two avahi-publish processes
  // (the host's address has its own, as -s publishes no address).
  Run peer() {
    const PairingKey key = PairingKey::random();
    const AdvertRecord record = record_for(pairing_key_tag(key));
    std::vector<std::string> service = {
        "-s", "-H", record.host_name, record.instance_name, std::string(kPairServiceType), "7845"};
    for (const auto& [k, v] : record.txt) service.push_back(k + "=" + v);
    Run run;
    const auto start = Clock::now();
    auto address = tamsu::common::spawn_child({.program = "avahi-publish",
                                               .args = {"-a", "-R", record.host_name, kHost},
                                               .stdout_mode = tamsu::common::ChildStream::Null,
                                               .stderr_mode = tamsu::common::ChildStream::Null});
    auto publish = tamsu::common::spawn_child({.program = "avahi-publish",
                                               .args = service,
                                               .stdout_mode = tamsu::common::ChildStream::Null,
                                               .stderr_mode = tamsu::common::ChildStream::Null});
    if (!address || !publish) fail("avahi-publish did not start");
    run.visible_ms = ms(seen(record) - start);
    const auto withdrawn = Clock::now();
    for (auto* child : {&*address, &*publish}) ::kill(child->pid(), SIGTERM);
    run.removed_ms = ms(gone(record) - withdrawn);
    for (auto* child : {&*address, &*publish}) {
      if (!child->wait_for(10s)) fail("avahi-publish did not end");
    }
    return run;
  }
};

int inside(int runs) {
  Bench bench;
  if (auto started = bench.avahi.start(); !started) fail(started.error());
  auto phone = MdnsQuerier::start("far0", "_tamsu-pair._tcp.local.");
  if (!phone) fail(phone.error());
  bench.phone.emplace(std::move(*phone));
  std::vector<Run> ours, peer;
  std::printf("run  ours: visible  removed   avahi-publish: visible  removed  (ms)\n");
  for (int i = 0; i < runs; ++i) {
    // Alternating which goes first spreads any drift over both.
    if (i % 2 == 0) {
      ours.push_back(bench.ours());
      peer.push_back(bench.peer());
    } else {
      peer.push_back(bench.peer());
      ours.push_back(bench.ours());
    }
    std::printf("%3d  %13.1f %8.1f %23.1f %8.1f\n", i + 1, ours.back().visible_ms,
                ours.back().removed_ms, peer.back().visible_ms, peer.back().removed_ms);
  }
  auto column = [](const std::vector<Run>& all, double Run::*field) {
    std::vector<double> out;
    for (const Run& r : all) out.push_back(r.*field);
    return out;
  };
  const double ours_median = median(column(ours, &Run::visible_ms));
  const double peer_median = median(column(peer, &Run::visible_ms));
  const double ratio = ours_median / peer_median;
  std::printf("median visible: ours %.1f ms, avahi-publish %.1f ms: %.2fx (bound 1.2x: %s)\n",
              ours_median, peer_median, ratio, ratio <= 1.2 ? "met" : "MISSED");
  const auto ours_removed = column(ours, &Run::removed_ms);
  const double worst_removal = *std::ranges::max_element(ours_removed);
  std::printf(
      "removal seen: ours at most %.1f ms, median %.1f ms (bound 2000 ms every run: %s); "
      "avahi-publish median %.1f ms\n",
      worst_removal, median(ours_removed), worst_removal <= 2000 ? "met" : "MISSED",
      median(column(peer, &Run::removed_ms)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--runs=") && std::atoi(argv[i] + 7) > 0) {
      runs = std::atoi(argv[i] + 7);
    } else {
      fail("usage: tamsu_phone_sync_advert_bench [--runs=10]");
    }
  }
  if (std::getenv(kInsideFlag) != nullptr) return inside(runs);
  const auto ran = testing::run_self_in_private_network({fmt::format("--runs={}", runs)},
                                                        kInsideFlag, {}, std::chrono::minutes(10),
                                                        testing::NetworkLayout::TwoLinksToFarHosts);
  if (!ran) fail("no private network namespace here (needs root, unshare and iproute2)");
  std::fwrite(ran->stdout_bytes.data(), 1, ran->stdout_bytes.size(), stdout);
  std::fwrite(ran->stderr_bytes.data(), 1, ran->stderr_bytes.size(), stderr);
  return ran->status.success() ? 0 : 1;
}
