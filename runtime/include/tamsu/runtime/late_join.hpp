// The owner of threads whose own owner stopped waiting for them at its
// bound (a stuck job at shut-down, a watcher thread still blocked in the
// sound server, a capture writer held up by the disk, a thread that ends
// its own group). Nothing is detached: each thread handed over gets a
// joiner of its own ("tamsu-late-join"), which joins it as soon as it ends,
// so a thread that never ends holds up no other. At exit the program joins
// what has ended within a limit and names in the log the threads that
// still run.
//
//   if (!ended_in_time) runtime::join_when_ended(std::move(thread));
//   ...
//   runtime::join_late_threads(std::chrono::seconds(1));   // at exit
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace tamsu::runtime {

// Takes a joinable thread (anything else is ignored). A thread may hand
// itself over.
void join_when_ended(std::thread thread);

// Threads handed over and not joined yet.
std::size_t threads_awaiting_join();

// Waits at most `limit` for the threads handed over to end, joins them and
// their joiners, and logs a warning naming each one still running then.
// How many still run.
std::size_t join_late_threads(std::chrono::milliseconds limit);

}  // namespace tamsu::runtime
