#include "pipewire_support.hpp"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tamsu::audio::detail {

namespace {

AudioError step_failed(const char* step, int code) {
  return AudioError::pipewire(fmt::format("{}: {}", step, std::strerror(code)));
}

// How long a new context's data thread may take to reach its loop.
constexpr auto kDataLoopStartLimit = std::chrono::seconds(2);

int note_running_thread(spa_loop* /*loop*/, bool /*async*/, std::uint32_t /*seq*/,
                        const void* /*data*/, std::size_t /*size*/, void* user_data) {
  *static_cast<pthread_t*>(user_data) = pthread_self();
  return 0;
}

// Returns once the context's data thread runs its loop (or the limit passed).
// libpipewire stops that thread by running its stop step in the stopping
// thread while the loop has not been entered yet; a data thread that enters
// in between never sees the stop, and destroying the context then waits for
// it for ever. A context that is made and dropped at once (every attempt to
// reach a server that is not there) hits that window under load. Once the
// thread is in its loop the stop is queued to it and always arrives.
void wait_until_data_loop_runs(pw_context* context) {
  pw_data_loop* data_loop = pw_context_get_data_loop(context);
  if (data_loop == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kDataLoopStartLimit;
  while (true) {
    // Run in the calling thread while the loop is not entered, queued to
    // the data thread (and waited for) once it is.
    pthread_t ran_on = pthread_self();
    (void)pw_data_loop_invoke(data_loop, note_running_thread, 0, nullptr, 0, true, &ran_on);
    if (!pthread_equal(ran_on, pthread_self())) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void ensure_pipewire_initialised() {
  // Process-wide: the PipeWire library is initialised once per process.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

PipeWireConnection::~PipeWireConnection() {
  if (registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  if (core != nullptr) pw_core_disconnect(core);
  if (context != nullptr) pw_context_destroy(context);
  if (loop != nullptr) pw_main_loop_destroy(loop);
}

std::expected<std::unique_ptr<PipeWireConnection>, AudioError> connect_pipewire(
    const ConnectStepNames& names, Scheduling scheduling) {
  ensure_pipewire_initialised();
  auto connection = std::make_unique<PipeWireConnection>();
  errno = 0;
  connection->loop = pw_main_loop_new(nullptr);
  if (connection->loop == nullptr) return std::unexpected(step_failed(names.loop, errno));
  // "client-rt.conf" is the client configuration with the real-time module
  // (loaded "nofail": without a grant the thread keeps normal scheduling).
  // The context takes the properties, on failure too.
  pw_properties* properties = scheduling == Scheduling::RealTime
                                  ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr)
                                  : nullptr;
  connection->context = pw_context_new(connection->raw_loop(), properties, 0);
  if (connection->context == nullptr) return std::unexpected(step_failed(names.context, errno));
  wait_until_data_loop_runs(connection->context);
  errno = 0;
  connection->core = pw_context_connect(connection->context, nullptr, 0);
  if (connection->core == nullptr) return std::unexpected(step_failed(names.connect, errno));
  if (names.registry == nullptr) return connection;
  connection->registry = pw_core_get_registry(connection->core, PW_VERSION_REGISTRY, 0);
  if (connection->registry == nullptr) return std::unexpected(step_failed(names.registry, errno));
  return connection;
}

NodeProperties properties_of(const spa_dict* dict) {
  NodeProperties properties;
  if (dict == nullptr) return properties;
  for (std::uint32_t i = 0; i < dict->n_items; ++i) {
    const spa_dict_item& item = dict->items[i];
    if (item.key == nullptr) continue;
    properties.insert_or_assign(item.key, item.value != nullptr ? item.value : "");
  }
  return properties;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"

void add_registry_listener(pw_registry* registry, spa_hook* hook, const pw_registry_events* events,
                           void* data) {
  pw_registry_add_listener(registry, hook, events, data);
}

void add_core_listener(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data) {
  pw_core_add_listener(core, hook, events, data);
}

int core_sync(pw_core* core) { return pw_core_sync(core, PW_ID_CORE, 0); }

pw_proxy* bind_global(pw_registry* registry, std::uint32_t id, const char* type,
                      std::uint32_t version) {
  return static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
}

void add_device_listener(pw_proxy* device, spa_hook* hook, const pw_device_events* events,
                         void* data) {
  pw_device_add_listener(reinterpret_cast<pw_device*>(device), hook, events, data);
}

void add_node_listener(pw_proxy* node, spa_hook* hook, const pw_node_events* events, void* data) {
  pw_node_add_listener(reinterpret_cast<pw_node*>(node), hook, events, data);
}

void add_metadata_listener(pw_proxy* metadata, spa_hook* hook, const pw_metadata_events* events,
                           void* data) {
  pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata), hook, events, data);
}

#pragma GCC diagnostic pop

}  // namespace tamsu::audio::detail
