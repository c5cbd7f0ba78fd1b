// The event names the core's sources send, read from their emit calls, for
// the build's check that every one is in the interface contract's event
// table (tamsu-commands-json --check-events). What counts as an emit: a call of emit_all, emit_to,
// emit_*, emit, send or try_send (a live event is built as {"name", payload}); a function whose
// name ends in event_name; a constant k…Event; an assignment to a variable named event. In those, a
// string literal shaped like an event name ("recording:snapshot", "audio-sources-changed",
// "tamsu://close/ask") is one, fmt::format("mic-level:{}", …) is the
// prefix event "mic-level:*", and a constant named there stands for its
// literal.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::program {

struct EmittedEvent {
  std::string name;
  std::string where;  // "file:line"
};

class EmittedEventScan {
 public:
  // Reads one source file's text.
  void add(std::string_view file, std::string_view text);
  // Every name sent, the constants resolved; in the order found.
  std::vector<EmittedEvent> events() const;

 private:
  std::map<std::string, std::string, std::less<>> constants_;
  struct Use {
    std::string literal_or_constant;
    bool constant;
    std::string where;
  };
  std::vector<Use> uses_;
};

// The names of `emitted` the table does not hold: a row "p:*" holds every
// name that starts with "p:".
std::vector<EmittedEvent> events_missing_from(const std::vector<EmittedEvent>& emitted,
                                              const std::vector<std::string>& table);

// Every source file of the core under `root`: the C++ files of its folders,
// without tests, benchmarks, fuzz targets, test helpers, the automation
// build's additions, the interface and third-party trees.
std::vector<std::filesystem::path> core_sources(const std::filesystem::path& root);

}  // namespace tamsu::program
