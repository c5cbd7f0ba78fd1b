// Starts the topology watchers, prints the pid of their `pactl subscribe`
// child and waits to be killed: the test kills this process and checks that
// the child does not outlive it.
#include <unistd.h>

#include <cstdio>

#include "tamsu/audio/topology_linux.hpp"

int main() {
  auto [events, inbox] = tamsu::runtime::unbounded_channel<tamsu::audio::DeviceEvent>();
  auto watcher = tamsu::audio::spawn_topology_watcher(std::move(events));
  std::printf("%d\n", static_cast<int>(watcher->volume_child_pid()));
  std::fflush(stdout);
  while (true) ::pause();
}
