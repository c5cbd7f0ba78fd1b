// For tests of every layer: an audio graph whose sources the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "tamsu/recording/audio_sources.hpp"

namespace tamsu::recording::testing {

// One mutex guards the entries and the failure text, so a test may change them while another
// thread takes snapshots.
class FakeAudioGraph final : public AudioSourceGraph {
 public:
  [[nodiscard]] std::expected<std::vector<AudioSourceEntry>, std::string> snapshot() override {
    // Counted before the failure check, so failed snapshots count too.
    snapshots_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // A failure hides the entries but does not clear them; after fail_with with an empty text they
    // are returned again.
    if (!failure_.empty()) return std::unexpected(failure_);
    return entries_;
  }

  void set_entries(std::vector<AudioSourceEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
  // While set, every snapshot fails with this text.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  // The counter is atomic, so it is read without the lock.
  int snapshots() const { return snapshots_.load(); }

 private:
  std::mutex mutex_;
  std::vector<AudioSourceEntry> entries_;
  std::string failure_;
  std::atomic<int> snapshots_{0};
};

// Id 7 gives the name "alsa_input.7" and the label "Mic 7".
inline AudioSourceEntry mic(std::uint32_t id, std::string key) {
  return AudioSourceEntry{std::move(key), "alsa_input." + std::to_string(id),
                          "Mic " + std::to_string(id), id, false};
}

// The final true is what sets a monitor apart from a microphone.
inline AudioSourceEntry monitor(std::uint32_t id, std::string key) {
  return AudioSourceEntry{std::move(key), "alsa_output." + std::to_string(id) + ".monitor",
                          "Monitor of " + std::to_string(id), id, true};
}

}  // namespace tamsu::recording::testing
