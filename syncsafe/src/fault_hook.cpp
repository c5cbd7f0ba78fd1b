#include "fault_hook.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

namespace tamsu::syncsafe::detail {
namespace {
std::atomic<FaultInjector*> g_injector{nullptr};
}

void install_fault_injector(FaultInjector* injector) {
  g_injector.store(injector, std::memory_order_release);
}

std::optional<IoError> injected_fault(FileStep step, const std::filesystem::path& path) {
  FaultInjector* injector = g_injector.load(std::memory_order_acquire);
  if (injector == nullptr) return std::nullopt;
  return injector->before(step, path);
}

std::optional<IoError> injected_append_fault(int fd) {
  FaultInjector* injector = g_injector.load(std::memory_order_acquire);
  if (injector == nullptr) return std::nullopt;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return injector->before(FileStep::Append, std::filesystem::path(std::string(
                                                target, static_cast<std::size_t>(length))));
}

}  // namespace tamsu::syncsafe::detail
