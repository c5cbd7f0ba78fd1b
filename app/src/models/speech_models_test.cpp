/*
 * Tests the speech-model commands and the first run's choice of models against the compiled
 * catalogue. The base fixture holds a temporary profile, the announcer of the list and a queue
 * that is never started, so queued entries stay where a test can count them. Models are faked as
 * files of the right size, not downloaded. The first-run fixture adds the built-in model's state
 * over a fake worker, whose probe report decides whether this computer counts as able to run it.
 */
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_tamsu_llm.hpp"
#include "tamsu/app/models/builtin_model.hpp"
#include "tamsu/app/models/first_run.hpp"
#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
namespace fake = tamsu::testing::fake_llm;
using tamsu::testing::ScopedEnv;

// The compiled catalogue's rows over a temporary profile, its speech-model
// rows and a download queue that is not started (its entries stay).
struct SpeechFixture {
  tamsu::testing::TempDir dir;
  tamsu::testing::TempDir shipped;
  // Both folder variables are taken over for the test, so values set on the machine have no
  // effect. The transducer's points at `shipped`, which is empty until a test fills it.
  ScopedEnv whisper_env{"TAMSU_WHISPER_MODEL_DIR", nullptr};
  ScopedEnv transducer_env{"TAMSU_NEMOTRON_MODEL_DIR", shipped.path().c_str()};
  InMemoryShell shell;
  std::shared_ptr<profile::AppState> state;
  std::shared_ptr<SpeechModels> speech;
  std::shared_ptr<models::DownloadQueue> queue;
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, rows()}};

  SpeechFixture() {
    profile::AppState::Options options;
    options.profile_dir = dir.path();
    options.host_name = "studio";
    state = std::make_shared<profile::AppState>(std::move(options));
    shell.states().manage(state);
    speech = std::make_shared<SpeechModels>(shell, models::compiled_catalogue());
    shell.states().manage(speech);
    // Given neither a catalogue nor an installer, as no job ever runs: the queue only keeps its
    // entries and emits its changes.
    models::QueueConfig config;
    config.queue_file = state->download_queue_path();
    config.models_dir = dir.path() / "models";
    // Queue events land in the same record as the announcer's, which lets a test compare their
    // order.
    config.emit = [this](std::string_view event, const std::string& payload) {
      (void)shell.emit_all(event, payload);
    };
    queue = std::make_shared<models::DownloadQueue>(std::move(config));
    shell.states().manage(std::make_shared<DownloadQueueHandle>(DownloadQueueHandle{queue}));
  }
  // The shell's states hold another share of `speech`, so destroying the member would not end it.
  // Stopping the announcer here keeps it from emitting into a shell that is being destroyed.
  ~SpeechFixture() { speech->announcer().stop(); }

  static std::vector<CommandDef> rows() { return speech_model_command_rows(); }
  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    return call_command(dispatcher, name, args);
  }
  // A complete copy of the Whisper row with its marker, sparse.
  void install_whisper(std::string_view id) {
    // The id must be in the compiled catalogue, as the result is dereferenced unchecked.
    const auto& row = *models::find_registry_entry(models::compiled_catalogue(), id);
    const fs::path file = dir.path() / "models" / row.id;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).close();
    // Only the size and the marker are made to fit. The content is zeros, so a check that hashed
    // the file would not count it as installed.
    fs::resize_file(file, row.files.front().size_bytes);
    std::ofstream(models::verified_marker_path(row, file), std::ios::binary)
        << models::verified_marker_text(row);
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& event : shell.events()) out.push_back(event.name);
    return out;
  }
};

TEST(SpeechModelRows, ChoosingAndDeletingAnnounceTheListAsItIsThen) {
  SpeechFixture f;
  CommandAnswer empty = f.call("list_asr_models");
  ASSERT_TRUE(empty.resolved) << empty.text;
  // With no model installed or chosen, the command must still give exactly the rows of the shared
  // builder, none of them active.
  EXPECT_EQ(empty.text, asr_model_rows_now(*f.state, models::compiled_catalogue()));
  EXPECT_EQ(empty.text.find(R"("active":true)"), std::string::npos);

  // Three refusals for three reasons: an id the catalogue does not know, a known model that is not
  // installed, and a model the system manages itself.
  EXPECT_EQ(message_of(f.call("set_active_asr_model", R"({"id":"x"})")),
            "config: unknown ASR model x");
  EXPECT_EQ(message_of(f.call("set_active_asr_model", R"({"id":"speechanalyzer"})")),
            "config: model speechanalyzer is not installed");
  EXPECT_EQ(message_of(f.call("delete_asr_model", R"({"id":"speechanalyzer"})")),
            "config: OS-managed models can't be deleted");
  // A refused command changes nothing, so it must not announce anything either.
  EXPECT_TRUE(f.shell.events().empty());

  f.install_whisper("ggml-tiny.bin");
  f.install_whisper("ggml-base.bin");
  // Three quick changes: the pages' last list is the list as it ends.
  ASSERT_TRUE(f.call("set_active_asr_model", R"({"id":"ggml-tiny.bin"})").resolved);
  ASSERT_TRUE(f.call("set_active_asr_model", R"({"id":"ggml-base.bin"})").resolved);
  ASSERT_TRUE(f.call("delete_asr_model", R"({"id":"ggml-tiny.bin"})").resolved);
  // The announcer sends outside the command calls, so the events are complete only once it is
  // idle.
  f.speech->announcer().wait_idle();
  EXPECT_EQ(profile::current_machine_settings(*f.state).asr.active, "ggml-base.bin");
  // The deletion's queue view goes out before its list.
  const auto names = f.event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "models:changed");
  // Searches from the end, so this is the last view of the queue that was sent.
  const auto queue_view = std::find(names.rbegin(), names.rend(), "download-queue:changed");
  ASSERT_NE(queue_view, names.rend());
  // Looks only at what came after that view; getting the end of the range back would mean nothing
  // was found. With events list, queue, list, the search meets the last list first and passes.
  EXPECT_NE(std::find(names.rbegin(), queue_view, "models:changed"), queue_view);
  const std::string listed = f.call("list_asr_models").text;
  // The last event must match a fresh answer, so no page is left with a list from before the
  // deletion.
  EXPECT_EQ(f.shell.events().back().payload, listed);
  EXPECT_NE(listed.find(R"("id":"ggml-base.bin","engine":"whisper","display":"Base",)"
                        R"("installed":true,"active":true)"),
            std::string::npos);
  // A deleted model keeps its row and only changes to not installed, so it can be offered again.
  EXPECT_NE(listed.find(R"("id":"ggml-tiny.bin","engine":"whisper","display":"Tiny",)"
                        R"("installed":false,"active":false)"),
            std::string::npos);

  // The last copy of the active model goes: so does the setting.
  ASSERT_TRUE(f.call("delete_asr_model", R"({"id":"ggml-base.bin"})").resolved);
  // Deleting the tiny model above left the choice alone because another model was active.
  EXPECT_EQ(profile::current_machine_settings(*f.state).asr.active, std::nullopt);
}

TEST(SpeechModelRows, DeletingWhatIsStillQueuedTakesItOutOfTheQueue) {
  SpeechFixture f;
  f.install_whisper("ggml-small.bin");
  // The queue is not started, so the entry is certain to be waiting when the deletion comes.
  ASSERT_TRUE(f.queue->enqueue_download(models::QueueKind::Asr, "ggml-small.bin"));
  ASSERT_TRUE(f.call("delete_asr_model", R"({"id":"ggml-small.bin"})").resolved);
  EXPECT_TRUE(f.queue->entries().empty());
  EXPECT_FALSE(fs::exists(f.dir.path() / "models" / "ggml-small.bin"));
}

// The first run over the compiled catalogue, where the transducer and the
// built-in model cannot be downloaded.
struct FirstRunFixture : SpeechFixture {
  tamsu::testing::TempDir logs;
  std::shared_ptr<BuiltinModelState> builtin;

  // Members are initialised before this body runs, so the probe's report is in the environment by
  // the time the built-in model's state is created.
  explicit FirstRunFixture(const std::string& probe) : probe_env(fake::kProbeEnv, probe.c_str()) {
    BuiltinModelState::Config config;
    // Puts the fake program in the worker's place, so the result does not depend on the hardware
    // of the machine running the tests.
    config.worker_override = fs::path(fake::kProgram);
    builtin = std::make_shared<BuiltinModelState>(shell, std::move(config));
    shell.states().manage(builtin);
  }
  ScopedEnv probe_env;
};

TEST(FirstRunModels, TheFactsComeFirstAndOnlyWhatCanComeIsQueuedOnce) {
  // A report of a computer that cannot run the built-in model, which gives the blocked reason
  // checked below.
  FirstRunFixture f(fake::probe_report("cpu", 1));
  auto applied = apply_first_run_models(f.shell);
  ASSERT_TRUE(applied) << fmt_app_error(applied.error());
  EXPECT_EQ(applied->profile_dir, f.dir.path());
  EXPECT_EQ(applied->ai_blocked, std::string(models::kAiBlockedReason));
  EXPECT_FALSE(applied->transducer_ships);
  EXPECT_FALSE(applied->transducer_installed);
  // No pins for the transducer in this build: Whisper's base model instead.
  EXPECT_EQ(profile::current_machine_settings(*f.state).asr.active, "ggml-base.en.bin");
  // One entry only: the speech model. The blocked built-in model is not queued.
  ASSERT_EQ(f.queue->entries().size(), 1u);
  EXPECT_EQ(f.queue->entries()[0].id, "ggml-base.en.bin");
  // A second run finds the model already queued and must not add it again.
  ASSERT_TRUE(apply_first_run_models(f.shell));
  EXPECT_EQ(f.queue->entries().size(), 1u);
  // With the built-in model blocked, no AI provider is chosen on the user's behalf.
  EXPECT_EQ(profile::current_machine_settings(*f.state).ai_provider, std::nullopt);
}

// A speech model whose queue entry has used up its attempts (an earlier
// run's network was down) is tried afresh, not left failed while the first
// run tells of a download.
TEST(FirstRunModels, AFailedEntryOfTheChosenModelIsTriedAgain) {
  FirstRunFixture f(fake::probe_report("cpu", 1));
  {
    // The block ends the stream's life, so the file is written out before the queue loads it.
    std::ofstream(f.state->download_queue_path())
        << R"([{"kind":"asr","id":"ggml-base.en.bin","attempts":5,"last_error":"offline"}])";
  }
  // Loaded by hand, because this fixture never starts the queue.
  f.queue->load_download_queue();
  ASSERT_FALSE(f.queue->is_download_pending("ggml-base.en.bin"));
  auto applied = apply_first_run_models(f.shell);
  ASSERT_TRUE(applied) << fmt_app_error(applied.error());
  EXPECT_FALSE(applied->speech.installed);
  EXPECT_TRUE(applied->speech.downloadable);
  EXPECT_TRUE(f.queue->is_download_pending("ggml-base.en.bin"));
  // Still one entry: asking again resets the failed one, from 5 attempts to 0 and with its error
  // gone, rather than adding another.
  ASSERT_EQ(f.queue->entries().size(), 1u);
  EXPECT_EQ(f.queue->entries()[0].attempts, 0u);
  EXPECT_EQ(f.queue->entries()[0].last_error, std::nullopt);
}

TEST(FirstRunModels, AShippedTransducerIsChosenAndNothingIsQueued) {
  // A graphics card with enough memory, so this time the built-in model is not blocked.
  FirstRunFixture f(fake::probe_report("gpu", 8000000000));
  const auto& row =
      *models::find_registry_entry(models::compiled_catalogue(), models::kTransducerId);
  for (const auto& file : row.files) {
    // Files go into a folder named after the model, at their catalogue sizes. No marker is
    // written, and the shipped copy must count as installed without one.
    const fs::path path = f.shipped.path() / row.id / file.name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, file.size_bytes);
  }
  const models::ReadinessFacts before = compute_readiness_facts(f.shell);
  EXPECT_FALSE(before.ai_blocked);
  EXPECT_FALSE(before.builtin_installed);
  EXPECT_TRUE(before.transducer_ships);
  EXPECT_TRUE(before.transducer_installed);
  auto applied = apply_first_run_models(f.shell);
  ASSERT_TRUE(applied);
  // The facts returned equal those computed beforehand, so choosing the transducer has not altered
  // them.
  EXPECT_EQ(*applied, before);
  EXPECT_EQ(profile::current_machine_settings(*f.state).asr.active,
            std::string(models::kTransducerId));
  // The built-in model has no pins here either.
  EXPECT_TRUE(f.queue->entries().empty());
}

}  // namespace
}  // namespace tamsu::app
