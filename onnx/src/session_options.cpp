/*
 * Builds an onnxruntime session-options object behind a private Impl, and lets onnxruntime start
 * its workers as pthreads with a chosen name and stack size. The simple setters each pass one call
 * to the C API and have detail::check turn the returned status into a Result.
 * use_application_threads hands over a settings pointer and two callbacks; onnxruntime later calls
 * create_app_thread with that pointer and gives the handle it got back to join_app_thread.
 */
#include <cpu_provider_factory.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <new>

#include "ort_internal.hpp"

namespace tamsu::onnx {
namespace {

// Holds what one worker needs from start to join. Its address doubles as the handle onnxruntime
// keeps, so it stays on the heap until join_app_thread deletes it.
struct AppThread {
  pthread_t thread{};
  OrtThreadWorkerFn work = nullptr;
  void* work_param = nullptr;
};

void* app_thread_main(void* arg) {
  // Reads only work and work_param, which are set before the thread starts; thread may not be
  // written yet, as pthread_create can store the id after the new thread is already running.
  auto* self = static_cast<AppThread*>(arg);
  self->work(self->work_param);
  return nullptr;
}

// onnxruntime calls these from its own C++ code; a failure to start a thread
// is reported by returning no handle, which onnxruntime turns into an error.
OrtCustomThreadHandle create_app_thread(void* settings_ptr, OrtThreadWorkerFn work,
                                        void* work_param) noexcept {
  const auto* settings = static_cast<const detail::ThreadSettings*>(settings_ptr);
  // The function is noexcept, so a throwing new would end the process instead of giving the null
  // handle that signals failure.
  auto* handle = new (std::nothrow) AppThread;
  if (handle == nullptr) {
    return nullptr;
  }
  handle->work = work;
  handle->work_param = work_param;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete handle;
    return nullptr;
  }
  // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so a request of 0 is raised
  // to that minimum, while a larger one such as 2 MiB passes unchanged.
  const std::size_t stack =
      std::max(settings->stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  const bool started = pthread_attr_setstacksize(&attr, stack) == 0 &&
                       pthread_create(&handle->thread, &attr, app_thread_main, handle) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    delete handle;
    return nullptr;
  }
  // Named here rather than by the thread itself, so the name is in place
  // before onnxruntime sees the thread.
  pthread_setname_np(handle->thread, settings->name.c_str());
  return reinterpret_cast<OrtCustomThreadHandle>(handle);
}

void join_app_thread(OrtCustomThreadHandle raw) noexcept {
  if (raw == nullptr) {
    return;
  }
  // The handle is the AppThread that create_app_thread allocated.
  auto* handle = reinterpret_cast<AppThread*>(const_cast<OrtCustomHandleType*>(raw));
  // Waits until the work function has returned; deleting first could free the struct while the
  // thread still reads it.
  pthread_join(handle->thread, nullptr);
  delete handle;
}

GraphOptimizationLevel ort_level(GraphOptimization level) {
  switch (level) {
    case GraphOptimization::Disabled:
      return ORT_DISABLE_ALL;
    case GraphOptimization::Basic:
      return ORT_ENABLE_BASIC;
    case GraphOptimization::Extended:
      return ORT_ENABLE_EXTENDED;
    case GraphOptimization::Layout:
      return ORT_ENABLE_LAYOUT;
    // All shares the final return, which also gives a value outside the enum a defined result.
    case GraphOptimization::All:
      break;
  }
  return ORT_ENABLE_ALL;
}

}  // namespace

SessionOptions::SessionOptions(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs that to delete it. A
// moved-from object has a null impl_, so its setters and config_entry must not be called until it
// is assigned again.
SessionOptions::SessionOptions(SessionOptions&&) noexcept = default;
SessionOptions& SessionOptions::operator=(SessionOptions&&) noexcept = default;
SessionOptions::~SessionOptions() = default;

Result<SessionOptions> SessionOptions::create() {
  auto api = detail::api();
  if (!api) {
    return std::unexpected(api.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  auto created = detail::check(*impl->api, impl->api->CreateSessionOptions(&impl->options));
  if (!created) {
    return std::unexpected(created.error());
  }
  return SessionOptions(std::move(impl));
}

Result<void> SessionOptions::set_graph_optimization(GraphOptimization level) {
  return detail::check(
      *impl_->api, impl_->api->SetSessionGraphOptimizationLevel(impl_->options, ort_level(level)));
}

Result<void> SessionOptions::register_cpu_provider(bool use_arena) {
  return detail::check(
      *impl_->api, OrtSessionOptionsAppendExecutionProvider_CPU(impl_->options, use_arena ? 1 : 0));
}

Result<void> SessionOptions::disable_cpu_memory_arena() {
  return detail::check(*impl_->api, impl_->api->DisableCpuMemArena(impl_->options));
}

Result<void> SessionOptions::set_intra_op_threads(int threads) {
  return detail::check(*impl_->api, impl_->api->SetIntraOpNumThreads(impl_->options, threads));
}

Result<void> SessionOptions::set_inter_op_threads(int threads) {
  return detail::check(*impl_->api, impl_->api->SetInterOpNumThreads(impl_->options, threads));
}

Result<void> SessionOptions::set_sequential_execution() {
  return detail::check(*impl_->api,
                       impl_->api->SetSessionExecutionMode(impl_->options, ORT_SEQUENTIAL));
}

Result<void> SessionOptions::add_config_entry(const std::string& key, const std::string& value) {
  return detail::check(
      *impl_->api, impl_->api->AddSessionConfigEntry(impl_->options, key.c_str(), value.c_str()));
}

Result<std::optional<std::string>> SessionOptions::config_entry(const std::string& key) const {
  const OrtApi& api = *impl_->api;
  int present = 0;
  if (auto done =
          detail::check(api, api.HasSessionConfigEntry(impl_->options, key.c_str(), &present));
      !done) {
    return std::unexpected(done.error());
  }
  // An absent key is a normal result, an empty optional, kept apart from an API failure.
  if (present == 0) return std::optional<std::string>{};
  std::size_t size = 0;
  // With a null buffer the call only reports the size needed, and the second call fills a buffer
  // of that size: a value of "0" gives size 2, and the resize below leaves one character.
  if (auto done = detail::check(
          api, api.GetSessionConfigEntry(impl_->options, key.c_str(), nullptr, &size));
      !done) {
    return std::unexpected(done.error());
  }
  std::string value(size, '\0');
  if (auto done = detail::check(
          api, api.GetSessionConfigEntry(impl_->options, key.c_str(), value.data(), &size));
      !done) {
    return std::unexpected(done.error());
  }
  // The size counts the terminating null.
  value.resize(size > 0 ? size - 1 : 0);
  return std::optional<std::string>{std::move(value)};
}

Result<void> SessionOptions::use_application_threads(std::string thread_name,
                                                     std::size_t stack_bytes) {
  // Linux keeps 15 bytes of a thread name; a longer one makes
  // pthread_setname_np fail outright.
  if (thread_name.size() > 15) {
    thread_name.resize(15);
  }
  auto settings = std::make_shared<detail::ThreadSettings>(
      detail::ThreadSettings{std::move(thread_name), stack_bytes});
  // Held before onnxruntime sees the pointer, so it never dangles even when
  // a later step fails.
  impl_->threads = settings;
  const OrtApi& api = *impl_->api;
  // The steps are not undone on failure: if a later call fails, the earlier ones stay set in the
  // options.
  if (auto done = detail::check(
          api, api.SessionOptionsSetCustomThreadCreationOptions(impl_->options, settings.get()));
      !done) {
    return done;
  }
  if (auto done = detail::check(
          api, api.SessionOptionsSetCustomCreateThreadFn(impl_->options, create_app_thread));
      !done) {
    return done;
  }
  if (auto done = detail::check(
          api, api.SessionOptionsSetCustomJoinThreadFn(impl_->options, join_app_thread));
      !done) {
    return done;
  }
  return {};
}

}  // namespace tamsu::onnx
