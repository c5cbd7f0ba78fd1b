/*
 * Drives the download queue's commands from end to end: a dispatcher calls them, a local server
 * serves the model files, and an in-memory shell records the events. The fixture prepares the
 * profile and catalogue but leaves the queue unstarted, so that a test can first write a queue
 * file, close the writer gate or add a model. Downloads run in the background, so the tests wait,
 * with a deadline, for download:finished before they look at the files and the queue.
 */
#include "tamsu/app/models/models_commands.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Answer = CommandAnswer;

// The queue keeps a pointer to this catalogue and a reference to this shell, so a test must finish
// its changes to the catalogue before it calls start_download_queue.
struct DownloadQueueCommandsFixture {
  tamsu::testing::TempDir dir;
  InMemoryShell shell;
  std::shared_ptr<profile::AppState> state;
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, download_queue_command_rows()}};
  http::testing::TestServer server;
  models::Catalogue catalogue;
  // The content served for the Whisper model. The catalogue's size and hash are computed from it,
  // so a complete download passes verification.
  std::string model = std::string(300000, 'w');

  DownloadQueueCommandsFixture() {
    profile::AppState::Options options;
    options.profile_dir = dir.path();
    // The host name becomes part of the queue's file name, here downloads.studio.json, which tests
    // below write or look for.
    options.host_name = "studio";
    state = std::make_shared<profile::AppState>(std::move(options));
    shell.states().manage(state);
    catalogue.models.push_back(models::ModelRegistryEntry{
        .id = "ggml-tiny.bin",
        .display_name = "Tiny",
        .files = {models::ModelFile{"ggml-tiny.bin", common::hex_encode(common::sha256(model)),
                                    model.size()}},
        .size_bytes = model.size(),
        .kind = models::ModelKind::SingleFile});
    // The file name is added to this base, so "ggml-tiny.bin" is fetched from /hub/ggml-tiny.bin,
    // the path served below.
    catalogue.whisper_base_url = server.url("/hub");
    // The queue's installer copies this into the options of its download client.
    catalogue.ca_file = server.ca_file();
    server.serve("/hub/ggml-tiny.bin", http::testing::Script{.body = model});
  }
  // A job still running would use the catalogue and the shell while they are being destroyed, so
  // the queue stops first. A test that never started one has no handle here.
  ~DownloadQueueCommandsFixture() {
    if (auto running = shell.states().get<DownloadQueueHandle>()) running->queue->stop();
  }

  Answer call(std::string_view name, std::string_view args_json) {
    return call_command(dispatcher, name, args_json);
  }
  // Gives the payloads of one event in the order recorded. The waiting loops call it again and
  // again, as events arrive while they run.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& event : shell.events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
};

TEST(DownloadQueueCommands, EnqueueDownloadsAndAnnouncesThroughTheShell) {
  DownloadQueueCommandsFixture f;
  // No queue exists yet, so this is the answer of a program without one. The same "[]" at the end
  // comes from a queue that has emptied.
  EXPECT_EQ(f.call("download_queue_status", "{}").text, "[]");
  start_download_queue(f.shell, *f.state, f.catalogue);
  Answer queued = f.call("download_queue_enqueue", R"({"kind":"asr","id":"ggml-tiny.bin"})");
  ASSERT_TRUE(queued.resolved) << queued.text;
  EXPECT_EQ(queued.text, "null");
  // The command answers once the model is queued, not once it is downloaded. The deadline turns a
  // stuck download into a failed expectation instead of a hang.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (f.payloads("download:finished").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // Compares the whole list, so a second finished event would fail as well.
  EXPECT_EQ(
      f.payloads("download:finished"),
      std::vector<std::string>{R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})"});
  // One view of the queue with a download under way is enough; how many views are sent depends on
  // timing.
  bool saw_downloading = false;
  for (const auto& rows : f.payloads("download-queue:changed")) {
    if (rows.find(R"("state":{"state":"downloading")") != std::string::npos) saw_downloading = true;
  }
  EXPECT_TRUE(saw_downloading);
  EXPECT_EQ(f.call("download_queue_status", "{}").text, "[]");
  // The marker lies beside the model file and takes its name plus ".verified".
  EXPECT_TRUE(fs::exists(f.dir.path() / "models" / "ggml-tiny.bin.verified"));
  EXPECT_TRUE(fs::exists(f.dir.path() / "downloads.studio.json"));
}

// An entry that used up its attempts (an earlier run was offline): asking
// for the model again downloads it, rather than answering success while it
// stays failed.
TEST(DownloadQueueCommands, AnEnqueueOfAFailedEntryDownloadsItAfresh) {
  DownloadQueueCommandsFixture f;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the queue reads it.
  std::ofstream(f.dir.path() / "downloads.studio.json")
      << R"([{"kind":"asr","id":"ggml-tiny.bin","attempts":5,"last_error":"offline"}])";
  auto queue = start_download_queue(f.shell, *f.state, f.catalogue);
  // Makes sure the entry really was loaded as used up. Otherwise the download below could be the
  // queue's own next attempt.
  ASSERT_FALSE(queue->is_download_pending("ggml-tiny.bin"));
  Answer queued = f.call("download_queue_enqueue", R"({"kind":"asr","id":"ggml-tiny.bin"})");
  ASSERT_TRUE(queued.resolved) << queued.text;
  EXPECT_TRUE(
      tamsu::testing::wait_until([&] { return !f.payloads("download:finished").empty(); }, 10s));
  EXPECT_EQ(
      f.payloads("download:finished"),
      std::vector<std::string>{R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})"});
  // The old entry was reused or replaced, not left behind beside a new one.
  EXPECT_TRUE(queue->entries().empty());
  EXPECT_TRUE(fs::exists(f.dir.path() / "models" / "ggml-tiny.bin.verified"));
}

// A download queued, or due again, after a profile move closed the
// program's writer gate would install into the folder left behind: it
// waits, queued, until the gate opens (a move that failed) or the restart.
TEST(DownloadQueueCommands, ADownloadWaitsWhileTheProfileMoves) {
  DownloadQueueCommandsFixture f;
  // Closed before the queue starts, so no job can slip through first. The gate is shared by the
  // whole program and stays closed as long as this value lives.
  auto closed = common::profile_writer_gate().close();
  ASSERT_TRUE(closed) << closed.error();
  auto queue = start_download_queue(f.shell, *f.state, f.catalogue);
  // Calls the queue directly, because the command is wrapped in writes_profile and this test is
  // about the queue's own waiting.
  ASSERT_TRUE(queue->enqueue_download(models::QueueKind::Asr, "ggml-tiny.bin"));
  // Gives the runner time to do the wrong thing: a request to the server or a models folder would
  // show that it had not waited.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_FALSE(fs::exists(f.dir.path() / "models"));
  // The entry is still queued, with no attempt counted as a failure.
  EXPECT_EQ(
      f.call("download_queue_status", "{}").text,
      R"([{"kind":"asr","id":"ggml-tiny.bin","indeterminate":false,"state":{"state":"queued"}}])");
  { auto opened = std::move(*closed); }
  // Once the gate opens, the same entry runs without being asked for again.
  EXPECT_TRUE(
      tamsu::testing::wait_until([&] { return !f.payloads("download:finished").empty(); }, 10s));
  EXPECT_TRUE(fs::exists(f.dir.path() / "models" / "ggml-tiny.bin.verified"));
}

TEST(DownloadQueueCommands, DownloadedModelsAreListedAndPlannedOnlyWhenWholeAndVerified) {
  DownloadQueueCommandsFixture f;
  // A transducer set of three files beside the Whisper row.
  models::ModelRegistryEntry set{.id = std::string(models::kTransducerId),
                                 .display_name = "Transducer",
                                 .kind = models::ModelKind::Directory};
  for (int i = 0; i < 3; ++i) {
    // Each part differs in size and content: 100000 times 'a', 100001 times 'b' and 100002 times
    // 'c', together 300003 bytes. Parts that were mixed up would match neither size nor hash.
    std::string body(100000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
    const std::string name = fmt::format("part{}.onnx", i);
    f.server.serve("/release/" + name, http::testing::Script{.body = body});
    set.files.push_back(
        models::ModelFile{name, common::hex_encode(common::sha256(body)), body.size()});
    set.size_bytes += body.size();
  }
  // Added before the start, since the queue reads this same catalogue.
  f.catalogue.models.push_back(set);
  f.catalogue.transducer_base_url = f.server.url("/release");
  start_download_queue(f.shell, *f.state, f.catalogue);
  ASSERT_TRUE(f.call("download_queue_enqueue", R"({"kind":"asr","id":"ggml-tiny.bin"})").resolved);
  ASSERT_TRUE(f.call("download_queue_enqueue",
                     fmt::format(R"({{"kind":"asr","id":"{}"}})", models::kTransducerId))
                  .resolved);
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Both downloads must be finished, in whichever order they end.
  while (f.payloads("download:finished").size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(f.payloads("download:finished").size(), 2u);
  const fs::path models_dir = f.dir.path() / "models";
  // A set gets a folder of its own with one marker inside, unlike the single file with its marker
  // beside it.
  EXPECT_TRUE(fs::exists(models_dir / "nemotron" / models::kTransducerId / ".verified"));

  // Built by hand, so the rows depend only on this choice and the folder, not on the profile's
  // saved settings.
  records::MachineSettings machine;
  machine.asr.active = "ggml-tiny.bin";
  auto rows = models::catalogue_asr_model_rows(f.catalogue, machine, models_dir);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].catalogue_id, "ggml-tiny.bin");
  EXPECT_EQ(rows[0].install_path, models_dir / "ggml-tiny.bin");
  EXPECT_EQ(rows[1].kind, models::LiveEngineKind::Transducer);
  EXPECT_EQ(rows[1].install_path, models_dir / "nemotron" / models::kTransducerId);
  // The active Whisper model must become the primary engine although the transducer is installed
  // too.
  auto plan = models::choose_live_engines(rows, machine.asr.whisper, {}, 4);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->primary.model_path, models_dir / "ggml-tiny.bin");

  // One byte short, or without its marker: not listed.
  fs::resize_file(models_dir / "ggml-tiny.bin", f.model.size() - 1);
  fs::remove(models_dir / "nemotron" / models::kTransducerId / ".verified");
  // Each model fails for one reason only. The Whisper file has 299999 of its 300000 bytes but
  // keeps its marker, and the set keeps all its files but has lost its marker.
  EXPECT_TRUE(models::catalogue_asr_model_rows(f.catalogue, machine, models_dir).empty());
}

TEST(DownloadQueueCommands, RefusalsAreConfigErrors) {
  DownloadQueueCommandsFixture f;
  start_download_queue(f.shell, *f.state, f.catalogue);
  struct Case {
    const char* args;
    const char* want;
  };
  // The first case is refused because this fixture manages no built-in model state. The others
  // fail on the id or the kind: an id that is not the built-in one, an id the catalogue does not
  // know, an id of another kind, and a kind that does not parse.
  for (const Case& c : {
           Case{R"({"kind":"llm","id":"gemma-4-e4b-it-q4"})",
                "This computer can't run the built-in model. Needs a graphics card with 6 GB of "
                "memory or more."},
           Case{R"({"kind":"llm","id":"ggml-tiny.bin"})", "unknown model ggml-tiny.bin"},
           Case{R"({"kind":"asr","id":"ggml-huge.bin"})", "unknown model ggml-huge.bin"},
           Case{R"({"kind":"asr","id":"gemma-4-e4b-it-q4"})",
                "model gemma-4-e4b-it-q4 is not of kind asr"},
           Case{R"({"kind":"whisper","id":"ggml-tiny.bin"})", "unknown variant `whisper`"},
       }) {
    Answer answer = f.call("download_queue_enqueue", c.args);
    EXPECT_FALSE(answer.resolved) << c.args;
    // Looks for a part of the text, as the answer also carries the error's kind, which the next
    // check needs.
    EXPECT_NE(answer.text.find(c.want), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("Config"), std::string::npos) << answer.text;
  }
  // Cancel and retry of an unknown id change nothing and succeed.
  EXPECT_TRUE(f.call("download_queue_retry", R"({"id":"nothing"})").resolved);
  EXPECT_EQ(f.call("download_queue_status", "{}").text, "[]");
  // The retry row runs on the window thread; its save comes from the runner.
  const fs::path file = f.dir.path() / "downloads.studio.json";
  // The command has already answered by now, so the file may appear a little later.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(f.call("download_queue_cancel", R"({"id":"nothing"})").resolved);
}

}  // namespace
}  // namespace tamsu::app
