// The program's own subsystems started on the in-memory shell over a
// temporary profile and home folder: what a page's first call would find.
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_tamsu_llm.hpp"
#include "finalize_fixtures.hpp"
#include "program_table.hpp"
#include "startup_order.hpp"
#include "startup_steps.hpp"
#include "subsystems.hpp"
#include "table_environment.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/app/finalize/finalize_jobs.hpp"
#include "tamsu/app/models/builtin_model.hpp"
#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/app/profile/profile_commands.hpp"
#include "tamsu/app/sessions/transcribe_session.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/providers-local/transducer.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/syncsafe/session_paths.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/transcribe/pipeline.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/seal_progress.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::program {
namespace {

class StartupSequence : public ::testing::Test {
 protected:
  StartupSequence() {
    user_.home = home_.path().string();
    profile_ = home_.path() / "profile";
    std::filesystem::create_directories(profile_ / "sessions");
    state_ = profile::app_state_new(profile_);
  }
  ~StartupSequence() override {
    if (started_) app::run_exit(*ctx_, subsystems_);
  }

  // Steps 16 and on of the program's start, as main runs them.
  void start() {
    register_profile_roots(*state_);
    subsystems_ = program_subsystems({.state = state_,
                                      .env = user_,
                                      .model_catalogue = catalogue_,
                                      .extra_rows = {},
                                      .builtin_worker = builtin_worker_});
    ctx_.emplace(app::StartupContext{.shell = shell_,
                                     .spawn = spawn_,
                                     .resource_dir = resource_dir_,
                                     .environment = &environment_});
    registered_ = app::register_subsystem_states(*ctx_, subsystems_, kStateOrder);
    app::run_setup(*ctx_, subsystems_);
    started_ = true;
  }

  testing::TempDir home_{"tamsu-startup"};
  profile::UserEnvironment user_;
  std::filesystem::path profile_;
  std::shared_ptr<profile::AppState> state_;
  app::InMemoryShell shell_;
  // Variables set during the start land here, never in the test's process.
  TableEnvironment environment_;
  // The installed program's resource folder, when a test gives one.
  std::optional<std::filesystem::path> resource_dir_;
  std::vector<app::Subsystem> subsystems_;
  std::optional<app::StartupContext> ctx_;
  std::vector<std::string> registered_;
  bool started_ = false;
  // The catalogue and the built-in model's worker the start is given.
  std::shared_ptr<const models::Catalogue> catalogue_;
  std::optional<std::filesystem::path> builtin_worker_;
  // Where the entries' tasks go: nowhere, unless a test runs them.
  app::TaskSpawner spawn_ = [](std::function<void()>) {};
};

// A passphrase vault made and opened in the running program, as the
// wizard does, and its passphrase.
constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
void open_new_vault(app::ShellPort& shell, const std::filesystem::path& profile) {
  auto lifecycle = shell.states().get<vault::VaultLifecycle>();
  auto state = shell.states().get<vault::VaultState>();
  ASSERT_TRUE(lifecycle && state);
  {
    auto held = state->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(held, profile, *state, kPassphrase));
  }
  lifecycle->on_vault_opened();
  ASSERT_TRUE(sealfile::sealing_state().has_content_keys());
}

void write_sealed(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

std::int64_t minutes_ago(int minutes) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() -
         60 * minutes;
}

// A session whose finalization a crash cut short after its transcription,
// sealed, so nothing of it reads while the vault is locked: the recovery
// that the unlock starts finishes it.
TEST_F(StartupSequence, AnInterruptedFinalizationIsRecoveredOnceTheVaultIsUnlocked) {
  spawn_ = [](std::function<void()> task) { task(); };
  start();
  open_new_vault(shell_, profile_);
  const std::filesystem::path folder = finalize::fixtures::make_session(
      profile_ / "sessions", {.id = "tamsu-300", .created_at = minutes_ago(10)});
  write_sealed(
      folder / "transcript.json",
      R"({"schema_version":1,"session_id":"tamsu-300","provider":"p","model":"m","transcribed_at_unix_seconds":5,"chunks":[]})");
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell_, {}, program_command_table()}};
  ASSERT_TRUE(app::call_command(dispatcher, "lock_vault", "{}").resolved);
  ASSERT_FALSE(sealfile::sealing_state().has_content_keys());

  const app::CommandAnswer unlocked = app::call_command(
      dispatcher, "unlock_vault", R"({"passphrase":")" + std::string(kPassphrase) + R"("})");
  ASSERT_TRUE(unlocked.resolved) << unlocked.text;
  auto worker = shell_.states().get<app::FinalizeRecoveryWorker>();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->wait_idle(std::chrono::seconds(60)));
  EXPECT_TRUE(finalize::fixtures::manifest_of(folder).finalized_at_unix_seconds.has_value());
  EXPECT_FALSE(std::filesystem::exists(folder / "finalize.recovery.json"));
}

// Reads and transcribes whatever it is given: one word, "hello".
class OneWordTransducer : public providers_local::LiveTransducer {
 public:
  void push(std::span<const float>, bool) override {}
  std::expected<std::vector<providers_local::TokenPiece>, providers_local::TransducerError> step()
      override {
    if (said_) return std::vector<providers_local::TokenPiece>{};
    said_ = true;
    return std::vector<providers_local::TokenPiece>{{"\u2581hello", 0}};
  }
  std::uint64_t chunks_done() const override { return said_ ? 1 : 0; }
  void restart() override { said_ = false; }

 private:
  bool said_ = false;
};

// A profile with only the transducer installed: the `transcribe` command
// and the finalization both transcribe with the ports the program built.
TEST_F(StartupSequence, TheTranscribeCommandAndFinalizationShareTheProgramsPorts) {
  start();
  open_new_vault(shell_, profile_);
  auto ports = shell_.states().get<app::TranscribePorts>();
  ASSERT_TRUE(ports) << "the program registers its transcription ports";
  // The program's catalogue has the transducer's row and loader where it
  // ships onnxruntime; a stand-in of both, in the registered object.
  ports->model_rows = [](const records::MachineSettings&, const std::filesystem::path& models) {
    return std::vector<models::SpeechModelRow>{{providers_local::SpeechModelKind::Transducer,
                                                std::string(providers_local::kTransducerModelId),
                                                "Transducer", models / "nemotron"}};
  };
  ports->transducer_loader = [](const std::filesystem::path&, std::uint32_t) {
    return providers_local::LiveTransducerLoader(
        []() -> std::expected<std::unique_ptr<providers_local::LiveTransducer>,
                              providers_local::TransducerError> {
          return std::make_unique<OneWordTransducer>();
        });
  };
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell_, {}, program_command_table()}};
  for (const char* id : {"tamsu-301", "tamsu-302"})
    finalize::fixtures::make_session(profile_ / "sessions",
                                     {.id = id, .created_at = minutes_ago(10)});

  const app::CommandAnswer transcribed =
      app::call_command(dispatcher, "transcribe", R"({"req":{"session_id":"tamsu-301"}})");
  EXPECT_TRUE(transcribed.resolved) << transcribed.text;
  const app::CommandAnswer finalized = app::call_command(
      dispatcher, "recording_finalize_and_summarize", R"({"req":{"session_id":"tamsu-302"}})");
  EXPECT_TRUE(finalized.resolved) << finalized.text;
  for (const char* id : {"tamsu-301", "tamsu-302"}) {
    auto bytes = sealfile::read_session_file(profile_ / "sessions" / id / "transcript.json");
    ASSERT_TRUE(bytes) << id;
    const std::string transcript(bytes->begin(), bytes->end());
    EXPECT_NE(transcript.find(providers_local::kTransducerProvider), std::string::npos)
        << id << ": " << transcript;
  }
}

// The built-in model as the program wires it: its row of one generated
// file installed by hand, fake-tamsu-llm of a capable machine as its worker.
// The providers' rows reach it: choosing "local" selects it, a provider's
// change announces its status, and a polish on it runs on the worker.
TEST_F(StartupSequence, TheProvidersReachTheBuiltInModel) {
  namespace fake = tamsu::testing::fake_llm;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string body(4096, 'g');
  auto catalogue = std::make_shared<models::Catalogue>();
  models::ModelRegistryEntry row{.id = std::string(models::kBuiltinModelId),
                                 .display_name = "Gemma 4 E4B",
                                 .kind = models::ModelKind::LanguageModel};
  row.files.push_back({"gemma.gguf", common::hex_encode(common::sha256(body)), body.size()});
  row.size_bytes = body.size();
  catalogue->llm.push_back(row);
  catalogue_ = catalogue;
  builtin_worker_ = std::filesystem::path(fake::kProgram);
  const std::filesystem::path model = profile_ / "models" / "llm" / row.id;
  std::filesystem::create_directories(model);
  std::ofstream(model / "gemma.gguf", std::ios::binary) << body;
  std::ofstream(model / ".verified", std::ios::binary) << models::verified_marker_text(row);
  testing::TempDir logs("tamsu-startup-llm");
  const std::string log = (logs.path() / "fake.log").string();
  testing::ScopedEnv log_env(fake::kLogEnv, log.c_str());
  const std::string fast = fake::probe_report("gpu", 8000000000);
  testing::ScopedEnv probe_env(fake::kProbeEnv, fast.c_str());
  testing::ScopedEnv text_env(fake::kTextEnv, R"({"cleaned":["Polished."]})");
  start();
  open_new_vault(shell_, profile_);
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell_, {}, program_command_table()}};
  const auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& event : shell_.events())
      if (event.name == "builtin-model:changed") out.push_back(event.payload);
    return out;
  };
  auto builtin = shell_.states().get<app::BuiltinModelState>();
  ASSERT_TRUE(builtin);

  const app::CommandAnswer chosen =
      app::call_command(dispatcher, "set_ai_provider", R"({"provider":"local"})");
  ASSERT_TRUE(chosen.resolved) << chosen.text;
  EXPECT_EQ(profile::machine_or_profile_setting(*state_), records::ProviderKind::Local);
  builtin->wait_idle();
  ASSERT_FALSE(statuses().empty());
  EXPECT_NE(statuses().back().find(R"("provider":{"state":"Configured","provider":"local")"),
            std::string::npos)
      << statuses().back();

  const std::size_t before = statuses().size();
  ASSERT_TRUE(app::call_command(dispatcher, "set_provider",
                                R"({"provider":"ollama","config":{"model":"m"}})")
                  .resolved);
  builtin->wait_idle();
  EXPECT_EQ(statuses().size(), before + 1);

  // A session polished on the built-in model, resolved through the
  // program's ports.
  const std::filesystem::path folder = finalize::fixtures::make_session(
      profile_ / "sessions", {.id = "tamsu-400", .created_at = minutes_ago(10)});
  records::SessionTranscript transcript;
  transcript.session_id = "tamsu-400";
  transcript.chunks.push_back(
      {1, {{records::TranscriptTrack::Mic, "", {{0, 900, "hello there", {}, {}, {}, {}}}}}});
  write_sealed(folder / "transcript.dedup.json",
               records::serialize_session_transcript(transcript).value_or(""));
  const app::CommandAnswer polished =
      app::call_command(dispatcher, "polish", R"({"req":{"session_id":"tamsu-400"}})");
  ASSERT_TRUE(polished.resolved) << polished.text;
  EXPECT_EQ(polished.text,
            R"({"batches":1,"segments_polished":1,"segments_unchanged":0,"failed_batches":0})");
  int requests = 0;
  for (const auto& line : fake::log_lines(log)) requests += line.starts_with("request ") ? 1 : 0;
  EXPECT_EQ(requests, 1);
}

// Set-up runs once the runtime, the window system and the device watch have
// their threads going, and any of them may read the environment meanwhile:
// a variable set then can pull the environment out from under a reader.
// What the program exports (an installed copy's model folders among it) is
// set before those threads start, never by set-up.
TEST_F(StartupSequence, SetUpWritesNothingIntoTheProcessEnvironment) {
  const std::filesystem::path resources = home_.path() / "install" / "share" / "tamsu";
  for (const char* folder : {"voiceprints", "whisper", "nemotron", "embeddings", "nemotron3-diar"})
    std::filesystem::create_directories(resources / "models" / folder);
  resource_dir_ = resources;
  start();
  EXPECT_EQ(environment_.values(), (std::map<std::string, std::string>{}));
}

// A recording being started is a recording in progress: the switch's
// restart would otherwise end the program under the start, which then
// lands in the slot after the exit steps looked and is cut off unstopped.
TEST_F(StartupSequence, AProfileSwitchIsRefusedWhileARecordingStarts) {
  start();
  auto handle = shell_.states().get<recording::ActiveRecordingHandle>();
  auto picks = shell_.states().get<app::DialogPicks>();
  ASSERT_TRUE(handle && picks);
  const std::filesystem::path other = home_.path() / "other";
  const std::string args = "{\"path\":\"" + other.string() + "\"}";
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell_, {}, program_command_table()}};

  handle->starting.store(true);
  picks->remember("profile-switch", other);
  EXPECT_EQ(app::message_of(app::call_command(dispatcher, "switch_profile", args)),
            "config: a recording is in progress \u2014 stop it before switching profiles");
  EXPECT_EQ(*profile::read_bootstrap(user_), std::nullopt);

  handle->starting.store(false);
  ASSERT_TRUE(app::call_command(dispatcher, "switch_profile", args).resolved);
  EXPECT_EQ(*profile::read_bootstrap(user_), other.string());
}

TEST_F(StartupSequence, StateObjectsAreRegisteredOnceInTheProgramsOrder) {
  log::Capture capture;
  start();
  const std::vector<std::string> ordered = {
      "AppState",
      "ActiveRecordingHandle",
      "VaultState",
      "AiJobs",
      "DialogPicks",
      "ClockStyle",
      "ReminderState",
      "ClosePromptPending",
      "McpHandle",
      "SyncServerHandle",
      "PeripheralHandle",
      "TopologyHubHandle",
      "WorkflowEngineHandle",
      "AudioSources",
      "RecordingServices",
      "HotkeyStartServices",
      "MeetingDetection",
  };
  const std::vector<std::string> names = shell_.states().names();
  ASSERT_GE(names.size(), ordered.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(),
                                     names.begin() + static_cast<std::ptrdiff_t>(ordered.size())),
            ordered);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(capture.count_containing("offered twice"), 0);
  // Set-up's own, after the sequence's.
  EXPECT_TRUE(shell_.states().has("VaultLifecycle"));
  // A page's first call finds the vault as set-up left it.
  EXPECT_EQ(capture.count("waiting for the vault to be unlocked"), 1);
}

TEST_F(StartupSequence, EveryStateARowNamesIsRegistered) {
  start();
  for (const app::CommandDef& row : program_command_table()) {
    for (std::string_view state : row.states) {
      EXPECT_TRUE(shell_.states().has(state)) << row.name << " needs " << state;
    }
  }
}

TEST_F(StartupSequence, TheTableHasEachNameOnceAndIsTheInterfacesContract) {
  std::vector<app::CommandDef> table = app::subsystem_rows(program_subsystems());
  std::set<std::string_view> names;
  for (const app::CommandDef& row : table) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " appears twice";
  }
  std::ifstream in(TAMSU_COMMANDS_JSON, std::ios::binary);
  ASSERT_TRUE(in.good()) << TAMSU_COMMANDS_JSON;
  std::stringstream contract;
  contract << in.rdbuf();
  EXPECT_EQ(
      app::command_table_json(table, app::contract_record_types(), app::event_table()).text + "\n",
      contract.str());
}

TEST_F(StartupSequence, SessionRootAndSealingProfileAreSet) {
  start();
  auto folder = syncsafe::session_folder_of(profile_ / "sessions" / "tamsu-1" / "meta.json");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->folder, profile_ / "sessions" / "tamsu-1");
  // With a root registered, a "sessions" folder elsewhere holds no session.
  EXPECT_FALSE(
      syncsafe::session_folder_of(home_.path() / "elsewhere" / "sessions" / "tamsu-1" / "meta.json")
          .has_value());

  // The sealing state reads the profile it was given: a key listed there,
  // whose secret is held, becomes the active one.
  sealfile::SealingState& sealing = sealfile::sealing_state();
  sealfile::ContentKeyPair pair = sealfile::new_content_key_pair();
  std::ofstream(profile_ / ("content." + sealfile::content_key_id(pair.public_key) + ".pub"))
      << common::base64_encode(pair.public_key.bytes) << "\n";
  sealing.clear_active_content_key();
  ASSERT_TRUE(sealing.hold_content_key(pair.secret.clone()));
  auto active = sealing.active_content_key();
  sealing.clear_sealing_keys();
  sealing.clear_active_content_key();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->bytes, pair.public_key.bytes);
}

// Start-up's run of the opened steps for a vault that opened before it
// (machine mode), and an unlock from the window, at the same moment: with
// one of them inside a step, the other waits, and each step runs once for
// the opening, whichever came first.
TEST_F(StartupSequence, StartUpAndAnUnlockRunTheOpenedStepsOnce) {
  start();
  auto vault = shell_.states().get<vault::VaultState>();
  ASSERT_TRUE(vault);
  open_new_vault(shell_, profile_);
  std::function<app::StepResult(app::StartupContext&)> already_open;
  for (const app::Subsystem& entry : subsystems_) {
    for (const app::SetupAction& action : entry.setup) {
      if (action.step == SetupStep::VaultAlreadyOpen) already_open = action.run;
    }
  }
  ASSERT_TRUE(already_open);
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell_, {}, program_command_table()}};
  const std::string unlock_args = R"({"passphrase":")" + std::string(kPassphrase) + R"("})";

  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  std::function<void()> other;
  std::thread racer;
  vault->hooks().add_opened_step("counted", [&](const vault::VaultHookContext&) {
    std::unique_lock lock(mutex);
    ++runs;
    changed.notify_all();
    if (runs == 1) {
      // The other entrance starts while this step runs; given the time to
      // run the steps too, it would.
      racer = std::thread(other);
      changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return runs > 1; });
    }
    return std::expected<void, std::string>{};
  });
  for (const bool unlock_first : {true, false}) {
    SCOPED_TRACE(unlock_first ? "an unlock, then start-up" : "start-up, then an unlock");
    ASSERT_TRUE(app::call_command(dispatcher, "lock_vault", "{}").resolved);
    runs = 0;
    auto unlock = [&] {
      EXPECT_TRUE(app::call_command(dispatcher, "unlock_vault", unlock_args).resolved);
    };
    auto start_up = [&] { EXPECT_TRUE(already_open(*ctx_)); };
    if (unlock_first) {
      other = start_up;
      unlock();
    } else {
      // Opened before start-up ran the steps, as machine mode opens it.
      auto held = vault->lock_lifecycle();
      ASSERT_TRUE(vault::unlock_vault(held, profile_, *vault, kPassphrase));
      held.unlock();
      other = unlock;
      start_up();
    }
    ASSERT_TRUE(racer.joinable());
    racer.join();
    EXPECT_EQ(runs, 1);
  }
}

// Set-up chose the playback folder; a vault lock takes the live copy.
TEST_F(StartupSequence, ThePlaybackCopyGoesWhenTheVaultCloses) {
  start();
  sessions::PlaybackCopies* copies = sessions::playback_copies();
  ASSERT_NE(copies, nullptr) << "no memory-backed folder for playback here";
  std::ofstream(home_ / "meeting.opus") << "OggS pages";
  auto stream = sealfile::open_media_reader(home_ / "meeting.opus");
  ASSERT_TRUE(stream);
  auto copy = copies->write_copy("s1", *stream, [] { return true; });
  ASSERT_TRUE(copy);
  ASSERT_TRUE(std::filesystem::exists(*copy));
  auto vault = shell_.states().get<vault::VaultState>();
  ASSERT_NE(vault, nullptr);
  vault->hooks().run_closed({profile_, *vault});
  EXPECT_FALSE(std::filesystem::exists(*copy));
}

// A profile move copies the files, so it waits for whatever writes into
// them: the running program names each writer it has.
TEST_F(StartupSequence, AProfileMoveNamesWhatWritesIntoTheProfile) {
  start();
  auto services = shell_.states().get<app::ProfileServices>();
  ASSERT_TRUE(services && services->writers);
  EXPECT_EQ(services->writers(), std::nullopt);
  const std::optional<std::string> finalizing =
      "a recording is being finalized — wait until it is done";
  {
    // A resume after the labels runs unregistered.
    const app::FinalizeInFlight resuming;
    EXPECT_EQ(services->writers(), finalizing);
  }
  {
    app::FinalizeJobParams params;
    params.session_dir = profile_ / "sessions" / "tamsu-1";
    params.session_id = "tamsu-1";
    auto job = app::spawn_finalize_job(std::move(params));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    EXPECT_EQ(services->writers(), finalizing);
  }
  EXPECT_EQ(services->writers(), std::nullopt);

  // The sealing of the library, by the progress it reports per folder.
  vault::seal_progress_table().report(profile_, 1, 3, {});
  EXPECT_EQ(services->writers(), "the library is being encrypted — wait until it is done");
  vault::seal_progress_table().report(profile_, 3, 3, {});
  EXPECT_EQ(services->writers(), std::nullopt);

  const auto eventually = [](const std::function<bool()>& done) {
    for (int tries = 0; tries < 500 && !done(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  // An audio import, held at the lifecycle lock before its folder is made.
  const std::filesystem::path audio = home_.path() / "call.wav";
  ASSERT_TRUE(sessions::write_wav_16k(audio, std::vector<std::int16_t>(1600, 900)));
  {
    auto lifecycle = recording::lock_session_lifecycle();
    std::thread importing([&] {
      (void)sessions::import_audio_file({profile_ / "sessions", audio, {}, 1'700'000'000});
    });
    EXPECT_TRUE(eventually([&] {
      return services->writers() == "a meeting is being imported — wait until it is done";
    }));
    lifecycle = {};
    importing.join();
  }
  EXPECT_EQ(services->writers(), std::nullopt);

  // A model download: a queue whose job holds until let go, in the
  // program's place for it.
  auto downloads = shell_.states().get<app::DownloadQueueHandle>();
  ASSERT_TRUE(downloads);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  models::QueueConfig config;
  config.queue_file = home_.path() / "downloads.test.json";
  config.models_dir = home_.path() / "models";
  config.emit = [](std::string_view, const std::string&) {};
  config.installer = [&](const models::QueueEntry&, const models::JobFlags&,
                         const models::StatusCallback&) -> std::expected<void, std::string> {
    std::unique_lock lock(gate_mutex);
    gate.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    return {};
  };
  auto queue = std::make_shared<models::DownloadQueue>(config);
  queue->start();
  const std::shared_ptr<models::DownloadQueue> programs = std::exchange(downloads->queue, queue);
  ASSERT_TRUE(queue->enqueue_download(models::QueueKind::Asr, "ggml-tiny.bin"));
  EXPECT_TRUE(eventually([&] {
    return services->writers() == "a model is downloading — wait until it is done or cancel it";
  }));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  EXPECT_TRUE(eventually([&] { return services->writers() == std::nullopt; }));
  downloads->queue = programs;
}

// A move and the profile's writers exclude each other: while a move runs,
// every writer's command is refused before it writes; while a writer
// runs (a cut held at the session lifecycle lock), the move is refused.
TEST_F(StartupSequence, AProfileMoveAndTheWritersExcludeEachOther) {
  spawn_ = [](std::function<void()> task) { task(); };
  start();
  open_new_vault(shell_, profile_);
  finalize::fixtures::make_session(profile_ / "sessions",
                                   {.id = "tamsu-300", .created_at = minutes_ago(10)});
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell_, spawn_, program_command_table()}};
  const std::pair<const char*, const char*> writers[] = {
      {"transcribe", R"({"req":{"session_id":"tamsu-300"}})"},
      {"split_session_at", R"({"sessionId":"tamsu-300","cutMs":1000})"},
      {"truncate_session_after", R"({"sessionId":"tamsu-300","cutMs":1000})"},
      {"import_audio_meeting", R"({"req":{"audio_path":"/nowhere/call.wav"}})"},
      {"summary_regenerate", R"({"sessionId":"tamsu-300"})"},
      {"extract_session_chapters", R"({"req":{"session_id":"tamsu-300"}})"},
      {"start_recording", R"({"req":{"mic_source_id":41}})"},
  };
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    for (const auto& [name, args] : writers) {
      SCOPED_TRACE(name);
      const app::CommandAnswer answer = app::call_command(dispatcher, name, args);
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(app::message_of(answer), "config: " + std::string(common::WriterGate::kClosedText));
    }
  }

  const std::string move_args = R"({"newPath":")" + (home_.path() / "elsewhere").string() + R"("})";
  // Each writer held inside its work at a lock the test holds.
  struct Running {
    const char* name;
    const char* args;
    std::function<std::unique_lock<common::RankedMutex>()> hold;
    const char* sentence;
  };
  const Running running[] = {
      {"truncate_session_after", R"({"sessionId":"tamsu-300","cutMs":1000})",
       [] { return recording::lock_session_lifecycle(); },
       "a meeting is being cut \u2014 wait until it is done"},
      {"transcribe", R"({"req":{"session_id":"tamsu-300"}})",
       [] { return std::unique_lock(transcribe::transcription_engine_lock()); },
       "a meeting is being transcribed \u2014 wait until it is done"},
  };
  for (const Running& writer : running) {
    SCOPED_TRACE(writer.name);
    std::optional<app::CommandAnswer> done;
    auto held = writer.hold();
    std::thread writing([&] { done = app::call_command(dispatcher, writer.name, writer.args); });
    for (int tries = 0; tries < 500 && !common::profile_writer_gate().first_writer(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const app::CommandAnswer refused = app::call_command(dispatcher, "move_profile", move_args);
    EXPECT_EQ(app::message_of(refused),
              "config: cannot move the profile now: " + std::string(writer.sentence));
    held = {};
    writing.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(common::profile_writer_gate().first_writer(), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "elsewhere"));
}

// At exit the phone link's import worker is given 5 s. An import whose
// finishing waits for another run of its session (one the user started)
// ends that wait when the finalizations are told to stop: that word comes
// before the phone link's step, so the import is over within the wait's
// 250 ms poll, not at the end of the worker's 5 s (or of the other run).
TEST_F(StartupSequence, TheExitEndsAnImportsWaitBeforeThePhoneLinkIsWaitedFor) {
  start();
  open_new_vault(shell_, profile_);
  const std::filesystem::path folder = finalize::fixtures::make_session(
      profile_ / "sessions", {.id = "tamsu-300", .created_at = minutes_ago(10)});
  auto other_run = std::make_optional(
      app::spawn_finalize_job({folder, "tamsu-300", std::chrono::seconds(30), {}}));
  ASSERT_TRUE(*other_run);
  std::promise<void> finished;
  std::future<void> finishing = finished.get_future();
  std::thread import([&] {
    app::imported_phone_finish_port(shell_, state_)("tamsu-300",
                                                    [](std::string_view) { return true; });
    finished.set_value();
  });
  std::optional<std::future_status> at_phone_link;
  subsystems_.push_back(app::Subsystem{.name = "waiting import",
                                       .exit = {{ExitStep::PhoneSync, [&](app::StartupContext&) {
                                                   at_phone_link =
                                                       finishing.wait_for(std::chrono::seconds(2));
                                                 }}}});
  ASSERT_EQ(finishing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  app::run_exit(*ctx_, subsystems_);
  started_ = false;
  other_run.reset();
  import.join();
  EXPECT_EQ(at_phone_link, std::future_status::ready);
}

TEST_F(StartupSequence, OnboardingMarkerIsBackfilledAtSetUp) {
  ASSERT_TRUE(profile::write_bootstrap(user_, profile_.string()).has_value());
  std::ofstream(profile_ / "keys.vault.json") << "{}";
  start();
  EXPECT_TRUE(profile::onboarding_complete_exists(user_));
}

}  // namespace
}  // namespace tamsu::program
