#pragma once

// The one catch of a thread's own loop: a piece of work's throw turned into
// its text, so that a thread which outlives one piece of work (a worker's
// queue) logs the fault and goes on instead of ending the program.

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tamsu::runtime {

// Runs `work` and gives the text of what it threw, or nothing when it
// returned.
template <class Work>
[[nodiscard]] std::optional<std::string> fault_of(Work&& work) {
  try {
    std::forward<Work>(work)();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown fault");
  }
}

}  // namespace tamsu::runtime
