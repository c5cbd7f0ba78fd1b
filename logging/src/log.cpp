/*
 * Passes a record to the one installed output and then to the registered observers, after cutting
 * an overlong message so that both see the same text. The output is an atomic pointer set at most
 * once, so logging threads read it without a lock. Observers are kept under a mutex, and an atomic
 * count lets a thread skip that mutex while there are none.
 */
#include "tamsu/logging/log.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "log_internal.hpp"
#include "tamsu/common/utf8.hpp"

namespace tamsu::log {
namespace {

struct Observers {
  std::mutex mutex;
  std::map<int, Observer> by_id;
  int next_id = 1;
  std::atomic<int> count{0};
};

Observers& observers() {
  static Observers* o = new Observers();  // never destroyed: threads may log during exit
  return *o;
}

std::atomic<Dispatch*> g_dispatch{nullptr};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

// One observer turns on every level and target, even those the output refuses. This is why write
// asks the output again before handing it a record.
bool enabled(Level level, std::string_view target) {
  if (observers().count.load(std::memory_order_relaxed) > 0) return true;
  Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  return d != nullptr && d->enabled(level, target);
}

void write(const Record& given) {
  // A message that carries outside text no echo shortened (a megabyte
  // argument, a peer's whole answer) is cut, so no line floods the log.
  std::string capped;
  Record record = given;
  if (record.message.size() > kMaxMessageBytes) {
    // record.message is a view into capped from here on, so capped has to live until the last
    // observer has returned.
    capped = common::capped_text(record.message, kMaxMessageBytes);
    record.message = capped;
  }
  if (Dispatch* d = g_dispatch.load(std::memory_order_acquire)) {
    if (d->enabled(record.level, record.target)) d->write(record);
  }
  Observers& o = observers();
  if (o.count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(o.mutex);
  // Observers run with the mutex held, in order of registration. One that logs, or adds or removes
  // an observer, would lock the same mutex again and hang.
  for (auto& [id, fn] : o.by_id) fn(record);
}

int add_observer(Observer observer) {
  Observers& o = observers();
  std::lock_guard lock(o.mutex);
  int id = o.next_id++;
  o.by_id.emplace(id, std::move(observer));
  o.count.store(static_cast<int>(o.by_id.size()));
  return id;
}

void remove_observer(int id) {
  Observers& o = observers();
  std::lock_guard lock(o.mutex);
  o.by_id.erase(id);
  o.count.store(static_cast<int>(o.by_id.size()));
}

bool install_dispatch(Dispatch* dispatch) {
  Dispatch* expected = nullptr;
  // The exchange succeeds only from null, so a second caller gets false and still owns its output.
  // Its release side pairs with the acquire loads above: a thread that sees the pointer also sees
  // the finished object.
  return g_dispatch.compare_exchange_strong(expected, dispatch, std::memory_order_acq_rel);
}

}  // namespace tamsu::log
