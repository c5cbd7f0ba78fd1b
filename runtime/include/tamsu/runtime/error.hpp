#pragma once

#include <string>

namespace tamsu::runtime {

enum class ErrorKind {
  closed,        // every sender, or the receiver, is gone
  full,          // a bounded channel has no room
  empty,         // nothing queued right now
  timeout,       // the wait's time limit passed first
  cancelled,     // the waiter's cancellation token fired
  shut_down,     // the runtime or pool no longer takes work
  spawn_failed,  // the OS refused a thread
  task_failed,   // the work threw
};

struct RuntimeError {
  ErrorKind kind;
  std::string detail;

  std::string text() const;
};

inline bool operator==(const RuntimeError& error, ErrorKind kind) { return error.kind == kind; }

}  // namespace tamsu::runtime
