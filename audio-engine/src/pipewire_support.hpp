// What the snapshot and the topology watcher share of libpipewire: the
// one-time library set-up, a connection (loop, context, core, registry)
// released in the right order, and properties read into a map.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/source.hpp"

namespace tamsu::audio::detail {

void ensure_pipewire_initialised();

// The names each caller gives the four steps in its error texts.
struct ConnectStepNames {
  const char* loop;
  const char* context;
  const char* connect;
  const char* registry;  // null: no registry is wanted
};

// Releases whatever is set, registry first, loop last. Listeners hooked on
// these objects must be removed before it goes.
struct PipeWireConnection {
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;

  PipeWireConnection() = default;
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;
  ~PipeWireConnection();

  pw_loop* raw_loop() const { return pw_main_loop_get_loop(loop); }
};

// `RealTime` loads PipeWire's real-time module into the context, so its
// data thread (where stream process callbacks run) asks for SCHED_FIFO
// through rtkit, RLIMIT_RTPRIO or CAP_SYS_NICE, and stays at normal
// scheduling, quietly, where none grants it.
enum class Scheduling { Normal, RealTime };

// Connects to the server named by the environment (PIPEWIRE_REMOTE,
// XDG_RUNTIME_DIR). Fails with the `PipeWire` kind, "{step}: {reason}".
[[nodiscard]] std::expected<std::unique_ptr<PipeWireConnection>, AudioError> connect_pipewire(
    const ConnectStepNames& names, Scheduling scheduling = Scheduling::Normal);

NodeProperties properties_of(const spa_dict* dict);

// libpipewire's method macros cast in the C way; these wrappers keep the
// casts in one place.
void add_registry_listener(pw_registry* registry, spa_hook* hook, const pw_registry_events* events,
                           void* data);
void add_core_listener(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data);
// The sequence number of the sync, or a negative errno value.
int core_sync(pw_core* core);
// A proxy of the global `id`, or null.
pw_proxy* bind_global(pw_registry* registry, std::uint32_t id, const char* type,
                      std::uint32_t version);
void add_device_listener(pw_proxy* device, spa_hook* hook, const pw_device_events* events,
                         void* data);
void add_node_listener(pw_proxy* node, spa_hook* hook, const pw_node_events* events, void* data);
void add_metadata_listener(pw_proxy* metadata, spa_hook* hook, const pw_metadata_events* events,
                           void* data);

}  // namespace tamsu::audio::detail
