#include "fault_hook.hpp"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace tamsu::syncsafe::detail {
namespace {
std::atomic<FaultInjector*> g_injector{nullptr};
// Calls that may be inside the injector. A call counts itself before it
// looks the injector up, and a removal waits for the count to fall to zero
// after it took the injector out: a call either saw it gone or is waited
// for, so the injector's owner may free it once the removal returns (a
// write that a stall held wakes inside it, after its release).
std::atomic<std::size_t> g_calls{0};

class CallInFlight {
 public:
  CallInFlight() { g_calls.fetch_add(1); }
  ~CallInFlight() { g_calls.fetch_sub(1); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};
}  // namespace

void install_fault_injector(FaultInjector* injector) {
  g_injector.store(injector);
  if (injector != nullptr) return;
  while (g_calls.load() != 0) std::this_thread::yield();
}

std::optional<IoError> injected_fault(FileStep step, const std::filesystem::path& path) {
  if (g_injector.load(std::memory_order_relaxed) == nullptr) return std::nullopt;
  const CallInFlight call;
  FaultInjector* injector = g_injector.load();
  if (injector == nullptr) return std::nullopt;
  return injector->before(step, path);
}

std::optional<IoError> injected_append_fault(int fd, FileStep step) {
  if (g_injector.load(std::memory_order_relaxed) == nullptr) return std::nullopt;
  const CallInFlight call;
  FaultInjector* injector = g_injector.load();
  if (injector == nullptr) return std::nullopt;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return injector->before(
      step, std::filesystem::path(std::string(target, static_cast<std::size_t>(length))));
}

}  // namespace tamsu::syncsafe::detail
