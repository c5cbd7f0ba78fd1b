#include "finalize_commands_fixture.hpp"

namespace tamsu::app {
namespace {

// The fixture, its fake cascade and the session helpers.
using namespace finalize_test;

TEST_F(FinalizeCommands, TheScanQueuesOrphansOnTheRecoveryWorker) {
  const fs::path folder = session("tamsu-205");
  run_orphan_scan(shell_, *state_);
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(finalize::load_finalize_status(folder)->stage, "done");
  // Finished: nothing left to recover.
  EXPECT_FALSE(fs::exists(folder / "finalize.recovery.json"));
  EXPECT_TRUE(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value());
}

// Deleted, as `delete_session` does it, while its finalization ran, by a
// job or by the recovery: the command says it is gone, and nothing
// announces it as finalized or brings its folder back.
TEST_F(FinalizeCommands, ASessionDeletedWhileItIsFinalizedIsNeverAnnounced) {
  during_ = [this](const fs::path& dir) {
    auto lifecycle = recording::lock_session_lifecycle();
    EXPECT_TRUE(sessions::remove_session_dir(profile_ / "sessions", dir));
  };
  const fs::path asked = session("tamsu-207");
  CommandAnswer answer =
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-207"}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.text.find(R"("code":"TAMSU-E003")"), std::string::npos) << answer.text;
  const fs::path recovered = session("tamsu-208");
  finalize_orphan_in_app(shell_, *state_, "tamsu-208");
  EXPECT_TRUE(library_changes().empty());
  EXPECT_FALSE(fs::exists(asked));
  EXPECT_FALSE(fs::exists(recovered));
}

// The recovery's transcription, stopping at the token as the real pass
// does between tracks; `held` makes it ignore the token for that long.
void transcribe_until_stopped(FinalizeServicesState& registered, std::atomic<bool>& transcribing,
                              std::chrono::milliseconds held = {}) {
  auto program = registered.services;
  registered.services = [&registered, &transcribing, held, program](profile::AppState& app) {
    finalize::FinalizeServices s = program(app);
    s.transcribe = [&registered, &transcribing, held](const std::string&,
                                                      const finalize::TranscribeProgress&)
        -> std::expected<std::uint64_t, finalize::StepError> {
      transcribing = true;
      std::this_thread::sleep_for(held);
      while (!registered.stop.is_cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(finalize::StepError(transcribe::kTranscriptionCancelled));
    };
    return s;
  };
}

bool wait_for(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

// Quit while the recovery transcribes: the exit's stop ends it at once, the
// session keeps its attempt and its stage, and the next start finishes it.
TEST_F(FinalizeCommands, QuitDuringARecoveryEndsItAndTheNextStartFinishes) {
  const fs::path folder = session("tamsu-209");
  std::atomic<bool> transcribing = false;
  transcribe_until_stopped(*registered_, transcribing);
  run_orphan_scan(shell_, *state_);
  ASSERT_TRUE(wait_for(transcribing));
  EXPECT_EQ(records::read_finalize_recovery(folder).attempts, 1u);

  const auto quit = std::chrono::steady_clock::now();
  stop_finalizing(shell_);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(1));
  EXPECT_EQ(finalize::load_finalize_status(folder)->stage, "transcribing");
  EXPECT_EQ(records::read_finalize_recovery(folder).attempts, 0u);
  EXPECT_TRUE(library_changes().empty());

  InMemoryShell next;
  auto state = profile::app_state_new(profile_);
  next.states().manage(state);
  auto registered = std::make_shared<FinalizeServicesState>();
  registered->services = [this](profile::AppState&) { return fake_services(profile_); };
  next.states().manage(registered);
  auto worker = std::make_shared<FinalizeRecoveryWorker>(
      [&](const std::string& id) { finalize_orphan_in_app(next, *state, id); });
  next.states().manage(worker);
  run_orphan_scan(next, *state);
  ASSERT_TRUE(worker->wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(finalize::load_finalize_status(folder)->stage, "done");
  EXPECT_TRUE(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value());
}

// The program's worker, as its set-up builds it: a session the scan counted
// but the quit kept from starting (still queued behind the one in hand, or
// found by a scan that ended after the exit's stop) was never attempted and
// keeps no counted attempt, so quitting during recoveries never gives up a
// session that never ran.
TEST_F(FinalizeCommands, AQuitGivesBackTheAttemptsOfRecoveriesThatNeverStarted) {
  const fs::path in_hand = session("tamsu-214");
  const fs::path queued = session("tamsu-215");
  InMemoryShell shell;
  auto state = profile::app_state_new(profile_);
  shell.states().manage(state);
  FinalizeStates states = finalize_states(shell, state, nullptr);
  states.services->services = [this](profile::AppState&) { return fake_services(profile_); };
  std::atomic<bool> transcribing = false;
  transcribe_until_stopped(*states.services, transcribing);
  shell.states().manage(states.services);
  shell.states().manage(states.worker);

  run_orphan_scan(shell, *state);
  ASSERT_TRUE(wait_for(transcribing));
  EXPECT_EQ(records::read_finalize_recovery(in_hand).attempts +
                records::read_finalize_recovery(queued).attempts,
            2u);
  stop_finalizing(shell);
  EXPECT_EQ(records::read_finalize_recovery(in_hand).attempts, 0u);
  EXPECT_EQ(records::read_finalize_recovery(queued).attempts, 0u);

  const fs::path found_late = session("tamsu-216");
  run_orphan_scan(shell, *state);
  EXPECT_EQ(records::read_finalize_recovery(found_late).attempts, 0u);
  EXPECT_FALSE(records::read_finalize_recovery(found_late).failed);
}

// Scans as the vault opens twice: a session the worker holds, in hand or
// still queued, is neither counted nor queued again.
TEST_F(FinalizeCommands, AScanFindsWhatTheWorkerHoldsAndCountsItOnce) {
  const fs::path first = session("tamsu-212");
  const fs::path second = session("tamsu-213");
  const auto scan = [this] {
    // From a background thread, which takes no pass lock: the one the test
    // holds keeps the worker's first run waiting meanwhile.
    std::thread([this] {
      runtime::enter_background_priority();
      run_orphan_scan(shell_, *state_);
    }).join();
  };
  {
    std::unique_lock busy(runtime::detail::background_pass_lock());
    scan();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!is_finalize_running("tamsu-212") && !is_finalize_running("tamsu-213") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    scan();
    EXPECT_EQ(records::read_finalize_recovery(first).attempts, 1u);
    EXPECT_EQ(records::read_finalize_recovery(second).attempts, 1u);
  }
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  std::vector<std::string> changes = library_changes();
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes,
            (std::vector<std::string>{R"({"kind":"finalized","session_id":"tamsu-212"})",
                                      R"({"kind":"finalized","session_id":"tamsu-213"})"}));
}

// A track the engine is still on when the exit comes is not waited for
// past the bound: the thread is handed over, and ends on its own.
TEST_F(FinalizeCommands, TheExitWaitsForTheRecoveryOnlyUpToItsBound) {
  session("tamsu-210");
  std::atomic<bool> transcribing = false;
  transcribe_until_stopped(*registered_, transcribing, std::chrono::milliseconds(1500));
  run_orphan_scan(shell_, *state_);
  ASSERT_TRUE(wait_for(transcribing));
  const auto quit = std::chrono::steady_clock::now();
  stop_finalizing(shell_, std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::milliseconds(1000));
  EXPECT_GE(runtime::threads_awaiting_join(), 1u);
  // The handed thread still reports to this shell: it ends before the shell.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (runtime::threads_awaiting_join() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(runtime::threads_awaiting_join(), 0u);
}

// A recording whose recorder died, retried by hand before any scan found
// it: the retry closes it as the launch reconcile would.
TEST_F(FinalizeCommands, ARetriedCrashedRecordingIsClosedFirst) {
  constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";
  registered_->scan.machine_id = kMachine;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const fs::path folder = make_session(
      profile_ / "sessions", {.id = "tamsu-211", .created_at = now - 20, .open_segment = true});
  finalize::fixtures::write_heartbeat(folder, finalize::fixtures::dead_pid(),
                                      static_cast<std::uint64_t>(now - 5), kMachine);
  ASSERT_EQ(call("retry_finalize", R"({"sessionId":"tamsu-211"})").text, "null");
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  const records::SessionManifest manifest = finalize::fixtures::manifest_of(folder);
  EXPECT_TRUE(manifest.finalized_at_unix_seconds.has_value());
  EXPECT_TRUE(manifest.interrupted);
  EXPECT_TRUE(manifest.recording_segments.at(0).stopped_at_unix_seconds.has_value());
  EXPECT_FALSE(fs::exists(folder / "heartbeat"));
}

// The session this process is recording right now: every way of finishing
// it is refused as busy, and none of them writes a thing into its folder or
// queues a workflow; once the recording has stopped, it finishes.
TEST_F(FinalizeCommands, ARecordingStillRunningIsNotFinished) {
  std::vector<std::string> dispatched;
  registered_->dispatch_workflows = [&](std::string_view id, bool completed) {
    dispatched.push_back(std::string(id) + (completed ? " finalized" : " finalize_failed"));
  };
  std::optional<std::string> recording = "tamsu-217";
  registered_->scan.active_session_id = [&recording] { return recording; };
  const fs::path folder = session("tamsu-217");
  const std::string recovery = R"({"attempts":1,"failed":false,"updated_at_unix":9})";
  write_text(folder / "finalize.recovery.json", recovery);
  for (const auto& [name, args] : std::vector<std::pair<std::string_view, std::string>>{
           {"recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-217"}})"},
           {"recording_resume_finalize", R"({"req":{"session_id":"tamsu-217"}})"},
           {"mark_session_complete", R"({"sessionId":"tamsu-217"})"},
           {"retry_finalize", R"({"sessionId":"tamsu-217"})"}}) {
    CommandAnswer answer = call(name, args);
    EXPECT_FALSE(answer.resolved) << name;
    EXPECT_NE(answer.text.find(R"("code":"TAMSU-E023")"), std::string::npos)
        << name << ": " << answer.text;
  }
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  EXPECT_FALSE(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value());
  EXPECT_FALSE(fs::exists(folder / "finalize.status.json"));
  EXPECT_FALSE(fs::exists(folder / "transcript.json"));
  EXPECT_EQ(read_text(folder / "finalize.recovery.json"), recovery);
  EXPECT_TRUE(dispatched.empty()) << dispatched.front();

  recording.reset();
  CommandAnswer stopped =
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-217"}})");
  EXPECT_TRUE(stopped.resolved) << stopped.text;
  EXPECT_TRUE(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value());
}

// Queued by a scan, a session the user's own run then finished, or brought
// to its label gate, before the recovery's turn came: the recovery leaves it
// as that run left it, neither summarizing it a second time nor finishing
// it past the speakers the user is to name.
TEST_F(FinalizeCommands, ARecoveryLeavesWhatARunEndedMeanwhileAsItWas) {
  for (const bool gate : {false, true}) {
    const std::string id = gate ? "tamsu-218" : "tamsu-219";
    SCOPED_TRACE(id);
    int summaries = 0;
    registered_->services = [this, gate, &summaries](profile::AppState&) {
      finalize::FinalizeServices s = fake_services(profile_);
      s.summarize = [&summaries](const finalize::FinalizeRequest& request)
          -> std::expected<records::SessionSummary, finalize::StepError> {
        ++summaries;
        records::SessionSummary summary;
        summary.session_id = request.session_id;
        return summary;
      };
      if (gate) {
        s.unlabeled_clusters = [](const std::string&)
            -> std::expected<std::vector<std::uint32_t>, finalize::StepError> {
          return std::vector<std::uint32_t>{1};
        };
      }
      return s;
    };
    const fs::path folder = session(id);
    write_text(folder / "finalize.recovery.json",
               R"({"attempts":1,"failed":false,"updated_at_unix":9})");
    const std::string args = fmt::format(R"({{"req":{{"session_id":"{}"}}}})", id);
    ASSERT_TRUE(call("recording_finalize_and_summarize", args).resolved);
    const std::string status = read_text(folder / "finalize.status.json");
    const int summaries_before = summaries;

    finalize_orphan_in_app(shell_, *state_, id);
    EXPECT_EQ(summaries, summaries_before);
    EXPECT_EQ(read_text(folder / "finalize.status.json"), status);
    EXPECT_EQ(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value(), !gate);
    // Never attempted: nothing is counted against it.
    EXPECT_EQ(records::read_finalize_recovery(folder).attempts, 0u);
  }
}

// A sealed profile whose finalizations run the fake services, `during`
// called while the job works in the session's folder.
}  // namespace
}  // namespace tamsu::app
