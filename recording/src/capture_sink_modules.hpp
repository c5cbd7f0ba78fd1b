// For the recorder's tests on the private PipeWire server: how many modules
// of the capture sink "tamsu-capture" (its null sink and its loopback) the
// server lists.
#pragma once

#include <cstddef>
#include <string>

#include "tamsu/testing/pipewire_harness.hpp"

namespace tamsu::recording {

inline std::size_t capture_sink_modules(const tamsu::testing::PipeWireHarness& harness) {
  const std::string modules = harness.pactl({"list", "short", "modules"}).value_or("");
  std::size_t count = 0;
  for (const char* what : {"sink_name=tamsu-capture", "source=tamsu-capture.monitor"}) {
    for (auto at = modules.find(what); at != std::string::npos; at = modules.find(what, at + 1))
      ++count;
  }
  return count;
}

}  // namespace tamsu::recording
