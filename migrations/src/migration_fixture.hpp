// A temporary profile with a real passphrase vault (cheap sealing), this
// machine's state under an injected host name, and the files the tests
// read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/testing/fake_audio_graph.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::migrations::testing {

// Shared by the constructor, which creates the vault, and reopen(), which unlocks it.
inline constexpr std::string_view kPassphrase = "correct horse battery staple";

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes on a missing file.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces earlier content. The temporary stream closes at the end of its statement, so the text
// can be read back on return; a failed write is not reported.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A finished session's manifest: created at 100, finalized at 200, one
// closed chunk (index 1, 100 to 160) whose microphone is
// "chunks/0001/mic.wav".
inline records::SessionManifest finished_manifest(const std::string& id) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.meeting_id = id;
  manifest.created_at_unix_seconds = 100;
  manifest.finalized_at_unix_seconds = 200;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  records::ChunkManifest chunk;
  chunk.index = 1;
  chunk.started_at_unix_seconds = 100;
  chunk.ended_at_unix_seconds = 160;
  // Only the path is recorded. A test that needs audio must write the file itself.
  chunk.mic_wav_relative = "chunks/0001/mic.wav";
  manifest.chunks.push_back(chunk);
  return manifest;
}

// The folder, vault, clock and graph last as long as the object, but become_host() replaces the
// AppState. References from app() and a listener set on it do not survive that call.
class MigrationProfile {
 public:
  // A failed creation is reported with EXPECT, as ASSERT returns from its function and cannot be
  // used in a constructor.
  explicit MigrationProfile(std::optional<std::string> host = "pc-a") : host_(std::move(host)) {
    app_ = make_app(host_);
    auto lifecycle = vault_.lock_lifecycle();
    auto created = vault::create_vault(lifecycle, dir(), vault_, kPassphrase);
    EXPECT_TRUE(created) << created.error().text;
  }

  const std::filesystem::path& dir() const { return temp_.path(); }
  profile::AppState& app() { return *app_; }
  vault::VaultState& vault() { return vault_; }
  common::FakeClock& clock() { return clock_; }
  std::shared_ptr<recording::testing::FakeAudioGraph> graph() { return graph_; }
  std::filesystem::path vault_file() const { return dir() / "keys.vault.json"; }

  // The same profile as another machine opens it.
  void become_host(std::optional<std::string> host) { app_ = make_app(std::move(host)); }

  // A change of the held set, sealed and written.
  template <class Fn>
  void edit_keys(Fn&& edit) {
    // The wrapper returns success whatever the edit does, so a failure here comes from the vault.
    // ASSERT leaves only this method; the calling test goes on.
    ASSERT_TRUE(vault::update_vault_keys(
        profile_dir(), vault_,
        [&](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
          edit(keys);
          return {};
        }));
  }
  // Unlocks again from the file, as the next unlock would.
  void reopen() {
    // One guard covers both closing and unlocking, so no other holder of the lifecycle lock gets
    // in between.
    auto lifecycle = vault_.lock_lifecycle();
    vault::close_vault(lifecycle, vault_);
    ASSERT_TRUE(vault::unlock_vault(lifecycle, dir(), vault_, kPassphrase));
  }
  template <class Fn>
  auto keys(Fn&& read) {
    // Needs an open vault, as the result is dereferenced unchecked. The plain auto return type
    // hands back a value, not a reference into the held keys.
    return *vault_.read_keys(std::forward<Fn>(read));
  }

 private:
  const std::filesystem::path& profile_dir() const { return temp_.path(); }
  std::unique_ptr<profile::AppState> make_app(std::optional<std::string> host) {
    profile::AppState::Options options;
    options.profile_dir = dir();
    options.host_name = std::move(host);
    // Each AppState gets the address of the same clock, so time set by a test carries over a
    // change of host.
    options.clock = &clock_;
    return std::make_unique<profile::AppState>(std::move(options));
  }

  // Declared first: it is in place before the constructor body creates the vault and is destroyed
  // after it.
  sealfile::testing::CheapKdf kdf_;
  tamsu::testing::TempDir temp_{"tamsu-migrations"};
  // Must stay above app_, which is given its address; members are destroyed in reverse order.
  common::FakeClock clock_;
  std::optional<std::string> host_;
  std::unique_ptr<profile::AppState> app_;
  vault::VaultState vault_;
  std::shared_ptr<recording::testing::FakeAudioGraph> graph_ =
      std::make_shared<recording::testing::FakeAudioGraph>();
};

}  // namespace tamsu::migrations::testing
