// Starts the topology watchers, prints the pid of their `pactl subscribe`
// child and waits to be killed: the test kills this process and checks that
// the child does not outlive it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tamsu/audio/topology_linux.hpp"

namespace {

// The child of this process (of any of its threads) whose command line
// holds "subscribe"; -1 when there is none.
int subscribe_child() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    int pid = 0;
    while (children >> pid) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::stringstream text;
      text << cmdline.rdbuf();
      if (text.str().find("subscribe") != std::string::npos) return pid;
    }
  }
  return -1;
}

}  // namespace

int main() {
  auto [events, inbox] = tamsu::runtime::unbounded_channel<tamsu::audio::DeviceEvent>();
  auto watcher = tamsu::audio::spawn_topology_watcher(std::move(events));
  int pid = subscribe_child();
  for (int i = 0; i < 500 && pid < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid = subscribe_child();
  }
  std::printf("%d\n", pid);
  std::fflush(stdout);
  while (true) ::pause();
}
