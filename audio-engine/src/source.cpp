/*
 * Takes a one-time picture of the audio devices PipeWire knows and describes each as a recording
 * source. It connects, listens for the announced objects, sends a sync and runs the loop on the
 * calling thread until the answer, a broken connection or the time limit ends it. Each object's
 * properties are turned into an AudioSource, where a sink counts as the monitor of its output. The
 * handlers share one run record on the caller's stack, so they must be detached before the
 * function returns.
 */
#include "tamsu/audio/source.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pipewire_support.hpp"
#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

// Null means the key is absent, which callers can tell apart from an empty value. The pointer
// refers into the map and is valid only as long as that entry is.
const std::string* find_property(const NodeProperties& properties, std::string_view key) {
  const auto it = properties.find(key);
  return it == properties.end() ? nullptr : &it->second;
}

std::string property_or_empty(const NodeProperties& properties, std::string_view key) {
  const std::string* value = find_property(properties, key);
  return value != nullptr ? *value : std::string();
}

// The handlers run inside the snapshot's own loop, on the calling thread.
struct SnapshotRun {
  // Borrowed from the connection, which owns the loop; the handlers use it to stop the run.
  pw_main_loop* loop = nullptr;
  // Number of the sync that was sent; an answer with another number is ignored.
  int sync_seq = 0;
  bool done = false;
  // Once set, it ends the wait just as done does, and the sources gathered so far are not
  // returned.
  std::optional<std::string> failure;
  std::vector<AudioSource> sources;
};

// Called for each announced object of whatever type. The type is not checked, because
// audio_source_from_properties rejects what has no fitting media.class.
void on_snapshot_global(void* data, std::uint32_t id, std::uint32_t /*permissions*/,
                        const char* /*type*/, std::uint32_t /*version*/, const spa_dict* props) {
  if (props == nullptr) return;
  auto source = audio_source_from_properties(id, detail::properties_of(props));
  if (source) static_cast<SnapshotRun*>(data)->sources.push_back(std::move(*source));
}

void on_sync_done(void* data, std::uint32_t id, int seq) {
  auto* run = static_cast<SnapshotRun*>(data);
  if (id != PW_ID_CORE || seq != run->sync_seq) return;
  // Set before quitting, so that the waiting loop does not start another run.
  run->done = true;
  pw_main_loop_quit(run->loop);
}

void on_core_error(void* data, std::uint32_t id, int /*seq*/, int res, const char* message) {
  auto* run = static_cast<SnapshotRun*>(data);
  // Only a broken connection ends the enumeration; other errors concern
  // single objects and the server still answers the sync.
  if (id != PW_ID_CORE || res != -EPIPE) return;
  // res is a negative errno value, hence the sign change for strerror, which is used when the
  // server sends no message.
  run->failure = fmt::format("Core::sync: {}", message != nullptr ? message : std::strerror(-res));
  pw_main_loop_quit(run->loop);
}

void on_sync_timeout(void* data, std::uint64_t /*expirations*/) {
  auto* run = static_cast<SnapshotRun*>(data);
  run->failure = "Core::sync: the server did not answer in time";
  pw_main_loop_quit(run->loop);
}

}  // namespace

// Only exact names match, so a longer class such as "Audio/Source/Virtual" gives no result.
std::optional<MediaClass> classify_media_class(std::string_view media_class) {
  if (media_class == "Audio/Source") return MediaClass::Source;
  if (media_class == "Audio/Sink") return MediaClass::Sink;
  if (media_class == "Stream/Output/Audio") return MediaClass::PlaybackStream;
  if (media_class == "Stream/Input/Audio") return MediaClass::CaptureStream;
  return std::nullopt;
}

std::optional<AudioSource> audio_source_from_properties(std::uint32_t id,
                                                        const NodeProperties& properties) {
  const auto media_class = classify_media_class(property_or_empty(properties, "media.class"));
  // An empty optional differs from both values, so unknown classes leave here together with the
  // playback and capture streams.
  if (media_class != MediaClass::Source && media_class != MediaClass::Sink) return std::nullopt;
  const bool monitor = media_class == MediaClass::Sink;

  AudioSource source;
  source.id = id;
  source.kind = monitor ? DeviceKind::Monitor : DeviceKind::Mic;
  const std::string name = property_or_empty(properties, "node.name");
  // A sink named "x" gets the key "x.monitor", while a microphone keeps its node name.
  source.key = monitor ? fmt::format("{}.monitor", name) : name;
  source.node_name = source.key;

  // The description comes first, then the nick, then the node name. A description that is present
  // but empty is still used as it is.
  const std::string* shown = find_property(properties, "node.description");
  if (shown == nullptr) shown = find_property(properties, "node.nick");
  const std::string description = shown != nullptr ? *shown : name;
  source.description = monitor ? fmt::format("Monitor of {}", description) : description;

  // The 48000 applies only to a rate that is present but unreadable; with no such property the
  // field keeps its initial value. The channel count below works the same way with 2.
  if (const std::string* rate = find_property(properties, "audio.rate")) {
    source.sample_rate = detail::parse_u32(*rate).value_or(48000);
  }
  if (const std::string* channels = find_property(properties, "audio.channels")) {
    source.channels = detail::parse_u16(*channels).value_or(2);
  }
  // A monitor always counts as virtual. A microphone does only if node.virtual is exactly "1" or
  // "true".
  if (monitor) {
    source.is_virtual = true;
  } else {
    const std::string* is_virtual = find_property(properties, "node.virtual");
    source.is_virtual = is_virtual != nullptr && (*is_virtual == "1" || *is_virtual == "true");
  }
  return source;
}

std::expected<std::vector<AudioSource>, AudioError> snapshot_pipewire_graph(
    const SnapshotOptions& options) {
  auto connection = detail::connect_pipewire(
      {"MainLoop::new", "ContextRc::new", "Context::connect", "Core::get_registry"});
  if (!connection) return std::unexpected(connection.error());
  detail::PipeWireConnection& pw = **connection;

  // Its address goes to both listeners and the timer, so it must not move or go out of scope while
  // they are attached.
  SnapshotRun run;
  run.loop = pw.loop;

  pw_registry_events registry_events{};
  registry_events.version = PW_VERSION_REGISTRY_EVENTS;
  registry_events.global = on_snapshot_global;
  spa_hook registry_listener{};
  detail::add_registry_listener(pw.registry, &registry_listener, &registry_events, &run);

  pw_core_events core_events{};
  core_events.version = PW_VERSION_CORE_EVENTS;
  core_events.done = on_sync_done;
  core_events.error = on_core_error;
  spa_hook core_listener{};
  detail::add_core_listener(pw.core, &core_listener, &core_events, &run);

  // The server answers a sync only after it has announced every global that
  // existed when the sync was sent: the answer ends the enumeration.
  run.sync_seq = detail::core_sync(pw.core);
  // A negative sequence number is an error code. The hooks live on this stack frame and must be
  // taken off on this early exit too.
  if (run.sync_seq < 0) {
    spa_hook_remove(&core_listener);
    spa_hook_remove(&registry_listener);
    return std::unexpected(
        AudioError::pipewire(fmt::format("Core::sync: {}", std::strerror(-run.sync_seq))));
  }

  // A server that accepted the connection but never answers must not hold
  // the caller forever.
  spa_source* timer = pw_loop_add_timer(pw.raw_loop(), on_sync_timeout, &run);
  if (timer == nullptr) {
    // Setting the failure also skips the loop below, so without a timer there is no unlimited
    // wait.
    run.failure = fmt::format("Core::sync: no timer for the time limit: {}", std::strerror(errno));
  } else {
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(options.sync_limit);
    timespec value{};
    // Splits the limit into whole seconds and the remaining nanoseconds: 2500 ms becomes 2 s and
    // 500000000 ns.
    value.tv_sec = static_cast<time_t>(limit.count() / 1'000'000'000);
    value.tv_nsec = static_cast<long>(limit.count() % 1'000'000'000);
    // An all-zero value would disarm the timer, so a limit of zero becomes one nanosecond and
    // still expires.
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
    // No interval is given, so the timer fires once, and false makes the time relative to now.
    pw_loop_update_timer(pw.raw_loop(), timer, &value, nullptr, false);
  }
  while (!run.done && !run.failure) pw_main_loop_run(pw.loop);

  // Both ways out of the loop pass through here. The connection was created before the run record
  // and outlives it, so the timer and hooks pointing at that record have to go first.
  if (timer != nullptr) pw_loop_destroy_source(pw.raw_loop(), timer);
  spa_hook_remove(&core_listener);
  spa_hook_remove(&registry_listener);
  if (run.failure) return std::unexpected(AudioError::pipewire(*run.failure));
  return std::move(run.sources);
}

}  // namespace tamsu::audio
