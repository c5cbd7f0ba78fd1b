#include "fault_hook.hpp"

#include <atomic>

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

}  // namespace tamsu::syncsafe::detail
