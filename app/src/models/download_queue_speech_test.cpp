// A generated Whisper model downloaded through the queue is found where the
// recording's engine choice looks and decodes speech as the original does.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/models/live_engines.hpp"
#include "tamsu/providers-local/transducer_model.hpp"
#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joins the segment texts without a separator, so two runs can be compared as one string. Load and
// decode errors come back as text too, in place of a transcript.
std::string text_of(const fs::path& model, std::span<const float> speech) {
  auto engine = providers_local::load_whisper_engine({model.string(), 2, "en", std::nullopt});
  if (!engine) return "load failed: " + engine.error();
  auto segments = providers_local::whisper_transcribe(**engine, speech, std::string("en"));
  if (!segments) return "decode failed";
  std::string text;
  for (const auto& segment : *segments) text += segment.text;
  return text;
}

// Downloads `id` through a queue on a fresh profile in `profile`; the
// queue's view when it did not end installed.
std::string download_through_queue(const models::Catalogue& catalogue, const fs::path& profile,
                                   std::string_view id) {
  fs::create_directories(profile);
  profile::AppState::Options options;
  options.profile_dir = profile;
  options.host_name = "studio";
  // The state and the shell are declared before the queue, so they are destroyed after it and
  // outlive its use of them.
  profile::AppState state(std::move(options));
  InMemoryShell shell;
  auto queue = start_download_queue(shell, state, catalogue);
  if (!queue->enqueue_download(models::QueueKind::Asr, id)) return "not queued";
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The entry leaving the list is the sign of success. The loop also ends on a recorded error or
  // after 30 seconds, and tests for an empty list before it touches front().
  while (!queue->entries().empty() && !queue->entries().front().last_error &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // Read before the stop, so the rows show the queue as the wait left it. An empty string means
  // nothing remained, which is what the tests compare against.
  std::string left =
      queue->entries().empty() ? "" : models::status_rows_json(queue->queue_status_rows());
  queue->stop();
  return left;
}

// Serves a generated model from a local server, downloads it through the queue, then checks two
// things: the engine choice points at the downloaded file, and that file gives the same text as
// the generated one.
TEST(DownloadedSpeechModels, AWhisperModelFromTheQueueLoadsAndDecodes) {
  tamsu::testing::TempDir dir;
  const fs::path original = dir.path() / "generated.bin";
  testing::WhisperModelSpec spec;
  spec.dims = testing::whisper_minimal_dims();
  spec.scripted_tokens = 4;
  ASSERT_TRUE(testing::write_whisper_model(original, spec));
  std::ifstream in(original, std::ios::binary);
  // Reads the file whole; the {} is a default-built iterator, which marks the end of the stream.
  // Binary mode keeps the bytes exact, as the hash and the size below are taken from them.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});

  http::testing::TestServer server;
  server.serve("/hub/ggml-tiny.en.bin", http::testing::Script{.body = bytes});
  models::Catalogue catalogue;
  // The hash and size come from the same bytes the server sends, so the entry describes exactly
  // what will arrive.
  catalogue.models.push_back(models::ModelRegistryEntry{
      .id = "ggml-tiny.en.bin",
      .display_name = "Tiny (English)",
      .files = {models::ModelFile{"ggml-tiny.en.bin", common::hex_encode(common::sha256(bytes)),
                                  bytes.size()}},
      .size_bytes = bytes.size(),
      .kind = models::ModelKind::SingleFile});
  catalogue.whisper_base_url = server.url("/hub");
  catalogue.ca_file = server.ca_file();

  const fs::path profile = dir.path() / "profile";
  ASSERT_EQ(download_through_queue(catalogue, profile, "ggml-tiny.en.bin"), "");

  records::MachineSettings machine;
  // Listed from the profile's models folder with default machine settings, so the one expected row
  // comes from the catalogue's single entry.
  auto rows = models::catalogue_asr_model_rows(catalogue, machine, profile / "models");
  ASSERT_EQ(rows.size(), 1u);
  auto plan = models::choose_live_engines(rows, machine.asr.whisper, {}, 2);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->primary.model_path, profile / "models" / "ggml-tiny.en.bin");

  auto speech = testing::synthesize_speech(dir.path(), "Good morning everyone, welcome.", 0.2);
  ASSERT_TRUE(speech) << speech.error();
  // Makes the clip exactly 2 * 16000 = 32000 samples: a longer one is cut, a shorter one is filled
  // up with silence.
  speech->resize(2 * 16000, 0.0F);
  const std::string want = text_of(original, *speech);
  // Without this check, two empty transcripts would count as a match.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(text_of(plan->primary.model_path, *speech), want);
}

// Tokens of the first chunk of `speech`, joined.
std::string first_chunk_tokens(const fs::path& folder, std::span<const float> speech) {
  auto model = providers_local::load_transducer_model(folder, {1, false});
  if (!model) return "load failed: " + model.error().display();
  providers_local::TransducerStream stream;
  stream.front_end.push_samples(speech);
  // The samples go straight into the front end, so the stream's own count is raised here by the
  // same amount.
  stream.samples_in += speech.size();
  auto pieces = providers_local::transducer_step(stream, *model);
  if (!pieces) return "step failed: " + pieces.error().display();
  std::string text;
  for (const auto& piece : *pieces) text += piece.text;
  return text;
}

// Follows the same path for a model made of several files: a script generates the folder, each
// file is served and listed, and the installed folder must yield the same tokens as the generated
// one.
TEST(DownloadedSpeechModels, TheTransducerSetFromTheQueueIsListedAndLoads) {
  tamsu::testing::TempDir dir;
  const fs::path generated = dir.path() / "generated";
  ASSERT_TRUE(testing::run_program(
      {TAMSU_PYTHON, TAMSU_MAKE_SPEECH_MODELS, "transducer", generated.string()}));
  http::testing::TestServer server;
  models::ModelRegistryEntry set{.id = std::string(models::kTransducerId),
                                 .display_name = "Transducer",
                                 .kind = models::ModelKind::Directory};
  // The directory order is unspecified, so each file's name, hash and size are recorded together
  // in one step. The total grows along with them.
  for (const auto& entry : fs::directory_iterator(generated)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string name = entry.path().filename().string();
    server.serve("/release/" + name, http::testing::Script{.body = bytes});
    set.files.push_back(
        models::ModelFile{name, common::hex_encode(common::sha256(bytes)), bytes.size()});
    set.size_bytes += bytes.size();
  }
  models::Catalogue catalogue;
  // push_back copies the entry, so it has to come after the loop has filled in the files and the
  // total size.
  catalogue.models.push_back(set);
  catalogue.transducer_base_url = server.url("/release");
  catalogue.ca_file = server.ca_file();

  const fs::path profile = dir.path() / "profile";
  ASSERT_EQ(download_through_queue(catalogue, profile, models::kTransducerId), "");

  const fs::path installed = profile / "models" / "nemotron" / models::kTransducerId;
  // Besides the files themselves, the install is expected to leave this marker in the folder.
  EXPECT_TRUE(fs::exists(installed / ".verified"));
  records::MachineSettings machine;
  auto rows = models::catalogue_asr_model_rows(catalogue, machine, profile / "models");
  ASSERT_EQ(rows.size(), 1u);
  // The row names the folder and not a single file, and the plan's model path is later loaded as a
  // folder too.
  EXPECT_EQ(rows[0].install_path, installed);
  auto plan = models::choose_live_engines(rows, machine.asr.whisper, {}, 2);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->primary.kind, models::LiveEngineKind::Transducer);

  auto speech = testing::synthesize_speech(dir.path(), "Good morning everyone, welcome.", 0.2);
  ASSERT_TRUE(speech) << speech.error();
  speech->resize(2 * 16000, 0.0F);
  const std::string want = first_chunk_tokens(generated, *speech);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(first_chunk_tokens(plan->primary.model_path, *speech), want);
}

}  // namespace
}  // namespace tamsu::app
