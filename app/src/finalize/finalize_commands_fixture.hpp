// The finalization commands' test fixture: a sealed profile, the cascade with its
// chunk passes faked, and a dispatcher holding the finalization rows.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/finalize_passes.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "tamsu/workflows/facts.hpp"

namespace tamsu::app::finalize_test {

namespace fs = std::filesystem;
using finalize::fixtures::make_session;
using finalize::fixtures::read_text;
using finalize::fixtures::write_text;

// The faked transcription writes this same text for every session, so the session_id inside
// matches the folder only for tamsu-200.
constexpr const char* kTranscript =
    R"({"schema_version":1,"session_id":"tamsu-200","provider":"fake","model":"m","transcribed_at_unix_seconds":5,"chunks":[]})";

// The cascade with its chunk passes and archive faked and a transcription
// pass that writes through the sealed-file layer, as the real one does.
finalize::FinalizeServices fake_services(const fs::path& profile,
                                         std::function<void(const fs::path&)> during = {}) {
  // Steps not replaced below keep their defaults. The struct is returned by value, so a test can
  // swap further steps on its own copy.
  finalize::FinalizeServices s = finalize::default_finalize_services();
  // The hook runs in the middle of a run, before transcription: what it does to keys or to the
  // stop flag meets the later steps, and what it throws leaves through this step.
  s.echo_cancel = [during](const fs::path& dir) -> std::expected<bool, finalize::StepError> {
    if (during) during(dir);
    return true;
  };
  s.denoise = [](const fs::path&) -> std::expected<bool, finalize::StepError> { return true; };
  s.build_opus = [](const fs::path&, const records::SessionManifest&,
                    std::uint32_t) -> std::expected<std::uint64_t, finalize::StepError> {
    // A run still completes with this error, so the tests need no real audio encoder.
    return std::unexpected(finalize::StepError("no audio"));
  };
  s.transcribe = [profile](const std::string& id, const finalize::TranscribeProgress&)
      -> std::expected<std::uint64_t, finalize::StepError> {
    std::string text = kTranscript;
    // Sealing needs the session's key. When the hook has dropped it, this write fails and the run
    // ends in a "transcribe: " error.
    auto written =
        sealfile::write_session_bytes(profile / "sessions" / id / "transcript.json",
                                      std::vector<std::uint8_t>(text.begin(), text.end()));
    if (!written) return std::unexpected(written.error().display());
    return 0;
  };
  return s;
}

// A call goes through the dispatcher to a command row, which takes its steps from the registered
// services. Tests steer a run by changing during_ or registered_ beforehand, then read the shell's
// events and the session folder.
class FinalizeCommands : public ::testing::Test {
 protected:
  void SetUp() override { start(sealed_.root()); }

  void start(const fs::path& profile) {
    profile_ = profile;
    state_ = profile::app_state_new(profile);
    shell_.states().manage(state_);
    registered_ = std::make_shared<FinalizeServicesState>();
    // Both members are read when services are asked for, not here, so a test may set during_ after
    // SetUp and clear it between two runs.
    registered_->services = [this](profile::AppState&) { return fake_services(profile_, during_); };
    shell_.states().manage(registered_);
    // Recovery works in the background, so a test that queues work calls wait_idle before reading
    // its results.
    worker_ = std::make_shared<FinalizeRecoveryWorker>(
        [this](const std::string& id) { finalize_orphan_in_app(shell_, *state_, id); });
    shell_.states().manage(worker_);
    dispatcher_.emplace(DispatcherConfig{&shell_, {}, finalize_command_rows()});
  }

  fs::path session(const std::string& id) {
    // Ten minutes old on the real clock: old enough for the orphan scan.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The orphan scan passes over a session 58 seconds old, so the test of that case calls
    // make_session itself.
    return make_session(profile_ / "sessions", {.id = id, .created_at = now - 600});
  }

  CommandAnswer call(std::string_view name, const std::string& args) {
    return call_command(*dispatcher_, name, args);
  }

  // Payloads keep the order of the shell's events, which tests compare exactly: "updated" first,
  // then "finalized".
  std::vector<std::string> library_changes() {
    std::vector<std::string> out;
    for (const InMemoryShell::Event& e : shell_.events())
      if (e.name == "library:changed") out.push_back(e.payload);
    return out;
  }

  // Declared first, so it is destroyed after the members below that work under its root.
  sealfile::testing::SealedProfile sealed_;
  fs::path profile_;
  InMemoryShell shell_;
  std::shared_ptr<profile::AppState> state_;
  // The shell holds this same object, so replacing services or dispatch_workflows here reaches the
  // commands.
  std::shared_ptr<FinalizeServicesState> registered_;
  std::shared_ptr<FinalizeRecoveryWorker> worker_;
  std::function<void(const fs::path&)> during_;
  std::optional<Dispatcher> dispatcher_;
};

}  // namespace tamsu::app::finalize_test
