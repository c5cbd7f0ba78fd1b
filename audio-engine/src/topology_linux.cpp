/*
 * Watches PipeWire from a thread of its own and turns registry, metadata and device events into
 * DeviceEvent messages. TopologyWatcher owns the stop pipe and the thread, on which
 * PipeWireWatch::run repeats watch_once, one connection at a time, until the pipe becomes
 * readable. C callbacks run inside the PipeWire loop and forward to the handlers, whose
 * per-connection maps stay on that thread and need no lock. Capture streams go into a process-wide
 * table behind a mutex, which other threads may read and which is emptied at both ends of a
 * connection.
 */
#include "tamsu/audio/topology_linux.hpp"

#include <fcntl.h>
#include <pipewire/extensions/metadata.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pipewire_support.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "text_parse.hpp"
#include "topology_rules.hpp"
#include "volume_watch.hpp"

namespace tamsu::audio {

namespace {

constexpr std::string_view kTarget = "audio_engine::topology_linux";

// Process-wide, as the registry above: whether a watcher is connected now.
std::atomic<bool> g_connected{false};

// Keyed by the global id of the stream's node. The watcher thread writes while other threads may
// read, so apps is touched only with the mutex held.
struct CaptureAppRegistry {
  std::mutex mutex;
  std::map<std::uint32_t, CaptureApp> apps;
};

CaptureAppRegistry& capture_app_registry() {
  // Process-wide: the sound server's capture streams are one set for the
  // process, filled by whichever watcher runs and read by any caller.
  static CaptureAppRegistry registry;
  return registry;
}

// The node's info can arrive more than once, so a later app replaces the earlier one under the
// same id.
void register_capture_app(std::uint32_t id, CaptureApp app) {
  auto& registry = capture_app_registry();
  std::lock_guard lock(registry.mutex);
  registry.apps.insert_or_assign(id, std::move(app));
}

// An id that was never registered is fine: on_global_remove passes the id of whatever global went
// away, whether or not it was a capture stream.
void forget_capture_app(std::uint32_t id) {
  auto& registry = capture_app_registry();
  std::lock_guard lock(registry.mutex);
  registry.apps.erase(id);
}

// Null means the key is absent, which differs from a present but empty value. The pointer leads
// into the map and holds only while that entry does.
const std::string* find_node_property(const NodeProperties& properties, std::string_view key) {
  const auto it = properties.find(key);
  return it == properties.end() ? nullptr : &it->second;
}

// For setup steps the watcher cannot run without. The reason is logged first, as abort ends the
// process without unwinding.
[[noreturn]] void fatal(std::string_view what, std::string_view why) {
  TAMSU_ERROR(kTarget, "{}: {}", what, why);
  std::abort();
}

class PipeWireWatch;

// A proxy bound by the watcher (a Bluetooth card, the default metadata or
// another application's capture stream) with its listener; both go with it.
struct BoundObject {
  PipeWireWatch* owner = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  std::uint32_t id = 0;  // the global's id
  std::string card;      // the Bluetooth card's device name

  BoundObject() = default;
  // PipeWire links the hook into a list by its address, so the object must stay where it was
  // built. Deleting the copies also leaves it without a move.
  BoundObject(const BoundObject&) = delete;
  BoundObject& operator=(const BoundObject&) = delete;
  ~BoundObject() {
    // The list this hook sits in belongs to the proxy, so the hook is unlinked while the proxy
    // still exists.
    spa_hook_remove(&listener);
    if (proxy != nullptr) pw_proxy_destroy(proxy);
  }
};

// The PipeWire side of the watcher: one connection at a time, re-made with
// back-off whenever it cannot be made or is lost. Everything here runs on
// "tamsu-topology-watch"; the handlers run inside its loop.
class PipeWireWatch {
 public:
  PipeWireWatch(runtime::Sender<DeviceEvent> events, int stop_fd, TopologyWatchOptions options)
      : events_(std::move(events)), stop_fd_(stop_fd), options_(options) {}

  void run();

  // Handlers.
  void on_global(std::uint32_t id, const char* type, const spa_dict* props);
  void on_global_remove(std::uint32_t id);
  void on_default_property(const char* key, const char* value);
  void on_card_info(BoundObject& card, const pw_device_info* info);
  void on_capture_node_info(BoundObject& node, const pw_node_info* info);
  void on_core_error(std::uint32_t id, int res, const char* message);
  void on_stop_readable();

 private:
  // Stopped ends run(). Lost means a connection was up and then broke, Failed that none was made;
  // both lead to another try.
  enum class Outcome { Stopped, Lost, Failed };

  Outcome watch_once(std::string& reason);
  bool stop_requested() const;
  // A receiver that is gone is no reason to end the watch, so the result is dropped; stopping goes
  // through the pipe.
  void send(DeviceEvent event) { (void)events_.try_send(std::move(event)); }
  void bind_card(std::uint32_t id, std::string card);
  void bind_default_metadata(std::uint32_t id);
  void bind_capture_node(std::uint32_t id);
  void release_bound();
  // Whether a node still in the map carries `key`.
  bool holds_key(std::string_view key) const;
  std::optional<std::uint32_t> client_pid_of(const NodeProperties& properties) const;

  runtime::Sender<DeviceEvent> events_;
  const int stop_fd_;
  const TopologyWatchOptions options_;
  // Borrowed from the connection that watch_once holds, and null outside it. The handlers use it
  // unchecked, which works because they run only inside that connection's loop.
  detail::PipeWireConnection* pw_ = nullptr;
  // The handlers set stopped_ or lost_ and quit the loop; watch_once reads them afterwards to
  // choose its outcome.
  bool stopped_ = false;
  bool lost_ = false;
  std::string lost_reason_;
  std::map<std::uint32_t, std::string> nodes_;  // global id → key of a source or monitor
  // Held by pointer because the listener is attached before the object enters the map, and its
  // address must not change after that.
  std::map<std::uint32_t, std::unique_ptr<BoundObject>> bound_;
  CardProfiles card_profiles_;
  std::map<std::uint32_t, std::uint32_t> client_pids_;  // client global id → its process
};

// The callbacks from here on have the C signatures PipeWire calls. Each one casts data back to the
// type handed over when its listener was added, so the two places must change together.
void handle_global(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                   std::uint32_t /*version*/, const spa_dict* props) {
  static_cast<PipeWireWatch*>(data)->on_global(id, type, props);
}

void handle_global_remove(void* data, std::uint32_t id) {
  static_cast<PipeWireWatch*>(data)->on_global_remove(id);
}

int handle_default_property(void* data, std::uint32_t /*subject*/, const char* key,
                            const char* /*type*/, const char* value) {
  static_cast<PipeWireWatch*>(data)->on_default_property(key, value);
  return 0;
}

void handle_card_info(void* data, const pw_device_info* info) {
  // Here data is the bound object and not the watcher, as the handler must know which card the
  // info belongs to; owner leads back to the watcher.
  auto* card = static_cast<BoundObject*>(data);
  card->owner->on_card_info(*card, info);
}

void handle_capture_node_info(void* data, const pw_node_info* info) {
  auto* node = static_cast<BoundObject*>(data);
  node->owner->on_capture_node_info(*node, info);
}

void handle_core_error(void* data, std::uint32_t id, int /*seq*/, int res, const char* message) {
  static_cast<PipeWireWatch*>(data)->on_core_error(id, res, message);
}

void handle_stop_readable(void* data, int /*fd*/, std::uint32_t /*mask*/) {
  static_cast<PipeWireWatch*>(data)->on_stop_readable();
}

// The table starts zeroed, so events without a handler stay null and PipeWire skips them. The
// version tells it which members the table has. The other builders below follow the same pattern.
pw_registry_events registry_events() {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = handle_global;
  events.global_remove = handle_global_remove;
  return events;
}

pw_core_events core_events() {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = handle_core_error;
  return events;
}

pw_metadata_events metadata_events() {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = handle_default_property;
  return events;
}

pw_device_events device_events() {
  pw_device_events events{};
  events.version = PW_VERSION_DEVICE_EVENTS;
  events.info = handle_card_info;
  return events;
}

pw_node_events node_events() {
  pw_node_events events{};
  events.version = PW_VERSION_NODE_EVENTS;
  events.info = handle_capture_node_info;
  return events;
}

// Listener tables must outlive every listener that points at them.
const pw_registry_events kRegistryEvents = registry_events();
const pw_core_events kCoreEvents = core_events();
const pw_metadata_events kMetadataEvents = metadata_events();
const pw_device_events kDeviceEvents = device_events();
const pw_node_events kNodeEvents = node_events();

// Looks without waiting. The stop byte is never read from the pipe, so once written it keeps the
// descriptor readable, and this check, the loop's source and the retry wait in run() can all see
// the same stop.
bool PipeWireWatch::stop_requested() const {
  pollfd fd{stop_fd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

void PipeWireWatch::run() {
  runtime::set_current_thread_name("tamsu-topology-watch");
  auto delay = options_.first_retry;
  // Limits the noise of a long outage: the first failed attempt is a warning and later ones show
  // only in the debug line. A lost connection is warned about each time.
  bool warned = false;
  while (!stop_requested()) {
    std::string reason;
    // Taken before connecting. A server that accepts and soon drops the connection does not pass
    // the max_retry test below, so the delay keeps growing instead of starting over.
    const auto connected_at = std::chrono::steady_clock::now();
    const Outcome outcome = watch_once(reason);
    if (outcome == Outcome::Stopped) break;
    if (outcome == Outcome::Lost) {
      // The connection held: a new outage, so the back-off starts over.
      if (std::chrono::steady_clock::now() - connected_at > options_.max_retry) {
        delay = options_.first_retry;
      }
      TAMSU_WARN(kTarget, "topology watcher lost the server: {}; reconnecting", reason);
      warned = true;
    } else if (!warned) {
      TAMSU_WARN(kTarget, "topology watcher exited: {}", reason);
      warned = true;
    }
    TAMSU_DEBUG(kTarget, "topology watcher retrying in {} ms", delay.count());
    pollfd fd{stop_fd_, POLLIN, 0};
    int ready = 0;
    // Polling the stop pipe in place of sleeping lets a stop end the wait at once. A signal starts
    // the wait again with the full delay.
    do {
      ready = ::poll(&fd, 1, static_cast<int>(delay.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) break;
    // With a first retry of 500 ms and a limit of 3000 ms, for instance, the waits are 500, 1000,
    // 2000, 3000 and then 3000 again.
    delay = std::min(delay * 2, options_.max_retry);
  }
}

PipeWireWatch::Outcome PipeWireWatch::watch_once(std::string& reason) {
  auto connection =
      detail::connect_pipewire({"MainLoop::new", "ContextRc::new", "connect", "get_registry"});
  if (!connection) {
    reason = connection.error().to_string();
    return Outcome::Failed;
  }
  pw_ = connection->get();
  // The same object serves one connection after another, so the flags of the previous one must not
  // decide this one's outcome.
  stopped_ = false;
  lost_ = false;
  // Emptied before the flag goes up, so that a caller who sees a connection does not find entries
  // from before it.
  clear_capture_app_registry();
  g_connected = true;
  TAMSU_DEBUG(kTarget, "topology watcher connected");

  // This hook and the core one live on the stack and are linked into PipeWire's lists, so both
  // must be removed before the function returns.
  spa_hook registry_listener{};
  detail::add_registry_listener(pw_->registry, &registry_listener, &kRegistryEvents, this);
  spa_hook core_listener{};
  detail::add_core_listener(pw_->core, &core_listener, &kCoreEvents, this);
  // The false keeps the loop from closing the descriptor with the source: the pipe belongs to
  // TopologyWatcher and is needed again by the next connection.
  spa_source* stop_source =
      pw_loop_add_io(pw_->raw_loop(), stop_fd_, SPA_IO_IN, false, handle_stop_readable, this);
  if (stop_source == nullptr) fatal("attach the topology watcher's stop channel", strerror(errno));

  // A stop that came while connecting skips the loop. Both flags are then still false, which the
  // return below treats as Stopped.
  if (!stop_requested()) pw_main_loop_run(pw_->loop);

  g_connected = false;
  clear_capture_app_registry();
  // A plain stop announces no removals, as the devices are still there.
  if (lost_) {
    // The sources went with the server; say so, so that nobody keeps
    // counting on them until the new connection announces what is there.
    // Once per key, as a removal while the connection holds.
    std::set<std::string> gone;
    // If nodes 41 and 58 both carry the key mic, the set lets only the first through and one
    // DeviceRemoved goes out.
    for (const auto& [id, key] : nodes_) {
      if (gone.insert(key).second) send(DeviceEvent{DeviceRemoved{DeviceKey{key}}});
    }
  }
  nodes_.clear();
  client_pids_.clear();
  card_profiles_.clear();
  // The bound proxies, the stop source and the two listeners all hang on the connection, so they
  // are released before reset() ends it.
  release_bound();
  pw_loop_destroy_source(pw_->raw_loop(), stop_source);
  spa_hook_remove(&core_listener);
  spa_hook_remove(&registry_listener);
  pw_ = nullptr;
  connection->reset();
  // A stop wins when both flags are set, so run() does not reconnect during shutdown.
  if (stopped_ || !lost_) return Outcome::Stopped;
  reason = lost_reason_;
  return Outcome::Lost;
}

void PipeWireWatch::release_bound() { bound_.clear(); }

void PipeWireWatch::on_stop_readable() {
  stopped_ = true;
  pw_main_loop_quit(pw_->loop);
}

// Only a broken pipe reported on the core itself means the server is gone; errors on other objects
// leave the connection up. res is a negative errno, hence the -res below.
void PipeWireWatch::on_core_error(std::uint32_t id, int res, const char* message) {
  if (id != PW_ID_CORE || res != -EPIPE) return;
  lost_ = true;
  lost_reason_ = message != nullptr ? message : std::strerror(-res);
  pw_main_loop_quit(pw_->loop);
}

// Sorts a new global by its interface type. Cards, the default metadata and capture streams are
// bound to hear more about them, clients are noted for their process id, and sources, sinks and
// playback streams are announced from these properties alone.
void PipeWireWatch::on_global(std::uint32_t id, const char* type, const spa_dict* props) {
  if (props == nullptr || type == nullptr) return;
  const NodeProperties properties = detail::properties_of(props);
  const std::string_view kind(type);

  if (kind == PW_TYPE_INTERFACE_Device) {
    const std::string* name = find_node_property(properties, "device.name");
    // The prefix is 11 characters long. Other cards are not bound, so their profile changes are
    // not reported.
    if (name != nullptr && name->size() >= 11 && name->starts_with("bluez_card.")) {
      bind_card(id, *name);
    }
    return;
  }
  if (kind == PW_TYPE_INTERFACE_Client) {
    // The server fills this from the socket's credentials.
    if (const std::string* pid = find_node_property(properties, "pipewire.sec.pid")) {
      if (auto value = detail::parse_u32(*pid)) client_pids_[id] = *value;
    }
    return;
  }
  if (kind == PW_TYPE_INTERFACE_Metadata) {
    const std::string* name = find_node_property(properties, "metadata.name");
    if (name != nullptr && *name == "default") bind_default_metadata(id);
    return;
  }
  if (kind != PW_TYPE_INTERFACE_Node) return;

  const std::string* media_class = find_node_property(properties, "media.class");
  // A node without a class is looked up as the empty text, which names no class, and is ignored.
  const auto node_class = classify_media_class(media_class != nullptr ? *media_class : "");
  if (!node_class) return;
  const std::string* node_name = find_node_property(properties, "node.name");
  const std::string name = node_name != nullptr ? *node_name : std::string();
  switch (*node_class) {
    case MediaClass::Source:
      nodes_[id] = name;
      send(DeviceEvent{DeviceAdded{DeviceKey{name}, DeviceKind::Mic}});
      break;
    case MediaClass::Sink: {
      // A sink is tracked by its monitor: alsa_output.x becomes alsa_output.x.monitor, the same id
      // audio_source_from_properties gives it. The map takes a copy before the key is moved into
      // the event.
      std::string key = fmt::format("{}.monitor", name);
      nodes_[id] = key;
      send(DeviceEvent{DeviceAdded{DeviceKey{std::move(key)}, DeviceKind::Monitor}});
      break;
    }
    case MediaClass::PlaybackStream:
      // Not entered in nodes_, so the stream's removal later sends no event.
      send(DeviceEvent{SinkInputAdded{id}});
      break;
    case MediaClass::CaptureStream:
      // The registry announces only a few of a node's properties (no
      // process id, no capture-sink flag); the node's own info has them all.
      bind_capture_node(id);
      break;
  }
}

// Follows client.id to the process noted for that client: with client.id 52 and process 4100
// stored under 52, the answer is 4100. A missing link gives none, including a client that has not
// been announced yet.
std::optional<std::uint32_t> PipeWireWatch::client_pid_of(const NodeProperties& properties) const {
  const std::string* client = find_node_property(properties, "client.id");
  if (client == nullptr) return std::nullopt;
  auto id = detail::parse_u32(*client);
  if (!id) return std::nullopt;
  const auto it = client_pids_.find(*id);
  if (it == client_pids_.end()) return std::nullopt;
  return it->second;
}

// The id alone does not tell what kind of global went away, so each table is tried; only a source
// or monitor leads to an event.
void PipeWireWatch::on_global_remove(std::uint32_t id) {
  forget_capture_app(id);
  client_pids_.erase(id);
  // The proxy of a global that is gone is dead; ids are reused later.
  bound_.erase(id);
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // The entry must be gone before holds_key runs, or the node would find its own key and the
  // removal would never be sent.
  std::string key = std::move(it->second);
  nodes_.erase(it);
  // Node names are not unique: while another node still carries the key,
  // the device it names is there.
  if (holds_key(key)) return;
  send(DeviceEvent{DeviceRemoved{DeviceKey{std::move(key)}}});
}

bool PipeWireWatch::holds_key(std::string_view key) const {
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [&](const auto& node) { return node.second == key; });
}

void PipeWireWatch::bind_card(std::uint32_t id, std::string card) {
  pw_proxy* proxy =
      detail::bind_global(pw_->registry, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE);
  // Without a proxy the card is left unwatched; the rest of the watch goes on.
  if (proxy == nullptr) return;
  auto bound = std::make_unique<BoundObject>();
  bound->owner = this;
  bound->proxy = proxy;
  bound->card = std::move(card);
  detail::add_device_listener(proxy, &bound->listener, &kDeviceEvents, bound.get());
  // Ids are reused once a global is gone; a new object replaces the old.
  bound_[id] = std::move(bound);
}

void PipeWireWatch::bind_capture_node(std::uint32_t id) {
  pw_proxy* proxy = detail::bind_global(pw_->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  if (proxy == nullptr) return;
  auto bound = std::make_unique<BoundObject>();
  bound->owner = this;
  bound->proxy = proxy;
  // on_capture_node_info files the app under this id, and on_global_remove later erases it by the
  // same one.
  bound->id = id;
  detail::add_node_listener(proxy, &bound->listener, &kNodeEvents, bound.get());
  bound_[id] = std::move(bound);
}

void PipeWireWatch::on_capture_node_info(BoundObject& node, const pw_node_info* info) {
  // Later infos report state and parameters; their properties are not
  // complete.
  if (info == nullptr || info->props == nullptr) return;
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
  const NodeProperties properties = detail::properties_of(info->props);
  // Our own process id goes along so that this program's own recordings are left out.
  auto app = capture_app_from_properties(properties, static_cast<std::uint32_t>(::getpid()),
                                         client_pid_of(properties));
  if (app) {
    register_capture_app(node.id, std::move(*app));
  } else {
    // A stream registered earlier may no longer count as an application's after a property change,
    // so its entry has to go.
    forget_capture_app(node.id);
  }
}

void PipeWireWatch::bind_default_metadata(std::uint32_t id) {
  pw_proxy* proxy =
      detail::bind_global(pw_->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA);
  if (proxy == nullptr) return;
  auto bound = std::make_unique<BoundObject>();
  bound->owner = this;
  bound->proxy = proxy;
  // Gets the watcher itself as data, unlike the card and node listeners, because the handler needs
  // nothing from the bound object.
  detail::add_metadata_listener(proxy, &bound->listener, &kMetadataEvents, this);
  bound_[id] = std::move(bound);
}

void PipeWireWatch::on_default_property(const char* key, const char* value) {
  if (key == nullptr) return;
  const std::string_view name(key);
  if (name == "default.audio.sink") {
    // A null or unreadable value gives no name, and the event then says that there is no default
    // output.
    auto node = default_node_name(value);
    if (!node) {
      send(DeviceEvent{DefaultOutputChanged{std::nullopt, OutputClass::Unknown}});
      return;
    }
    // Classified first, as the next line moves the name away.
    const OutputClass output_class = classify_output(*node, "");
    send(DeviceEvent{DefaultOutputChanged{DeviceKey{std::move(*node)}, output_class}});
  } else if (name == "default.audio.source") {
    // As for the output, a missing name is still reported, with an empty device.
    auto node = default_node_name(value);
    std::optional<DeviceKey> device;
    if (node) device = DeviceKey{std::move(*node)};
    send(DeviceEvent{DefaultInputChanged{std::move(device)}});
  }
}

void PipeWireWatch::on_card_info(BoundObject& card, const pw_device_info* info) {
  if (info == nullptr || info->props == nullptr) return;
  const char* profile = spa_dict_lookup(info->props, "device.profile.name");
  if (profile == nullptr) return;
  // Infos also arrive for other reasons and repeat the profile; update() lets only a real change
  // through.
  if (card_profiles_.update(card.card, profile)) send(DeviceEvent{ProfileChanged{card.card}});
}

}  // namespace

// The watch thread uses the bare descriptor of stop_read, so the pipe must stay open until that
// thread is joined. The destructor joins before these members go.
struct TopologyWatcher::Impl {
  common::UniqueFd stop_read;
  common::UniqueFd stop_write;
  std::unique_ptr<detail::VolumeWatch> volume;
  std::thread watch_thread;
};

TopologyWatcher::TopologyWatcher(runtime::Sender<DeviceEvent> events,
                                 const TopologyWatchOptions& options)
    : impl_(std::make_unique<Impl>()) {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps programs started by this process from inheriting the pipe ends.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    fatal("create the topology watcher's stop channel", strerror(errno));
  impl_->stop_read = common::UniqueFd(fds[0]);
  impl_->stop_write = common::UniqueFd(fds[1]);

  // The sender is not moved here because the PipeWire thread still needs it below.
  impl_->volume = std::make_unique<detail::VolumeWatch>(events, options);
  impl_->volume->start();

  try {
    // The lambda owns the watch, so it lives until run() has returned, whatever happens to the
    // constructor's locals.
    impl_->watch_thread =
        std::thread([watch = std::make_shared<PipeWireWatch>(
                         std::move(events), impl_->stop_read.get(), options)] { watch->run(); });
  } catch (const std::system_error& error) {
    fatal("spawn topology watcher thread", error.what());
  }
}

// The byte goes out before the join, or the join would wait for a thread nobody told to stop. A
// write cut short by a signal is repeated for the same reason.
TopologyWatcher::~TopologyWatcher() {
  const char stop = 1;
  ssize_t written = 0;
  do {
    written = ::write(impl_->stop_write.get(), &stop, 1);
  } while (written < 0 && errno == EINTR);
  impl_->volume->stop();
  if (impl_->watch_thread.joinable()) impl_->watch_thread.join();
}

std::unique_ptr<TopologyWatcher> spawn_topology_watcher(runtime::Sender<DeviceEvent> events,
                                                        const TopologyWatchOptions& options) {
  return std::make_unique<TopologyWatcher>(std::move(events), options);
}

bool topology_watcher_connected() { return g_connected.load(); }

// Returns a copy made under the lock, in order of id, so the caller can walk it while the watcher
// goes on changing the table.
std::vector<std::pair<std::uint32_t, CaptureApp>> capture_app_registry_entries() {
  auto& registry = capture_app_registry();
  std::lock_guard lock(registry.mutex);
  return {registry.apps.begin(), registry.apps.end()};
}

void clear_capture_app_registry() {
  auto& registry = capture_app_registry();
  std::lock_guard lock(registry.mutex);
  registry.apps.clear();
}

// Decides whether a capture stream belongs to another application. The process id the stream
// states outranks the client's: with client 4100 and a stated 4200 the result holds 4200. Without
// either there is no app.
std::optional<CaptureApp> capture_app_from_properties(const NodeProperties& properties,
                                                      std::uint32_t self_pid,
                                                      std::optional<std::uint32_t> client_pid) {
  if (const std::string* sink = find_node_property(properties, "stream.capture.sink")) {
    // Such a stream records what a sink plays and not a microphone. The word true counts in any
    // letter case.
    if (*sink == "1" || detail::ascii_lower(*sink) == "true") return std::nullopt;
  }
  // Made by a module of the pulse server (a remap, a loopback), not by an
  // application.
  if (properties.contains("pulse.module.id")) return std::nullopt;
  std::optional<std::uint32_t> pid = client_pid;
  if (const std::string* pid_text = find_node_property(properties, "application.process.id")) {
    auto stated = detail::parse_u32(detail::trim(*pid_text));
    // A stated id that does not parse rejects the stream; it does not fall back to the client's.
    if (!stated) return std::nullopt;
    pid = *stated;
  }
  if (!pid || *pid == self_pid) return std::nullopt;
  const std::string* name = find_node_property(properties, "application.name");
  const std::string_view label = name != nullptr ? detail::trim(*name) : std::string_view();
  // A missing or blank name gives a label such as pid 4200, so the label is never empty.
  return CaptureApp{label.empty() ? fmt::format("pid {}", *pid) : std::string(label), *pid};
}

// True only when a known card's profile differs from the stored one. For one card, the reports A,
// A, B, B return false, false, true, false: the first is merely recorded.
bool CardProfiles::update(const std::string& card, const std::string& profile) {
  auto [it, inserted] = profiles_.try_emplace(card, profile);
  if (inserted || it->second == profile) return false;
  it->second = profile;
  return true;
}

// The value is JSON text, an object whose name member holds the node name. Null, text that does
// not parse and a name that is missing or not a string all give none.
std::optional<std::string> default_node_name(const char* metadata_value) {
  if (metadata_value == nullptr) return std::nullopt;
  auto value = json::parse_json(metadata_value);
  if (!value) return std::nullopt;
  const json::JsonValue* name = value->find("name");
  if (name == nullptr || name->as_string() == nullptr) return std::nullopt;
  return *name->as_string();
}

}  // namespace tamsu::audio
