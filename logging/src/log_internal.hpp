// The process-wide output behind the facade; init_logging installs one.
#pragma once

#include <functional>

#include "tamsu/logging/log.hpp"

namespace tamsu::log {

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide output once; false when one is already there.
// The output is never removed.
bool install_dispatch(Dispatch* dispatch);

// An observer sees every record that is written, whatever the installed
// outputs pass; the log capture of the testing target is built on it. The
// returned id removes it again.
using Observer = std::function<void(const Record&)>;
int add_observer(Observer observer);
void remove_observer(int id);

}  // namespace tamsu::log
