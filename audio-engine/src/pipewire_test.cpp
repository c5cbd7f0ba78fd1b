// Sources, the topology watchers and hub, the sound-server commands and the
// capturing applications against a real (private) PipeWire server.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/audio/capturing_apps.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/testing/pipewire_harness.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireHarness;
using tamsu::testing::PipeWireTest;
using Inbox = runtime::Receiver<DeviceEvent>;
using Clock = std::chrono::steady_clock;

constexpr TopologyWatchOptions kFast{.first_retry = 50ms, .max_retry = 500ms, .ready_limit = 5s};

// The first event that `match` accepts, skipping the others; the ones
// skipped are in `skipped` when it does not come.
std::optional<DeviceEvent> wait_for(Inbox& inbox,
                                    const std::function<bool(const DeviceEvent&)>& match,
                                    std::chrono::milliseconds limit = 5s,
                                    std::string* skipped = nullptr) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto event = inbox.recv_timeout(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!event) return std::nullopt;
    if (match(*event)) return std::move(*event);
    if (skipped != nullptr) *skipped += "\n  " + debug_string(*event);
  }
  return std::nullopt;
}

// For expectations: says which events came instead.
// Generous: on a loaded machine WirePlumber can take seconds to publish a
// new default; a passing test never waits that long.
::testing::AssertionResult arrives(Inbox& inbox, const DeviceEvent& expected,
                                   std::chrono::milliseconds limit = 15s) {
  std::string skipped;
  const auto match = [&](const DeviceEvent& event) { return event == expected; };
  if (wait_for(inbox, match, limit, &skipped)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << debug_string(expected) << " did not arrive; instead:" << skipped;
}

template <class Variant>
bool holds(const DeviceEvent& event) {
  return std::holds_alternative<Variant>(event.value);
}

// Waits until the hub has quietened down after announcing what exists.
void drain(Inbox& inbox) {
  while (inbox.recv_timeout(300ms)) {
  }
}

struct Watched {
  Watched() : hub(spawn_topology_hub(kFast)) {
    auto [send, receive] = runtime::unbounded_channel<DeviceEvent>();
    subscription.emplace(subscribe_topology_events(*hub, send));
    inbox.emplace(std::move(receive));
  }
  std::unique_ptr<TopologyHub> hub;
  std::optional<TopologySubscription> subscription;
  std::optional<Inbox> inbox;
};

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

TEST_F(PipeWireTest, SnapshotListsTheMonitorOfANullSink) {
  auto module = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(module) << module.error();
  auto sources = snapshot_pipewire_graph();
  ASSERT_TRUE(sources) << sources.error().to_string();
  const auto found = std::find_if(sources->begin(), sources->end(),
                                  [](const AudioSource& s) { return s.key == "t_out.monitor"; });
  ASSERT_NE(found, sources->end());
  EXPECT_EQ(found->node_name, "t_out.monitor");
  EXPECT_EQ(found->kind, DeviceKind::Monitor);
  EXPECT_EQ(found->description, "Monitor of Speakers");
  EXPECT_TRUE(found->is_virtual);
  EXPECT_GT(found->id, 0U);
  ASSERT_TRUE(harness().unload_module(*module));
}

TEST_F(PipeWireTest, WatcherReportsSourcesComingAndGoing) {
  Watched watched;
  drain(*watched.inbox);
  EXPECT_TRUE(topology_watcher_connected());
  auto module = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(module) << module.error();
  EXPECT_TRUE(arrives(*watched.inbox,
                      (DeviceEvent{DeviceAdded{DeviceKey{"t_out.monitor"}, DeviceKind::Monitor}})));
  auto mic = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_TRUE(
      arrives(*watched.inbox, (DeviceEvent{DeviceAdded{DeviceKey{"t_mic"}, DeviceKind::Mic}})));

  ASSERT_TRUE(harness().unload_module(*module));
  EXPECT_TRUE(arrives(*watched.inbox, (DeviceEvent{DeviceRemoved{DeviceKey{"t_out.monitor"}}})));
  ASSERT_TRUE(harness().unload_module(mic->source_module));
  ASSERT_TRUE(harness().unload_module(mic->sink_module));
  EXPECT_TRUE(arrives(*watched.inbox, (DeviceEvent{DeviceRemoved{DeviceKey{"t_mic"}}})));
}

TEST_F(PipeWireTest, ADeviceIsGoneOnlyWhenTheLastNodeOfItsNameIs) {
  Watched watched;
  drain(*watched.inbox);
  // The server does not keep node names unique.
  auto first = harness().load_null_sink("t_twin", "Twin");
  ASSERT_TRUE(first) << first.error();
  auto second = harness().load_null_sink("t_twin", "Twin");
  ASSERT_TRUE(second) << second.error();
  const DeviceEvent added{DeviceAdded{DeviceKey{"t_twin.monitor"}, DeviceKind::Monitor}};
  ASSERT_TRUE(arrives(*watched.inbox, added));
  ASSERT_TRUE(arrives(*watched.inbox, added));

  // Whatever comes before the marker came of taking the first one away.
  ASSERT_TRUE(harness().unload_module(*first));
  auto marker = harness().load_null_sink("t_marker", "Marker");
  ASSERT_TRUE(marker) << marker.error();
  std::string before_marker;
  ASSERT_TRUE(wait_for(
      *watched.inbox,
      [](const DeviceEvent& event) {
        return event ==
               DeviceEvent{DeviceAdded{DeviceKey{"t_marker.monitor"}, DeviceKind::Monitor}};
      },
      15s, &before_marker));
  const DeviceEvent removed{DeviceRemoved{DeviceKey{"t_twin.monitor"}}};
  EXPECT_EQ(before_marker.find(debug_string(removed)), std::string::npos)
      << "a device still on the server was reported gone:" << before_marker;

  ASSERT_TRUE(harness().unload_module(*second));
  EXPECT_TRUE(arrives(*watched.inbox, removed));
  ASSERT_TRUE(harness().unload_module(*marker));
}

// Matches a new default input or output named `node`.
std::function<bool(const DeviceEvent&)> names(const std::string& node) {
  return [node](const DeviceEvent& event) {
    std::optional<DeviceKey> key;
    if (const auto* input = std::get_if<DefaultInputChanged>(&event.value)) key = input->key;
    if (const auto* output = std::get_if<DefaultOutputChanged>(&event.value)) key = output->key;
    return key && key->node_name == node;
  };
}

// Sets a default through pipewire-pulse and waits for the watcher to report
// it. Two ways it can fail to come, both the sound server's: WirePlumber
// passes over a node whose ports it has not seen yet and does not look again
// when they come, so on a loaded machine a node made a moment earlier can
// miss its turn; and PipeWire 0.3.65 now and then delivers WirePlumber's new
// default to no client at all (an independent `pw-metadata -m` misses the
// same change), while WirePlumber holds it as published and never sends it
// again. Giving the same command again changes nothing then, so a retry
// first moves the default to `other` and then back.
::testing::AssertionResult set_default(Inbox& inbox, const std::string& command,
                                       const std::string& node, const std::string& other,
                                       const DeviceEvent& expected) {
  std::string skipped;
  const auto match = [&](const DeviceEvent& event) { return event == expected; };
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (!tamsu::testing::pipewire_harness()->pactl({command, other}))
        return ::testing::AssertionFailure() << command << " " << other;
      // Whether or not its event comes, WirePlumber has moved on to `other`
      // once it has looked: what follows is a change again.
      (void)wait_for(inbox, names(other), 2s, &skipped);
    }
    if (!tamsu::testing::pipewire_harness()->pactl({command, node}))
      return ::testing::AssertionFailure() << command << " " << node;
    if (wait_for(inbox, match, 5s, &skipped)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << debug_string(expected) << " did not arrive; instead:" << skipped;
}

TEST_F(PipeWireTest, DefaultOutputChangesAreReported) {
  Watched watched;
  auto speakers = harness().load_null_sink("t_out", "Speakers");
  auto other = harness().load_null_sink("t_alt", "Other");
  ASSERT_TRUE(speakers && other);
  drain(*watched.inbox);

  EXPECT_TRUE(
      set_default(*watched.inbox, "set-default-sink", "t_alt", "t_out",
                  DeviceEvent{DefaultOutputChanged{DeviceKey{"t_alt"}, OutputClass::Unknown}}));
  EXPECT_TRUE(
      set_default(*watched.inbox, "set-default-sink", "t_out", "t_alt",
                  DeviceEvent{DefaultOutputChanged{DeviceKey{"t_out"}, OutputClass::Unknown}}));

  auto mic_a = harness().add_fake_microphone("t_in_a");
  auto mic_b = harness().add_fake_microphone("t_in_b");
  ASSERT_TRUE(mic_a && mic_b);
  EXPECT_TRUE(set_default(*watched.inbox, "set-default-source", "t_in_a", "t_in_b",
                          DeviceEvent{DefaultInputChanged{DeviceKey{"t_in_a"}}}));
  EXPECT_TRUE(set_default(*watched.inbox, "set-default-source", "t_in_b", "t_in_a",
                          DeviceEvent{DefaultInputChanged{DeviceKey{"t_in_b"}}}));
  EXPECT_EQ(query_default_source(), "t_in_b");
  for (const auto& mic : {*mic_a, *mic_b}) {
    ASSERT_TRUE(harness().unload_module(mic.source_module));
    ASSERT_TRUE(harness().unload_module(mic.sink_module));
  }

  // The same default through the pactl queries.
  auto sink = query_default_sink();
  ASSERT_TRUE(sink) << sink.error().to_string();
  EXPECT_EQ(sink->name, "t_out");
  EXPECT_EQ(sink->description, "Speakers");

  ASSERT_TRUE(harness().unload_module(*speakers));
  ASSERT_TRUE(harness().unload_module(*other));
}

TEST_F(PipeWireTest, PlaybackIsReportedAsASinkInput) {
  Watched watched;
  auto module = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(module);
  drain(*watched.inbox);
  auto player = harness().play("t_out", harness().tone_wav(2.0));
  ASSERT_TRUE(player) << player.error();
  auto event = wait_for(*watched.inbox, holds<SinkInputAdded>);
  ASSERT_TRUE(event);
  EXPECT_GT(std::get<SinkInputAdded>(event->value).stream_id, 0U);
  player->kill();
  ASSERT_TRUE(harness().unload_module(*module));
}

TEST_F(PipeWireTest, OnlyOtherProgramsCountAsCapturingApplications) {
  Watched watched;
  auto mic = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(mic) << mic.error();
  const auto record = [&](const std::string& name) {
    return std::vector<std::string>{"pw-record", "--target", "t_mic",
                                    (harness().runtime_dir() / name).string()};
  };

  // Ours: a child of this program.
  common::ChildCommand own{.program = "pw-record", .args = record("own.wav")};
  own.args.erase(own.args.begin());
  own.stdout_mode = common::ChildStream::Null;
  own.stderr_mode = common::ChildStream::Null;
  auto child = common::spawn_child(own);
  ASSERT_TRUE(child);
  const auto own_pid = static_cast<std::uint32_t>(child->pid());
  // Registered by the watcher (it is not this process) ...
  EXPECT_TRUE(eventually([&] {
    const auto entries = capture_app_registry_entries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& entry) { return entry.second.pid == own_pid; });
  }));
  // ... but not another application's.
  for (const CaptureApp& app : list_capturing_apps()) EXPECT_NE(app.pid, own_pid);

  // Someone else's: detached from us by setsid -f, its parent gone.
  common::ChildCommand detached{.program = "setsid", .args = {"-f"}};
  const auto args = record("other.wav");
  detached.args.insert(detached.args.end(), args.begin(), args.end());
  detached.stdout_mode = common::ChildStream::Null;
  detached.stderr_mode = common::ChildStream::Null;
  auto started = common::run_child(detached, 5s);
  ASSERT_TRUE(started && started->status.success());
  std::optional<CaptureApp> other;
  EXPECT_TRUE(eventually([&] {
    for (const CaptureApp& app : list_capturing_apps()) {
      if (app.pid != own_pid && app.label == "pw-record") other = app;
    }
    return other.has_value();
  }));
  if (other) ::kill(static_cast<pid_t>(other->pid), SIGKILL);
  child->kill();

  // Both streams gone: both entries gone.
  EXPECT_TRUE(eventually([] { return capture_app_registry_entries().empty(); }));
  for (const auto& [id, app] : capture_app_registry_entries()) {
    ADD_FAILURE() << "still registered: " << id << " " << app.label << " " << app.pid;
  }
  ASSERT_TRUE(harness().unload_module(mic->source_module));
  ASSERT_TRUE(harness().unload_module(mic->sink_module));
}

TEST_F(PipeWireTest, TwoSubscribersSeeTheSameEventsInTheSameOrder) {
  auto hub = spawn_topology_hub(kFast);
  auto [a_send, a_inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto [b_send, b_inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto a = subscribe_topology_events(*hub, a_send);
  auto b = subscribe_topology_events(*hub, b_send);
  auto first = harness().load_null_sink("t_one", "One");
  auto second = harness().load_null_sink("t_two", "Two");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(harness().unload_module(*first));
  ASSERT_TRUE(harness().unload_module(*second));

  const auto collect = [](Inbox& inbox) {
    std::vector<DeviceEvent> events;
    const DeviceEvent last{DeviceRemoved{DeviceKey{"t_two.monitor"}}};
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      auto event = inbox.recv_timeout(200ms);
      if (!event) continue;
      events.push_back(*event);
      if (*event == last) break;
    }
    return events;
  };
  const auto seen_a = collect(a_inbox);
  const auto seen_b = collect(b_inbox);
  ASSERT_FALSE(seen_a.empty());
  EXPECT_EQ(seen_a.back(), (DeviceEvent{DeviceRemoved{DeviceKey{"t_two.monitor"}}}));
  EXPECT_EQ(seen_a, seen_b);
  const auto at = [&](const DeviceEvent& event) {
    return std::find(seen_a.begin(), seen_a.end(), event) - seen_a.begin();
  };
  EXPECT_LT(at(DeviceEvent{DeviceAdded{DeviceKey{"t_one.monitor"}, DeviceKind::Monitor}}),
            at(DeviceEvent{DeviceAdded{DeviceKey{"t_two.monitor"}, DeviceKind::Monitor}}));
}

// Sets the volume until the watcher reports it, so the test does not depend
// on when `pactl subscribe` finished connecting.
bool volume_reported(PipeWireHarness& harness, Inbox& inbox, const std::string& source,
                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int percent = 50;
  while (Clock::now() < deadline) {
    percent = percent == 50 ? 60 : 50;
    if (!harness.pactl({"set-source-volume", source, std::to_string(percent) + "%"})) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (wait_for(inbox, holds<VolumeChanged>, 500ms)) return true;
  }
  return false;
}

TEST_F(PipeWireTest, VolumeChangesArriveWithinTwoSeconds) {
  Watched watched;
  // The sink's name as the module takes it, and its monitor's: a plain
  // name, and one with spaces (a node may be named so).
  const std::pair<std::string, std::string> kSinks[] = {{"t_out", "t_out.monitor"},
                                                        {"'t out'", "t out.monitor"}};
  for (const auto& [sink, source] : kSinks) {
    SCOPED_TRACE(source);
    auto module = harness().load_null_sink(sink, "Speakers");
    ASSERT_TRUE(module);
    ASSERT_TRUE(volume_reported(harness(), *watched.inbox, source, 5s));
    drain(*watched.inbox);

    const auto started = Clock::now();
    ASSERT_TRUE(harness().pactl({"set-source-volume", source, "150%"}));
    auto event = wait_for(*watched.inbox, [](const DeviceEvent& e) {
      const auto* volume = std::get_if<VolumeChanged>(&e.value);
      return volume != nullptr && volume->volume > 1.4F;
    });
    ASSERT_TRUE(event);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(*event, (DeviceEvent{VolumeChanged{DeviceKey{source}, 1.5F, false}}));

    ASSERT_TRUE(harness().pactl({"set-source-mute", source, "1"}));
    EXPECT_TRUE(
        arrives(*watched.inbox, (DeviceEvent{VolumeChanged{DeviceKey{source}, 1.5F, true}})));
    ASSERT_TRUE(harness().unload_module(*module));
  }
}

std::string process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return "gone";
  return text.substr(close + 2, 1);
}

TEST_F(PipeWireTest, KillingTheWatcherKillsItsSubscription) {
  common::ChildCommand probe{.program = TAMSU_VOLUME_WATCH_PROBE};
  auto watcher = common::spawn_child(probe);
  ASSERT_TRUE(watcher) << watcher.error().display();
  std::string line;
  const auto deadline = Clock::now() + 10s;
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{watcher->stdout_pipe().get(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  const pid_t subscription = static_cast<pid_t>(std::stol(line));
  ASSERT_GT(subscription, 0);
  {
    std::ifstream comm("/proc/" + std::to_string(subscription) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "pactl");
  }
  EXPECT_NE(process_state(subscription), "gone");

  ::kill(watcher->pid(), SIGKILL);
  ASSERT_TRUE(watcher->wait_for(5s));
  // Gone, or a zombie waiting for whoever adopted it to reap it.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string state = process_state(subscription);
        return state == "gone" || state == "Z" || state == "X";
      },
      2s))
      << process_state(subscription);
}

TEST_F(PipeWireTest, SoundServerCommandsAgainstTheServer) {
  auto id = load_pulse_module("module-null-sink", "sink_name=t_cmd",
                              "sink_properties=device.description=Cmd");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(sink_exists("t_cmd"), true);
  auto modules = list_pulse_modules();
  ASSERT_TRUE(modules) << modules.error().to_string();
  EXPECT_NE(std::find(modules->begin(), modules->end(),
                      ModuleEntry{*id, "module-null-sink",
                                  "sink_name=t_cmd sink_properties=device.description=Cmd"}),
            modules->end());

  // Volume of the sink's node, through wpctl.
  auto sources = snapshot_pipewire_graph();
  ASSERT_TRUE(sources);
  const auto node = std::find_if(sources->begin(), sources->end(),
                                 [](const AudioSource& s) { return s.key == "t_cmd.monitor"; });
  ASSERT_NE(node, sources->end());
  EXPECT_TRUE(set_node_volume(node->id, 0.35F));
  EXPECT_EQ(get_node_volume(node->id), 0.35F);

  // The sink in `wpctl status` as the routed-stream restore reads it.
  auto status = wpctl_status_for_restore();
  ASSERT_TRUE(status);
  EXPECT_EQ(find_sink_id_by_prefix(*status, "Cmd"), node->id) << *status;

  ASSERT_TRUE(unload_pulse_module(*id));
  EXPECT_EQ(sink_exists("t_cmd"), false);
  auto again = unload_pulse_module(*id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "subprocess: pactl unload-module " + std::to_string(*id) + " failed");
  EXPECT_FALSE(set_node_volume(999999, 0.5F));
  EXPECT_EQ(get_node_volume(999999), std::nullopt);
}

// These two restart servers, which takes every module with them.
TEST_F(PipeWireTest, TheWatcherReconnectsAfterTheServerRestarts) {
  Watched watched;
  auto module = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(module);
  ASSERT_TRUE(arrives(*watched.inbox,
                      (DeviceEvent{DeviceAdded{DeviceKey{"t_out.monitor"}, DeviceKind::Monitor}})));
  EXPECT_TRUE(topology_watcher_connected());

  harness().stop_server();
  // What was there went with the server.
  EXPECT_TRUE(arrives(*watched.inbox, (DeviceEvent{DeviceRemoved{DeviceKey{"t_out.monitor"}}})));
  EXPECT_TRUE(eventually([] { return !topology_watcher_connected(); }));

  ASSERT_TRUE(harness().start_server());
  EXPECT_TRUE(eventually([] { return topology_watcher_connected(); }, 10s));
  auto again = harness().load_null_sink("t_back", "Back");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(arrives(*watched.inbox,
                      DeviceEvent{DeviceAdded{DeviceKey{"t_back.monitor"}, DeviceKind::Monitor}},
                      10s));
  // And the volume watcher found the new pulse server too.
  EXPECT_TRUE(volume_reported(harness(), *watched.inbox, "t_back.monitor", 10s));
  ASSERT_TRUE(harness().unload_module(*again));
}

TEST_F(PipeWireTest, VolumeEventsResumeAfterThePulseServerRestarts) {
  Watched watched;
  auto module = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(module);
  ASSERT_TRUE(volume_reported(harness(), *watched.inbox, "t_out.monitor", 5s));

  ASSERT_TRUE(harness().stop_pulse());
  ASSERT_TRUE(harness().start_pulse());
  auto again = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(again) << again.error();
  drain(*watched.inbox);
  EXPECT_TRUE(volume_reported(harness(), *watched.inbox, "t_out.monitor", 10s));
  ASSERT_TRUE(harness().unload_module(*again));
}

}  // namespace
}  // namespace tamsu::audio
