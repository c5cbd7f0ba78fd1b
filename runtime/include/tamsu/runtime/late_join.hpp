// The owner of threads whose own owner stopped waiting for them at its
// bound (a stuck job at shut-down, a watcher thread still blocked in the
// sound server, a thread that ends its own group). Nothing is detached: a
// thread handed over here is joined as soon as it ends, by one named thread
// ("tamsu-late-join") that starts with the first hand-over. That thread
// lives as long as the process and ends with it; it is never waited for, so
// a thread that never ends holds nobody up.
//
//   if (!ended_in_time) runtime::join_when_ended(std::move(thread));
#pragma once

#include <cstddef>
#include <thread>

namespace tamsu::runtime {

// Takes a joinable thread (anything else is ignored). A thread may hand
// itself over.
void join_when_ended(std::thread thread);

// Threads handed over and not joined yet.
std::size_t threads_awaiting_join();

}  // namespace tamsu::runtime
