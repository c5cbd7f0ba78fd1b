/*
 * Runs one callback on a thread of its own, started by the first poke. Pokes that arrive before
 * the callback starts merge into one run, and a poke during a run causes one more, so the last
 * change is not missed.
 */
#include "tamsu/app/models/announcer.hpp"

#include <pthread.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::app {

SerialAnnouncer::SerialAnnouncer(std::string thread_name, std::function<void()> announce)
    : thread_name_(std::move(thread_name)), announce_(std::move(announce)) {}

SerialAnnouncer::~SerialAnnouncer() { stop(); }

void SerialAnnouncer::poke() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void SerialAnnouncer::wait_idle() {
  std::unique_lock lock(mutex_);
  // `busy_` covers the time when the poke is already taken but its callback still runs; a stop
  // also ends the wait.
  changed_.wait(lock, [&] { return stopping_ || (!pending_ && !busy_); });
}

void SerialAnnouncer::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_ = false;
    thread = std::move(thread_);
  }
  changed_.notify_all();
  // Joined without the lock, which `run` needs in order to leave.
  if (thread.joinable()) thread.join();
}

void SerialAnnouncer::run() {
  pthread_setname_np(pthread_self(), thread_name_.c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || pending_; });
    if (stopping_) return;
    pending_ = false;
    busy_ = true;
    lock.unlock();
    // Nothing may escape the thread.
    try {
      announce_();
    } catch (const std::exception& error) {
      TAMSU_WARN("tamsu::app::models", "{}: announcement failed: {}", thread_name_, error.what());
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tamsu::app
