#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "tamsu/models/download.hpp"

namespace tamsu::models {
namespace {

// The process-wide hold table, which keeps one model from being downloaded
// and deleted (or downloaded twice) at the same time: key to "held by a
// delete".
struct HoldTable {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, bool, std::less<>> held;
};

HoldTable& hold_table() {
  static HoldTable table;
  return table;
}

}  // namespace

ModelHold::~ModelHold() {
  if (!owned_) return;
  auto& table = hold_table();
  {
    std::lock_guard lock(table.mutex);
    table.held.erase(key_);
  }
  table.released.notify_all();
}

std::optional<ModelHold> acquire_model_hold(std::string_view key, bool by_delete, bool try_only) {
  auto& table = hold_table();
  std::unique_lock lock(table.mutex);
  while (true) {
    auto it = table.held.find(key);
    if (it == table.held.end()) break;
    if (try_only && !it->second) return std::nullopt;
    // Holders are downloads and deletes that end on their own; the timed
    // wait only keeps a lost wake-up from stalling forever.
    table.released.wait_for(lock, std::chrono::milliseconds(200));
  }
  table.held.emplace(std::string(key), by_delete);
  return ModelHold(std::string(key));
}

}  // namespace tamsu::models
