#include "finalize_commands_fixture.hpp"

namespace tamsu::app {
namespace {

// The fixture, its fake cascade and the session helpers.
using namespace finalize_test;

TEST_F(FinalizeCommands, AFinalizeRunsToDoneWithProgressEvents) {
  session("tamsu-200");
  CommandAnswer answer =
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-200"}})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.text, R"({"status":"completed","summary":null})");
  std::vector<std::string> progress;
  for (const InMemoryShell::Event& e : shell_.events())
    if (e.name == "tamsu://session/tamsu-200/progress") progress.push_back(e.payload);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(),
            R"({"stage":"finalizing","progress":0.05,"message":"closing session"})");
  EXPECT_EQ(progress.back(), R"({"stage":"done","progress":1.0,"message":null})");
  EXPECT_EQ(library_changes(),
            (std::vector<std::string>{R"({"kind":"updated","session_id":"tamsu-200"})",
                                      R"({"kind":"finalized","session_id":"tamsu-200"})"}));
  EXPECT_FALSE(is_finalize_running("tamsu-200"));
}

// A live pass the run's diarization did not take goes with the run, so no
// recording's pass stays in memory until exit.
TEST_F(FinalizeCommands, AFinishedRunDropsTheLivePassItsDiarizationDidNotTake) {
  session("tamsu-210");
  std::vector<std::string> dropped;
  registered_->services = [this, &dropped](profile::AppState&) {
    finalize::FinalizeServices s = fake_services(profile_, during_);
    s.transcript_lacks_speakers = [](const fs::path&) { return true; };
    s.diarize =
        [](const std::string&,
           const fs::path&) -> std::expected<finalize::DiarizeSummary, finalize::StepError> {
      return std::unexpected(finalize::StepError("no speech to group"));
    };
    s.cancel_live_diarize = [&dropped](const std::string& id) { dropped.push_back(id); };
    return s;
  };
  CommandAnswer answer =
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-210"}})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(dropped, std::vector<std::string>{"tamsu-210"});
}

TEST_F(FinalizeCommands, ASecondFinalizeWhileTheFirstWaitsIsRefusedAtOnce) {
  std::vector<std::string> dispatched;
  std::mutex mutex;
  registered_->dispatch_workflows = [&](std::string_view id, bool completed) {
    std::lock_guard lock(mutex);
    dispatched.push_back(std::string(id) + (completed ? " finalized" : " finalize_failed"));
  };
  session("tamsu-201");
  std::optional<std::expected<finalize::FinalizeOutcome, AppError>> first;
  const finalize::FinalizeRequest request{"tamsu-201", std::nullopt, std::nullopt, false};
  std::thread runner;
  {
    // The first job registers, then waits here for the background runner.
    std::unique_lock busy(runtime::detail::background_pass_lock());
    runner = std::thread([&] { first = start_session_finalize(shell_, *state_, request); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!is_finalize_running("tamsu-201") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    CommandAnswer second =
        call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-201"}})");
    EXPECT_FALSE(second.resolved);
    EXPECT_NE(second.text.find(R"("code":"TAMSU-E014")"), std::string::npos) << second.text;
    EXPECT_EQ(message_of(second), "config: This recording is still being processed.");
    EXPECT_EQ(library_changes(),
              std::vector<std::string>{R"({"kind":"updated","session_id":"tamsu-201"})"});
  }
  runner.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  // The refusal is no failed finalization; the first run answers for the
  // session (started here directly, it queues nothing itself).
  std::lock_guard lock(mutex);
  EXPECT_TRUE(dispatched.empty()) << dispatched.front();
}

// A run the program's exit stops is finished by the next start, which
// queues the workflows of that end: the stop queues none.
TEST_F(FinalizeCommands, AFinalizeStoppedByTheExitQueuesNoWorkflows) {
  std::vector<std::string> dispatched;
  registered_->dispatch_workflows = [&](std::string_view id, bool completed) {
    dispatched.push_back(std::string(id) + (completed ? " finalized" : " finalize_failed"));
  };
  session("tamsu-203");
  during_ = [this](const fs::path&) { registered_->stop.cancel(); };
  CommandAnswer answer =
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-203"}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(message_of(answer), "config: the finalization was stopped");
  EXPECT_TRUE(dispatched.empty()) << dispatched.front();
}

// The rest of a run after the speakers were labelled builds the meeting
// audio and the summary as the first part did: while it waits or runs, a
// cut of the session (asked as the program asks, through the registry)
// and a second run are refused.
TEST_F(FinalizeCommands, AResumedFinalizationHoldsTheSessionUntilItEnds) {
  const fs::path folder = session("tamsu-211");
  std::optional<std::expected<finalize::FinalizeOutcome, AppError>> resumed;
  const finalize::FinalizeRequest request{"tamsu-211", std::nullopt, std::nullopt, true};
  std::thread runner;
  {
    std::unique_lock busy(runtime::detail::background_pass_lock());
    runner = std::thread([&] { resumed = resume_session_finalize(shell_, *state_, request); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!is_finalize_running("tamsu-211") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(is_finalize_running("tamsu-211"));

    auto cut = sessions::truncate_session(
        {folder, "tamsu-211",
         [](std::string_view id) { return is_finalize_running(std::string(id)); }},
        1000);
    EXPECT_EQ(cut ? std::optional<sessions::SessionError::Kind>() : cut.error().kind,
              sessions::SessionError::Kind::Busy);
    // Unregistered, a second run would wait behind the lock held here.
    if (is_finalize_running("tamsu-211")) {
      for (std::string_view second :
           {"recording_finalize_and_summarize", "recording_resume_finalize"}) {
        CommandAnswer answer = call(second, R"({"req":{"session_id":"tamsu-211"}})");
        EXPECT_FALSE(answer.resolved) << second;
        EXPECT_EQ(message_of(answer), "config: This recording is still being processed.") << second;
      }
    }
  }
  runner.join();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->has_value());
  EXPECT_FALSE(is_finalize_running("tamsu-211"));
}

TEST_F(FinalizeCommands, ACascadeThatThrowsIsReportedAndReleasesTheSession) {
  session("tamsu-202");
  during_ = [](const fs::path&) { throw std::runtime_error("boom"); };
  CommandAnswer answer =
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-202"}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(message_of(answer), "provider: os thread panicked");
  EXPECT_FALSE(is_finalize_running("tamsu-202"));
  during_ = {};
  EXPECT_TRUE(
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-202"}})").resolved);
}

// A short meeting, stopped and killed while it finalized, and the program
// started again within the meeting's first minute: the start's scan finds
// it too young, and the run finishes it once it is of age, with nothing
// asked of the user.
TEST_F(FinalizeCommands, AYoungSessionLeftFinalizingIsFinishedInTheSameRun) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const fs::path folder =
      make_session(profile_ / "sessions", {.id = "tamsu-250", .created_at = now - 58});
  write_text(folder / "finalize.status.json",
             fmt::format(R"({{"stage":"transcribing","progress":0.2,"updated_at_unix":{}}})", now));
  run_orphan_scan(shell_, *state_);
  EXPECT_FALSE(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value())
      << "too young for the start's scan";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(20)));
  EXPECT_TRUE(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value());
}

// Each end of a finalization queues its own workflows once: completed runs
// "finalized", failed runs "finalize_failed", by command or by the recovery.
TEST_F(FinalizeCommands, EachEndDispatchesItsWorkflowsOnce) {
  std::vector<std::string> dispatched;
  std::mutex mutex;
  registered_->dispatch_workflows = [&](std::string_view id, bool completed) {
    std::lock_guard lock(mutex);
    dispatched.push_back(std::string(id) + (completed ? " finalized" : " finalize_failed"));
  };
  session("tamsu-230");
  ASSERT_TRUE(
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-230"}})").resolved);
  session("tamsu-231");
  during_ = [](const fs::path&) { throw std::runtime_error("boom"); };
  EXPECT_FALSE(
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-231"}})").resolved);
  during_ = {};
  session("tamsu-232");
  run_orphan_scan(shell_, *state_);
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  std::lock_guard lock(mutex);
  // The recovery also finishes the run that failed, and says so.
  ASSERT_EQ(dispatched.size(), 4u);
  std::sort(dispatched.begin() + 2, dispatched.end());
  EXPECT_EQ(dispatched,
            (std::vector<std::string>{"tamsu-230 finalized", "tamsu-231 finalize_failed",
                                      "tamsu-231 finalized", "tamsu-232 finalized"}));
}

// A session the user marks complete (one a finalization left waiting for
// speaker names) is announced finalized and its workflows run once.
TEST_F(FinalizeCommands, MarkingASessionCompleteRunsItsFinalizedWorkflows) {
  std::vector<std::string> dispatched;
  registered_->dispatch_workflows = [&](std::string_view id, bool completed) {
    dispatched.push_back(std::string(id) + (completed ? " finalized" : " finalize_failed"));
  };
  session("tamsu-233");
  ASSERT_TRUE(call("mark_session_complete", R"({"sessionId":"tamsu-233"})").resolved);
  EXPECT_EQ(dispatched, std::vector<std::string>{"tamsu-233 finalized"});
}

// A session deleted before the user's click reached the core (or an id no
// session has) is not found, and one whose manifest is damaged is not
// stamped: neither is announced finalized, no workflow runs for it, no run
// is queued, and nothing makes a folder again.
TEST_F(FinalizeCommands, ASessionThatIsGoneIsNeitherMarkedCompleteNorRetried) {
  std::vector<std::string> dispatched;
  registered_->dispatch_workflows = [&](std::string_view id, bool completed) {
    dispatched.push_back(std::string(id) + (completed ? " finalized" : " finalize_failed"));
  };
  fs::remove_all(session("tamsu-234"));
  for (const std::string_view name : {"mark_session_complete", "retry_finalize"}) {
    for (const std::string_view id : {"tamsu-234", "tamsu-235"}) {
      CommandAnswer answer = call(name, fmt::format(R"({{"sessionId":"{}"}})", id));
      EXPECT_FALSE(answer.resolved) << name << " " << id;
      EXPECT_EQ(message_of(answer), fmt::format("session not found: {}", id)) << name;
    }
  }
  // One whose manifest cannot be read is not stamped, so it is not complete.
  write_text(session("tamsu-236") / "manifest.json", "{\"session_id\":");
  CommandAnswer damaged = call("mark_session_complete", R"({"sessionId":"tamsu-236"})");
  EXPECT_FALSE(damaged.resolved);
  EXPECT_TRUE(message_of(damaged).starts_with("config: complete: ")) << damaged.text;
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  EXPECT_TRUE(library_changes().empty()) << library_changes().front();
  EXPECT_TRUE(dispatched.empty()) << dispatched.front();
  EXPECT_FALSE(fs::exists(profile_ / "sessions" / "tamsu-234"));
  EXPECT_FALSE(fs::exists(profile_ / "sessions" / "tamsu-235"));
}

// The vault locked while a run worked: the run's pin kept its session's key,
// and its workflows are queued from the session's sealed manifest once it
// ends, by command or by the recovery, so none is lost to the lock.
TEST_F(FinalizeCommands, ARunThatEndsAfterTheVaultLockedStillQueuesItsWorkflows) {
  std::vector<std::string> dispatched;
  std::mutex mutex;
  registered_->dispatch_workflows = [&](std::string_view id, bool) {
    auto facts =
        workflows::snapshot_session_for_workflows(profile_, profile_ / "sessions" / id, id);
    std::lock_guard lock(mutex);
    dispatched.push_back(std::string(id) + (facts ? " read" : " unread: " + facts.error().text));
  };
  during_ = [](const fs::path&) { sealfile::sealing_state().clear_sealing_keys({}); };
  session("tamsu-240");
  ASSERT_TRUE(
      call("recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-240"}})").resolved);
  sealfile::sealing_state().hold_content_key(sealed_.content_key().secret.clone());
  session("tamsu-241");
  run_orphan_scan(shell_, *state_);
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(dispatched, (std::vector<std::string>{"tamsu-240 read", "tamsu-241 read"}));
}

TEST_F(FinalizeCommands, ArgumentsAreReadBeforeAnyWork) {
  CommandAnswer answer = call("recording_finalize_and_summarize", R"({"req":{"model":"m"}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.text.find("missing field `session_id`"), std::string::npos) << answer.text;
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(FinalizeCommands, StatusReadsDoneOnceTheManifestIsStamped) {
  const fs::path folder = session("tamsu-203");
  EXPECT_EQ(call("read_finalize_status", R"({"sessionId":"tamsu-203"})").text, "null");
  write_text(folder / "finalize.status.json",
             R"({"stage":"transcribing","progress":0.15,"updated_at_unix":77})");
  EXPECT_EQ(call("read_finalize_status", R"({"sessionId":"tamsu-203"})").text,
            R"({"stage":"transcribing","progress":0.15,"updated_at_unix":77})");
  ASSERT_TRUE(call("mark_session_complete", R"({"sessionId":"tamsu-203"})").resolved);
  EXPECT_EQ(call("read_finalize_status", R"({"sessionId":"tamsu-203"})").text,
            R"({"stage":"done","progress":1.0,"updated_at_unix":77})");
  // A settled stage is the stage, whatever the manifest says.
  write_text(
      folder / "finalize.status.json",
      R"({"stage":"error","progress":0.6,"message":"config: dedup: x","updated_at_unix":78})");
  EXPECT_EQ(
      call("read_finalize_status", R"({"sessionId":"tamsu-203"})").text,
      R"({"stage":"error","progress":0.6,"message":"config: dedup: x","updated_at_unix":78})");
}

TEST_F(FinalizeCommands, RetryClearsTheRecordAndFinalizesInTheBackground) {
  const fs::path folder = session("tamsu-204");
  write_text(
      folder / "finalize.recovery.json",
      R"({"attempts":3,"failed":true,"reason":"We couldn't finish processing this recording.","updated_at_unix":9})");
  EXPECT_EQ(
      call("finalize_recovery", R"({"sessionId":"tamsu-204"})").text,
      R"({"attempts":3,"failed":true,"reason":"We couldn't finish processing this recording.","updated_at_unix":9})");

  std::optional<CommandAnswer> recovery;
  {
    // Held so the retried run cannot start before the reads below.
    std::unique_lock busy(runtime::detail::background_pass_lock());
    ASSERT_EQ(call("retry_finalize", R"({"sessionId":"tamsu-204"})").text, "null");
    EXPECT_FALSE(fs::exists(folder / "finalize.recovery.json"));
    auto status = finalize::load_finalize_status(folder);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->stage, "finalizing");
    EXPECT_EQ(status->message, "retrying");
    EXPECT_FLOAT_EQ(status->progress, 0.05f);
    recovery = call("finalize_recovery", R"({"sessionId":"tamsu-204"})");
  }
  EXPECT_EQ(recovery->text, R"({"attempts":0,"failed":false,"updated_at_unix":0})");
  ASSERT_TRUE(worker_->wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(finalize::load_finalize_status(folder)->stage, "done");
  EXPECT_EQ(library_changes().back(), R"({"kind":"finalized","session_id":"tamsu-204"})");
}

struct SealedFinalize {
  sealfile::testing::SealedProfile profile;
  InMemoryShell shell;
  std::shared_ptr<profile::AppState> state = profile::app_state_new(profile.root());

  explicit SealedFinalize(std::function<void(const fs::path&)> during) {
    shell.states().manage(state);
    auto registered = std::make_shared<FinalizeServicesState>();
    registered->services = [root = profile.root(), during](profile::AppState&) {
      return fake_services(root, during);
    };
    shell.states().manage(registered);
  }

  fs::path session(const std::string& id) {
    return make_session(profile.root() / "sessions", {.id = id, .created_at = 1000});
  }
  auto finalize(const std::string& id) {
    return start_session_finalize(shell, *state, {id, std::nullopt, std::nullopt, false});
  }
};

TEST(FinalizeSealedSession, AJobWhoseKeyIsGoneEndsInErrorAndLeavesItsFilesSealed) {
  // The key is taken from under the job: held keys dropped and the
  // folder's cached key forgotten.
  SealedFinalize f([](const fs::path& dir) {
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().forget_session_key(dir);
  });
  const fs::path folder = f.session("tamsu-206");
  ASSERT_EQ(read_text(folder / "manifest.json").substr(0, 3), "TSS");

  auto outcome = f.finalize("tamsu-206");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().text.starts_with("transcribe: ")) << outcome.error().text;
  EXPECT_EQ(finalize::load_finalize_status(folder)->stage, "error");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The key file and the finalize sidecars are plain by design; the chunk
    // audio is the fixture's own, written plain.
    if (name == "key.json" || name == "finalize.status.json" || entry.path().extension() == ".wav")
      continue;
    EXPECT_EQ(read_text(entry.path()).substr(0, 2), "TS") << entry.path();
  }
  EXPECT_FALSE(fs::exists(folder / "transcript.json"));
}

// The user locks the vault while the session is being finalized: the job
// holds a pin on the folder, so its key stays until the job ends, the
// transcript is written sealed, and then the key goes.
TEST(FinalizeSealedSession, ALockWhileTheJobRunsKeepsItsKeyUntilTheJobEnds) {
  SealedFinalize f([](const fs::path&) {
    vault::VaultState vault;
    auto lifecycle = vault.lock_lifecycle();
    vault::close_vault(lifecycle, vault);
  });
  const fs::path folder = f.session("tamsu-207");

  auto outcome = f.finalize("tamsu-207");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_FALSE(sealfile::sealing_state().has_content_keys());
  EXPECT_EQ(finalize::load_finalize_status(folder)->stage, "done");
  EXPECT_EQ(read_text(folder / "transcript.json").substr(0, 2), "TS");
  EXPECT_FALSE(sealfile::sealing_state().has_cached_session_key(folder));
}

// The program's own services: a good live transcript is promoted instead of
// transcribing the session again, and dedup then writes its file from it;
// a live transcript with lines that could not be written is never promoted.
TEST(FinalizeProgramServices, PromotionAndDedupRunUnlessLiveLinesWereLost) {
  for (const std::uint64_t lost_lines : {std::uint64_t{0}, std::uint64_t{1}}) {
    sealfile::testing::SealedProfile profile;
    InMemoryShell shell;
    auto state = profile::app_state_new(profile.root());
    shell.states().manage(state);
    auto worker = wire_finalize(shell, state, testing::session_finalize_passes(), TaskSpawner{});
    auto registered = shell.states().get<FinalizeServicesState>();
    ASSERT_TRUE(registered);
    const fs::path root = profile.root();
    auto transcribed = std::make_shared<std::atomic<int>>(0);
    registered->services = [program = registered->services, root,
                            transcribed](profile::AppState& app) {
      finalize::FinalizeServices s = program(app);
      finalize::FinalizeServices fakes = fake_services(root);
      s.echo_cancel = fakes.echo_cancel;
      s.denoise = fakes.denoise;
      s.build_opus = fakes.build_opus;
      s.transcribe = [fake = fakes.transcribe, transcribed](
                         const std::string& id, const finalize::TranscribeProgress& progress) {
        ++*transcribed;
        return fake(id, progress);
      };
      // The fake transcriber stands for an installed model.
      s.has_speech_model = [] { return true; };
      return s;
    };
    const std::string id = "tamsu-210";
    const fs::path folder =
        make_session(root / "sessions", {.id = id, .created_at = finalize::fixtures::kNow});
    records::LiveTranscriptLine line;
    line.track = records::Track::Mic;
    line.start_ms = 0;
    line.end_ms = 1000;
    line.text = "good morning everyone";
    line.final = true;
    const std::string text = records::encode_live_transcript_line(line).value() + "\n";
    ASSERT_TRUE(sealfile::write_session_bytes(folder / records::kLiveTranscriptFileName,
                                              std::vector<std::uint8_t>(text.begin(), text.end())));
    if (lost_lines > 0) {
      ASSERT_TRUE(recording::store_live_append_failures(folder, lost_lines));
    }

    auto outcome = start_session_finalize(shell, *state, {id, std::nullopt, std::nullopt, false});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_EQ(transcribed->load(), lost_lines > 0 ? 1 : 0);
    auto bytes = sealfile::read_session_file(folder / "transcript.json");
    ASSERT_TRUE(bytes);
    const std::string transcript(bytes->begin(), bytes->end());
    EXPECT_EQ(transcript.find(R"("provider": "live")") != std::string::npos, lost_lines == 0)
        << transcript;
    auto dedup = sealfile::read_session_file(folder / "transcript.dedup.json");
    ASSERT_TRUE(dedup) << "dedup wrote no file";
    EXPECT_NE(std::string(dedup->begin(), dedup->end()).find("source_transcribed_at_unix_seconds"),
              std::string::npos);
    worker.reset();
  }
}

}  // namespace
}  // namespace tamsu::app

namespace tamsu::app {
namespace {

// A phone session's finishing counts as its finalization while it runs,
// and leaves it stamped finalized.
TEST(ImportedPhoneSessions, AreFinishedAsRegisteredFinalizations) {
  sealfile::testing::SealedProfile sealed;
  profile::AppState::Options options;
  options.profile_dir = sealed.root();
  profile::AppState state(std::move(options));
  const fs::path folder = sealed.root() / "sessions" / "tamsu-9";
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-9";
  auto written = recording::write_initial_manifest(folder, manifest);
  ASSERT_TRUE(written) << written.error().to_string();
  InMemoryShell shell;
  std::vector<std::string> ran;
  auto registered = std::make_shared<FinalizeServicesState>();
  registered->services = [&ran](profile::AppState&) {
    finalize::FinalizeServices services;
    services.build_opus = [&ran](const fs::path&, const records::SessionManifest&,
                                 std::uint32_t) -> std::expected<std::uint64_t, std::string> {
      ran.push_back(fmt::format("opus running={}", is_finalize_running("tamsu-9")));
      return 10;
    };
    services.dedup = [](const std::string&, const fs::path&) -> std::expected<void, std::string> {
      return {};
    };
    services.summarize = [](const finalize::FinalizeRequest&)
        -> std::expected<records::SessionSummary, std::string> { return std::unexpected("none"); };
    services.chapters = [](const finalize::FinalizeRequest&)
        -> std::expected<finalize::ChaptersResult, std::string> { return std::unexpected("none"); };
    return services;
  };
  shell.states().manage(registered);
  std::vector<int> stages;
  finish_imported_phone_session(shell, state, "tamsu-9", [&](std::uint8_t stage) {
    stages.push_back(stage);
    return true;
  });
  EXPECT_EQ(ran, std::vector<std::string>{"opus running=true"});
  EXPECT_EQ(stages, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_FALSE(is_finalize_running("tamsu-9"));
  auto stamped = recording::load_session_manifest(folder);
  ASSERT_TRUE(stamped);
  EXPECT_TRUE(stamped->manifest.finalized_at_unix_seconds);
}

}  // namespace
}  // namespace tamsu::app
