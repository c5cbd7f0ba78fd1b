// A private PipeWire sound server for tests: pipewire, wireplumber and
// pipewire-pulse started by the test program itself, in a private
// XDG_RUNTIME_DIR, on a private session bus (WirePlumber links nothing
// without one), and stopped by their pids when the program ends. Hardware
// monitors (ALSA, Bluetooth, cameras) are switched off, so the server holds
// only what the tests create.
//
// A test program links `tamsu_pipewire_harness_main` instead of GoogleTest's
// main: that main re-runs the program under `dbus-run-session` and starts one
// harness for all its tests. Tests derive from `PipeWireTest`:
//
//   TEST_F(PipeWireTest, MonitorIsListed) {
//     auto sink = harness().load_null_sink("t_out", "Speakers");
//     ASSERT_TRUE(sink) << sink.error();
//     auto sources = audio::snapshot_pipewire_graph();   // sees t_out.monitor
//     harness().unload_module(*sink);
//   }
//
// The process environment points at the private server (XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME, XDG_STATE_HOME), so libpipewire, pactl and wpctl all
// reach it and nothing of the user's own session is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/audio/source.hpp"
#include "tamsu/common/child_process.hpp"

namespace tamsu::testing {

// A sine tone made inside the server's own graph (see
// `PipeWireHarness::play_tone`); the tone and its links go when this goes,
// or with the server.
class ServerTone {
 public:
  ServerTone();
  ~ServerTone();
  ServerTone(ServerTone&&) noexcept;
  ServerTone& operator=(ServerTone&&) noexcept;
  // Ends the tone now; nothing when it has none.
  void stop();

  struct Connection;  // the harness's own

 private:
  friend class PipeWireHarness;
  std::unique_ptr<Connection> connection_;
};

// The pipewire daemon stopped where it is (SIGSTOP), as a machine that
// starves the sound server holds it up, until `resume` or the end of this
// handle (SIGCONT). A handle made from no running daemon does nothing.
class ServerPause {
 public:
  ServerPause() = default;
  explicit ServerPause(pid_t pid);
  ~ServerPause() { resume(); }
  ServerPause(ServerPause&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ServerPause& operator=(ServerPause&&) = delete;
  ServerPause(const ServerPause&) = delete;
  // Lets the daemon go on; nothing when it is not stopped by this handle.
  void resume();
  bool paused() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class PipeWireHarness {
 public:
  // Starts the three daemons and waits until `pactl info` answers and
  // WirePlumber has published the default-device metadata. The error text
  // carries the tail of the daemons' logs.
  [[nodiscard]] static std::expected<std::unique_ptr<PipeWireHarness>, std::string> start(
      std::chrono::milliseconds ready_limit = std::chrono::seconds(10));
  // Stops every daemon by pid (SIGTERM, then SIGKILL) and removes the folder.
  ~PipeWireHarness();
  PipeWireHarness(const PipeWireHarness&) = delete;
  PipeWireHarness& operator=(const PipeWireHarness&) = delete;

  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

  // `pactl {args}` against the private server: its standard output, or a
  // text with the exit status and standard error.
  [[nodiscard]] std::expected<std::string, std::string> pactl(
      const std::vector<std::string>& args) const;

  // `pactl load-module module-null-sink sink_name={name}
  // sink_properties=device.description={description}` plus `extra`
  // arguments; the module id.
  [[nodiscard]] std::expected<std::uint32_t, std::string> load_null_sink(
      const std::string& name, const std::string& description,
      const std::vector<std::string>& extra = {}) const;
  [[nodiscard]] std::expected<void, std::string> unload_module(std::uint32_t id) const;
  // The modules loaded through this harness and not unloaded since, oldest
  // first. Those of a pulse server that stopped went with it and are
  // forgotten: a new server hands their ids out again.
  std::vector<std::uint32_t> loaded_modules() const;

  // The fake microphone that captures reliably: a 16 kHz mono null sink
  // "{name}_sink" whose monitor is remapped into the source `name`. Whatever
  // plays into "{name}_sink" is what the microphone hears. Both module ids.
  struct FakeMicrophone {
    std::uint32_t sink_module = 0;
    std::uint32_t source_module = 0;
  };
  [[nodiscard]] std::expected<FakeMicrophone, std::string> add_fake_microphone(
      const std::string& name) const;

  // `pw-play --target {target} {wav}`; the player is killed when the
  // returned handle goes.
  [[nodiscard]] std::expected<common::ChildProcess, std::string> play(
      const std::string& target, const std::filesystem::path& wav) const;

  // A steady sine tone of `frequency` Hz at `tone_wav`'s level into every
  // input port of the sink `target`, made by the server itself: an
  // audiotestsrc node of the server's graph, linked to the sink, on a
  // connection of its own that the returned handle holds. No client process
  // fills its buffers, so a starved machine cannot make it fall silent as it
  // can a `play`er. The node is a device source to the session manager, of
  // the lowest priority, so it never becomes the default source; WirePlumber
  // and the recorder move streams, never it. A server restart takes it away.
  // `channel` (an `audio.channel` such as "FL"): only the sink's inputs of
  // that channel hear it; empty, all of them.
  [[nodiscard]] std::expected<ServerTone, std::string> play_tone(
      const std::string& target, double frequency, std::string_view channel = {}) const;

  // Whether `node_name` names one of `play_tone`'s nodes: a sound the test
  // plays, not a microphone, though the graph lists it as a source.
  static bool is_server_tone(std::string_view node_name);

  // A 16 kHz mono 16-bit sine tone of amplitude 8000, written once per
  // length and frequency into the runtime folder.
  std::filesystem::path tone_wav(double seconds, double frequency = 440.0) const;

  // Stops pipewire-pulse (by its pid) and starts a new one, waiting until
  // it answers again.
  [[nodiscard]] std::expected<void, std::string> stop_pulse();
  [[nodiscard]] std::expected<void, std::string> start_pulse();

  // Stops the pipewire daemon (not WirePlumber nor pipewire-pulse) until
  // the handle resumes it or goes.
  [[nodiscard]] ServerPause pause_server() const;

  // Stops all three daemons, and starts them again in the same folder, as
  // when the user's sound server restarts.
  void stop_server();
  [[nodiscard]] std::expected<void, std::string> start_server();

 private:
  PipeWireHarness() = default;
  [[nodiscard]] std::expected<void, std::string> launch();
  [[nodiscard]] std::expected<common::ChildProcess, std::string> spawn_daemon(
      const std::string& program) const;
  [[nodiscard]] std::expected<void, std::string> wait_for_pulse(std::chrono::milliseconds limit);
  std::string log_tail() const;
  // `pactl {args}` for a load-module: the id, remembered as loaded.
  [[nodiscard]] std::expected<std::uint32_t, std::string> load_module(
      const std::vector<std::string>& args) const;
  void forget_modules();

  std::filesystem::path runtime_dir_;
  mutable std::mutex modules_mutex_;
  mutable std::vector<std::uint32_t> loaded_;
  std::chrono::milliseconds ready_limit_{10000};
  common::ChildProcess pipewire_;
  common::ChildProcess wireplumber_;
  common::ChildProcess pulse_;
};

// The program's one harness, started before the first test. Null when it
// could not start (`pipewire_harness_error()` says why).
PipeWireHarness* pipewire_harness();
const std::string& pipewire_harness_error();

// The node of the server's current graph whose key is `key`; a failed
// snapshot or a missing key fails the test and gives an empty source (id 0).
audio::AudioSource source_by_key(const std::string& key);
inline std::uint32_t source_id(const std::string& key) { return source_by_key(key).id; }

// The fake microphone "t_mic" hearing `mic_hz` and the output "t_out"
// (described "Speakers") playing `system_hz`, for as long as it lives (a
// player's tone lasts 30 s, the server's until it goes). A step that fails
// is a test failure, and `ok()` says whether all of them worked.
class TwoTones {
 public:
  // Who plays the tones: `pw-play` players, or the server itself
  // (`PipeWireHarness::play_tone`), which no starved player can stall, for
  // a case that asks each track to hear its tone throughout.
  enum class Source { Players, Server };
  TwoTones(PipeWireHarness& harness, double mic_hz, double system_hz,
           Source source = Source::Players);
  ~TwoTones();
  TwoTones(const TwoTones&) = delete;
  TwoTones& operator=(const TwoTones&) = delete;
  bool ok() const { return ok_; }
  // Takes the microphone away while the output keeps playing.
  void unload_mic();

 private:
  PipeWireHarness& harness_;
  PipeWireHarness::FakeMicrophone mic_;
  std::uint32_t out_ = 0;
  common::ChildProcess mic_player_;
  common::ChildProcess out_player_;
  ServerTone mic_tone_;
  ServerTone out_tone_;
  bool ok_ = false;
};

// Owns what a test loads: when it goes, on every path out of the test,
// failed assertions included, it unloads the modules its harness loaded
// since it was made and are still loaded, newest first.
class ModuleScope {
 public:
  explicit ModuleScope(PipeWireHarness& harness);
  ~ModuleScope() { (void)unload(); }
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;
  // Unloads them now; the ids it unloaded.
  std::vector<std::uint32_t> unload();

 private:
  PipeWireHarness& harness_;
  std::vector<std::uint32_t> before_;
};

// The base of every test that needs the server: fails the test when the
// harness did not start, and fails a test that leaves a module it loaded
// behind (a later test would meet its devices), unloading it.
class PipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override;
  ~PipeWireTest() override;
  PipeWireHarness& harness() { return *pipewire_harness(); }

 private:
  std::unique_ptr<ModuleScope> scope_;
};

// Re-runs the program under `dbus-run-session` unless it already runs on
// the private bus; returns only in the re-run program (or on failure, with
// a message on standard error and exit status 1).
void reexec_under_private_session_bus(int argc, char** argv);

// The GoogleTest environment that starts and stops the program's harness.
class PipeWireEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace tamsu::testing
