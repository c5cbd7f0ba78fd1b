// The PipeWire side of capture: the streams of a recording's capture thread,
// the single-shot capture and the level meter's loop. What the callbacks do
// with the samples lives in capture_tracks.cpp and mic_meter.cpp.
#include <pthread.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "capture_tracks.hpp"
#include "pipewire_support.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/audio/mic_meter.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::audio {

namespace {

using detail::kCaptureTarget;

constexpr const char* kMicStreamName = "tamsu-stream-mic";
constexpr const char* kSystemStreamName = "tamsu-stream-system";
constexpr const char* kCaptureOneStreamName = "tamsu-capture-one";
constexpr const char* kMeterStreamName = "tamsu-level-meter";
constexpr std::size_t kPodHeaderBytes = 8;
// How often the single-shot capture looks for its stream's death.
constexpr std::chrono::milliseconds kDeathWatchPeriod{50};

const detail::ConnectStepNames kConnectSteps{"MainLoop::new", "ContextRc::new", "connect", nullptr};

detail::StreamState state_of(pw_stream_state state) {
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      return detail::StreamState::Error;
    case PW_STREAM_STATE_UNCONNECTED:
      return detail::StreamState::Unconnected;
    case PW_STREAM_STATE_CONNECTING:
      return detail::StreamState::Connecting;
    case PW_STREAM_STATE_PAUSED:
      return detail::StreamState::Paused;
    case PW_STREAM_STATE_STREAMING:
      return detail::StreamState::Streaming;
  }
  return detail::StreamState::Unconnected;
}

// The samples of a dequeued buffer's first plane, or none for a buffer to
// skip.
std::optional<std::span<const std::int16_t>> buffer_samples(const pw_buffer* buffer) {
  const spa_buffer* raw = buffer->buffer;
  if (raw == nullptr || raw->n_datas == 0 || raw->datas == nullptr) return std::nullopt;
  const spa_data& plane = raw->datas[0];
  if (plane.chunk == nullptr) return std::nullopt;
  return detail::plane_samples(plane.data, plane.maxsize, plane.chunk->offset, plane.chunk->size);
}

// The stream's CLOCK_MONOTONIC time now, or 0 when it has none.
std::uint64_t stream_now_ns(pw_stream* stream) {
  pw_time time{};
  if (pw_stream_get_time_n(stream, &time, sizeof time) < 0 || time.now <= 0) return 0;
  return static_cast<std::uint64_t>(time.now);
}

// Dequeues one buffer, hands its samples to `use` unless it is one to skip,
// and queues it back.
template <class Use>
void with_buffer(pw_stream* stream, Use use) {
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
  if (buffer == nullptr) return;
  if (auto samples = buffer_samples(buffer)) use(*samples);
  pw_stream_queue_buffer(stream, buffer);
}

using StateChanged = void (*)(void*, pw_stream_state, pw_stream_state, const char*);

pw_stream_events stream_events(void (*process)(void*), StateChanged state_changed) {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = state_changed;
  events.process = process;
  return events;
}

// A connected stream; dropping it disconnects it (which waits for the
// real-time thread to let go of it), removes the listener and destroys it.
// Whatever the listener's data points at must outlive it.
class OwnedStream {
 public:
  OwnedStream() = default;
  OwnedStream(OwnedStream&& other) noexcept
      : stream_(std::exchange(other.stream_, nullptr)), listener_(std::move(other.listener_)) {}
  OwnedStream& operator=(OwnedStream&&) = delete;
  OwnedStream(const OwnedStream&) = delete;
  ~OwnedStream() {
    if (stream_ == nullptr) return;
    pw_stream_disconnect(stream_);
    spa_hook_remove(listener_.get());
    pw_stream_destroy(stream_);
  }

  // Creates the stream on `source` with the capture properties and the
  // format at `rate`, hooks `events` with `data`, and connects it. The
  // `bind` callback gets the stream before it can deliver anything.
  template <class Bind>
  [[nodiscard]] static std::expected<OwnedStream, AudioError> connect(
      pw_core* core, const AudioSource& source, const char* name, std::uint32_t rate,
      const pw_stream_events* events, void* data, Bind bind) {
    pw_properties* properties = pw_properties_new(nullptr, nullptr);
    for (const auto& [key, value] : capture_stream_properties(source, name)) {
      pw_properties_set(properties, key.c_str(), value.c_str());
    }
    errno = 0;
    OwnedStream owned;
    // pw_stream_new takes the properties, on failure too.
    owned.stream_ = pw_stream_new(core, name, properties);
    if (owned.stream_ == nullptr) {
      return std::unexpected(AudioError::pipewire(
          fmt::format("Stream::new ({}): {}", name, std::strerror(errno != 0 ? errno : ENOMEM))));
    }
    bind(owned.stream_);
    pw_stream_add_listener(owned.stream_, owned.listener_.get(), events, data);

    auto pod = capture_format_pod(rate);
    if (!pod) return std::unexpected(pod.error());
    if (!format_pod_bytes_valid(*pod)) {
      return std::unexpected(AudioError::pipewire("invalid format pod bytes"));
    }
    // The pod is read in place: it needs the alignment of its 64-bit fields.
    std::vector<std::uint64_t> aligned((pod->size() + 7) / 8);
    std::memcpy(aligned.data(), pod->data(), pod->size());
    const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(aligned.data())};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    const int connected =
        pw_stream_connect(owned.stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
    if (connected < 0) {
      return std::unexpected(AudioError::pipewire(
          fmt::format("Stream::connect ({}): {}", name, std::strerror(-connected))));
    }
    return owned;
  }

 private:
  pw_stream* stream_ = nullptr;
  // On the heap: PipeWire keeps its address while the stream lives.
  std::unique_ptr<spa_hook> listener_ = std::make_unique<spa_hook>();
};

// --- The recording's streams ---

struct CaptureStreamState {
  pw_stream* stream = nullptr;
  std::uint32_t rate = WavFrameWriter::kSampleRate;
  std::shared_ptr<detail::TrackSlots> slots;
  std::optional<runtime::Sender<DeviceEvent>> events;
  std::atomic<unsigned long>* data_thread = nullptr;
  const detail::CaptureHooks* hooks = nullptr;
};

// More buffers than a turn of the data thread ever finds waiting.
constexpr std::size_t kBuffersPerTurn = 16;

// PipeWire's real-time thread: the buffers' samples and stamps go into the
// track's ring, and nothing else happens here (no allocation, no lock, no
// log line, no system call); the writer thread does the rest. A turn that
// came late finds the buffers of the cycles it missed still waiting: every
// one of them is taken, the newest stamped with this cycle's time and each
// older one that much earlier as the buffers after it last, so lateness is
// never taken for lost audio. A cycle the server really skipped leaves no
// buffer, and its time shows as a jump in the stamps.
void on_capture_process(void* data) {
  auto* state = static_cast<CaptureStreamState*>(data);
  const detail::CaptureHooks& hooks = *state->hooks;
  if (hooks.in_callback != nullptr) hooks.in_callback(true);
  unsigned long unseen = 0;
  state->data_thread->compare_exchange_strong(unseen, pthread_self(), std::memory_order_acq_rel);
  std::array<pw_buffer*, kBuffersPerTurn> taken{};
  std::size_t count = 0;
  while (count < taken.size()) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(state->stream);
    if (buffer == nullptr) break;
    taken[count++] = buffer;
  }
  const std::uint64_t now = stream_now_ns(state->stream);
  // The samples after each buffer, newest first, give its stamp.
  std::uint64_t after = 0;
  std::array<std::uint64_t, kBuffersPerTurn> stamps{};
  for (std::size_t i = count; i-- > 0;) {
    const std::uint64_t back = after * 1'000'000'000u / state->rate;
    stamps[i] = now > back ? now - back : 0;
    if (now == 0) stamps[i] = 0;
    if (auto samples = buffer_samples(taken[i])) after += samples->size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (auto samples = buffer_samples(taken[i])) {
      if (!hooks.withhold || !hooks.withhold(state->slots->track, *samples, stamps[i])) {
        (void)state->slots->ring.push(*samples, stamps[i]);
      }
    }
    pw_stream_queue_buffer(state->stream, taken[i]);
  }
  if (hooks.in_callback != nullptr) hooks.in_callback(false);
}

void on_capture_state_changed(void* data, pw_stream_state old_state, pw_stream_state new_state,
                              const char* error) {
  auto* state = static_cast<CaptureStreamState*>(data);
  const std::string_view track = capture_track_name(state->slots->track);
  TAMSU_DEBUG(kCaptureTarget, "pw stream {}: {} -> {}", track,
              detail::stream_state_name(state_of(old_state)),
              detail::stream_state_name(state_of(new_state)));
  auto reason = detail::stream_death(state_of(old_state), state_of(new_state),
                                     error != nullptr ? error : "", state->slots->stop.load());
  if (!reason) return;
  detail::warn_stream_died(*state->slots, *reason);
  if (state->events) {
    (void)state->events->try_send(DeviceEvent{StreamDied{state->slots->track, std::move(*reason)}});
  }
}

const pw_stream_events kCaptureStreamEvents =
    stream_events(on_capture_process, on_capture_state_changed);

// A track's stream with its process state; the stream goes first.
struct CaptureStreamHandle {
  std::unique_ptr<CaptureStreamState> state;
  OwnedStream stream;
};

std::expected<CaptureStreamHandle, AudioError> build_capture_stream(
    pw_core* core, const AudioSource& source, std::uint32_t rate, const char* name,
    const std::shared_ptr<detail::TrackSlots>& slots,
    const std::optional<runtime::Sender<DeviceEvent>>& events, detail::CaptureWriter& writer,
    const detail::CaptureHooks& hooks) {
  auto state = std::make_unique<CaptureStreamState>(
      CaptureStreamState{nullptr, rate, slots, events, &writer.data_thread(), &hooks});
  auto stream = OwnedStream::connect(core, source, name, rate, &kCaptureStreamEvents, state.get(),
                                     [&](pw_stream* created) { state->stream = created; });
  if (!stream) return std::unexpected(stream.error());
  return CaptureStreamHandle{std::move(state), std::move(*stream)};
}

const char* stream_name_of(CaptureTrack track) {
  return track == CaptureTrack::Mic ? kMicStreamName : kSystemStreamName;
}

// The capture thread's streams, as the commands see them.
class CaptureStreams final : public detail::CaptureStreamControl {
 public:
  CaptureStreams(detail::PipeWireConnection& pw, detail::CaptureTracks& tracks,
                 AudioSource system_source, std::optional<runtime::Sender<DeviceEvent>> events,
                 detail::CaptureWriter& writer, const detail::CaptureHooks& hooks)
      : pw_(pw),
        tracks_(tracks),
        system_source_(std::move(system_source)),
        events_(std::move(events)),
        writer_(writer),
        hooks_(hooks) {}
  CaptureStreams(const CaptureStreams&) = delete;
  CaptureStreams& operator=(const CaptureStreams&) = delete;
  ~CaptureStreams() { release(); }

  [[nodiscard]] std::expected<void, AudioError> start(const AudioSource& mic) {
    watch_core();
    mic_source_ = mic;
    auto mic_stream = build(*tracks_.mic, mic);
    if (!mic_stream) return std::unexpected(mic_stream.error());
    mic_.emplace(std::move(*mic_stream));
    auto system_stream = build(*tracks_.system, system_source_);
    if (!system_stream) return std::unexpected(system_stream.error());
    system_.emplace(std::move(*system_stream));
    return {};
  }

  bool switch_mic(const AudioSource& source) override {
    // The microphone the track follows from now on, built again with the
    // system stream when the server comes back.
    mic_source_ = source;
    if (!rebuild_stream(mic_, *tracks_.mic, source, "SwitchMic")) return false;
    TAMSU_INFO(kCaptureTarget, "SwitchMic: mic now {}", source.node_name);
    return true;
  }

  bool reopen_system() override {
    if (!rebuild_stream(system_, *tracks_.system, system_source_, "ReopenSystem")) return false;
    TAMSU_INFO(kCaptureTarget, "ReopenSystem: system stream rebuilt");
    return true;
  }

  void quit() override { pw_main_loop_quit(pw_.loop); }
  void chunk_job(detail::ChunkJob job) override { writer_.submit(std::move(job)); }

  // Both streams go; their disconnection is not a death.
  void release() {
    tracks_.mic->stop.store(true);
    tracks_.system->stop.store(true);
    mic_.reset();
    system_.reset();
    unwatch_core();
  }

 private:
  std::expected<CaptureStreamHandle, AudioError> build(detail::TrackSlots& slots,
                                                       const AudioSource& source) {
    if (pw_.core == nullptr) {
      return std::unexpected(AudioError::pipewire("connect: not connected to the sound server"));
    }
    const auto& shared = slots.track == CaptureTrack::Mic ? tracks_.mic : tracks_.system;
    return build_capture_stream(pw_.core, source, tracks_.rate, stream_name_of(slots.track), shared,
                                events_, writer_, hooks_);
  }

  // The old stream goes (its pending samples with it) and a new one is
  // built on `source`; the track's file, counters and frame channel carry
  // on. A failure leaves the track without a stream until a later rebuild.
  // A stream built on the connection of a server that went away would wait
  // for it for ever: after a server restart the connection is made anew
  // first, and the other track's stream is built again on it too.
  bool rebuild_stream(std::optional<CaptureStreamHandle>& handle, detail::TrackSlots& slots,
                      const AudioSource& source, std::string_view label) {
    if (core_lost_ && !reconnect(label, source.node_name, slots)) return false;
    return replace_stream(handle, slots, source, label);
  }

  bool replace_stream(std::optional<CaptureStreamHandle>& handle, detail::TrackSlots& slots,
                      const AudioSource& source, std::string_view label) {
    slots.stop.store(true);
    handle.reset();
    auto rebuilt = build(slots, source);
    slots.stop.store(false);
    if (!rebuilt) {
      detail::warn_rebuild_failed(slots, label, source.node_name, rebuilt.error());
      return false;
    }
    handle.emplace(std::move(*rebuilt));
    return true;
  }

  // Both streams of the lost connection go with it; the track `slots` is
  // rebuilt by the caller, the other one here. False (the track silent
  // until a later rebuild) while the server does not answer.
  bool reconnect(std::string_view label, const std::string& node_name, detail::TrackSlots& slots) {
    tracks_.mic->stop.store(true);
    tracks_.system->stop.store(true);
    mic_.reset();
    system_.reset();
    tracks_.mic->stop.store(false);
    tracks_.system->stop.store(false);
    unwatch_core();
    if (pw_.core != nullptr) pw_core_disconnect(pw_.core);
    errno = 0;
    pw_.core = pw_context_connect(pw_.context, nullptr, 0);
    if (pw_.core == nullptr) {
      detail::warn_rebuild_failed(
          slots, label, node_name,
          AudioError::pipewire(fmt::format("connect: {}", std::strerror(errno))));
      return false;
    }
    core_lost_ = false;
    watch_core();
    TAMSU_WARN(kCaptureTarget, "{}: connected to the sound server again", label);
    if (slots.track == CaptureTrack::Mic) {
      (void)replace_stream(system_, *tracks_.system, system_source_, label);
    } else {
      (void)replace_stream(mic_, *tracks_.mic, mic_source_, label);
    }
    return true;
  }

  // The server going away is an error on the core itself.
  static void on_core_error(void* data, std::uint32_t id, int /*seq*/, int res,
                            const char* /*message*/) {
    if (id != PW_ID_CORE || res != -EPIPE) return;
    static_cast<CaptureStreams*>(data)->core_lost_ = true;
  }

  void watch_core() {
    if (pw_.core == nullptr || core_watched_) return;
    core_events_ = pw_core_events{};
    core_events_.version = PW_VERSION_CORE_EVENTS;
    core_events_.error = on_core_error;
    core_hook_ = spa_hook{};
    detail::add_core_listener(pw_.core, &core_hook_, &core_events_, this);
    core_watched_ = true;
  }

  void unwatch_core() {
    if (!core_watched_) return;
    spa_hook_remove(&core_hook_);
    core_watched_ = false;
  }

  detail::PipeWireConnection& pw_;
  detail::CaptureTracks& tracks_;
  AudioSource system_source_;
  std::optional<runtime::Sender<DeviceEvent>> events_;
  detail::CaptureWriter& writer_;
  const detail::CaptureHooks& hooks_;
  AudioSource mic_source_;
  std::optional<CaptureStreamHandle> mic_;
  std::optional<CaptureStreamHandle> system_;
  pw_core_events core_events_{};
  spa_hook core_hook_{};
  bool core_watched_ = false;
  bool core_lost_ = false;
};

struct CommandLoop {
  detail::CommandQueue* queue = nullptr;
  detail::CaptureTracks* tracks = nullptr;
  CaptureStreams* streams = nullptr;
  const detail::CaptureHooks* hooks = nullptr;
};

void on_commands_readable(void* data, int /*fd*/, std::uint32_t /*mask*/) {
  auto* loop = static_cast<CommandLoop*>(data);
  if (loop->hooks->before_commands) loop->hooks->before_commands();
  detail::run_capture_commands(*loop->queue, *loop->tracks, *loop->streams);
}

// --- Single-shot capture ---

void quit_loop(void* data, std::uint64_t /*expirations*/) {
  pw_main_loop_quit(static_cast<pw_main_loop*>(data));
}

// The single-shot capture's watch on its stream: the first death quits the
// loop, so a source that went away ends the capture at once.
struct DeathWatch {
  pw_main_loop* loop = nullptr;
  runtime::Receiver<DeviceEvent>* events = nullptr;
  std::optional<StreamDeathReason> reason;
};

void watch_for_death(void* data, std::uint64_t /*expirations*/) {
  auto* watch = static_cast<DeathWatch*>(data);
  while (auto event = watch->events->try_recv()) {
    const auto* died = std::get_if<StreamDied>(&event->value);
    if (died == nullptr || watch->reason) continue;
    watch->reason = died->reason;
    pw_main_loop_quit(watch->loop);
  }
}

// A loop timer, destroyed with its holder.
class LoopTimer {
 public:
  LoopTimer(pw_loop* loop, spa_source_timer_func_t callback, void* data)
      : loop_(loop), source_(pw_loop_add_timer(loop, callback, data)) {}
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;
  ~LoopTimer() {
    if (source_ != nullptr) pw_loop_destroy_source(loop_, source_);
  }

  // Arms it for `value`, repeating every `interval` (zero: once).
  [[nodiscard]] std::expected<void, AudioError> arm(std::chrono::nanoseconds value,
                                                    std::chrono::nanoseconds interval) {
    if (source_ == nullptr) {
      return std::unexpected(
          AudioError::pipewire(fmt::format("update_timer: {}", std::strerror(ENOMEM))));
    }
    // A zero value would disarm the timer.
    if (value <= std::chrono::nanoseconds::zero()) value = std::chrono::nanoseconds(1);
    timespec first = to_timespec(value);
    timespec every = to_timespec(interval);
    const int armed =
        pw_loop_update_timer(loop_, source_, &first,
                             interval > std::chrono::nanoseconds::zero() ? &every : nullptr, false);
    if (armed < 0) {
      return std::unexpected(
          AudioError::pipewire(fmt::format("update_timer: {}", std::strerror(-armed))));
    }
    return {};
  }

 private:
  static timespec to_timespec(std::chrono::nanoseconds duration) {
    timespec spec{};
    spec.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
    spec.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
    return spec;
  }

  pw_loop* loop_;
  spa_source* source_;
};

// --- The level meter ---

struct MeterStreamState {
  pw_stream* stream = nullptr;
  std::shared_ptr<MeterLevelCell> cell;
};

void on_meter_process(void* data) {
  auto* state = static_cast<MeterStreamState*>(data);
  with_buffer(state->stream, [&](std::span<const std::int16_t> samples) {
    state->cell->store(meter_level(samples));
  });
}

void on_meter_state_changed(void* /*data*/, pw_stream_state old_state, pw_stream_state new_state,
                            const char* /*error*/) {
  TAMSU_DEBUG(kCaptureTarget, "pw meter stream: {} -> {}",
              detail::stream_state_name(state_of(old_state)),
              detail::stream_state_name(state_of(new_state)));
}

const pw_stream_events kMeterEvents = stream_events(on_meter_process, on_meter_state_changed);

struct MeterLoop {
  pw_main_loop* loop = nullptr;
  MicMeterTicker* ticker = nullptr;
};

void on_meter_tick(void* data, std::uint64_t /*expirations*/) {
  auto* meter = static_cast<MeterLoop*>(data);
  if (!meter->ticker->tick()) pw_main_loop_quit(meter->loop);
}

// The node a stream on `source` links to. An output's monitor is reached
// through the output itself, with "stream.capture.sink": WirePlumber knows
// no node by the monitor's name, and would link the stream to the default
// output's monitor instead, or not at all.
std::string stream_target(const AudioSource& source) {
  constexpr std::string_view kMonitorSuffix = ".monitor";
  std::string_view name = source.node_name;
  if (source.kind == DeviceKind::Monitor && name.ends_with(kMonitorSuffix)) {
    name.remove_suffix(kMonitorSuffix.size());
  }
  return std::string(name);
}

}  // namespace

std::expected<AudioSource, AudioError> find_source(const std::vector<AudioSource>& sources,
                                                   std::uint32_t id) {
  for (const AudioSource& source : sources) {
    if (source.id == id) return source;
  }
  return std::unexpected(AudioError::source_not_found(fmt::format("id={}", id)));
}

std::vector<AudioSource> list_sources_or_empty() {
  auto sources = snapshot_pipewire_graph();
  if (!sources) return {};
  return std::move(*sources);
}

std::vector<std::pair<std::string, std::string>> capture_stream_properties(
    const AudioSource& source, std::string_view stream_name) {
  const bool monitor = source.kind == DeviceKind::Monitor;
  std::vector<std::pair<std::string, std::string>> properties = {
      {"media.type", "Audio"},
      {"media.category", "Capture"},
      {"media.role", monitor ? "Music" : "Communication"},
      {"node.name", std::string(stream_name)},
      {"target.object", stream_target(source)},
  };
  if (monitor) properties.emplace_back("stream.capture.sink", "true");
  // When its node goes, the stream must end rather than be moved to another
  // device behind the recorder's back: the loss is reported and the
  // supervisor chooses what to capture instead.
  properties.emplace_back("node.dont-reconnect", "true");
  // The source's channels fold into the mono stream as their mean, as an
  // imported file's do: a source that carries one signal on both channels
  // keeps its level instead of gaining 3 dB (and clipping the loudest).
  properties.emplace_back("channelmix.normalize", "true");
  return properties;
}

std::expected<std::vector<std::uint8_t>, AudioError> capture_format_pod(std::uint32_t rate) {
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = rate;
  info.channels = 1;
  // A positioned mono channel: PipeWire folds every channel of the source
  // into it. Unpositioned, it took the first channel alone, so the right
  // channel of a stereo source (or a microphone on the second input of an
  // interface) was never heard.
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* pod = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
  if (pod == nullptr) {
    return std::unexpected(
        AudioError::pipewire(fmt::format("serialize format pod: {}", std::strerror(ENOSPC))));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pod);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof(spa_pod) + pod->size);
}

bool format_pod_bytes_valid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPodHeaderBytes) return false;
  std::uint32_t body = 0;
  std::memcpy(&body, bytes.data(), sizeof body);
  const std::uint64_t padded = (static_cast<std::uint64_t>(body) + 7) / 8 * 8;
  return bytes.size() >= kPodHeaderBytes + padded;
}

std::expected<void, AudioError> capture_thread_main(CaptureParams params) {
  return detail::run_capture(std::move(params), {});
}

namespace detail {

std::expected<void, AudioError> run_capture(CaptureParams params, CaptureHooks hooks) {
  runtime::set_current_thread_name("capture");
  // Linux captures the microphone raw: there is no voice processing for the
  // automatic echo-cancellation choice to allow.
  (void)params.aec_override_auto;
  auto sources = snapshot_pipewire_graph();
  if (!sources) return std::unexpected(sources.error());
  auto mic_source = find_source(*sources, params.mic_source_id);
  if (!mic_source) return std::unexpected(mic_source.error());
  auto system_source = find_source(*sources, params.system_source_id);
  if (!system_source) return std::unexpected(system_source.error());

  auto connection = connect_pipewire(kConnectSteps, Scheduling::RealTime);
  if (!connection) return std::unexpected(connection.error());
  PipeWireConnection& pw = **connection;

  CaptureTracks tracks{
      std::make_shared<TrackSlots>(CaptureTrack::Mic, std::move(params.mic_counters)),
      std::make_shared<TrackSlots>(CaptureTrack::System, std::move(params.system_counters)),
      std::make_shared<ChunkGate>(), params.sample_rate};
  // Made before the streams and gone after them: the callbacks reach it.
  CaptureWriter writer(
      tracks, CaptureWriter::Options{.before_drain = hooks.before_drain, .cut_wait = kCutWait});
  if (auto started = writer.start(); !started) return std::unexpected(started.error());
  CaptureStreams streams(pw, tracks, *system_source, std::move(params.events), writer, hooks);
  if (auto started = streams.start(*mic_source); !started) {
    streams.release();
    return std::unexpected(started.error());
  }

  auto queue = make_command_queue();
  if (!queue) {
    streams.release();
    return std::unexpected(queue.error());
  }
  CommandLoop command_loop{queue->get(), &tracks, &streams, &hooks};
  spa_source* commands = pw_loop_add_io(pw.raw_loop(), (*queue)->read_end.get(), SPA_IO_IN, false,
                                        on_commands_readable, &command_loop);
  if (commands == nullptr) {
    streams.release();
    return std::unexpected(
        AudioError::pipewire(fmt::format("command channel: {}", std::strerror(errno))));
  }

  const bool announced = params.ready
                             .try_send(CaptureReady{CaptureCommandSender(*queue),
                                                    std::make_shared<std::atomic<bool>>(false)})
                             .has_value();
  params.ready.reset();
  // Nobody waits for the capture any more: there is nobody to stop it either.
  if (announced) pw_main_loop_run(pw.loop);

  pw_loop_destroy_source(pw.raw_loop(), commands);
  close_command_queue(**queue);
  // The last chunk ends where it was asked to: its samples still in the
  // graph come before the streams go (unless the disk holds the writer up).
  (void)writer.wait_for_cuts(kCutWait + kCutWait);
  streams.release();
  // The writer drains the rings once more now that nothing fills them and
  // closes the files; one the disk holds up finishes them by itself.
  (void)writer.stop(kWriterStopLimit);
  return {};
}

std::expected<void, AudioError> run_capture_one(const AudioSource& source,
                                                std::chrono::nanoseconds duration,
                                                const WavFrameWriter::Target& target,
                                                CaptureHooks hooks) {
  auto connection = connect_pipewire(kConnectSteps, Scheduling::RealTime);
  if (!connection) return std::unexpected(connection.error());
  PipeWireConnection& pw = **connection;

  // The one track on the recording's ring and writer: the callback only
  // copies, the writer thread frames and writes.
  CaptureTracks tracks{
      std::make_shared<TrackSlots>(CaptureTrack::Mic, std::make_shared<TrackCounters>()),
      std::make_shared<TrackSlots>(CaptureTrack::System, std::make_shared<TrackCounters>()),
      std::make_shared<ChunkGate>(), WavFrameWriter::kSampleRate};
  CaptureWriter writer(
      tracks, CaptureWriter::Options{.before_drain = hooks.before_drain, .cut_wait = kCutWait});
  // The stream's death comes as a device event on the loop's own thread.
  auto [events_tx, events_rx] = runtime::unbounded_channel<DeviceEvent>();
  auto stream =
      build_capture_stream(pw.core, source, WavFrameWriter::kSampleRate, kCaptureOneStreamName,
                           tracks.mic, std::move(events_tx), writer, hooks);
  if (!stream) return std::unexpected(stream.error());
  // The file opens once the stream is connected: a source that cannot be
  // connected leaves none behind.
  auto [opened_tx, opened_rx] = runtime::unbounded_channel<OpenChunkResult>();
  // The file spans the time asked for, from here on, to the sample.
  const std::uint64_t opened_at = monotonic_now_ns();
  writer.submit(ChunkJob{.kind = ChunkJob::Kind::Open,
                         .cut_ns = opened_at,
                         .chunk_index = 1,
                         .mic_target = target,
                         .system_target = std::nullopt,
                         .reply = OpenChunkReply{std::move(opened_tx),
                                                 std::make_shared<std::atomic<std::uint64_t>>(0)},
                         .answer = std::nullopt});
  writer.run_once();
  auto opened = opened_rx.try_recv();
  if (!opened) return std::unexpected(AudioError::pipewire("the capture file did not open"));
  if (!*opened) return std::unexpected(opened->error());
  if (auto started = writer.start(); !started) return std::unexpected(started.error());

  DeathWatch watch{pw.loop, &events_rx, std::nullopt};
  auto finished = [&]() -> std::expected<void, AudioError> {
    LoopTimer timer(pw.raw_loop(), quit_loop, pw.loop);
    if (auto armed = timer.arm(duration, std::chrono::nanoseconds::zero()); !armed) {
      return std::unexpected(armed.error());
    }
    LoopTimer watching(pw.raw_loop(), watch_for_death, &watch);
    if (auto armed = watching.arm(kDeathWatchPeriod, kDeathWatchPeriod); !armed) {
      return std::unexpected(armed.error());
    }
    pw_main_loop_run(pw.loop);
    // A death in the loop's last moments, before the watch saw it.
    watch_for_death(&watch, 0);
    return {};
  }();
  auto [closed_tx, closed_rx] = runtime::unbounded_channel<CloseChunkResult>();
  writer.submit(ChunkJob{.kind = ChunkJob::Kind::Stop,
                         .cut_ns = opened_at + static_cast<std::uint64_t>(duration.count()),
                         .chunk_index = 0,
                         .mic_target = std::nullopt,
                         .system_target = std::nullopt,
                         .reply = std::nullopt,
                         .answer = std::move(closed_tx)});
  // The graph delivers a quantum late: the stream stays until the samples
  // before the end are in, and goes before the file is closed.
  (void)writer.wait_for_cuts(kCutWait + kCutWait);
  // Its disconnection here is no death.
  tracks.mic->stop.store(true);
  std::optional<CaptureStreamHandle> gone(std::move(*stream));
  gone.reset();
  if (!writer.stop(kOpenChunkAnswerLimit)) {
    return std::unexpected(AudioError::io(syncsafe::IoError::with_message(
        syncsafe::IoErrorKind::TimedOut, "the capture file was not finished in time")));
  }
  if (!finished) return finished;
  // What the stream heard before it died is part of the time asked for:
  // the capture fails rather than pass it off as the whole.
  if (watch.reason) {
    if (watch.reason->kind == StreamDeathReason::Kind::TargetGone) {
      return std::unexpected(AudioError::source_not_found(source.node_name));
    }
    return std::unexpected(
        AudioError::pipewire(fmt::format("the capture stream died: {}", *watch.reason)));
  }
  auto closed = closed_rx.try_recv();
  if (!closed) return std::unexpected(AudioError::pipewire("the capture file was not closed"));
  return std::move(*closed);
}

}  // namespace detail

std::expected<void, AudioError> capture_one(const AudioSource& source, std::uint64_t seconds,
                                            std::uint32_t nanoseconds,
                                            const WavFrameWriter::Target& target) {
  return detail::run_capture_one(
      source, std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds), target, {});
}

std::expected<void, AudioError> run_mic_meter(const AudioSource& source,
                                              std::string_view request_id,
                                              runtime::Receiver<MeterStop> stop,
                                              MicLevelEmitter emit,
                                              const MicMeterOptions& options) {
  auto cell = std::make_shared<MeterLevelCell>();
  auto ticker = MicMeterTicker::create(request_id, std::move(stop), cell, std::move(emit));
  if (!ticker) return std::unexpected(ticker.error());

  auto connection = detail::connect_pipewire(kConnectSteps);
  if (!connection) return std::unexpected(connection.error());
  detail::PipeWireConnection& pw = **connection;

  auto state = std::make_unique<MeterStreamState>(MeterStreamState{nullptr, cell});
  auto stream = OwnedStream::connect(pw.core, source, kMeterStreamName, WavFrameWriter::kSampleRate,
                                     &kMeterEvents, state.get(),
                                     [&](pw_stream* created) { state->stream = created; });
  if (!stream) return std::unexpected(stream.error());

  MeterLoop meter{pw.loop, &*ticker};
  LoopTimer timer(pw.raw_loop(), on_meter_tick, &meter);
  if (auto armed = timer.arm(options.tick_interval, options.tick_interval); !armed) {
    return std::unexpected(armed.error());
  }
  pw_main_loop_run(pw.loop);
  return {};
}

}  // namespace tamsu::audio
