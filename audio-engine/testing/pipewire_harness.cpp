/*
 * Runs a private PipeWire server with WirePlumber and pipewire-pulse in a temporary runtime
 * folder, and gives tests null sinks, fake microphones and tones on it. The program first runs
 * itself again under its own session bus; the gtest environment then starts one harness, kept in a
 * static slot that the tests share, with a second slot for the reason it failed. The process
 * environment is pointed at the private folder before the first daemon is spawned, and must be,
 * since clients find the server through it. Modules are loaded with pactl and their ids listed
 * under a mutex, so each test's scope can unload what was left. A server tone holds a PipeWire
 * connection of its own and lasts as long as that.
 */
#include "tamsu/testing/pipewire_harness.hpp"

#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <thread>

#include "pipewire_support.hpp"
#include "tamsu/testing/unix_socket.hpp"
#include "text_parse.hpp"

namespace tamsu::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds one run of pactl or wpctl, and also one round trip of a tone's connection.
constexpr auto kCommandLimit = 5s;
// Applied twice for each daemon, after SIGTERM and again after the forced kill, so stopping one
// can take about 4 s.
constexpr auto kStopLimit = 2s;
// An environment variable outlives exec, which is how the program knows on its second run that it
// is already under the private bus.
constexpr const char* kBusMarker = "TAMSU_TEST_PRIVATE_BUS";
// The peak of every test tone, of 16-bit full scale.
constexpr double kToneAmplitude = 8000.0;
// play_tone() builds its node names from this and is_server_tone() recognises them by it.
constexpr std::string_view kToneNamePrefix = "tamsu-tone-";
// Below any node's priority: a tone never becomes the default source.
constexpr const char* kToneSessionPriority = "-100000";

// WirePlumber would otherwise open the machine's sound cards, cameras and
// Bluetooth adapters: none of that belongs to a test, and on a desktop it
// would fight the user's own session for the devices.
constexpr const char* kNoHardwareMain =
    "alsa_monitor.enabled = false\n"
    "v4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";
// Kept apart from the settings above because it goes into a file under bluetooth.lua.d, not
// main.lua.d.
constexpr const char* kNoHardwareBluetooth = "bluez_monitor.enabled = false\n";

// Owns the one harness. It is null before the environment's SetUp, after its TearDown, and when
// the start failed.
std::unique_ptr<PipeWireHarness>& harness_slot() {
  static std::unique_ptr<PipeWireHarness> harness;
  return harness;
}

std::string& error_slot() {
  static std::string error;
  return error;
}

// A folder that cannot be made is not reported by itself: the open then fails and the result is
// false.
bool write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Counts bytes: of a 5000-byte log and a max of 2000 it keeps those from offset 3000 on, behind an
// ellipsis. A missing file gives an empty text, so a failure message can be built at any stage of
// the start.
std::string read_tail(const fs::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (text.size() > max) text = "…" + text.substr(text.size() - max);
  return text;
}

// Lowest byte first, as RIFF wants it on any host: 16 is appended as 10 00 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Ends a daemon politely, then for sure; by its pid only.
void stop_daemon(common::ChildProcess& daemon) {
  // A harness that failed half way has daemons that were never started. kill() also takes 0 and
  // negative numbers as whole groups of processes, so it may only be given the pid of a running
  // child.
  if (!daemon.running()) return;
  ::kill(daemon.pid(), SIGTERM);
  // One a test left stopped takes its SIGTERM once it goes on.
  ::kill(daemon.pid(), SIGCONT);
  // A daemon that has not ended 2 s after SIGTERM is killed; the second wait gives that kill time
  // to take effect.
  if (!daemon.wait_for(kStopLimit)) daemon.kill();
  (void)daemon.wait_for(kStopLimit);
}

}  // namespace

// The harness object exists from the first line, so each early return destroys it, which stops the
// daemons already running and removes the folder. The environment is changed for the whole
// process, so this belongs before other threads read it.
std::expected<std::unique_ptr<PipeWireHarness>, std::string> PipeWireHarness::start(
    std::chrono::milliseconds ready_limit) {
  std::unique_ptr<PipeWireHarness> harness(new PipeWireHarness());
  harness->ready_limit_ = ready_limit;

  // mkdtemp writes the real name over the six X's, so it needs a string it may change, and
  // `pattern` holds the folder's path afterwards.
  std::string pattern = (fs::temp_directory_path() / "tamsu-pipewire-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // runtime_dir_ is still empty here, which tells the destructor that there is no folder to
    // remove.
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
  // Both files have to be there before launch(), as WirePlumber reads its settings when it starts.
  if (!write_text(config / "wireplumber/main.lua.d/90-tamsu-test.lua", kNoHardwareMain) ||
      !write_text(config / "wireplumber/bluetooth.lua.d/90-tamsu-test.lua", kNoHardwareBluetooth)) {
    return std::unexpected("cannot write the WirePlumber settings");
  }

  // Everything started from here on, and every client in this process,
  // reaches the private server only.
  ::setenv("XDG_RUNTIME_DIR", harness->runtime_dir_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (harness->runtime_dir_ / "state").c_str(), 1);
  // Each of these can lead a client to another server in spite of XDG_RUNTIME_DIR.
  for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER",
                           "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG"}) {
    ::unsetenv(name);
  }

  if (auto launched = harness->launch(); !launched) return std::unexpected(launched.error());
  return harness;
}

// Used for the first start and for start_server(). One deadline covers all three daemons, which
// start in the order of their dependence: the server first, then its two clients. On failure those
// already started stay in their members, where the destructor or stop_server() ends them.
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
    // A daemon that died is reported at once with the logs, instead of after the whole limit.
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

  // Only what the server's start left of the limit: of 10 s with 3 s used, 7 s. It can be zero or
  // less, and wait_for_pulse() still tries once before it looks at the time.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (auto ready = wait_for_pulse(left); !ready) return std::unexpected(ready.error());

  // WirePlumber publishes the default devices through the "default"
  // metadata; until it has, nothing is linked and defaults do not change.
  while (true) {
    common::ChildCommand status{.program = "wpctl", .args = {"status"}};
    auto out = common::run_child(status, kCommandLimit);
    // A successful exit shows only that the server answers; the name in the output shows that
    // WirePlumber is connected to it.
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

// Clients end before the server they are connected to, and the folder goes last because it holds
// their sockets and logs.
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
  // log_tail() builds the same name from the program's name, so the two must change together.
  command.output_file = runtime_dir_ / (program + ".log");
  auto child = common::spawn_child(command);
  if (!child) return std::unexpected(program + ": " + child.error().display());
  return std::move(*child);
}

// Asks `pactl info` until it succeeds, which tests the whole way from client to server and not
// just a socket file. The limit is looked at between tries, so one slow pactl can overrun it by up
// to kCommandLimit.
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

// The last 2000 bytes of each log, for error messages. A daemon not yet started shows up as a
// heading with nothing under it.
std::string PipeWireHarness::log_tail() const {
  std::string text;
  for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    text += std::string("--- ") + name + ".log\n" +
            read_tail(runtime_dir_ / (std::string(name) + ".log"), 2000) + "\n";
  }
  return text;
}

// Fails when the command cannot be run or finished, and when it exits with an error, in which case
// its stderr is the message. On success the result is its stdout, line end included.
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

// What is played into the sink can be recorded from its monitor, `name`.monitor. The description
// is inserted without quotes, so callers pass a single word such as Speakers. `extra` adds module
// arguments, such as rate=16000.
std::expected<std::uint32_t, std::string> PipeWireHarness::load_null_sink(
    const std::string& name, const std::string& description,
    const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"load-module", "module-null-sink", "sink_name=" + name,
                                   "sink_properties=device.description=" + description};
  args.insert(args.end(), extra.begin(), extra.end());
  return load_module(args);
}

// `args` is the whole pactl command, so it starts with "load-module". The id is taken from the
// answer.
std::expected<std::uint32_t, std::string> PipeWireHarness::load_module(
    const std::vector<std::string>& args) const {
  auto out = pactl(args);
  if (!out) return std::unexpected(out.error());
  std::uint32_t id = 0;
  try {
    // stoul stops at the line end, so "23\n" gives 23. Text without a number and a number too
    // large both throw, and end in the error below.
    id = static_cast<std::uint32_t>(std::stoul(*out));
  } catch (const std::exception&) {
    return std::unexpected("pactl load-module answered " + *out);
  }
  // Taken only after pactl is done, so a slow command does not hold up other users of the list.
  // Ids stay in load order, which ModuleScope::unload() turns round.
  std::lock_guard lock(modules_mutex_);
  loaded_.push_back(id);
  return id;
}

// On failure the id stays in the list, so the test's scope finds it and tries again.
std::expected<void, std::string> PipeWireHarness::unload_module(std::uint32_t id) const {
  auto out = pactl({"unload-module", std::to_string(id)});
  if (!out) return std::unexpected(out.error());
  std::lock_guard lock(modules_mutex_);
  std::erase(loaded_, id);
  return {};
}

// Returns a copy, so the caller can unload modules, which changes the list, while going through
// it.
std::vector<std::uint32_t> PipeWireHarness::loaded_modules() const {
  std::lock_guard lock(modules_mutex_);
  return loaded_;
}

// The modules end with pipewire-pulse. An old id kept here could later name an unrelated module of
// the next instance.
void PipeWireHarness::forget_modules() {
  std::lock_guard lock(modules_mutex_);
  loaded_.clear();
}

// Tests play into `name`_sink and record from `name`. The result holds both module ids, and
// whoever removes the microphone has to unload both.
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
  // The sink alone is no microphone, so it is taken away again and a failed call leaves nothing
  // behind.
  if (!source) {
    (void)unload_module(*sink);
    return std::unexpected(source.error());
  }
  return FakeMicrophone{*sink, *source};
}

// Returns as soon as the player runs, not when the sound ends; the caller holds the process and
// ends it.
std::expected<common::ChildProcess, std::string> PipeWireHarness::play(const std::string& target,
                                                                       const fs::path& wav) const {
  common::ChildCommand command{.program = "pw-play", .args = {"--target", target, wav.string()}};
  command.stdout_mode = common::ChildStream::Null;
  command.stderr_mode = common::ChildStream::Null;
  auto child = common::spawn_child(command);
  if (!child) return std::unexpected("pw-play: " + child.error().display());
  return std::move(*child);
}

// Makes a mono 16-bit file once for each length and frequency and reuses it after that. The name
// has six decimals, as in tone-30.000000-440.000000.wav, so values that differ only beyond those
// share a file.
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
    // At 1000 Hz sample 4 is at 0.25 ms, a quarter period, where the sine is 1 and the value 8000.
    // The peak is far inside the 16-bit range, so the cast loses nothing.
    const auto sample = static_cast<std::int16_t>(
        std::lround(kToneAmplitude * std::sin(2 * std::numbers::pi * frequency * t)));
    put_u16(data, static_cast<std::uint16_t>(sample));
  }
  std::string wav = "RIFF";
  // Everything after this field: 36 more header bytes and the data. 30 s are 480,000 samples, or
  // 960,000 bytes, which gives 960,036.
  put_u32(wav, static_cast<std::uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  put_u32(wav, 16);
  put_u16(wav, 1);  // PCM
  put_u16(wav, 1);  // mono
  put_u32(wav, kRate);
  // Bytes per second, 32,000; the next two fields are 2 bytes for each sample and 16 bits.
  put_u32(wav, kRate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  wav += "data";
  put_u32(wav, static_cast<std::uint32_t>(data.size()));
  wav += data;
  write_text(path, wav);
  return path;
}

// The tone's connection: while it is open, the node and links it made stay
// in the server; closing it removes them.
struct ServerTone::Connection {
  struct Port {
    std::uint32_t node = 0;
    bool output = false;
    std::string channel;
  };

  // Declared first and so destroyed last among the members. The listeners hold the address of this
  // Connection, so it must not move while they are attached; ServerTone holds it by pointer for
  // that reason.
  std::unique_ptr<audio::detail::PipeWireConnection> pipewire;
  spa_hook registry_hook{};
  spa_hook core_hook{};
  // Set once the listeners are attached. A return before that destroys the Connection with hooks
  // that are in no list, and those must not be removed.
  bool hooked = false;
  bool registry_hooked = false;
  std::map<std::uint32_t, std::string> node_names;  // by node id
  std::map<std::uint32_t, Port> ports;              // by port id
  // The number of the latest sync. on_tone_done() sets `synced` only for the answer to this one,
  // so a late answer to an earlier sync does not end the wait.
  int pending_sync = -1;
  bool synced = false;
  // Filled by the server's error event and not cleared again: after one error each later
  // run_until() fails.
  std::string error;
  pw_proxy* node = nullptr;
  std::vector<pw_proxy*> links;

  ~Connection() {
    // The proxies go with the core; the server then removes what they made.
    forget_registry();
    if (hooked) spa_hook_remove(&core_hook);
  }

  // Once the tone plays nothing reads the connection: without the registry
  // the server sends it no news of the graph's every change, which would
  // pile up unread for as long as the tone lasts.
  void forget_registry() {
    // Called by play_tone() when the links are made and again by the destructor, so the second
    // call must do nothing.
    if (!registry_hooked) return;
    spa_hook_remove(&registry_hook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(pipewire->registry));
    pipewire->registry = nullptr;
    registry_hooked = false;
  }

  // Returns 0 for a name not announced yet. That id belongs to the core, so it cannot be a node's.
  // If several nodes share the name, the lowest id wins.
  std::uint32_t node_id(const std::string& name) const {
    for (const auto& [id, node_name] : node_names) {
      if (node_name == name) return id;
    }
    return 0;
  }
  // The ports of node `id` in one direction, by id.
  std::vector<std::pair<std::uint32_t, Port>> ports_of(std::uint32_t id, bool output) const {
    std::vector<std::pair<std::uint32_t, Port>> found;
    for (const auto& [port_id, port] : ports) {
      if (port.node == id && port.output == output) found.emplace_back(port_id, port);
    }
    return found;
  }

  // Runs the loop until `done` holds, the server reported an error or the
  // limit passed.
  template <typename Done>
  bool run_until(Done done, std::chrono::milliseconds limit) {
    // No thread runs this loop: events are handled inside pw_loop_iterate, on the calling thread,
    // so the callbacks can write the members without a lock. Each pass waits at most 10 ms, which
    // keeps the deadline and `error` in view.
    pw_loop* loop = pipewire->raw_loop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pw_loop_enter(loop);
    while (!done() && error.empty() && std::chrono::steady_clock::now() < deadline) {
      pw_loop_iterate(loop, 10);
    }
    pw_loop_leave(loop);
    // Asked once more, because the last pass may have brought the event just as the time ran out.
    // An error makes the result false even when `done` holds.
    return done() && error.empty();
  }
  // Waits until the server has handled everything sent before.
  bool roundtrip() {
    // Cleared before the sync is sent. The answer cannot slip in between, as events arrive only
    // while run_until() runs the loop.
    synced = false;
    pending_sync = audio::detail::core_sync(pipewire->core);
    return run_until([this] { return synced; }, kCommandLimit);
  }
};

// Defaulted here and not in the class, because destroying or replacing the held Connection needs
// its complete type.
ServerTone::ServerTone() = default;
ServerTone::~ServerTone() = default;
ServerTone::ServerTone(ServerTone&&) noexcept = default;
ServerTone& ServerTone::operator=(ServerTone&&) noexcept = default;
void ServerTone::stop() { connection_.reset(); }

namespace {

// Runs for each object the server announces, those that existed before and those added later. Only
// nodes and ports are kept; a port whose node id does not parse is left out, as it could not be
// matched to a node.
void on_tone_global(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                    std::uint32_t /*version*/, const spa_dict* props) {
  auto& tone = *static_cast<ServerTone::Connection*>(data);
  const audio::NodeProperties properties = audio::detail::properties_of(props);
  const auto value = [&](const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
  };
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    tone.node_names[id] = value(PW_KEY_NODE_NAME);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    const auto node = audio::detail::parse_u32(value(PW_KEY_NODE_ID));
    if (!node) return;
    // Any direction other than "out", a missing one included, counts as an input.
    tone.ports[id] = {*node, value(PW_KEY_PORT_DIRECTION) == "out", value(PW_KEY_AUDIO_CHANNEL)};
  }
}

void on_tone_global_remove(void* data, std::uint32_t id) {
  auto& tone = *static_cast<ServerTone::Connection*>(data);
  // The event gives only an id, not its type. An id is in at most one of the maps, and erasing it
  // from the other does nothing.
  tone.node_names.erase(id);
  tone.ports.erase(id);
}

void on_tone_done(void* data, std::uint32_t id, int seq) {
  auto& tone = *static_cast<ServerTone::Connection*>(data);
  if (id == PW_ID_CORE && seq == tone.pending_sync) tone.synced = true;
}

// `res` is a negative errno value, so it is negated for strerror: −2 reads as "No such file or
// directory". An error on any object of the connection ends the wait, whichever call caused it.
void on_tone_error(void* data, std::uint32_t /*id*/, int /*seq*/, int res, const char* message) {
  auto& tone = *static_cast<ServerTone::Connection*>(data);
  tone.error = std::string(message != nullptr ? message : "") + " (" + std::strerror(-res) + ")";
}

// The listener keeps a pointer to this table, so it has to outlive every tone; fields left null
// are events that are not handled.
const pw_registry_events kToneRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = on_tone_global;
  events.global_remove = on_tone_global_remove;
  return events;
}();

const pw_core_events kToneCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = on_tone_done;
  events.error = on_tone_error;
  return events;
}();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
// Null means only that the request could not be made on this side. A refusal by the server comes
// later as an error event, which is why play_tone() ends with a round trip. The properties still
// belong to the caller.
pw_proxy* create_object(pw_core* core, const char* factory, const char* type, std::uint32_t version,
                        const pw_properties* properties) {
  return static_cast<pw_proxy*>(
      pw_core_create_object(core, factory, type, version, &properties->dict, 0));
}

// Sets the tone's frequency and its level: audiotestsrc reads `live` and
// `frequency` (a float it must be, which pw-cli cannot write), the node's
// converter the channel volumes; `volume` would reach both and count twice.
void set_tone_props(pw_proxy* node, double frequency, std::size_t channels) {
  // 8000 / 32768 is about 0.244 of full scale, once for each output port, so a server tone is as
  // loud as one from tone_wav().
  std::vector<float> volumes(channels, static_cast<float>(kToneAmplitude / 32768.0));
  // The pod is built inside this buffer and is valid only as long as it, so the parameter is set
  // before the function returns.
  std::uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props,
      // Not live: made on each cycle of the sink it follows.
      SPA_PROP_live, SPA_POD_Bool(false), SPA_PROP_frequency,
      SPA_POD_Float(static_cast<float>(frequency)), SPA_PROP_channelVolumes,
      SPA_POD_Array(sizeof(float), SPA_TYPE_Float, volumes.size(), volumes.data())));
  pw_node_set_param(reinterpret_cast<pw_node*>(node), SPA_PARAM_Props, 0, pod);
}
#pragma GCC diagnostic pop

}  // namespace

// Makes a test-signal node in the server, waits until it and the sink have ports, sets its level,
// then links it by hand. An empty `channel` feeds every input of the sink, a name such as FL only
// the inputs of that channel. The tone plays until the handle is stopped or destroyed.
std::expected<ServerTone, std::string> PipeWireHarness::play_tone(const std::string& target,
                                                                  double frequency,
                                                                  std::string_view channel) const {
  // Numbers the tones of this process, so that finding the new node by its name cannot hit an
  // earlier tone. Atomic, as tests may start tones from several threads.
  static std::atomic<unsigned> count{0};
  const std::string name = std::string(kToneNamePrefix) + std::to_string(++count);
  auto tone = std::make_unique<ServerTone::Connection>();
  auto pipewire = audio::detail::connect_pipewire(
      {"tone loop", "tone context", "tone connect", "tone registry"});
  if (!pipewire) return std::unexpected(pipewire.error().to_string());
  tone->pipewire = std::move(*pipewire);
  // Attached before the loop first runs, so the announcement of objects that already exist is not
  // missed.
  audio::detail::add_registry_listener(tone->pipewire->registry, &tone->registry_hook,
                                       &kToneRegistryEvents, tone.get());
  audio::detail::add_core_listener(tone->pipewire->core, &tone->core_hook, &kToneCoreEvents,
                                   tone.get());
  tone->hooked = true;
  tone->registry_hooked = true;

  std::unique_ptr<pw_properties, decltype(&pw_properties_free)> properties(
      pw_properties_new("factory.name", "audiotestsrc", "library.name",
                        "audiotestsrc/libspa-audiotestsrc", PW_KEY_NODE_NAME, name.c_str(),
                        PW_KEY_NODE_DESCRIPTION, name.c_str(), PW_KEY_PRIORITY_SESSION,
                        kToneSessionPriority, PW_KEY_NODE_VIRTUAL, "true", nullptr),
      &pw_properties_free);
  tone->node = create_object(tone->pipewire->core, "adapter", PW_TYPE_INTERFACE_Node,
                             PW_VERSION_NODE, properties.get());
  if (tone->node == nullptr) return std::unexpected("cannot create the tone's node");
  // WirePlumber gives the node its ports once it has configured it.
  const bool ready = tone->run_until(
      [&] {
        const std::uint32_t sink = tone->node_id(target);
        const std::uint32_t source = tone->node_id(name);
        return sink != 0 && source != 0 && !tone->ports_of(sink, false).empty() &&
               !tone->ports_of(source, true).empty();
      },
      ready_limit_);
  // Its other ports were announced before the server answers a round trip.
  if (!ready || !tone->roundtrip()) {
    // The same return covers a plain time-out and an error from the server; the latter's text is
    // added when there is one.
    return std::unexpected("the tone for " + target + " got no ports in time" +
                           (tone->error.empty() ? "" : ": " + tone->error));
  }
  const std::uint32_t sink = tone->node_id(target);
  const std::uint32_t source = tone->node_id(name);
  // The wait above ended only once there was an output port, and front() below relies on that.
  const auto outputs = tone->ports_of(source, true);
  set_tone_props(tone->node, frequency, outputs.size());
  // Each input of the sink hears the tone's port of its own channel, or its
  // first: one link per input, as a mono sink mixes whatever links to it.
  bool linked = false;
  for (const auto& [input_id, input] : tone->ports_of(sink, false)) {
    if (!channel.empty() && input.channel != channel) continue;
    linked = true;
    // The first output is the fallback and a port of the same channel replaces it. With a mono
    // tone and a stereo sink neither FL nor FR matches, so both inputs are linked to the one
    // output.
    std::uint32_t output_id = outputs.front().first;
    for (const auto& [id, output] : outputs) {
      if (output.channel == input.channel) output_id = id;
    }
    std::unique_ptr<pw_properties, decltype(&pw_properties_free)> link(
        pw_properties_new(nullptr, nullptr), &pw_properties_free);
    pw_properties_setf(link.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", source);
    pw_properties_setf(link.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", output_id);
    pw_properties_setf(link.get(), PW_KEY_LINK_INPUT_NODE, "%u", sink);
    pw_properties_setf(link.get(), PW_KEY_LINK_INPUT_PORT, "%u", input_id);
    pw_proxy* made = create_object(tone->pipewire->core, "link-factory", PW_TYPE_INTERFACE_Link,
                                   PW_VERSION_LINK, link.get());
    if (made == nullptr) return std::unexpected("cannot link the tone to " + target);
    tone->links.push_back(made);
  }
  // Without this a misspelt channel would give a tone that seems to play and is silent.
  if (!linked) return std::unexpected(target + " has no input of channel " + std::string(channel));
  // The registry goes in the same round trip, which sends its release.
  tone->forget_registry();
  // The server answers in order, so a refused link or parameter has reported its error by the time
  // this returns.
  if (!tone->roundtrip()) {
    return std::unexpected("the tone for " + target + " failed: " + tone->error);
  }
  // Only the pointer changes hands; the Connection stays at the address the core listener knows.
  ServerTone handle;
  handle.connection_ = std::move(tone);
  return handle;
}

bool PipeWireHarness::is_server_tone(std::string_view node_name) {
  return node_name.starts_with(kToneNamePrefix);
}

// Ends only the PulseAudio side; the server and WirePlumber go on. Modules loaded through it are
// gone, and start_pulse() does not load them again.
std::expected<void, std::string> PipeWireHarness::stop_pulse() {
  stop_daemon(pulse_);
  forget_modules();
  return {};
}

// Gets the full ready limit, as no other daemon shares it here.
std::expected<void, std::string> PipeWireHarness::start_pulse() {
  auto pulse = spawn_daemon("pipewire-pulse");
  if (!pulse) return std::unexpected(pulse.error());
  pulse_ = std::move(*pulse);
  return wait_for_pulse(ready_limit_);
}

// Keeps the pid only when the stop signal went through, so resume() wakes nothing it did not stop.
// Values of 0 and below are refused because kill() reads them as groups.
ServerPause::ServerPause(pid_t pid) {
  if (pid > 0 && ::kill(pid, SIGSTOP) == 0) pid_ = pid;
}

void ServerPause::resume() {
  // The pid is cleared as it is used, so a second call cannot signal a process that has since been
  // given the same number.
  if (pid_ > 0) ::kill(std::exchange(pid_, -1), SIGCONT);
}

ServerPause PipeWireHarness::pause_server() const {
  if (!pipewire_.running()) return ServerPause();
  return ServerPause(pipewire_.pid());
}

// Stops in the destructor's order but leaves the runtime folder, so a later start_server() finds
// the same settings and uses the same socket path.
void PipeWireHarness::stop_server() {
  stop_daemon(pulse_);
  stop_daemon(wireplumber_);
  stop_daemon(pipewire_);
  forget_modules();
}

std::expected<void, std::string> PipeWireHarness::start_server() { return launch(); }

// A failed snapshot or an unknown key is recorded as a test failure and gives a default
// AudioSource, so the caller's test goes on with that. value_or() supplies an empty list when
// there is no snapshot to search.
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
  // A missing server fails the test instead of skipping it. GTEST_FAIL returns, so scope_ stays
  // null, and the destructor checks for that.
  if (pipewire_harness() == nullptr) {
    GTEST_FAIL() << "the private PipeWire server did not start: " << pipewire_harness_error();
  }
  scope_ = std::make_unique<ModuleScope>(harness());
}

// Remembers which modules existed before the test, so that only later ones count as its own. The
// harness is held by reference and must outlive the scope.
ModuleScope::ModuleScope(PipeWireHarness& harness)
    : harness_(harness), before_(harness.loaded_modules()) {}

// With 3 loaded before and 3, 7, 8 now, it unloads 8 and then 7: a later module may build on an
// earlier one, as a fake microphone's source does on its sink. It returns what it found, even when
// the unloading worked.
std::vector<std::uint32_t> ModuleScope::unload() {
  std::vector<std::uint32_t> left = harness_.loaded_modules();
  std::erase_if(left, [this](std::uint32_t id) { return std::ranges::count(before_, id) != 0; });
  for (auto id = left.rbegin(); id != left.rend(); ++id) (void)harness_.unload_module(*id);
  return left;
}

// Done in the destructor because it runs after the test body's locals and a derived fixture's
// members are gone, so modules those unload themselves are not counted. Leftovers are removed for
// the next test's sake and still fail this one.
PipeWireTest::~PipeWireTest() {
  if (scope_ == nullptr) return;
  const std::vector<std::uint32_t> left = scope_->unload();
  std::string ids;
  for (const std::uint32_t id : left) ids += " " + std::to_string(id);
  EXPECT_TRUE(left.empty()) << "the test left modules loaded:" << ids;
}

// A failed start does not end the run: the reason is stored, and each PipeWireTest then fails with
// it in its own SetUp.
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

// Stops the daemons and removes the folder here, not during static destruction.
void PipeWireEnvironment::TearDown() { harness_slot().reset(); }

// Has to be called before the program starts threads or reads its bus address, as the first pass
// replaces the process and does not return. The second pass finds the marker and goes on as a
// normal run.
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
  // The "--" ends the options of dbus-run-session, so flags meant for the test program, such as a
  // gtest filter, reach it unchanged.
  std::vector<std::string> args = {"dbus-run-session", "--", self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // execvp wants an array of pointers that ends in null. They point into the strings of `args`, so
  // that list may not change any more.
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  ::execvp(pointers[0], pointers.data());
  // Reached only when execvp failed, since a successful one does not come back.
  std::fprintf(stderr, "cannot run dbus-run-session: %s\n", std::strerror(errno));
  std::exit(1);
}

// Plays one tone into the fake microphone's sink and another into the null sink that stands for
// the speakers, so a recording shows which side it came from. Failures are recorded without ending
// the constructor; ok_ tells whether everything is in place.
TwoTones::TwoTones(PipeWireHarness& harness, double mic_hz, double system_hz, Source source)
    : harness_(harness) {
  auto mic = harness.add_fake_microphone("t_mic");
  EXPECT_TRUE(mic) << mic.error();
  // Stored as soon as it is loaded, so the destructor also clears up when a later step fails.
  if (mic) mic_ = *mic;
  auto out = harness.load_null_sink("t_out", "Speakers");
  EXPECT_TRUE(out) << out.error();
  if (out) out_ = *out;
  bool playing = false;
  // A server tone lasts until it is stopped. The other way plays a 30 s file through a pw-play
  // process, so its sound ends by itself after that time.
  if (source == Source::Server) {
    auto mic_tone = harness.play_tone("t_mic_sink", mic_hz);
    auto out_tone = harness.play_tone("t_out", system_hz);
    EXPECT_TRUE(mic_tone) << mic_tone.error();
    EXPECT_TRUE(out_tone) << out_tone.error();
    if (mic_tone) mic_tone_ = std::move(*mic_tone);
    if (out_tone) out_tone_ = std::move(*out_tone);
    playing = mic_tone && out_tone;
  } else {
    auto mic_player = harness.play("t_mic_sink", harness.tone_wav(30, mic_hz));
    auto out_player = harness.play("t_out", harness.tone_wav(30, system_hz));
    EXPECT_TRUE(mic_player && out_player);
    if (mic_player) mic_player_ = std::move(*mic_player);
    if (out_player) out_player_ = std::move(*out_player);
    playing = mic_player && out_player;
  }
  ok_ = mic && out && playing;
}

// What plays goes first, then the modules it plays into. An id of 0 stands for a sink that was not
// loaded.
TwoTones::~TwoTones() {
  mic_player_.kill();
  out_player_.kill();
  mic_tone_.stop();
  out_tone_.stop();
  unload_mic();
  if (out_ != 0) (void)harness_.unload_module(out_);
}

void TwoTones::unload_mic() {
  // Nothing was loaded, or it has been unloaded already: a test can take the microphone away
  // early, and the destructor's call then does nothing.
  if (mic_.source_module == 0) return;
  (void)harness_.unload_module(mic_.source_module);
  (void)harness_.unload_module(mic_.sink_module);
  // Clears the ids, which is what makes a repeated call harmless. The source was unloaded before
  // the sink whose monitor it reads.
  mic_ = {};
}

}  // namespace tamsu::testing
