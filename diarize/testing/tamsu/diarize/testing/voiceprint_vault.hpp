// Fixtures of the voiceprint tests: a voiceprint record, a count of what
// happens to one file while something runs, a clock that lets another
// command act in the middle of one, a profile folder with a vault
// created on it (a cheap KDF, so that each save is quick), and the same with
// the pitch embedder written once per suite as the voice encoder the tests
// load.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::diarize::testing {

inline records::Voiceprint voiceprint(std::string id, std::string name,
                                      std::optional<std::string> email = {}) {
  records::Voiceprint v;
  v.id = std::move(id);
  v.display_name = std::move(name);
  v.email = std::move(email);
  return v;
}

// How often `name` in `folder` met one of the inotify events of `mask`
// while `run` ran: IN_MOVED_TO counts the times the vault put its key file
// in place (it replaces it by a rename), IN_OPEN the loads of a model file.
// The kernel folds an event into the one before it when the two are alike,
// so the watch takes the events around them too (the rename's other half,
// the close after an open), which keep every one apart. -1 when the folder
// cannot be watched or the queue ran over.
inline int file_events(const std::filesystem::path& folder, std::string_view name,
                       std::uint32_t mask, const std::function<void()>& run) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  constexpr std::uint32_t kApart = IN_OPEN | IN_CLOSE | IN_CREATE | IN_MOVE | IN_DELETE;
  if (inotify_add_watch(fd, folder.c_str(), mask | kApart) < 0) {
    close(fd);
    return -1;
  }
  run();
  int count = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) count = -1;
      if (count >= 0 && (event->mask & mask) != 0 && event->len > 0 &&
          std::string_view(event->name) == name) {
        ++count;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return count;
}

// A clock that runs `first` the first time the wall time is read: the
// commands read it once they have read what they act on, before they write,
// so `first` is what another command did meanwhile.
class FirstReadClock : public common::Clock {
 public:
  explicit FirstReadClock(std::function<void()> first) : first_(std::move(first)) {}
  std::chrono::system_clock::time_point wall_now() const override {
    if (first_) std::exchange(first_, nullptr)();
    return std::chrono::system_clock::time_point(std::chrono::seconds(9000));
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::seconds utc_offset(std::chrono::system_clock::time_point) const override {
    return std::chrono::seconds(0);
  }

 private:
  mutable std::function<void()> first_;
};

class VaultProfileTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kPassphrase = "correct horse battery staple";

  void SetUp() override {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, profile_, vault_, kPassphrase));
  }

  // Stored through the one writer of the key set, as the edits store it.
  void add(records::Voiceprint v) {
    ASSERT_TRUE(vault::update_voiceprint_store<bool>(
        profile_, vault_,
        [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
          keys.voiceprints.push_back(v);
          return true;
        }));
  }

  // The key set held in memory.
  records::DecryptedKeys keys() const {
    return vault_
        .read_keys([](const records::DecryptedKeys& k) { return records::clone_decrypted_keys(k); })
        .value_or(records::DecryptedKeys{});
  }

  // What keys.vault.json holds once opened again with the passphrase.
  records::DecryptedKeys reopened() {
    vault::VaultState fresh;
    auto lifecycle = fresh.lock_lifecycle();
    EXPECT_TRUE(vault::unlock_vault(lifecycle, profile_, fresh, kPassphrase));
    auto stored = fresh.read_keys(
        [](const records::DecryptedKeys& k) { return records::clone_decrypted_keys(k); });
    return stored ? std::move(*stored) : records::DecryptedKeys{};
  }

  std::string key_file() const {
    auto bytes = sealfile::read_session_file(profile_ / "keys.vault.json");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  void lock() {
    auto lifecycle = vault_.lock_lifecycle();
    vault::close_vault(lifecycle, vault_);
  }

  void unlock() {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, profile_, vault_, kPassphrase));
  }

  sealfile::testing::CheapKdf cheap_kdf_;
  tamsu::testing::TempDir dir_{"tamsu-voiceprint-vault"};
  std::filesystem::path profile_ = dir_.path();
  vault::VaultState vault_;
};

// The pitch embedder (a voice's vector follows its tone) as `model.onnx`,
// written once for the suite: writing it runs python3-onnx.
class PitchModelVaultTest : public VaultProfileTest {
 protected:
  static void SetUpTestSuite() {
    models_ = new tamsu::testing::TempDir("tamsu-voiceprint-models");
    ASSERT_TRUE(
        voiceprints::testing::write_voice_models(models_->path(), {{"pitch", "model.onnx"}}));
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  tamsu::testing::ScopedEnv models_env_{"TAMSU_VOICEPRINT_DIR", models_->path().c_str()};
  inline static tamsu::testing::TempDir* models_ = nullptr;
};

}  // namespace tamsu::diarize::testing
