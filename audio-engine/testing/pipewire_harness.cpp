#include "tamsu/testing/pipewire_harness.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include "tamsu/testing/unix_socket.hpp"

namespace tamsu::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCommandLimit = 5s;
constexpr auto kStopLimit = 2s;
constexpr const char* kBusMarker = "TAMSU_TEST_PRIVATE_BUS";

// WirePlumber would otherwise open the machine's sound cards, cameras and
// Bluetooth adapters: none of that belongs to a test, and on a desktop it
// would fight the user's own session for the devices.
constexpr const char* kNoHardwareMain =
    "alsa_monitor.enabled = false\n"
    "v4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";
constexpr const char* kNoHardwareBluetooth = "bluez_monitor.enabled = false\n";

std::unique_ptr<PipeWireHarness>& harness_slot() {
  static std::unique_ptr<PipeWireHarness> harness;
  return harness;
}

std::string& error_slot() {
  static std::string error;
  return error;
}

bool write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string read_tail(const fs::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (text.size() > max) text = "…" + text.substr(text.size() - max);
  return text;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Ends a daemon politely, then for sure; by its pid only.
void stop_daemon(common::ChildProcess& daemon) {
  if (!daemon.running()) return;
  ::kill(daemon.pid(), SIGTERM);
  if (!daemon.wait_for(kStopLimit)) daemon.kill();
  (void)daemon.wait_for(kStopLimit);
}

}  // namespace

std::expected<std::unique_ptr<PipeWireHarness>, std::string> PipeWireHarness::start(
    std::chrono::milliseconds ready_limit) {
  std::unique_ptr<PipeWireHarness> harness(new PipeWireHarness());
  harness->ready_limit_ = ready_limit;

  std::string pattern = (fs::temp_directory_path() / "tamsu-pipewire-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  // mkdtemp makes the folder 0700, as a runtime folder must be.
  harness->runtime_dir_ = pattern;
  // pipewire-pulse makes "pulse" itself when it does not exist, but a client
  // that looks at the folder at the same moment can make it first, and the
  // server then gives up with "File exists"; made here, there is no race.
  if (::mkdir((harness->runtime_dir_ / "pulse").c_str(), 0700) != 0) {
    return std::unexpected(std::string("mkdir pulse: ") + std::strerror(errno));
  }
  const fs::path config = harness->runtime_dir_ / "config";
  if (!write_text(config / "wireplumber/main.lua.d/90-tamsu-test.lua", kNoHardwareMain) ||
      !write_text(config / "wireplumber/bluetooth.lua.d/90-tamsu-test.lua", kNoHardwareBluetooth)) {
    return std::unexpected("cannot write the WirePlumber settings");
  }

  // Everything started from here on, and every client in this process,
  // reaches the private server only.
  ::setenv("XDG_RUNTIME_DIR", harness->runtime_dir_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (harness->runtime_dir_ / "state").c_str(), 1);
  for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER",
                           "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG"}) {
    ::unsetenv(name);
  }

  if (auto launched = harness->launch(); !launched) return std::unexpected(launched.error());
  return harness;
}

std::expected<void, std::string> PipeWireHarness::launch() {
  const auto deadline = std::chrono::steady_clock::now() + ready_limit_;
  const fs::path socket = runtime_dir_ / "pipewire-0";
  // A socket left by a killed server would look ready before the new one is.
  std::error_code ec;
  fs::remove(socket, ec);
  auto pipewire = spawn_daemon("pipewire");
  if (!pipewire) return std::unexpected(pipewire.error());
  pipewire_ = std::move(*pipewire);
  // The socket file appears at bind(), a moment before the server listens;
  // a client that came in between would be refused and give up.
  while (!tamsu::testing::accepts_connections(socket)) {
    if (pipewire_.try_wait()) {
      return std::unexpected("pipewire ended at start:\n" + log_tail());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("pipewire made no socket in time:\n" + log_tail());
    }
    std::this_thread::sleep_for(10ms);
  }

  auto wireplumber = spawn_daemon("wireplumber");
  if (!wireplumber) return std::unexpected(wireplumber.error());
  wireplumber_ = std::move(*wireplumber);
  auto pulse = spawn_daemon("pipewire-pulse");
  if (!pulse) return std::unexpected(pulse.error());
  pulse_ = std::move(*pulse);

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (auto ready = wait_for_pulse(left); !ready) return std::unexpected(ready.error());

  // WirePlumber publishes the default devices through the "default"
  // metadata; until it has, nothing is linked and defaults do not change.
  while (true) {
    common::ChildCommand status{.program = "wpctl", .args = {"status"}};
    auto out = common::run_child(status, kCommandLimit);
    if (out && out->status.success() &&
        out->stdout_bytes.find("WirePlumber") != std::string::npos) {
      break;
    }
    if (wireplumber_.try_wait()) {
      return std::unexpected("wireplumber ended at start:\n" + log_tail());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("wireplumber did not connect in time:\n" + log_tail());
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

PipeWireHarness::~PipeWireHarness() {
  stop_daemon(pulse_);
  stop_daemon(wireplumber_);
  stop_daemon(pipewire_);
  std::error_code ec;
  if (!runtime_dir_.empty()) fs::remove_all(runtime_dir_, ec);
}

std::expected<common::ChildProcess, std::string> PipeWireHarness::spawn_daemon(
    const std::string& program) const {
  common::ChildCommand command{.program = program};
  command.output_file = runtime_dir_ / (program + ".log");
  auto child = common::spawn_child(command);
  if (!child) return std::unexpected(program + ": " + child.error().display());
  return std::move(*child);
}

std::expected<void, std::string> PipeWireHarness::wait_for_pulse(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pactl({"info"})) return {};
    if (pulse_.try_wait()) return std::unexpected("pipewire-pulse ended at start:\n" + log_tail());
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("pipewire-pulse did not answer in time:\n" + log_tail());
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string PipeWireHarness::log_tail() const {
  std::string text;
  for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    text += std::string("--- ") + name + ".log\n" +
            read_tail(runtime_dir_ / (std::string(name) + ".log"), 2000) + "\n";
  }
  return text;
}

std::expected<std::string, std::string> PipeWireHarness::pactl(
    const std::vector<std::string>& args) const {
  common::ChildCommand command{.program = "pactl", .args = args};
  auto out = common::run_child(command, kCommandLimit);
  if (!out) return std::unexpected("pactl: " + out.error().display());
  if (!out->status.success()) {
    return std::unexpected("pactl exited with " + std::to_string(out->status.code) + ": " +
                           out->stderr_bytes);
  }
  return std::move(out->stdout_bytes);
}

std::expected<std::uint32_t, std::string> PipeWireHarness::load_null_sink(
    const std::string& name, const std::string& description,
    const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"load-module", "module-null-sink", "sink_name=" + name,
                                   "sink_properties=device.description=" + description};
  args.insert(args.end(), extra.begin(), extra.end());
  return load_module(args);
}

std::expected<std::uint32_t, std::string> PipeWireHarness::load_module(
    const std::vector<std::string>& args) const {
  auto out = pactl(args);
  if (!out) return std::unexpected(out.error());
  std::uint32_t id = 0;
  try {
    id = static_cast<std::uint32_t>(std::stoul(*out));
  } catch (const std::exception&) {
    return std::unexpected("pactl load-module answered " + *out);
  }
  std::lock_guard lock(modules_mutex_);
  loaded_.push_back(id);
  return id;
}

std::expected<void, std::string> PipeWireHarness::unload_module(std::uint32_t id) const {
  auto out = pactl({"unload-module", std::to_string(id)});
  if (!out) return std::unexpected(out.error());
  std::lock_guard lock(modules_mutex_);
  std::erase(loaded_, id);
  return {};
}

std::vector<std::uint32_t> PipeWireHarness::loaded_modules() const {
  std::lock_guard lock(modules_mutex_);
  return loaded_;
}

void PipeWireHarness::forget_modules() {
  std::lock_guard lock(modules_mutex_);
  loaded_.clear();
}

std::expected<PipeWireHarness::FakeMicrophone, std::string> PipeWireHarness::add_fake_microphone(
    const std::string& name) const {
  // A virtual source node ("Audio/Source/Virtual") records only silence;
  // remapping a null sink's monitor gives a source that carries what is
  // played into the sink.
  auto sink = load_null_sink(name + "_sink", name + "_sink", {"rate=16000", "channels=1"});
  if (!sink) return std::unexpected(sink.error());
  auto source =
      load_module({"load-module", "module-remap-source", "master=" + name + "_sink.monitor",
                   "source_name=" + name, "channels=1"});
  if (!source) {
    (void)unload_module(*sink);
    return std::unexpected(source.error());
  }
  return FakeMicrophone{*sink, *source};
}

std::expected<common::ChildProcess, std::string> PipeWireHarness::play(const std::string& target,
                                                                       const fs::path& wav) const {
  common::ChildCommand command{.program = "pw-play", .args = {"--target", target, wav.string()}};
  command.stdout_mode = common::ChildStream::Null;
  command.stderr_mode = common::ChildStream::Null;
  auto child = common::spawn_child(command);
  if (!child) return std::unexpected("pw-play: " + child.error().display());
  return std::move(*child);
}

fs::path PipeWireHarness::tone_wav(double seconds, double frequency) const {
  const fs::path path =
      runtime_dir_ / ("tone-" + std::to_string(seconds) + "-" + std::to_string(frequency) + ".wav");
  if (fs::exists(path)) return path;
  constexpr std::uint32_t kRate = 16000;
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  std::string data;
  data.reserve(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto sample = static_cast<std::int16_t>(
        std::lround(8000.0 * std::sin(2 * std::numbers::pi * frequency * t)));
    put_u16(data, static_cast<std::uint16_t>(sample));
  }
  std::string wav = "RIFF";
  put_u32(wav, static_cast<std::uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  put_u32(wav, 16);
  put_u16(wav, 1);  // PCM
  put_u16(wav, 1);  // mono
  put_u32(wav, kRate);
  put_u32(wav, kRate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  wav += "data";
  put_u32(wav, static_cast<std::uint32_t>(data.size()));
  wav += data;
  write_text(path, wav);
  return path;
}

std::expected<void, std::string> PipeWireHarness::stop_pulse() {
  stop_daemon(pulse_);
  forget_modules();
  return {};
}

std::expected<void, std::string> PipeWireHarness::start_pulse() {
  auto pulse = spawn_daemon("pipewire-pulse");
  if (!pulse) return std::unexpected(pulse.error());
  pulse_ = std::move(*pulse);
  return wait_for_pulse(ready_limit_);
}

void PipeWireHarness::stop_server() {
  stop_daemon(pulse_);
  stop_daemon(wireplumber_);
  stop_daemon(pipewire_);
  forget_modules();
}

std::expected<void, std::string> PipeWireHarness::start_server() { return launch(); }

audio::AudioSource source_by_key(const std::string& key) {
  auto sources = audio::snapshot_pipewire_graph();
  EXPECT_TRUE(sources) << sources.error().to_string();
  for (const audio::AudioSource& source : sources.value_or(std::vector<audio::AudioSource>{})) {
    if (source.key == key) return source;
  }
  ADD_FAILURE() << key << " is not among the sources";
  return {};
}

PipeWireHarness* pipewire_harness() { return harness_slot().get(); }

const std::string& pipewire_harness_error() { return error_slot(); }

void PipeWireTest::SetUp() {
  if (pipewire_harness() == nullptr) {
    GTEST_FAIL() << "the private PipeWire server did not start: " << pipewire_harness_error();
  }
  scope_ = std::make_unique<ModuleScope>(harness());
}

ModuleScope::ModuleScope(PipeWireHarness& harness)
    : harness_(harness), before_(harness.loaded_modules()) {}

std::vector<std::uint32_t> ModuleScope::unload() {
  std::vector<std::uint32_t> left = harness_.loaded_modules();
  std::erase_if(left, [this](std::uint32_t id) { return std::ranges::count(before_, id) != 0; });
  for (auto id = left.rbegin(); id != left.rend(); ++id) (void)harness_.unload_module(*id);
  return left;
}

PipeWireTest::~PipeWireTest() {
  if (scope_ == nullptr) return;
  const std::vector<std::uint32_t> left = scope_->unload();
  std::string ids;
  for (const std::uint32_t id : left) ids += " " + std::to_string(id);
  EXPECT_TRUE(left.empty()) << "the test left modules loaded:" << ids;
}

void PipeWireEnvironment::SetUp() {
  const auto started = std::chrono::steady_clock::now();
  auto harness = PipeWireHarness::start();
  if (!harness) {
    error_slot() = harness.error();
    return;
  }
  harness_slot() = std::move(*harness);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::fprintf(stderr, "private PipeWire server ready in %lld ms (%s)\n",
               static_cast<long long>(took.count()), harness_slot()->runtime_dir().c_str());
}

void PipeWireEnvironment::TearDown() { harness_slot().reset(); }

void reexec_under_private_session_bus(int argc, char** argv) {
  if (const char* marker = std::getenv(kBusMarker); marker != nullptr && marker[0] == '1') {
    // dbus-run-session is our parent now; if it is killed (a test time-out),
    // go with it, and the daemons go with us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return;
  }
  ::setenv(kBusMarker, "1", 1);
  std::error_code ec;
  // Resolved now: inside dbus-run-session, /proc/self/exe would name it.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "cannot find this program: %s\n", ec.message().c_str());
    std::exit(1);
  }
  std::vector<std::string> args = {"dbus-run-session", "--", self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  ::execvp(pointers[0], pointers.data());
  std::fprintf(stderr, "cannot run dbus-run-session: %s\n", std::strerror(errno));
  std::exit(1);
}

TwoTones::TwoTones(PipeWireHarness& harness, double mic_hz, double system_hz) : harness_(harness) {
  auto mic = harness.add_fake_microphone("t_mic");
  EXPECT_TRUE(mic) << mic.error();
  if (mic) mic_ = *mic;
  auto out = harness.load_null_sink("t_out", "Speakers");
  EXPECT_TRUE(out) << out.error();
  if (out) out_ = *out;
  auto mic_player = harness.play("t_mic_sink", harness.tone_wav(30, mic_hz));
  auto out_player = harness.play("t_out", harness.tone_wav(30, system_hz));
  EXPECT_TRUE(mic_player && out_player);
  if (mic_player) mic_player_ = std::move(*mic_player);
  if (out_player) out_player_ = std::move(*out_player);
  ok_ = mic && out && mic_player && out_player;
}

TwoTones::~TwoTones() {
  mic_player_.kill();
  out_player_.kill();
  unload_mic();
  if (out_ != 0) (void)harness_.unload_module(out_);
}

void TwoTones::unload_mic() {
  if (mic_.source_module == 0) return;
  (void)harness_.unload_module(mic_.source_module);
  (void)harness_.unload_module(mic_.sink_module);
  mic_ = {};
}

}  // namespace tamsu::testing
